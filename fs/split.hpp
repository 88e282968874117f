#pragma once
// Split sets: numbered parts of one file plus a three-line CRC file, the plan that finds
// a set's parts again, and the two file jobs that cut and join them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"

namespace qv {

inline constexpr std::uint64_t kSplitStep = 1 << 20;
inline constexpr std::uint64_t kMaxSplitParts = 9999;

// "<base>.<k>", k zero-filled to at least three digits.
std::string split_part_name(const std::string& base, std::uint64_t k);
// filename=, size= and crc32= lines, each ended by CR LF.
std::string format_crc_file(const std::string& name, std::uint64_t size, std::uint32_t crc);

struct CrcFileInfo {
  std::optional<std::string> filename;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> crc32;
};
// Reads a CRC file's text by the tolerant rules: keys in any case, blanks around them,
// LF or CR LF, unknown and broken lines skipped, the last valid size and crc32 win.
CrcFileInfo read_crc_text(const std::string& text);

struct CombinePlan {
  std::string name;
  std::vector<std::string> parts;
  std::uint64_t size = 0;
  bool checked = false;
  std::uint32_t crc = 0;
};
// The set that the part named `given` in `folder` belongs to; error texts for a name that
// is no part name, a missing first part, and "PARTS_MISSING:<expected>:<found>".
Result<CombinePlan> plan_split_parts(const std::string& folder, const std::string& given);
// {name, parts, size, checked}.
std::string serialize_combine_plan(const CombinePlan& p);

struct SplitRequest {
  std::string source;  // local path of the file
  std::string folder;  // local path of the target folder
  std::uint64_t part = 0;
  bool overwrite = false;
};
struct SplitResult {
  std::vector<std::string> parts;
  std::string crc_file;
};
// Cuts the file into `.zq-part` temporaries, renames them in order, then writes the CRC
// file. A failure or cancel while writing removes every temporary.
Result<SplitResult> split_file(const SplitRequest& rq, const OpFlag& cancel, Channel* progress);
std::string serialize_split_result(const SplitResult& r);

struct CombineRequest {
  std::string first_part;  // local path of one part of the set
  std::string folder;      // local path of the target folder
  bool overwrite = false;
};
// Joins the set into a temporary beside the target, checks it against the CRC file and
// renames it over the target only when it passed.
Result<CombinePlan> combine_files(const CombineRequest& rq, const OpFlag& cancel, Channel* progress);

// The parent folder and the last name of a local path; none for "/" or a bare name.
std::optional<std::pair<std::string, std::string>> split_parent_name(const std::string& path);

}  // namespace qv
