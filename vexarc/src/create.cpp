// Creating own-format archives: source collection, planning, the block and stream
// pipelines, and the creation driver.
#include "create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <lzma.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <thread>

#include "records.hpp"
#include "recomp/recomp.hpp"
#include "transforms.hpp"

namespace vexarc {

namespace {

// Turns an errno value into the text IoError gives for operating-system errors.
std::string sys_text(int err) { return IoError::os(err).text(); }

// Folds only the letters A to Z; bytes of multi-byte UTF-8 characters are left as they are.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::optional<std::string> canonical(const std::string& p) {
  // realpath resolves symbolic links, "." and "..", and returns null when the path does not exist.
  // The buffer it allocates is freed here.
  char* c = ::realpath(p.c_str(), nullptr);
  if (!c) return std::nullopt;
  std::string s(c);
  std::free(c);
  return s;
}

std::uint64_t mtime_of(const struct stat& st) {
  // Keeps whole seconds only. A time before the epoch, or one with an out-of-range nanosecond
  // field, becomes 0.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return 0;
  return std::uint64_t(st.st_mtim.tv_sec);
}

// Splits on '/' and normalizes lexically: empty and "." parts vanish, and ".." drops the previous
// part, or nothing at the start. "a/./b/../c/" gives {a, c} and "/../x" gives {x}. The loop runs
// up to i == size, so the last part is taken even without a trailing slash.
std::vector<std::string> normal_components(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Matches with '*' and '?' only; any other character, '[' included, matches itself, and '*' may
// span '/'. After a mismatch following a '*', the star swallows one more name character and the
// pattern resumes after it. For "*.txt" against "a.txt", the star first matches nothing and 'a'
// fails against '.'; the star then takes 'a' and ".txt" matches.
bool glob_match(const std::string& pat, const std::string& name) {
  // fnmatch-style without FNM_PATHNAME subtleties: entry names are tested whole.
  std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      p++;
      n++;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') p++;
  return p == pat.size();
}

// Holds the walk state: the options, the archive's own canonical path and lowercased file name
// (used to leave the archive out), and the entries and warning count gathered so far.
struct Collector {
  const OpenOptions& o;
  std::optional<std::string> out_path, out_name;
  Collected c;

  void warning(const std::string& t) {
    c.warnings++;
    warn(o, t);
  }

  void walk_path(const std::string& path, const std::string& name) {
    struct stat st;
    // Uses lstat, so a link is seen as a link and never followed.
    if (::lstat(path.c_str(), &st) != 0) {
      warning(fmt::format("Cannot access '{}': {}", path, sys_text(errno)));
      return;
    }
    walk(path, name, st);
  }

  void walk(const std::string& path, const std::string& name, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
      warning(fmt::format("Skipping symbolic link '{}'", path));
      return;
    }
    // Runs a cheap check first. Only an entry whose lowercased last component equals the archive's
    // name is resolved with realpath, and it is skipped only when the canonical paths match
    // exactly.
    if (out_path && out_name) {
      auto slash = path.rfind('/');
      std::string last = lower_ascii(slash == std::string::npos ? path : path.substr(slash + 1));
      if (last == *out_name) {
        auto canon = canonical(path);
        if (canon && *canon == *out_path) return;
      }
    }
    // An empty name marks a folder whose contents are added without the folder itself; the length
    // and exclusion rules apply only to named entries.
    if (!name.empty()) {
      if (name.size() > 4096) {
        warning(fmt::format("Name too long, skipped: '{}'", path));
        return;
      }
      // Exclusions are matched against the whole archive name, so a matching folder is left out
      // together with everything below it.
      for (auto& ex : o.exclusions)
        if (glob_match(ex, name)) return;
    }
    if (S_ISDIR(st.st_mode)) {
      // The folder's entry is pushed before its children's, so it precedes its contents in the
      // entry list.
      if (!name.empty()) c.entries.push_back({path, name, mtime_of(st), 0, std::uint32_t(st.st_mode & 07777), true});
      if (archive_progress().cancelled()) return;
      // On success the fd passes to the DIR stream and closedir closes it; it is closed here only
      // when fdopendir fails.
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (!d) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        warning(fmt::format("Cannot read folder '{}': {}", path, sys_text(e)));
        return;
      }
      std::vector<std::string> kids;
      while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        kids.push_back(n);
      }
      // Children are sorted by byte order, so the entry order does not depend on the order readdir
      // returns them in.
      std::sort(kids.begin(), kids.end());
      for (auto& k : kids) {
        if (!is_valid_utf8(k)) {
          warning(fmt::format("Skipping non-Unicode file name in '{}'", path));
          continue;
        }
        std::string kname = name.empty() ? k : name + "/" + k;
        // At the root, "/" + k avoids a double slash.
        std::string kpath = path == "/" ? "/" + k : path + "/" + k;
        struct stat ks;
        // fstatat works relative to the open folder without following links. If it fails,
        // walk_path retries by full path and issues the warning.
        if (::fstatat(::dirfd(d), k.c_str(), &ks, AT_SYMLINK_NOFOLLOW) == 0) walk(kpath, kname, ks);
        else walk_path(kpath, kname);
      }
      ::closedir(d);
      return;
    }
    if (S_ISREG(st.st_mode)) {
      // The size is the one seen during the walk; encode_entry takes the size again when it stores
      // the file.
      c.entries.push_back({path, name, mtime_of(st), std::uint64_t(st.st_size), std::uint32_t(st.st_mode & 07777), false});
      archive_progress().files_total.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Anything else, such as devices, sockets and pipes, is skipped with a warning.
    warning(fmt::format("Skipping special file '{}'", path));
  }
};

}  // namespace

