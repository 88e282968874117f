#pragma once
// Foreign archives read (never written): ZIP with ZIP64, TAR, TAR.GZ and single-member GZIP.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexarc/archive.hpp"

namespace vexarc {

enum class ForeignKind : std::uint8_t { None = 0, Zip, Tar, TarGz, Gzip };

struct ForeignEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // seconds since 1970
  std::uint32_t mode = 0;
  std::uint32_t crc = 0;
};

ForeignKind detect_foreign_kind(const std::string& path);
// The name of an archive kind that is recognised but not read ("RAR", "7z", ...), if any.
std::optional<std::string> detect_unsupported_kind(const std::string& path);

ArcResult<std::vector<ForeignEntry>> list_foreign_archive(const std::string& path);
ArcStatus extract_foreign_archive(const OpenOptions& opts, const ExtractSelection* selection);

}  // namespace vexarc
