#pragma once
// Foreign archives, read and never written: ZIP (Stored and Deflate, ZIP64), TAR (ustar,
// GNU long names, PAX, base-256 numbers), TAR.GZ and single-member GZIP.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexarc/archive.hpp"

namespace vexarc {

enum class ForeignKind : std::uint8_t { Zip = 0, Tar = 1, TarGz = 2, Gzip = 3, None = 255 };

// "ZIP", "TAR", "TAR.GZ", "GZIP", or "" for None.
const char* foreign_kind_label(ForeignKind k);

struct ForeignEntry {
  std::string name;
  std::string method;  // ZIP method name or "Symbolic link"; TAR "Symbolic link" or empty
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint64_t offset = 0;       // ZIP: local header offset
  std::uint64_t packed_size = 0;  // ZIP: compressed size
  std::uint32_t mode = 0;
  std::uint32_t crc = 0;  // ZIP: CRC-32 the index states
  std::uint16_t method_id = 0;
  std::uint16_t flags = 0;
  bool is_dir = false;
  bool is_link = false;
};

struct ForeignIndex {
  std::vector<ForeignEntry> entries;
  std::uint64_t archive_size = 0;
  ForeignKind kind = ForeignKind::None;
};

ForeignKind detect_foreign_kind(const std::string& path);
ForeignKind zip_family_kind(const std::string& name);
// "7z", "RAR", "XZ", "bzip2", "Zstandard" or "compress" for kinds named but not read.
std::optional<std::string> detect_unsupported_kind(const std::string& path);

ArcResult<std::vector<ForeignEntry>> zip_read_index(const std::string& path);
ArcResult<ForeignIndex> foreign_archive_run(const std::string& path);

// One entry read into memory (the viewer's read): at most `limit` bytes are kept; the CRC
// covers the bytes read. A ZIP entry read whole is checked against the index's CRC-32.
struct ForeignRead {
  std::vector<std::uint8_t> data;
  std::uint32_t crc = 0;
  bool limited = false;
  std::uint64_t count = 0;
};
// The most an in-memory read keeps whatever limit its caller gives: an entry longer than
// this with a larger limit is refused with a clear text instead of filling the memory.
inline constexpr std::uint64_t kForeignReadMax = 256ull << 20;
// `progress` (null: the process record) counts the bytes decoded; its cancel flag is
// polled after each TAR header. A TAR link of that name answers no bytes.
ArcResult<ForeignRead> read_foreign_entry(const std::string& path, const std::string& entry_name, std::uint64_t limit,
                                          ArchiveProgress* progress = nullptr);

// Checks every entry: ZIP entries against their CRC-32, GZIP and TAR.GZ against the gzip
// trailer, TAR members read to their end. One listing, one pass, one buffer.
ArcStatus test_foreign_archive(const std::string& path);

ArcStatus extract_foreign_archive(const OpenOptions& opts, const ExtractSelection* selection);

// Helpers shared with tests.
std::uint64_t tar_number(const std::uint8_t* field, std::size_t len);
std::string clean_entry_name(const std::string& name);
std::int64_t dos_time_to_unix(std::uint16_t time, std::uint16_t date);
std::string decode_zip_name(const std::string& bytes, std::uint16_t flags);

}  // namespace vexarc