// Builds the entry list from the source arguments. A source that exists by stat or by lstat (which
// takes in dangling links) is used literally, even if it contains wildcard characters. Only
// missing sources containing '*', '?' or '[' are expanded, and only when expansion is on. Pattern
// warnings are issued after all sources are expanded, before walking starts.
Collected collect_sources(const OpenOptions& o, const std::optional<std::string>& output_path,
                          const std::optional<std::string>& output_name) {
  Collector col{o, output_path, output_name, {}};
  std::vector<std::string> expanded, late;
  for (auto& s : o.sources) {
    struct stat st;
    bool exists = ::stat(s.c_str(), &st) == 0 || ::lstat(s.c_str(), &st) == 0;
    if (exists || !o.expand_wildcards || s.find_first_of("*?[") == std::string::npos) {
      expanded.push_back(s);
      continue;
    }
    glob_t g{};
    // GLOB_PERIOD lets wildcards match names that start with a dot.
    int rc = ::glob(s.c_str(), GLOB_PERIOD, nullptr, &g);
    if (rc == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; i++) expanded.push_back(g.gl_pathv[i]);
    } else if (rc == GLOB_NOMATCH) {
      late.push_back(fmt::format("No files match '{}'", s));
    } else {
      late.push_back(fmt::format("Invalid wildcard pattern '{}'", s));
    }
    ::globfree(&g);
  }
  for (auto& w : late) col.warning(w);
  for (auto& p : expanded) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      col.warning(fmt::format("Cannot find '{}'", p));
      continue;
    }
    // FullPath joins the normalized parts, so "/home/u/x" is named "home/u/x" and ".." parts are
    // gone. ContentsOfFolders gives a folder an empty name, so its children are named from the
    // folder down. Otherwise the last part is the name.
    auto comps = normal_components(p);
    std::string name;
    if (o.naming_mode == NamingMode::FullPath) {
      for (auto& c : comps) name += (name.empty() ? "" : "/") + c;
    } else if (o.naming_mode == NamingMode::ContentsOfFolders && S_ISDIR(st.st_mode)) {
      name = "";
    } else {
      name = comps.empty() ? "" : comps.back();
    }
    // A path with no parts, such as "/", has no last part, which is usable only for a folder.
    if (name.empty() && !S_ISDIR(st.st_mode)) {
      col.warning(fmt::format("Cannot determine a name for '{}'", p));
      continue;
    }
    col.walk_path(p, name);
  }
  return std::move(col.c);
}

// Sorts an index list so folders come first, then files grouped by lowercased extension, then
// lowercased base name, then full name, and finally original position, which keeps ties in a fixed
// order. Files with the same extension thus sit next to each other in a block.
void order_for_blocks(std::vector<std::uint64_t>& idx, const std::vector<SourceEntry>& entries) {
  if (idx.size() < 2) return;
  struct Key {
    bool not_dir;
    std::string ext, base;
    const std::string* name;
    std::size_t pos;
    std::uint64_t index;
  };
  std::vector<Key> keys;
  keys.reserve(idx.size());
  for (std::size_t i = 0; i < idx.size(); i++) {
    const auto& e = entries[idx[i]];
    auto slash = e.name.rfind('/');
    std::string base = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
    auto dot = base.rfind('.');
    // A name without a dot, with its only dot at the start (".profile"), or ending in a dot has no
    // extension; "Photo.JPG" gives "jpg".
    std::string ext = (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) ? "" : lower_ascii(base.substr(dot + 1));
    keys.push_back({!e.is_dir, ext, lower_ascii(base), &e.name, i, idx[i]});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.not_dir != b.not_dir) return !a.not_dir;
    if (a.ext != b.ext) return a.ext < b.ext;
    if (a.base != b.base) return a.base < b.base;
    if (*a.name != *b.name) return *a.name < *b.name;
    return a.pos < b.pos;
  });
  for (std::size_t i = 0; i < keys.size(); i++) idx[i] = keys[i].index;
}

// Cuts the list, in order, into at most g groups of about total/g weight each. A group closes once
// its weight reaches the target, provided fewer than g-1 groups are closed and enough items remain
// to give each later group one. Weights 5,1,1,1 with g 2 (target 4) give {5} and {1,1,1}. Weights
// 1,1,1,10 with g 3 (target 4) give a single group, since the target is reached only at the last
// item. An empty list gives one empty group.
std::vector<std::vector<std::uint64_t>> split_into_groups(const std::vector<std::uint64_t>& list,
                                                          const std::vector<std::uint64_t>& weights, std::uint64_t g) {
  std::vector<std::vector<std::uint64_t>> out;
  if (g <= 1) {
    out.push_back(list);
    return out;
  }
  std::uint64_t total = 0;
  for (auto i : list) total += weights[i];
  std::uint64_t target = std::max<std::uint64_t>(1, total / g);
  std::vector<std::uint64_t> cur;
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < list.size(); k++) {
    cur.push_back(list[k]);
    sum += weights[list[k]];
    std::uint64_t closed = out.size();
    std::uint64_t items_after = list.size() - k - 1;
    std::uint64_t groups_after = g - closed - 1;
    if (sum >= target && closed < g - 1 && items_after >= groups_after) {
      out.push_back(std::move(cur));
      cur.clear();
      sum = 0;
    }
  }
  if (!cur.empty() || out.empty()) out.push_back(std::move(cur));
  return out;
}

namespace {
// Returns the smallest power of two not below v, at most 2^62; both 0 and 1 give 1.
std::uint64_t pow2_at_least(std::uint64_t v) {
  std::uint64_t p = 1;
  while (p < v && p < (1ull << 62)) p <<= 1;
  return p;
}
// The group count is the smallest of 8, the thread count, the item count and one group per 8 MiB
// of weight, but never below 1. Three files of 100 MiB on 16 threads give min(8, 16, 3, 12) = 3.
std::uint64_t group_count(std::uint64_t n, std::uint64_t w, unsigned t) {
  std::uint64_t g = std::min<std::uint64_t>({8, std::max(1u, t), n, std::max<std::uint64_t>(1, w / (8u << 20))});
  return std::max<std::uint64_t>(g, 1);
}
}  // namespace

// Takes the power of two covering the group's weight, kept between 1 MiB and 128 MiB, then caps it
// at 0x60000000 divided by 11 × groups. A 3 MiB group among 2 gets 4 MiB, well under its cap of
// 73209669 bytes. The cap need not be a power of two.
std::uint32_t binary_dictionary(std::uint64_t weight, std::uint64_t groups) {
  std::uint64_t d = std::clamp<std::uint64_t>(pow2_at_least(weight), 1u << 20, 128u << 20);
  std::uint64_t cap = std::uint32_t(0x60000000u) / std::uint32_t(11 * groups);
  d = std::min(d, cap);
  return std::uint32_t(std::min<std::uint64_t>(d, 128u << 20));
}

// Parallel work needs at least two threads and is turned off whenever VEXARC_SEQ is set, whatever
// its value.
bool parallel_compression_allowed(unsigned t) { return t >= 2 && std::getenv("VEXARC_SEQ") == nullptr; }

