#pragma once
// The three read-only git queries behind a panel: the header chip (git_dir), the commit
// dialog's list (git_status) and the row tints (git_files). All read git's porcelain v1
// status with -z: NUL-separated records, names exactly as they are, and a rename or copy
// as "XY NEW" followed by a record of its own holding the original path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"

namespace qv {

struct GitSummary {
  std::string branch;
  std::uint64_t changed = 0;
  std::uint64_t untracked = 0;
};

struct GitStatusEntry {
  std::string name;
  std::string status;
};

struct GitStatus {
  std::string branch;
  std::vector<GitStatusEntry> entries;
};

// Compact JSON with the members in the order the page reads them.
std::string to_json(const GitSummary& s);
std::string to_json(const GitStatus& s);
std::string to_json(const std::vector<GitStatusEntry>& entries);

// The header's branch and the two counts from `status --porcelain=v1 -z --branch` output.
GitSummary parse_git_summary(std::string_view out);
// The entries in git's order: status the first two bytes, the name from the fourth byte
// on; the "## " header is skipped where `with_header` says the output has one.
std::vector<GitStatusEntry> parse_git_entries(std::string_view out, bool with_header);
// The branch of a header "## BRANCH...UPSTREAM [ahead 1]": its first word before "...".
std::string branch_of_header(std::string_view after_hashes);

// 2 for ignored ("!!"), 1 for untracked ("??"), 0 for every other status.
int git_status_rank(std::string_view status);
// True when `a` goes before `b`: lower rank first, then path bytes, a prefix first.
bool git_entry_order(const GitStatusEntry& a, const GitStatusEntry& b);

// One status per requested name (in their order), from the entries of
// `status --porcelain=v1 -z --untracked-files=normal --ignored=traditional` and the
// folder's prefix within the work tree ("sub/", or "" at the top).
std::vector<GitStatusEntry> match_git_files(std::vector<GitStatusEntry> entries, std::string_view prefix,
                                            const std::vector<std::string>& names);

// The options that keep a query from running anything the repository names: the
// fsmonitor hook off, no optional locks, and each clean or process filter driver that the
// repository's own configuration defines switched off (the user's global ones stay).
// Fails when such a driver cannot be switched off from the command line.
Result<std::vector<std::string>> git_query_options(const std::string& folder);

// The bodies of the three commands for a resolved folder: none, or "Not a git
// repository" for git_files, whenever git cannot answer.
std::optional<GitSummary> git_summary_at(const std::string& folder);
std::optional<GitStatus> git_status_at(const std::string& folder);
Result<std::vector<GitStatusEntry>> git_files_at(const std::string& folder, const std::vector<std::string>& names);

}  // namespace qv
