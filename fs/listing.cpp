#include "fs/listing.hpp"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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

void list_records(int dfd, const std::vector<Record>& recs, std::string& out) {
  out.reserve(recs.size() * 96);
  FsEntry e;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (i) out.push_back(',');
    list_record(dfd, recs[i], e, out);
  }
}

// Records go to the status readers in stretches of this many; the helper threads start once
// a folder has two stretches, so a small folder is read on the calling thread alone.
constexpr std::size_t kStretch = 2048;
constexpr unsigned kMaxListThreads = 8;

// The CPUs this process may run on, not the machine's: readers beyond them only queue for
// the same CPUs and add switches.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Stretch {
  std::vector<Record> recs;
  std::string out;
  // `out` is written and will not change.
  std::atomic<bool> done{false};
};

}  // namespace

Result<std::string> list_folder_json(const std::string& folder, const ListedAhead& ahead, bool all_ahead) {
  DIR* d = opendir(folder.c_str());
  if (!d) return err(io_error_text(errno));
  DirCloser closer{d};
  const int dfd = dirfd(d);
  // Status reads are the bulk of the time. They run on helper threads while the folder is
  // still being read, one stretch of records each, and every stretch writes its own part of
  // the answer, so the parts join in the folder's order.
  std::vector<std::unique_ptr<Stretch>> stretches;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t published = 0;
  std::size_t claimed = 0;
  bool all_read = false;
  // The stretches done from the start on go ahead while later ones are read, by whichever
  // reader finds them done and the way free; one that finds it taken leaves its stretch to
  // that one or to the next, and the answer carries whatever did not go.
  std::mutex ahead_mu;
  std::size_t sent = 0;
  auto send_done = [&] {
    std::unique_lock s(ahead_mu, std::try_to_lock);
    if (!s.owns_lock()) return;
    for (;;) {
      Stretch* st;
      {
        std::lock_guard l(mu);
        if (sent >= stretches.size()) return;
        st = stretches[sent].get();
      }
      if (!st->done.load(std::memory_order_acquire)) return;
      ahead(st->out);
      ++sent;
    }
  };
  auto work = [&] {
    for (;;) {
      Stretch* st;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return claimed < published || all_read; });
        if (claimed >= published) return;
        st = stretches[claimed++].get();
      }
      list_records(dfd, st->recs, st->out);
      st->done.store(true, std::memory_order_release);
      if (ahead) send_done();
    }
  };
  std::vector<std::thread> helpers;
  // However this ends, the helpers are told the folder is read and are waited for.
  struct Joiner {
    std::vector<std::thread>& helpers;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& all_read;
    ~Joiner() {
      {
        std::lock_guard l(mu);
        all_read = true;
      }
      cv.notify_all();
      for (auto& h : helpers)
        if (h.joinable()) h.join();
    }
  } joiner{helpers, mu, cv, all_read};
  const unsigned wanted = std::min(usable_cpus(), kMaxListThreads) - 1;
  auto publish = [&](std::unique_ptr<Stretch> st) {
    {
      std::lock_guard l(mu);
      stretches.push_back(std::move(st));
      published = stretches.size();
    }
    if (published == 2 && helpers.empty()) {
      try {
        for (unsigned t = 0; t < wanted; ++t) helpers.emplace_back(work);
      } catch (const std::system_error&) {
        // No more threads to be had: those started and this one share the work.
      }
    }
    cv.notify_one();
  };

  auto cur = std::make_unique<Stretch>();
  cur->recs.reserve(kStretch);
  for (;;) {
    errno = 0;
    dirent* rec = readdir(d);
    if (!rec) break;  // the end, or a read error: either way the listing ends here
    const char* raw = rec->d_name;
    if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
    cur->recs.push_back(Record{std::string(raw), rec->d_type});
    if (cur->recs.size() == kStretch) {
      publish(std::move(cur));
      cur = std::make_unique<Stretch>();
      cur->recs.reserve(kStretch);
    }
  }
  if (!cur->recs.empty()) publish(std::move(cur));
  {
    std::lock_guard l(mu);
    all_read = true;
  }
  cv.notify_all();
  work();
  for (auto& h : helpers) h.join();

  if (ahead && all_ahead) {
    // The readers are gone: whatever they left goes now, in order, and no whole text is
    // made (it would be 9 MB of fresh pages for a big folder, copied while the page waits).
    for (; sent < stretches.size(); ++sent) ahead(stretches[sent]->out);
    return std::string();
  }
  std::size_t total = 2;
  for (auto& st : stretches) total += st->out.size() + 1;
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    if (i) out.push_back(',');
    out += stretches[i]->out;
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
