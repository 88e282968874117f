/*
 * Runs the quick search over one folder tree and serializes its hits. fs_search_blocking walks
 * folders through walk_folders and matches each lossy-UTF-8 name with one NameMatcher. With a
 * needle, it also checks file content through file_holds_needle. Each hit is a SearchHit whose
 * path is the folder's component tag plus the name, and search_hits_json writes them out in order.
 */
#include "search/quick.hpp"

#include "fs/entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/paths.hpp"
#include "fs/walk.hpp"
#include "search/bounded_read.hpp"
#include "search/name_patterns.hpp"
#include "app/text_case.hpp"

namespace qv {

std::string search_hits_json(const std::vector<SearchHit>& hits) {
  std::string out = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":[";
    for (size_t k = 0; k < hits[i].path.size(); ++k) {
      if (k) out += ',';
      append_json_string(out, hits[i].path[k]);
    }
    out += hits[i].is_dir ? "],\"isDir\":true}" : "],\"isDir\":false}";
  }
  out += ']';
  return out;
}

bool file_holds_needle(const std::string& path, const std::string& needle_lower) {
  auto bytes = read_regular_bounded(path, kNeedleFileLimit);
  // A result longer than the limit means the file is too large, and it counts as not holding the
  // needle.
  if (!bytes || bytes->size() > kNeedleFileLimit) return false;
  return lower_utf8(lossy_utf8(*bytes)).find(needle_lower) != std::string::npos;
}

std::vector<SearchHit> fs_search_blocking(const std::string& local, const std::vector<std::string>& path,
                                          const std::string& pattern, const std::optional<std::string>& needle,
                                          const OpFlag& cancel, const std::shared_ptr<Channel>& progress) {
  NameMatcher matcher(parse_name_patterns(pattern));
  std::optional<std::string> want;
  // An empty needle leaves want unset, so names alone decide a hit.
  if (needle && !needle->empty()) want = lower_utf8(*needle);

  std::vector<SearchHit> hits;
  std::uint64_t folders = 0;
  // Sends the folder and the current hit count; hits is captured by reference, so the count is the
  // live one.
  auto send_progress = [&](const std::vector<std::string>& dir) {
    if (!progress) return;
    OJson m = OJson::object();
    m["dir"] = dir;
    m["hits"] = hits.size();
    progress->send(m);
  };
  auto root = WalkRoot::open(local);
  if (!root) {
    // A start that cannot be opened still counts as the first folder reached, as any
    // unreadable folder does further down.
    if (!cancel.get()) send_progress(path);
    return hits;
  }
  // Each folder carries its path as text, from the drive root.
  walk_folders(*root, path, [&](WalkFolder<std::vector<std::string>>& dir) {
    if (cancel.get()) return false;
    // Counting from 1, messages go out for the 1st, 17th, 33rd and every following 16th folder
    // taken, unreadable ones included.
    if (++folders % 16 == 1) send_progress(dir.tag);
    // An unreadable folder is counted and may be reported, but its entries are skipped and the
    // walk goes on.
    if (dir.fd < 0) return true;
    auto& entries = dir.entries;
    // Descending bytes: the hits of a folder come out in that order, and the sub-folders,
    // taken back from the stack, in ascending order.
    std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.name > b.name; });
    std::string base = local;
    if (base.empty() || base.back() != '/') base += '/';
    if (!dir.rel.empty()) base += dir.rel + "/";
    for (const WalkEntry& e : entries) {
      // Only entries typed DT_DIR are entered; any other type, a link included, is matched as a
      // name only.
      const bool is_dir = e.type == DT_DIR;
      std::string text = lossy_utf8(e.name);
      if (matcher.matches(text)) {
        bool hit = true;
        if (want) {
          hit = false;
          if (!is_dir) {
            struct stat sb{};
            // AT_SYMLINK_NOFOLLOW sizes a link by itself rather than its target. file_holds_needle
            // then opens through the link and applies the limit to what it reads.
            if (::fstatat(dir.fd, e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                static_cast<std::uint64_t>(sb.st_size) <= kNeedleFileLimit)
              hit = file_holds_needle(base + e.name, *want);
          }
        }
        if (hit) {
          SearchHit h{dir.tag, false};
          h.path.push_back(text);
          h.is_dir = is_dir;
          hits.push_back(std::move(h));
        }
        // The cap is checked only after a match, and returning false ends the whole walk.
        if (hits.size() >= kQuickHitCap) return false;
      }
      if (is_dir) {
        std::vector<std::string> components = dir.tag;
        components.push_back(std::move(text));
        // The raw name is kept for opening the sub-folder, and the lossy text for the paths of its
        // hits.
        dir.descend.emplace_back(e.name, std::move(components));
      }
    }
    return true;
  });
  return hits;
}

}  // namespace qv
