#pragma once
// The criteria search's argument records, read by the same rules as every record the
// page sends (members by name or by position, defaults, "missing field", "invalid
// type"), and the messages it streams back, written with their members in fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/result.hpp"
#include "fs/entries.hpp"

namespace qv {

struct Root {
  std::string drive;
  std::vector<std::string> path;
  std::string label;
};

struct TextOpts {
  bool wholeWords = false, caseSensitive = false, regex = false, hex = false, negate = false;
  bool ansi = false, ascii = false, utf16 = false, utf8 = false, office = false;
};

struct DateBetween {
  double from = 0, to = 0;
};

struct Age {
  double n = 0;
  std::string unit;
};

struct SizeFilter {
  std::string op;
  double value = 0, value2 = 0;
  std::string unit;
};

struct Attrs {
  bool archive = false, hidden = false, directory = false, encrypted = false, readonly = false, system = false,
       compressed = false;
};

struct Dupes {
  bool name = false, size = false, contents = false;
};

struct Criteria {
  std::string name;
  bool regex = false;
  std::int32_t depth = -1;
  std::string text;
  TextOpts textOpts;
  std::optional<DateBetween> dateBetween;
  std::optional<Age> notOlderThan;
  std::optional<Age> olderThan;
  std::optional<SizeFilter> size;
  std::optional<Attrs> attrs;
  std::optional<Dupes> dupes;
};

// The reader's reason texts (without the command-argument frame).
Result<std::vector<Root>> read_roots(const Json& v);
Result<Criteria> read_criteria(const Json& v);

struct FindHit {
  std::vector<std::string> path;
  std::string rel;
  std::string name;
  bool isDir = false;
  std::uint64_t size = 0;
  double mtime = 0;
  std::uint32_t attrs = 0;
  std::uint64_t root = 0;
  std::optional<std::uint64_t> group;
};

struct FindSummary {
  std::uint64_t hits = 0;
  std::uint64_t scanned = 0;
  bool truncated = false;
};

// JSON texts of the three event kinds and of the summary, members in their fixed order.
std::string find_hit_event_json(const FindHit& hit, std::uint64_t hits);
std::string find_dir_event_json(const std::string& dir, std::uint64_t scanned, std::uint64_t hits);
std::string find_done_event_json(const FindSummary& s);
std::string find_summary_json(const FindSummary& s);


}  // namespace qv
