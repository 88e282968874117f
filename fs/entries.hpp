#pragma once
// The listing entry shared by local and remote listings, and its one JSON writer.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct FsEntry {
  std::string name;  // UTF-8, one path component
  bool is_dir = false;
  std::uint64_t size = 0;  // 0 for folders
  double mtime = 0;        // whole milliseconds since 1970; 0 when unknown or earlier
  bool hidden = false;     // never set for local entries
  bool link = false;
};

// Whole milliseconds since 1970 from seconds and nanoseconds, truncated; 0 for a time
// before 1970 or a nanosecond part outside 0..999,999,999. Computed in integers first,
// so no rounding creeps in (12.9996 s gives 12999).
double time_ms(std::int64_t sec, std::int64_t nsec);
inline double mtime_ms(const struct stat& sb) { return time_ms(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec); }

// The entry for a name from a file's status; `link` stays false.
FsEntry entry_from_metadata(std::string name, const struct stat& sb);

// Appends the entry's compact JSON object: name, isDir, size, mtime (with ".0" when
// whole), hidden, and "link":true only for links.
void serialize_entry(const FsEntry& e, std::string& out);

// Appends s as a JSON string literal (s must be UTF-8), escaped as the JSON writer
// escapes: quote, backslash and control characters; everything else as it is.
void append_json_string(std::string& out, std::string_view s);
// Appends a double as the JSON writer writes it; a whole value keeps ".0".
void append_json_double(std::string& out, double v);

}  // namespace qv