// Splits the entries into planned blocks. Files are classified on up to 16 threads, each over its
// own contiguous range of cls, so no locking is needed. Binary and text files are then ordered and
// split separately: binary groups get LZMA2, and all text groups share one engine chosen by a
// trial.
ArcResult<BlockPlan> plan_blocks(const std::vector<SourceEntry>& entries, unsigned threads, bool recompress) {
  auto& prog = archive_progress();
  prog.files_done.store(0, std::memory_order_relaxed);
  std::size_t n = entries.size();
  struct Class {
    bool text = false;
    std::uint64_t weight = 0;
  };
  std::vector<Class> cls(n);
  unsigned t = std::max(1u, threads);
  std::size_t s = std::min<std::size_t>({t, n, 16});
  s = std::max<std::size_t>(s, 1);
  // Each of s threads takes b entries. With n 0 no thread starts; 10 entries on 4 threads give b 3
  // and the ranges 0-3, 3-6, 6-9 and 9-10.
  std::size_t b = (n + s - 1) / s;
  auto classify = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> head(16384);
    for (std::size_t i = from; i < to; i++) {
      if (prog.cancelled()) return;
      const auto& e = entries[i];
      if (e.is_dir) continue;
      int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
      // A file that cannot be opened keeps the default class: binary with weight 0.
      if (fd < 0) {
        prog.files_done.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Fd f(fd);
      struct stat st;
      // The weight is the current size from fstat, falling back to the walk size.
      std::uint64_t size = ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : e.size;
      std::fill(head.begin(), head.end(), 0);
      ssize_t k;
      do k = ::read(fd, head.data(), head.size());
      while (k < 0 && errno == EINTR);
      Class c{false, size};
      if (k > 0) {
        std::size_t l = std::size_t(k);
        // The ZIP, PDF and gzip signatures mark files whose Deflate streams may be recompressed.
        bool zip = l >= 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 3 && head[3] == 4;
        bool pdf = l >= 5 && std::memcmp(head.data(), "%PDF-", 5) == 0;
        bool gz = l >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 8;
        if ((zip || pdf || gz)) {
          // With recompression on, such a file weighs six times its size, saturating at UINT64_MAX
          // instead of overflowing.
          c.weight = recompress ? (size > UINT64_MAX / 6 ? UINT64_MAX : size * 6) : size;
        } else {
          // Tests the first 16 KiB for text. There must be no NUL byte; control bytes other than
          // tab, LF, FF and CR may be at most 1% of the bytes read; bytes of 128 or more at most
          // 30%. Finally the media probe must report kind 2, which encode_media_entry treats as no
          // media file.
          std::size_t ctrl = 0, high = 0;
          bool nul = false;
          for (std::size_t j = 0; j < l; j++) {
            std::uint8_t v = head[j];
            if (v == 0) {
              nul = true;
              break;
            }
            if (v == 9 || v == 10 || v == 12 || v == 13) continue;
            if (v < 32 || v == 127) ctrl++;
            else if (v >= 128) high++;
          }
          if (!nul && ctrl * 100 <= l && high * 100 <= l * 30) c.text = probe_media_file(fd, size).kind == 2;
        }
      }
      cls[i] = c;
      prog.files_done.fetch_add(1, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::thread> pool;
    for (std::size_t from = 0; from < n; from += b) pool.emplace_back(classify, from, std::min(n, from + b));
    // All threads are joined before cls is read.
    for (auto& th : pool) th.join();
  }
  if (prog.cancelled()) return cancelled_error();
  std::vector<std::uint64_t> text, bin, weights(n);
  std::uint64_t wt = 0, wb = 0;
  for (std::size_t i = 0; i < n; i++) {
    weights[i] = cls[i].weight;
    if (cls[i].text) {
      text.push_back(i);
      wt += cls[i].weight;
    } else {
      bin.push_back(i);
      wb += cls[i].weight;
    }
  }
  order_for_blocks(text, entries);
  order_for_blocks(bin, entries);
  BlockPlan plan;
  if (!bin.empty()) {
    std::uint64_t g = group_count(bin.size(), wb, t);
    for (auto& grp : split_into_groups(bin, weights, g)) {
      std::uint64_t w = 0;
      for (auto i : grp) w += weights[i];
      plan.push_back({grp, BlockSettings::lzma2(binary_dictionary(w, g))});
    }
  }
  if (!text.empty()) {
    std::uint64_t g = group_count(text.size(), wt, t);
    std::uint64_t avg = wt / g;
    // Sample of the text files for the trial: four passes of 1 MiB.
    std::vector<std::uint8_t> sample;
    // Builds the trial sample in four passes, starting at the start, a quarter, a half and three
    // quarters of the ordered text list. Each pass takes up to 1 MiB from consecutive files, so
    // the sample is at most 4 MiB; files that fail to open or read add nothing.
    for (int q = 0; q < 4; q++) {
      std::size_t budget = 1u << 20;
      for (std::size_t p = text.size() * std::size_t(q) / 4; p < text.size() && budget > 0; p++) {
        int fd = ::open(entries[text[p]].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        Fd f(fd);
        std::vector<std::uint8_t> buf(budget);
        auto got = read_full(*std::make_unique<FdReader>(fd), buf.data(), budget);
        std::size_t k = got ? *got : 0;
        sample.insert(sample.end(), buf.begin(), buf.begin() + long(k));
        // A short read still adds the bytes it got and lowers the budget by that much.
        budget -= k;
      }
    }
    std::uint64_t mem = std::max<std::uint64_t>(avg, 1);
    // Takes the power of two covering 12 × avg for PPMd memory, kept between 16 MiB and 256 MiB;
    // it is 256 MiB when 12 × avg would overflow. An average of 3 MiB gives 36 MiB, rounded up to
    // 64 MiB. The result is then capped by the group count and by 0xC000000.
    mem = mem > UINT64_MAX / 12 ? (256u << 20) : std::clamp<std::uint64_t>(pow2_at_least(mem * 12), 16u << 20, 256u << 20);
    mem = std::min<std::uint64_t>(mem, 0x60000000u / std::uint32_t(g));
    mem = std::min<std::uint64_t>(mem, 0xC000000u);
    BlockSettings ppmd = BlockSettings::ppmd(8, std::uint32_t(mem));
    // The LZMA2 alternative uses the binary_dictionary rule on the average weight, with lc 4, lp 0
    // and pb 0.
    std::uint64_t dict = std::clamp<std::uint64_t>(pow2_at_least(avg), 1u << 20, 128u << 20);
    dict = std::min<std::uint64_t>(dict, 0x60000000u / std::uint32_t(11 * g));
    dict = std::min<std::uint64_t>(dict, 128u << 20);
    BlockSettings lz = BlockSettings::lzma2(std::uint32_t(dict), 4, 0, 0);
    BlockSettings chosen = ppmd;
    if (!ppmd_available()) {
      chosen = lz;  // never plan an engine this build cannot run
    } else {
      auto tp = trial_compress_block(sample.data(), sample.size(), ppmd);
      auto tl = trial_compress_block(sample.data(), sample.size(), lz);
      // LZMA2 is chosen only when both trials succeed and its result is strictly smaller; a failed
      // trial leaves PPMd.
      if (tp && tl && *tl < *tp) chosen = lz;
    }
    for (auto& grp : split_into_groups(text, weights, g)) plan.push_back({grp, chosen});
  }
  return plan;
}

// The process-wide budget is fixed at first use: half of physical memory, at least 512 MiB,
// assuming 4 GiB when sysconf gives no answer.
MemoryBudget& MemoryBudget::process() {
  static MemoryBudget b([] {
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t phys = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : (4ull << 30);
    return std::max<std::uint64_t>(phys / 2, 512u << 20);
  }());
  return b;
}

// Returns the bytes the calling thread holds in this budget. Each thread keeps one slot per budget
// it has used; slots are found by linear search and never removed.
std::uint64_t& MemoryBudget::held_here() {
  thread_local std::vector<std::pair<const MemoryBudget*, std::uint64_t>> held;
  for (auto& h : held)
    if (h.first == this) return h.second;
  return held.emplace_back(this, 0).second;
}

// Blocks until want bytes fit. Requests are clamped to the total so any single request can
// succeed, and zero returns at once. A thread already holding bytes counts as a waiting holder;
// once every holder waits, one of them is let through even past the total, so holders never wait
// on each other forever. A thread holding nothing waits only for room. The granted amount must
// later be released on the same thread.
std::uint64_t MemoryBudget::acquire(std::uint64_t want) {
  want = std::min(want, total_);
  if (want == 0) return 0;
  std::uint64_t& mine = held_here();
  std::unique_lock<std::mutex> lock(m_);
  if (mine > 0) {
    waiting_holders_++;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return used_ + want <= total_ || (mine > 0 && waiting_holders_ == holders_); });
  // A new holder is counted; a waiting holder stops being counted as waiting.
  if (mine > 0) waiting_holders_--;
  else holders_++;
  used_ += want;
  mine += want;
  return want;
}

// Must run on the acquiring thread, since the held count is per thread. Both counts are clamped at
// zero, and the thread stops being a holder when its own count reaches zero. Waiters are woken
// after the lock is dropped.
void MemoryBudget::release(std::uint64_t n) {
  std::uint64_t& mine = held_here();
  {
    std::lock_guard<std::mutex> lock(m_);
    used_ -= std::min(n, used_);
    if (mine > 0) {
      mine -= std::min(n, mine);
      if (mine == 0) holders_--;
    }
  }
  cv_.notify_all();
}

// Gives the memory reserved from the budget while a block is compressed. For LZMA2 it asks liblzma
// for the encoder's use with preset 9, the block's dictionary, nice 273 and depth 32. It assumes 1
// GiB if the preset cannot be loaded, and 12 times the dictionary if the estimate fails. PPMd
// needs its model size plus 1 MiB.
std::uint64_t coder_memory(const BlockSettings& s) {
  switch (s.engine) {
    case Engine::Lzma2: {
      lzma_options_lzma opt;
      if (lzma_lzma_preset(&opt, 9)) return 1ull << 30;
      opt.dict_size = s.size;
      opt.nice_len = 273;
      opt.depth = 32;
      lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      std::uint64_t m = lzma_raw_encoder_memusage(f);
      return m == UINT64_MAX ? (std::uint64_t(s.size) * 12) : m;
    }
    case Engine::Ppmd: return std::uint64_t(s.size) + (1u << 20);
    // zstd: the window and match tables of the level; a generous round figure.
    default: return s.size >= 15 ? (640ull << 20) : (96ull << 20);
  }
}

namespace {

// Per-run counters; parallel workers keep their own, and the results are summed in order.
struct Stats {
  std::uint64_t entries = 0, bytes = 0, skipped = 0, recompressed = 0, filtered = 0;
};

// Deflate recompression runs at level 4 (zstd 15) and in block mode, unless media filters are off.
bool deflate_allowed(const OpenOptions& o) {
  return o.level >= 4 && o.media_filters != MediaFilters::Off && deflate_recompression_available();
}

// A ZIP, PDF or gzip file: read whole, its Deflate streams recompressed and the result
// checked by rebuilding it; a file that nothing improves is stored plainly from memory.
ArcStatus encode_deflate_file(ByteWriter& sink, const SourceEntry& e, int fd, std::uint64_t size,
                              DeflateContainerKind kind, Stats& stats) {
  auto& prog = archive_progress();
  // Its own pool: a block worker already holds coder memory from the process budget, and
  // waiting on that budget again while holding it could leave every worker waiting.
  static MemoryBudget deflate_pool(MemoryBudget::process().total() / 2);
  auto& mem = deflate_pool;
  // The file, its segment stream and one analysis at a time: about four times the file.
  const std::uint64_t held = mem.acquire(std::min<std::uint64_t>(mem.total(), 4 * size + (64u << 20)));
  struct Release {
    MemoryBudget& m;
    std::uint64_t n;
    ~Release() { m.release(n); }
  } release{mem, held};
  std::vector<std::uint8_t> data;
  try {
    // A file too large for memory gives an ENOMEM read error rather than an exception.
    data.resize(std::size_t(size));
  } catch (const std::bad_alloc&) {
    return ArchiveError{ErrorKind::Failed, fmt::format("Read error on '{}': {}", e.path, sys_text(ENOMEM))};
  }
  std::uint64_t got = 0;
  while (got < size) {
    ssize_t k;
    do k = ::pread(fd, data.data() + got, std::size_t(std::min<std::uint64_t>(size - got, 1u << 20)), off_t(got));
    while (k < 0 && errno == EINTR);
    if (k < 0) return ArchiveError{ErrorKind::Failed, fmt::format("Read error on '{}': {}", e.path, sys_text(errno))};
    if (k == 0)
      return ArchiveError{ErrorKind::Failed,
                          fmt::format("'{}' became shorter while it was being archived; aborting (archive not created).", e.path)};
    got += std::uint64_t(k);
  }
  const std::uint32_t crc = crc32_update(0, data.data(), data.size());
  RecompressLimits limits;
  limits.cancel = &prog.cancel;
  auto rec = recompress_deflate_streams(data.data(), data.size(), kind, limits);
  if (prog.cancelled()) return cancelled_error();
  const bool keep = rec && verify_deflate_segments(rec->segments, size, crc, &prog.cancel);
  if (prog.cancelled()) return cancelled_error();
  if (keep) {
    if (auto s = write_record_head(sink, 3, e.name, e.mtime, e.mode, size); !s) return archive_io_error(s.error(), "Write error");
    // Laid out like the media head below: a first byte, a method byte and a zero parameter length.
    const std::uint8_t head[3] = {3, 2, 0};
    if (auto s = sink.write(head, 3); !s) return archive_io_error(s.error(), "Write error");
    ChunkWriter cw(sink);
    // The segment stream goes to the chunk writer in pieces of 64 KiB.
    for (std::size_t at = 0; at < rec->segments.size(); at += 65536) {
      const std::size_t k = std::min<std::size_t>(65536, rec->segments.size() - at);
      if (auto s = cw.write(rec->segments.data() + at, k); !s) return archive_io_error(s.error(), "Write error");
    }
    if (auto s = cw.finish(); !s) return archive_io_error(s.error(), "Write error");
    stats.recompressed++;
  } else {
    if (auto s = write_record_head(sink, 1, e.name, e.mtime, e.mode, size); !s) return archive_io_error(s.error(), "Write error");
    if (auto s = sink.write(data.data(), data.size()); !s) return archive_io_error(s.error(), "Write error");
  }
  std::uint8_t c[4];
  set_u32(c, crc);
  if (auto s = sink.write(c, 4); !s) return archive_io_error(s.error(), "Write error");
  // Progress counts the whole file at once, since it was read in full before anything was written.
  prog.done.fetch_add(size, std::memory_order_relaxed);
  prog.files_done.fetch_add(1, std::memory_order_relaxed);
  stats.entries++;
  stats.bytes += size;
  return {};
}

// Media filters run at every compressing level unless switched off; the effort class
// follows the level the entry is compressed with (0 stored, the zstd level in one stream,
// 19 in blocks).
bool media_allowed(const OpenOptions& o) { return o.level > 0 && o.media_filters != MediaFilters::Off; }
// Maps the level to the effort it stands for (1→1, 2→3, 3→9, 4→15, higher→19, the same figures as
// the zstd levels in create_archive), then to a class: below 2 is 0, below 10 is 1, else 2. Level
// 3 gives 9 and class 1; level 4 gives 15 and class 2.
int media_effort(const OpenOptions& o) {
  int t = o.level <= 0 ? 0 : o.level == 1 ? 1 : o.level == 2 ? 3 : o.level == 3 ? 9 : o.level == 4 ? 15 : 19;
  return t < 2 ? 0 : t < 10 ? 1 : 2;
}

// A sound or picture file through its filter; nothing when the file is no media file or
// no filter pays off, and it is then stored plainly.
std::optional<ArcStatus> encode_media_entry(ByteWriter& sink, const SourceEntry& e, int fd, std::uint64_t size,
                                            Stats& stats, const OpenOptions& o) {
  // Returning nullopt lets the caller try the other encodings. Forced filtering takes method 1
  // without measuring; otherwise choose_media_method picks one method or none.
  if (!media_allowed(o)) return std::nullopt;
  MediaProbe m = probe_media_file(fd, size);
  if (m.kind == 2) return std::nullopt;
  int effort = media_effort(o);
  std::optional<std::uint8_t> method;
  MeasuredSound measured;
  if (o.media_filters == MediaFilters::Forced) {
    method = 1;
  } else {
    method = choose_media_method(fd, m, effort, &measured);
  }
  (void)::lseek(fd, 0, SEEK_SET);
  if (!method) return std::nullopt;
  auto& prog = archive_progress();
  // From the record head on, bytes are already in the sink, so any later failure is an error
  // rather than a fallback to plain storage.
  if (auto s = write_record_head(sink, 3, e.name, e.mtime, e.mode, size); !s) return archive_io_error(s.error(), "Write error");
  std::vector<std::uint8_t> head{std::uint8_t(m.kind + 1), *method};
  auto params = media_filter_params(m);
  head.push_back(std::uint8_t(params.size()));
  head.insert(head.end(), params.begin(), params.end());
  if (auto s = sink.write(head); !s) return archive_io_error(s.error(), "Write error");
  ChunkWriter chunks(sink);
  SourceReader src{size, fd, 0};
  // An early end of the file is reported with the path as a plain failure; other errors keep their
  // I/O kind.
  if (auto s = encode_media_payload(src, size, m, *method, effort, chunks, &measured); !s) {
    std::string where = fmt::format("'{}'", e.path);
    if (s.error().kind == IoKind::UnexpectedEof) return ArchiveError{ErrorKind::Failed, fmt::format("{}: {}", where, s.error().text())};
    return archive_io_error(s.error(), where);
  }
  if (auto s = chunks.finish(); !s) return archive_io_error(s.error(), "Write error");
  // Bytes left unread mean the file did not match the size taken by fstat.
  if (src.remaining > 0)
    return ArchiveError{ErrorKind::Failed,
                        fmt::format("'{}' changed while it was being archived; aborting (archive not created).", e.path)};
  std::uint8_t c[4];
  set_u32(c, src.crc);
  if (auto s = sink.write(c, 4); !s) return archive_io_error(s.error(), "Write error");
  prog.done.fetch_add(size, std::memory_order_relaxed);
  prog.files_done.fetch_add(1, std::memory_order_relaxed);
  stats.entries++;
  stats.bytes += size;
  stats.filtered++;
  return ArcStatus{};
}

// Writes one entry's record into the sink (a folder record, or a plain file with its CRC).
ArcStatus encode_entry(ByteWriter& sink, const SourceEntry& e, std::vector<std::uint8_t>& buf, Stats& stats,
                       const OpenOptions& o) {
  auto& prog = archive_progress();
  if (e.is_dir) {
    if (auto s = write_record_head(sink, 2, e.name, e.mtime, e.mode, std::nullopt); !s) return archive_io_error(s.error(), "Write error");
    stats.entries++;
    return {};
  }
  int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    warn(o, fmt::format("Cannot open '{}': {} - skipped", e.path, sys_text(errno)));
    stats.skipped++;
    return {};
  }
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    warn(o, fmt::format("Cannot read size of '{}': {} - skipped", e.path, sys_text(errno)));
    stats.skipped++;
    return {};
  }
  // The current size, not the walk's, decides what is stored; a file that grew since the walk is
  // stored only up to this size.
  std::uint64_t size = std::uint64_t(st.st_size);
  if (auto media = encode_media_entry(sink, e, fd, size, stats, o)) return *media;
  if (deflate_allowed(o))
    if (auto kind = sniff_deflate_container(fd, size)) return encode_deflate_file(sink, e, fd, size, *kind, stats);
  if (auto s = write_record_head(sink, 1, e.name, e.mtime, e.mode, size); !s) return archive_io_error(s.error(), "Write error");
  std::uint32_t crc = 0;
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(left, buf.size()));
    ssize_t k;
    do k = ::read(fd, buf.data(), want);
    while (k < 0 && errno == EINTR);
    if (k < 0) return ArchiveError{ErrorKind::Failed, fmt::format("Read error on '{}': {}", e.path, sys_text(errno))};
    // A zero read before size bytes means the file shrank. The partial record cannot be taken
    // back, so the whole run aborts.
    if (k == 0)
      return ArchiveError{ErrorKind::Failed,
                          fmt::format("'{}' became shorter while it was being archived; aborting (archive not created).", e.path)};
    crc = crc32_update(crc, buf.data(), std::size_t(k));
    if (auto s = sink.write(buf.data(), std::size_t(k)); !s) return archive_io_error(s.error(), "Write error");
    prog.done.fetch_add(std::uint64_t(k), std::memory_order_relaxed);
    left -= std::uint64_t(k);
    // Cancellation is checked after each piece of up to buf.size() bytes.
    if (prog.cancelled()) return cancelled_error();
  }
  std::uint8_t c[4];
  set_u32(c, crc);
  if (auto s = sink.write(c, 4); !s) return archive_io_error(s.error(), "Write error");
  prog.files_done.fetch_add(1, std::memory_order_relaxed);
  stats.entries++;
  stats.bytes += size;
  return {};
}

