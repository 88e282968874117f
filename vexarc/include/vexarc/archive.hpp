#pragma once
// The archive library's entry points for own-format archives: opening, stepping through
// the record stream, extraction, the legal statement, and creation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vexarc/error.hpp"
#include "vexarc/progress.hpp"

namespace vexarc {

// The one options record, for opening (new_open_options) and for creation.
// What extraction does where a file of the same name exists.
enum class OverwriteMode : std::uint8_t { Replace = 1, Skip = 2, KeepBoth = 3 };
// How creation names a source inside the archive: its whole path, its last component, or
// (for a folder) nothing, so the folder's contents land at the archive's top.
enum class NamingMode : std::uint8_t { FullPath = 0, LastComponent = 1, ContentsOfFolders = 2 };
// Creation's media filters: Auto measures each file and keeps a filter only where it wins;
// Off turns them and the Deflate recompression off; Forced applies them without measuring.
enum class MediaFilters : std::uint8_t { Auto = 0, Off = 1, Forced = 2 };

struct OpenOptions {
  std::optional<std::uint64_t> volume_size;
  std::string archive_path;
  std::vector<std::string> sources;     // creation: files and folders; extraction: unused
  std::vector<std::string> exclusions;  // glob patterns of names to leave out
  std::optional<std::string> destination;
  std::optional<std::string> legal_statement;
  std::optional<std::vector<std::uint8_t>> cover;
  // Opening: the given password (empty = none given). Creation: absent = no encryption.
  std::optional<std::string> password;
  // Opening without a password may ask on the terminal or read standard input only when
  // this is set; the application never sets it, so a missing password fails at once.
  bool may_prompt = false;
  std::uint32_t mode = 2;
  int zstd_level = 3;
  int level = 5;            // creation level 0..9
  std::uint64_t threads = 0;  // 0: automatic
  bool quiet = true;
  bool accept_legal = false;
  bool self_extracting = false;
  NamingMode naming_mode = NamingMode::FullPath;
  MediaFilters media_filters = MediaFilters::Auto;
  OverwriteMode overwrite_mode = OverwriteMode::KeepBoth;  // keeping both numbers the new name
  // Receives every warning (an item skipped) besides standard error; may be called from
  // worker threads, one call at a time.
  std::function<void(const std::string&)> on_warning;
  // Creation: expand wildcard sources ("*", "?", "[") that name nothing. Only a console
  // tool sets it: inside the application a source that vanished stays a missing file and
  // is never turned into whatever else matches its name.
  bool expand_wildcards = false;
  // Creation, stream modes: run the entry-worker batches even for plain files (tests).
  bool force_entry_workers = false;
  // Creation only: called once the sources are walked, before any file is opened (tests
  // change the sources there to meet the gap between walking and reading deterministically).
  std::function<void()> after_walk;
  // Creation only: the source of salts and nonce prefixes (tests inject a fixed one).
  std::function<void(std::uint8_t*, std::size_t)> random_source;
  // Opening and extraction: the record that receives the byte counts and whose cancel
  // flag is polled; null means the process record. A read that runs beside another
  // archive job names its own, so it neither resets nor advances the job's counters.
  ArchiveProgress* progress = nullptr;
};

OpenOptions new_open_options(const std::string& path, const std::string& password = "");

struct FilterHead {
  std::uint8_t kind = 0, method = 0;
  std::vector<std::uint8_t> params;
};

struct EntryRecord {
  std::uint8_t type = 1;  // 1 file, 2 folder, 3 filtered file
  std::string name;
  std::optional<FilterHead> filter;
  std::uint64_t mtime = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  bool is_folder() const { return type == 2; }
};

// One step of the record stream: an entry, or the end record with its entry count.
struct RecordItem {
  bool is_end = false;
  std::uint64_t end_count = 0;
  EntryRecord entry;
};

class ArchiveReader;
struct ArchiveReaderDeleter {
  void operator()(ArchiveReader* r) const;
};
using ArchiveReaderPtr = std::unique_ptr<ArchiveReader, ArchiveReaderDeleter>;

// Header facts of an opened archive.
struct ArchiveInfo {
  std::optional<std::string> legal_statement;
  std::optional<std::vector<std::uint8_t>> cover;
  bool encrypted = false;
  std::uint8_t mode = 0;
  std::uint64_t total_length = 0;
  std::uint32_t volumes = 1;
};
const ArchiveInfo& archive_info(const ArchiveReader& r);
// Blocks started so far and the text of the current block ("zstd 19", "LZMA2, 8 MiB dictionary").
std::uint32_t blocks_started(const ArchiveReader& r);
std::string current_block_description(const ArchiveReader& r);

ArcResult<ArchiveReaderPtr> open_archive(const OpenOptions& opts);
ArcResult<RecordItem> read_entry_record(ArchiveReader& r);
ArcStatus skip_entry_payload(ArchiveReader& r, const EntryRecord& e);

struct MemorySink {
  std::vector<std::uint8_t> data;
  std::uint64_t limit = UINT64_MAX;
  bool truncated = false;
};
// Decodes the payload into the sink; returns the CRC-32 of all unfiltered bytes.
// The stored CRC-32 that follows is read with read_stored_crc.
ArcResult<std::uint32_t> read_entry_to_memory(ArchiveReader& r, const EntryRecord& e, MemorySink& sink);
ArcResult<std::uint32_t> read_stored_crc(ArchiveReader& r);
ArcStatus verify_archive_end(ArchiveReader& r);

// The legal statement of an archive, without opening it.
ArcResult<std::optional<std::string>> read_archive_header_info(const std::string& path);
void accept_legal_statement(const std::string& path, const std::string& text);

// What the start of a file tells without a password and without decoding an entry.
struct HeaderFacts {
  bool own_format = false;  // the own magic
  std::uint8_t flags = 0;   // bit 0 encrypted, bit 1 legal statement, bit 2 cover
  std::optional<std::vector<std::uint8_t>> cover;  // read only when asked for
  // A soundbank, sound library or package: the text telling the user what it is.
  std::optional<std::string> description;
};
// Fails only when the file cannot be opened, is shorter than the 12 header bytes, or
// (with_cover) the blocks before the cover or the cover itself are damaged.
ArcResult<HeaderFacts> read_header_facts(const std::string& path, bool with_cover = false);

struct ExtractSelection {
  std::set<std::string> names;
  std::string strip;
};
ArcStatus extract_archive(const OpenOptions& opts, const ExtractSelection* selection = nullptr);

// Creates a new archive from opts.sources at opts.archive_path (creation options).
ArcStatus create_archive(const OpenOptions& opts);

// Safe-name helpers shared by both extraction drivers.
Outcome<std::vector<std::string>, std::string> sanitize_entry_name(const std::string& name);
std::string numbered_name(const std::string& target);

}  // namespace vexarc
