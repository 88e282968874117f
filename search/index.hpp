#pragma once
// The system file index: finding plocate or locate, asking it for the names below a
// folder, and turning its answer into hits checked against the disk.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"
#include "search/quick.hpp"
#include "search/bounded_read.hpp"
#include "search/name_patterns.hpp"
#include "app/text_case.hpp"

namespace qv {

struct IndexEngine {
  std::string name;     // display name: "locate" on this system
  std::string program;  // absolute path of plocate or locate
};

struct IndexResult {
  std::string engine;
  std::vector<SearchHit> hits;
  bool truncated = false;
  std::uint64_t stale = 0;
};

inline constexpr std::uint64_t kIndexMaxHits = 20000;

// The first plocate or locate of PATH (each folder tried for both names in turn), else
// /usr/bin/plocate, /usr/bin/locate. Only absolute PATH entries count, and a candidate
// must be an executable regular file: nothing in the working folder is ever run.
std::vector<IndexEngine> find_index_engines();

// The non-empty texts between separators, a leading byte-order mark skipped and line
// ends removed from each piece.
std::vector<std::string> split_output_items(const std::string& bytes, char separator);

// The arguments of one locate query for a folder and a pattern.
std::vector<std::string> locate_arguments(const std::string& folder, const std::u32string& pattern,
                                          std::uint64_t limit);

// One query per pattern; the printed paths in order, or an error text.
Result<std::vector<std::string>> query_locate(const IndexEngine& engine, const std::string& folder,
                                              const OpFlag& cancel, const std::vector<NamePattern>& patterns,
                                              std::uint64_t limit);

// The hits of `folder` (its components from the drive root) for the pattern and needle,
// at most `max` of them (clamped to 1..kIndexMaxHits), from the first index engine that answers.
Result<IndexResult> query_index(const std::string& folder, const std::vector<std::string>& components,
                                const std::string& pattern, const std::optional<std::string>& needle,
                                std::uint64_t max, const OpFlag& cancel);

std::string index_result_json(const IndexResult& r);

// Test hook: the deadline of each index query (20 s unless changed).
void set_index_deadline_for_tests(std::chrono::milliseconds d);
// Test hook: the folders searched after PATH (/usr/bin unless changed), so a machine with
// locate installed can still meet the case of no engine at all.
void set_index_fallback_dirs_for_tests(std::vector<std::string> dirs);

}  // namespace qv
