#include "fs/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "app/drives.hpp"
#include "app/errors.hpp"

namespace qv {

namespace {

bool is_ascii(const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

struct DirCloser {
  DIR* d;
  ~DirCloser() { closedir(d); }
};

}  // namespace

namespace {

struct Record {
  std::string raw;
  unsigned char type;
};

// One entry's JSON object, from its record; the status is read relative to the open folder.
void list_record(int dfd, const Record& r, FsEntry& e, std::string& out) {
  const char* raw = r.raw.c_str();
  if (is_ascii(raw, r.raw.size())) e.name = r.raw;
  else e.name = lossy_utf8(r.raw);

  struct stat sb{};
  bool have = false;
  bool link = false;
  if (r.type == DT_UNKNOWN) {
    // No type in the record: the entry's own status decides, and serves for a non-link.
    if (fstatat(dfd, raw, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
      link = S_ISLNK(sb.st_mode);
      have = !link;
    }
  } else {
    link = r.type == DT_LNK;
  }
  if (link) {
    // The target's status; a broken link or a loop falls back to the link itself.
    have = fstatat(dfd, raw, &sb, 0) == 0 || fstatat(dfd, raw, &sb, AT_SYMLINK_NOFOLLOW) == 0;
  } else if (!have && r.type != DT_UNKNOWN) {
    have = fstatat(dfd, raw, &sb, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (have) {
    e.is_dir = S_ISDIR(sb.st_mode);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(sb.st_size);
    e.mtime = mtime_ms(sb);
  } else {
    e.is_dir = false;
    e.size = 0;
    e.mtime = 0;
  }
  e.hidden = false;
  e.link = link;
  serialize_entry(e, out);
}

void list_range(int dfd, const std::vector<Record>& recs, std::size_t from, std::size_t to, std::string& out) {
  out.reserve((to - from) * 96);
  FsEntry e;
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out.push_back(',');
    list_record(dfd, recs[i], e, out);
  }
}

// Below this many entries one thread is quicker than starting others.
constexpr std::size_t kParallelFrom = 4096;
constexpr unsigned kMaxListThreads = 8;

}  // namespace

Result<std::string> list_folder_json(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return err(io_error_text(errno));
  DirCloser closer{d};
  const int dfd = dirfd(d);
  // The records first, then their status: a large folder's status reads (the bulk of the
  // time) spread over several threads, each writing its own stretch of the answer in order.
  std::vector<Record> recs;
  for (;;) {
    errno = 0;
    dirent* rec = readdir(d);
    if (!rec) break;  // the end, or a read error: either way the listing ends here
    const char* raw = rec->d_name;
    if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
    recs.push_back(Record{std::string(raw), rec->d_type});
  }
  std::string out;
  out.push_back('[');
  const std::size_t n = recs.size();
  unsigned threads = 1;
  if (n >= kParallelFrom) {
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>({hw, kMaxListThreads, n / (kParallelFrom / 2)}));
  }
  if (threads <= 1) {
    list_range(dfd, recs, 0, n, out);
  } else {
    std::vector<std::string> parts(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    auto bounds = [&](unsigned t) { return n * t / threads; };
    try {
      for (unsigned t = 1; t < threads; ++t)
        workers.emplace_back([&, t] { list_range(dfd, recs, bounds(t), bounds(t + 1), parts[t]); });
    } catch (const std::system_error&) {
      // No thread to be had: the threads that started keep their stretches, this one does the rest.
    }
    const unsigned started = static_cast<unsigned>(workers.size()) + 1;
    list_range(dfd, recs, 0, bounds(1), parts[0]);
    for (unsigned t = started; t < threads; ++t) {
      list_range(dfd, recs, bounds(t), bounds(t + 1), parts[t]);
    }
    for (auto& w : workers) w.join();
    std::size_t total = 1;
    for (auto& p : parts) total += p.size() + 1;
    out.reserve(total + 1);
    bool first = true;
    for (auto& p : parts) {
      if (p.empty()) continue;
      if (!first) out.push_back(',');
      first = false;
      out += p;
    }
  }
  out.push_back(']');
  return out;
}

std::string last_component_text(const std::string& path) {
  std::string t = path;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == "/") return "";
  auto slash = t.rfind('/');
  return lossy_utf8(slash == std::string::npos ? t : t.substr(slash + 1));
}

Result<std::optional<FsEntry>> stat_path(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0 && ::lstat(path.c_str(), &sb) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<FsEntry>();
    return err(io_error_text(e));
  }
  return std::optional<FsEntry>(entry_from_metadata(last_component_text(path), sb));
}

}  // namespace qv