// Writes one planned block: its header goes out, the entries' records are compressed into it in
// plan order, and the zero frame closes it. The 256 KiB buffer is shared by all its plain entries.
ArcStatus compress_block(BlockWriter& w, const PlannedBlock& pb, const std::vector<SourceEntry>& entries, Stats& stats,
                         const OpenOptions& o) {
  if (auto s = w.begin_block(pb.settings); !s) return archive_io_error(s.error(), "Cannot start compressor");
  std::vector<std::uint8_t> buf(262144);
  for (auto i : pb.entries) {
    if (archive_progress().cancelled()) return cancelled_error();
    if (auto s = encode_entry(w, entries[i], buf, stats, o); !s) return s;
  }
  if (auto s = w.end_block(); !s) return archive_io_error(s.error(), "Cannot finish compressor");
  return {};
}

ArcStatus append_spill(ByteWriter& out, SpillBuffer& spill);

// Writes every planned block and then the end block. With two or more blocks and parallel work
// allowed, each block gets its own thread and spill buffer. The archive stream is written only
// after all threads join, in plan order, so it matches the sequential output. The error returned
// is that of the first failing block in plan order, after earlier blocks have already been
// appended.
ArcResult<Stats> compress_blocks(ByteWriter& out, const BlockPlan& plan, const std::vector<SourceEntry>& entries,
                                 const OpenOptions& o, bool parallel) {
  Stats total;
  auto& prog = archive_progress();
  CancelCheck cancel{&prog.cancel};
  if (plan.size() >= 2 && parallel) {
    std::size_t j = plan.size();
    // Spill memory per block shares out 256 MiB, kept between 8 MiB and 64 MiB: 4 blocks get 64
    // MiB each, 16 blocks get 16 MiB.
    std::uint64_t budget = std::clamp<std::uint64_t>(268435456 / j, 8388608, 67108864);
    struct Result {
      std::optional<ArchiveError> error;
      Stats stats;
      std::unique_ptr<SpillBuffer> spill;
    };
    std::vector<Result> results(j);
    std::vector<std::thread> workers;
    for (std::size_t n = 0; n < j; n++) {
      results[n].spill = std::make_unique<SpillBuffer>(spill_file_path(o.archive_path, n), budget);
      workers.emplace_back([&, n] {
        auto& r = results[n];
        auto& mem = MemoryBudget::process();
        // Each worker reserves its coder's memory plus its spill budget for the whole block, and
        // acquire may block until other workers release.
        std::uint64_t held = mem.acquire(coder_memory(plan[n].settings) + budget);
        BlockWriter bw(*r.spill, cancel);
        auto s = compress_block(bw, plan[n], entries, r.stats, o);
        mem.release(held);
        if (!s) r.error = s.error();
      });
    }
    for (auto& th : workers) th.join();
    for (auto& r : results) {
      if (r.error) return *r.error;
      if (auto s = append_spill(out, *r.spill); !s) return s.error();
      total.entries += r.stats.entries;
      total.bytes += r.stats.bytes;
      total.filtered += r.stats.filtered;
      total.skipped += r.stats.skipped;
      total.recompressed += r.stats.recompressed;
    }
  } else {
    for (auto& pb : plan) {
      if (prog.cancelled()) return cancelled_error();
      auto& mem = MemoryBudget::process();
      // In the sequential path each block writes straight into the archive stream, and only the
      // coder memory is reserved.
      std::uint64_t held = mem.acquire(coder_memory(pb.settings));
      BlockWriter bw(out, cancel);
      auto s = compress_block(bw, pb, entries, total, o);
      mem.release(held);
      if (!s) return s.error();
    }
  }
  if (prog.cancelled()) return cancelled_error();
  // The end record, a 0 byte followed by the u64 entry count, goes into a final LZMA2 block with a
  // 1 MiB dictionary; close_block_sequence adds the byte that ends the sequence.
  BlockWriter end(out);
  if (auto s = end.begin_block(BlockSettings::lzma2(1u << 20)); !s) return archive_io_error(s.error(), "Cannot start compressor");
  std::vector<std::uint8_t> rec{0};
  put_u64(rec, total.entries);
  if (auto s = end.write(rec.data(), rec.size()); !s) return archive_io_error(s.error(), "Write error");
  if (auto s = end.close_block_sequence(); !s) return archive_io_error(s.error(), "Cannot finish archive");
  return total;
}

