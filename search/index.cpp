/*
 * Finds a plocate or locate program, asks it for the names below a folder with one query per name
 * pattern, and turns the printed paths into hits checked against the disk. query_index tries each
 * engine from find_index_engines through query_locate, which builds its arguments with
 * locate_arguments and splits the output with split_output_items. It then keeps only plain
 * descendants of the folder that match a pattern, still exist and, when a needle is given, hold
 * it. The deadline and the fallback folders are process-wide state: the test hooks change them,
 * and each query reads them when it runs.
 */
#include "search/index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "app/paths.hpp"
#include "app/child_runner.hpp"

namespace qv {

namespace {

// The value is in milliseconds and atomic, so a test can change it while each query reads it with
// load().
std::atomic<std::int64_t> g_deadline_ms{kChildDeadline.count()};

constexpr const char* kNoEngine = "no search index on this computer (Everything, Windows Search, Spotlight or locate)";

// A path split the way this system reads it: "/" a root component, empty and "."
// components after the first dropped, a leading "." kept, ".." kept.
std::vector<std::string> path_components(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    out.push_back("/");
    i = 1;
  }
  bool first = true;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string part = text.substr(i, j - i);
    // A "." survives only as the first component of a relative path: "./a/./b" gives ".", "a",
    // "b", while "/a/./b" gives "/", "a", "b".
    if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(lossy_utf8(part));
    first = false;
    i = j + 1;
  }
  return out;
}

}  // namespace

void set_index_deadline_for_tests(std::chrono::milliseconds d) { g_deadline_ms = d.count(); }

namespace {
std::mutex g_fallback_mu;
std::vector<std::string> g_fallback_dirs{"/usr/bin"};
}  // namespace

void set_index_fallback_dirs_for_tests(std::vector<std::string> dirs) {
  std::lock_guard l(g_fallback_mu);
  g_fallback_dirs = std::move(dirs);
}

std::vector<IndexEngine> find_index_engines() {
  std::vector<std::string> dirs = absolute_path_entries();
  {
    std::lock_guard l(g_fallback_mu);
    // The fallback folders come after PATH, so a program on PATH wins. The lock covers the test
    // hook swapping the list.
    dirs.insert(dirs.end(), g_fallback_dirs.begin(), g_fallback_dirs.end());
  }
  for (const auto& d : dirs)
    for (const char* name : {"plocate", "locate"}) {
      std::string candidate = d + (d.back() == '/' ? "" : "/") + name;
      // Only the first candidate is returned, always under the display name "locate", whichever
      // file name it had.
      if (is_executable_file(candidate)) return {IndexEngine{"locate", candidate}};
    }
  return {};
}

