#include "search/quick.hpp"

#include "fs/entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/drives.hpp"
#include "search/bounded_read.hpp"
#include "search/name_patterns.hpp"
#include "app/text_case.hpp"

namespace qv {

namespace {

struct Pending {
  std::string local;                    // the file system's bytes
  std::vector<std::string> components;  // as text
};

struct Entry {
  std::string name;
  unsigned char type;
};


}  // namespace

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
  if (!bytes || bytes->size() > kNeedleFileLimit) return false;
  return lower_utf8(lossy_utf8(*bytes)).find(needle_lower) != std::string::npos;
}

Result<std::vector<SearchHit>> fs_search_blocking(AppState& st, const std::string& drive,
                                                  const std::vector<std::string>& path, const std::string& pattern,
                                                  const std::optional<std::string>& needle, std::uint32_t op,
                                                  const std::shared_ptr<Channel>& progress) {
  OpFlagRef cancel = op_cancel_flag(st, op);
  struct Forget {
    AppState& st;
    std::uint32_t op;
    ~Forget() { op_forget(st, op); }
  } forget{st, op};
  QV_TRY(local, resolve_drive_path(st, drive, path));

  NameMatcher matcher(parse_name_patterns(pattern));
  std::optional<std::string> want;
  if (needle && !needle->empty()) want = lower_utf8(*needle);

  std::vector<SearchHit> hits;
  std::vector<Pending> stack;
  stack.push_back({local, path});
  std::uint64_t folders = 0;
  std::vector<Entry> entries;

  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    if (cancel->get()) break;
    if (++folders % 16 == 1 && progress) {
      OJson m = OJson::object();
      m["dir"] = dir.components;
      m["hits"] = hits.size();
      progress->send(m);
    }
    int fd = ::open(dir.local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    entries.clear();
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat sb{};
        if (::fstatat(fd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
      }
      entries.push_back({n, type});
    }
    // Descending bytes: the hits of a folder come out in that order, and the sub-folders,
    // taken back from the stack, in ascending order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name > b.name; });
    std::string base = dir.local;
    if (base.empty() || base.back() != '/') base += '/';
    bool capped = false;
    for (const Entry& e : entries) {
      const bool is_dir = e.type == DT_DIR;
      std::string text = lossy_utf8(e.name);
      if (matcher.matches(text)) {
        bool hit = true;
        if (want) {
          hit = false;
          if (!is_dir) {
            struct stat sb{};
            if (::fstatat(fd, e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                static_cast<std::uint64_t>(sb.st_size) <= kNeedleFileLimit)
              hit = file_holds_needle(base + e.name, *want);
          }
        }
        if (hit) {
          SearchHit h{dir.components, false};
          h.path.push_back(text);
          h.is_dir = is_dir;
          hits.push_back(std::move(h));
        }
        if (hits.size() >= kQuickHitCap) {
          capped = true;
          break;
        }
      }
      if (is_dir) {
        Pending p{base + e.name, dir.components};
        p.components.push_back(std::move(text));
        stack.push_back(std::move(p));
      }
    }
    ::closedir(d);
    if (capped) break;
  }
  return hits;
}

}  // namespace qv