// Copies a finished spill buffer (memory bytes or its spill file) into the archive stream.
ArcStatus append_spill(ByteWriter& out, SpillBuffer& spill) {
  // finish yields either the bytes kept in memory or the path of the spill file. The file is
  // removed after copying, and also when it cannot be opened or when a read, write or cancellation
  // stops the copy.
  auto fin = spill.finish();
  if (!fin) return archive_io_error(fin.error(), "Write error");
  if (auto* mem = std::get_if<std::vector<std::uint8_t>>(&*fin)) {
    if (auto s = out.write(mem->data(), mem->size()); !s) return archive_io_error(s.error(), "Write error");
    return {};
  }
  const std::string& path = std::get<std::string>(*fin);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ::unlink(path.c_str());
    return ArchiveError{ErrorKind::Failed, fmt::format("Cannot read '{}': {}", path, sys_text(e))};
  }
  Fd f(fd);
  std::vector<std::uint8_t> buf(262144);
  ArcStatus st;
  for (;;) {
    ssize_t k;
    do k = ::read(fd, buf.data(), buf.size());
    while (k < 0 && errno == EINTR);
    if (k < 0) {
      st = ArchiveError{ErrorKind::Failed, fmt::format("Cannot read '{}': {}", path, sys_text(errno))};
      break;
    }
    if (k == 0) break;
    if (auto s = out.write(buf.data(), std::size_t(k)); !s) {
      st = archive_io_error(s.error(), "Write error");
      break;
    }
    if (archive_progress().cancelled()) {
      st = cancelled_error();
      break;
    }
  }
  ::unlink(path.c_str());
  return st;
}