std::vector<std::string> split_output_items(const std::string& bytes, char separator) {
  std::vector<std::string> out;
  // A byte-order mark is skipped only at the very start of the output.
  size_t i = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i <= bytes.size()) {
    size_t j = bytes.find(separator, i);
    if (j == std::string::npos) j = bytes.size();
    std::string piece = lossy_utf8(bytes.substr(i, j - i));
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.pop_back();
    // Pieces left empty after trimming are dropped, such as the one after a final separator or
    // between two adjacent separators.
    if (!piece.empty()) out.push_back(std::move(piece));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> locate_arguments(const std::string& folder, const std::u32string& pattern,
                                          std::uint64_t limit) {
  std::string f = lossy_utf8(folder);
  while (!f.empty() && f.back() == '/') f.pop_back();
  std::string escaped;
  // Glob characters in the folder get a backslash so that locate reads them literally:
  // "/br[a]cket" becomes "/br\[a\]cket".
  for (char c : f) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  size_t stars = 0;
  while (stars < pattern.size() && pattern[stars] == U'*') ++stars;
  return {"-i", "-0", "-l", std::to_string(limit), "--",
          escaped + "/*" + chars_to_utf8(std::u32string_view(pattern).substr(stars))};
}

Result<std::vector<std::string>> query_locate(const IndexEngine& engine, const std::string& folder,
                                              const OpFlag& cancel, const std::vector<NamePattern>& patterns,
                                              std::uint64_t limit) {
  std::vector<std::string> paths;
  for (const auto& p : patterns) {
    // Each pattern is a separate run with its own limit, so the combined list can exceed limit and
    // can repeat a path.
    ChildCommand cmd{engine.program, locate_arguments(folder, p, limit)};
    QV_TRY(out, run_with_deadline(cmd, cancel, std::chrono::milliseconds(g_deadline_ms.load())));
    if (out.exit_code == 0) {
      for (auto& s : split_output_items(out.out, '\0')) paths.push_back(std::move(s));
    } else if (out.exit_code == 1 && out.err.empty()) {
      continue;
    } else {
      return err(out.err.empty() ? "locate failed" : out.err);
    }
  }
  return paths;
}

Result<IndexResult> query_index(const std::string& folder, const std::vector<std::string>& components,
                                const std::string& pattern, const std::optional<std::string>& needle,
                                std::uint64_t max, const OpFlag& cancel) {
  max = std::clamp<std::uint64_t>(max, 1, kIndexMaxHits);
  std::vector<NamePattern> patterns = parse_name_patterns(pattern);
  // The engine is asked for more than max so that dropped entries leave room: max 500 gives 1500 +
  // 100 = 1600, max 5 gives 115, and max 20000 reaches the ceiling of 30000.
  const std::uint64_t limit = std::min<std::uint64_t>(3 * max, 29900) + 100;

  std::vector<std::string> errors;
  std::optional<std::vector<std::string>> raw;
  std::string engine_name;
  for (const IndexEngine& engine : find_index_engines()) {
    auto add_error = [&](const std::string& text) { errors.push_back(engine.name + ": " + text); };
    auto got = query_locate(engine, folder, cancel, patterns, limit);
    if (!got) {
      // Cancellation ends the whole query instead of moving on to the next engine.
      if (got.error() == "Cancelled") return err("Cancelled");
      add_error(got.error());
      continue;
    }
    if (!got->empty()) {
      raw = std::move(*got);
      engine_name = engine.name;
      break;
    }
    // Nothing found: is the folder indexed at all?
    auto probe = query_locate(engine, folder, cancel, parse_name_patterns("*"), 1);
    if (!probe) {
      if (probe.error() == "Cancelled") return err("Cancelled");
      add_error(probe.error());
      continue;
    }
    // Any name under the folder shows that the folder is covered, so the answer is an empty hit
    // list, not NO_INDEX.
    if (!probe->empty()) {
      raw.emplace();
      engine_name = engine.name;
      break;
    }
    add_error("this folder is not indexed");
  }
  if (!raw) {
    // No errors and no answer means no engine was found. Otherwise each engine's failure is listed
    // with its name in front.
    if (errors.empty()) return err(std::string("NO_INDEX:") + kNoEngine);
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) joined += (i ? " \xC2\xB7 " : "") + errors[i];
    return err("NO_INDEX:" + joined);
  }

  std::optional<std::string> want;
  if (needle && !needle->empty()) want = lower_utf8(*needle);
  NameMatcher matcher(patterns);
  const std::vector<std::string> base = path_components(folder);
  IndexResult result;
  result.engine = engine_name;
  std::set<std::vector<std::string>> seen;

  for (const std::string& item : *raw) {
    if (cancel.get()) return err("Cancelled");
    std::vector<std::string> parts = path_components(item);
    size_t at = 0;
    bool inside = true;
    // The folder's components must match exactly, so a sibling that differs only in case, returned
    // by the case-blind query, is dropped.
    for (const auto& c : base) {
      if (c == ".") continue;
      if (at >= parts.size() || parts[at] != c) {
        inside = false;
        break;
      }
      ++at;
    }
    // When at equals parts.size(), the item is the folder itself, never a hit.
    if (!inside || at >= parts.size()) continue;
    bool plain = true;
    for (size_t k = at; k < parts.size(); ++k)
      if (parts[k] == "/" || parts[k] == "." || parts[k] == "..") plain = false;
    if (!plain || !matcher.matches(parts.back())) continue;
    // Duplicates from overlapping patterns are removed by their component list before the disk is
    // touched.
    if (!seen.insert(parts).second) continue;
    struct stat sb{};
    // lstat does not follow links: a link to a folder is not a folder, and a dangling link still
    // counts as present.
    if (::lstat(item.c_str(), &sb) != 0) {
      ++result.stale;
      continue;
    }
    if (want) {
      if (S_ISDIR(sb.st_mode) || static_cast<std::uint64_t>(sb.st_size) > kNeedleFileLimit) continue;
      if (!file_holds_needle(item, *want)) continue;
    }
    // At this point one more real hit exists beyond max, so the answer stops here, in engine order
    // and unsorted.
    if (result.hits.size() >= max) {
      result.truncated = true;
      return result;
    }
    SearchHit h{components, S_ISDIR(sb.st_mode)};
    h.path.insert(h.path.end(), parts.begin() + static_cast<std::ptrdiff_t>(at), parts.end());
    result.hits.push_back(std::move(h));
  }

  if (result.hits.size() >= 2) {
    // The keys are the lower-cased components compared one by one. Because the sort is stable,
    // names that are equal once lowered stay in engine order.
    std::vector<std::pair<std::vector<std::string>, size_t>> keys;
    keys.reserve(result.hits.size());
    for (size_t i = 0; i < result.hits.size(); ++i) {
      std::vector<std::string> k;
      for (const auto& c : result.hits[i].path) k.push_back(lower_utf8(c));
      keys.emplace_back(std::move(k), i);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SearchHit> sorted;
    sorted.reserve(keys.size());
    for (auto& k : keys) sorted.push_back(std::move(result.hits[k.second]));
    result.hits = std::move(sorted);
  }
  // The answer is truncated when the engine filled its limit and not all of it was kept: 115 items
  // printed for max 5 with 3 hits gives true.
  result.truncated = raw->size() >= limit && result.hits.size() < raw->size();
  return result;
}

std::string index_result_json(const IndexResult& r) {
  return "{\"engine\":" + Json(r.engine).dump() + ",\"hits\":" + search_hits_json(r.hits) +
         ",\"truncated\":" + (r.truncated ? "true" : "false") + ",\"stale\":" + std::to_string(r.stale) + "}";
}

}  // namespace qv