// Entry workers pay off only for entries with work of their own (a media filter, Deflate
// recompression); the probe reads headers only.
bool batch_needs_workers(const std::vector<SourceEntry>& entries, std::size_t k0, std::size_t c, const OpenOptions& o) {
  if (o.force_entry_workers) return true;
  const bool media = media_allowed(o), deflate = deflate_allowed(o);
  if (!media && !deflate) return false;
  for (std::size_t i = k0; i < k0 + c; i++) {
    const auto& e = entries[i];
    if (e.is_dir || e.size < 64) continue;
    int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    Fd f(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) continue;
    const std::uint64_t size = std::uint64_t(st.st_size);
    if (media && size >= 8192 && probe_media_file(fd, size).kind != 2) return true;
    if (deflate && sniff_deflate_container(fd, size)) return true;
  }
  return false;
}

// Stream modes on several threads: batches of up to three entries per worker, each entry
// encoded into its own spill buffer, then appended in order, so the record stream is the
// same as the sequential one.
ArcStatus write_entries_parallel(ByteWriter& out, const std::vector<SourceEntry>& entries, unsigned w, Stats& stats,
                                 const OpenOptions& o) {
  std::size_t n = entries.size();
  if (n == 0) return {};
  // Each batch holds up to 3 × w entries, with one thread per entry.
  std::size_t b = std::min<std::size_t>(3 * std::size_t(w), n);
  // Spill memory per entry is 256 MiB over the batch size, between 1 MiB and 32 MiB; a batch of 24
  // gets about 10.7 MiB each.
  std::uint64_t budget = std::clamp<std::uint64_t>(268435456 / b, 1u << 20, 32u << 20);
  std::vector<std::uint8_t> inline_buf;
  for (std::size_t k0 = 0; k0 < n; k0 += b) {
    if (archive_progress().cancelled()) return cancelled_error();
    std::size_t c = std::min(b, n - k0);
    // Batches that need no workers go straight to out, keeping entry order.
    if (!batch_needs_workers(entries, k0, c, o)) {
      // Plain records are read faster in order; the bytes are the same either way.
      inline_buf.resize(262144);
      for (std::size_t i = 0; i < c; i++) {
        if (archive_progress().cancelled()) return cancelled_error();
        if (auto s = encode_entry(out, entries[k0 + i], inline_buf, stats, o); !s) return s;
      }
      continue;
    }
    struct Job {
      std::unique_ptr<SpillBuffer> spill;
      std::optional<ArchiveError> error;
      Stats stats;
    };
    std::vector<Job> jobs(c);
    std::vector<std::thread> th;
    for (std::size_t i = 0; i < c; i++) {
      // Spill file names use the entry's index, so every entry in the run gets its own file.
      jobs[i].spill = std::make_unique<SpillBuffer>(spill_file_path(o.archive_path, k0 + i), budget);
      th.emplace_back([&, i] {
        std::vector<std::uint8_t> buf(262144);
        auto s = encode_entry(*jobs[i].spill, entries[k0 + i], buf, jobs[i].stats, o);
        if (!s) jobs[i].error = s.error();
      });
    }
    for (auto& t : th) t.join();
    // Results are appended in entry order after all threads join; the first failing entry's error
    // is returned.
    for (auto& j : jobs) {
      if (j.error) return *j.error;
      if (auto s = append_spill(out, *j.spill); !s) return s;
      stats.entries += j.stats.entries;
      stats.bytes += j.stats.bytes;
      stats.filtered += j.stats.filtered;
      stats.skipped += j.stats.skipped;
      stats.recompressed += j.stats.recompressed;
    }
  }
  return {};
}

}  // namespace

// Checks the target, collects entries and writes the header. The record stream then goes over the
// encrypting writer, through the block pipeline in mode 2 or the stream writer in modes 0 and 1.
// Every layer is finished from the inside out. The progress phase is 1 while walking, 2 while
// compressing and 3 while finishing.
ArcStatus create_archive(const OpenOptions& o) {
  auto& prog = archive_progress();
  prog.done.store(0, std::memory_order_relaxed);
  prog.total.store(0, std::memory_order_relaxed);
  prog.files_done.store(0, std::memory_order_relaxed);
  prog.files_total.store(0, std::memory_order_relaxed);
  prog.phase.store(1, std::memory_order_relaxed);
  const std::string& path = o.archive_path;
  auto slash = path.rfind('/');
  // parent is empty for a bare file name and "/" for a file directly under the root.
  std::string parent = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  struct stat st;
  if (!parent.empty() && (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return ArchiveError{ErrorKind::Failed, fmt::format("Cannot create '{}': the folder '{}' does not exist.", path, parent)};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return ArchiveError{ErrorKind::Failed, fmt::format("'{}' is a folder, not an archive file.", path)};
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  std::optional<std::string> out_path;
  // The archive's own path is built from the canonical parent plus its file name, so the walk can
  // leave the archive out even when a source reaches it by another route. When the parent cannot
  // be resolved, nothing is left out.
  if (auto c = canonical(parent.empty() ? "." : parent)) out_path = (*c == "/" ? "" : *c) + "/" + last;
  std::optional<std::string> out_name = lower_ascii(last);

  auto col = collect_sources(o, out_path, out_name);
  if (prog.cancelled()) return cancelled_error();
  if (col.entries.empty()) return ArchiveError{ErrorKind::NothingMatched, "No files to add: nothing matched the given names."};
  // The totals come from the walk sizes and feed progress only.
  std::uint64_t total = 0, files = 0;
  for (auto& e : col.entries)
    if (!e.is_dir) {
      total += e.size;
      files++;
    }
  prog.total.store(total, std::memory_order_relaxed);
  prog.files_total.store(files, std::memory_order_relaxed);

  bool encrypted = o.password.has_value();
  // The password length is checked before any file is created.
  if (encrypted)
    if (auto s = check_password_length(*o.password); !s) return s.error();
  KdfParams kdf;
  auto rnd = o.random_source ? o.random_source : std::function<void(std::uint8_t*, std::size_t)>(random_bytes);
  // Salt and prefix are drawn even without a password; random_source replaces the system source
  // when given.
  rnd(kdf.salt.data(), 16);
  rnd(kdf.prefix.data(), 19);
  auto legal = prepare_legal_text(o.legal_statement);
  if (!legal) return legal.error();
  auto cover = prepare_cover(o.cover);
  if (!cover) return cover.error();

  // Level 0 or below stores (mode 0), levels 1 to 4 use one zstd stream (mode 1), and higher
  // levels use blocks (mode 2). zlevel maps levels 1, 2 and 3 to zstd 1, 3 and 9 and everything
  // else to 15; only mode 1 uses it.
  std::uint32_t mode = o.level <= 0 ? 0 : o.level <= 4 ? 1 : 2;
  int zlevel = o.level == 1 ? 1 : o.level == 2 ? 3 : o.level == 3 ? 9 : 15;
  std::optional<std::uint64_t> vsize;
  // A volume size below 65536 bytes is raised to 65536.
  if (o.volume_size) vsize = std::max<std::uint64_t>(*o.volume_size, 65536);
  auto header = build_archive_header(encrypted, std::uint8_t(mode), kdf, *legal, *cover, vsize);

  auto vw = VolumeWriter::create(path, vsize);
  if (!vw) return ArchiveError{ErrorKind::Failed, fmt::format("Cannot create '{}': {}", path, vw.error().text())};
  BufWriter buffered(*vw);
  // The header is written ahead of the encrypting writer; with a password, the writer also
  // receives the header bytes.
  if (auto s = buffered.write(header.data(), header.size()); !s) return archive_io_error(s.error(), "Write error");
  std::unique_ptr<EncryptingWriter> enc;
  if (encrypted) {
    auto key = derive_archive_key(*o.password, kdf.salt.data(), kdf.m_cost, kdf.t_cost, kdf.lanes);
    if (!key) return ArchiveError{ErrorKind::Failed, key.error()};
    enc = std::make_unique<EncryptingWriter>(buffered, *key, kdf.prefix, header);
    // The derived key is wiped once the writer has been built with it.
    wipe(key->data(), key->size());
  } else {
    enc = std::make_unique<EncryptingWriter>(buffered);
  }
  unsigned t = unsigned(o.threads);
  // A thread count of 0 means one per hardware thread, at least one.
  if (t == 0) t = std::max(1u, std::thread::hardware_concurrency());
  bool parallel = parallel_compression_allowed(t);
  prog.files_done.store(0, std::memory_order_relaxed);
  if (o.after_walk) o.after_walk();
  prog.phase.store(2, std::memory_order_relaxed);
  if (mode == 2) {
    // deflate_allowed decides whether ZIP, PDF and gzip files weigh six times their size in
    // planning.
    auto plan = plan_blocks(col.entries, t, deflate_allowed(o));
    if (!plan) return plan.error();
    auto stats = compress_blocks(*enc, *plan, col.entries, o, parallel);
    if (!stats) return stats.error();
    prog.phase.store(3, std::memory_order_relaxed);
    if (auto s = enc->finish(); !s) return archive_io_error(s.error(), "Cannot finish archive");
  } else {
    // The thread count is passed on only when there are two or more threads; otherwise 0 is
    // passed.
    auto sw = StreamWriter::create(*enc, mode, zlevel, t >= 2 ? t : 0);
    if (!sw) {
      // The multithreading failure keeps its exact message instead of being wrapped as a start
      // error.
      if (sw.error().message == "Cannot enable multithreading")
        return ArchiveError{ErrorKind::Failed, "Cannot enable multithreading"};
      return archive_io_error(sw.error(), "Cannot start compressor");
    }
    Stats stats;
    // Entry workers pay off only when entries need work of their own (media filters,
    // Deflate recompression); plain records are read faster in order, and the zstd stream
    // already compresses on T threads.
    bool entry_work = media_transforms_available() || deflate_allowed(o);
    if (parallel && (entry_work || o.force_entry_workers)) {
      if (auto s = write_entries_parallel(**sw, col.entries, t, stats, o); !s) return s;
    } else {
      std::vector<std::uint8_t> buf(262144);
      for (auto& e : col.entries) {
        if (prog.cancelled()) return cancelled_error();
        if (auto s = encode_entry(**sw, e, buf, stats, o); !s) return s;
      }
    }
    prog.phase.store(3, std::memory_order_relaxed);
    // The same end record as in block mode: a 0 byte and the u64 entry count.
    std::vector<std::uint8_t> rec{0};
    put_u64(rec, stats.entries);
    if (auto s = (*sw)->write(rec.data(), rec.size()); !s) return archive_io_error(s.error(), "Write error");
    // Layers are finished from the inside out (stream writer, encryptor, buffer, volume writer),
    // so each one's last bytes reach the next before that one closes.
    if (auto s = (*sw)->finish(); !s) return archive_io_error(s.error(), "Cannot finish archive");
    if (auto s = enc->finish(); !s) return archive_io_error(s.error(), "Cannot finish archive");
  }
  if (auto s = buffered.flush(); !s) return archive_io_error(s.error(), "Cannot finish archive");
  if (auto n = vw->finish(); !n) return ArchiveError{ErrorKind::Failed, fmt::format("Cannot create '{}': {}", path, n.error().text())};
  return {};
}

}  // namespace vexarc
