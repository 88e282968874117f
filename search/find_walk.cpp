/*
 * Runs the criteria search. prepare turns Criteria into a FindPlan once: a compiled regex or name
 * patterns, a content matcher, a millisecond date window, and size, attribute, duplicate and depth
 * settings. A Walker then walks each root depth-first with an explicit stack of WalkItems. Each
 * folder is identified by device and inode so it is read once per run, and is listed with
 * getdents64 into one shared buffer. The name test runs on every entry first and the status-based
 * tests after it; hits are streamed, or held as candidates and grouped after all roots when
 * duplicates are asked for. Each Walker::run ends with one "done" event.
 */
#include "search/find_walk.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <unordered_set>

#include <re2/re2.h>

#include "app/drives.hpp"
#include "fs/fileio.hpp"
#include "search/content_match.hpp"
#include "search/duplicates.hpp"
#include "search/name_patterns.hpp"
#include "app/text_case.hpp"

namespace qv {

// Unit text is compared exactly, so any other text ("days", "", or a case variant like "Hours")
// counts as days. Months are 30.44 days and years 365.25 days. Example: 1.5 hours gives 1.5 ×
// 3600000 = 5400000 ms.
double age_to_ms(const Age& a) {
  const double n = a.n;
  if (a.unit == "seconds") return n * 1000.0;
  if (a.unit == "minutes") return n * 60000.0;
  if (a.unit == "hours") return n * 3600000.0;
  if (a.unit == "weeks") return (n * 7.0) * 86400000.0;
  if (a.unit == "months") return (n * 30.44) * 86400000.0;
  if (a.unit == "years") return (n * 365.25) * 86400000.0;
  return n * 86400000.0;
}

// Splits rel at '/' and appends each piece, adding a '/' only when the path does not already end
// with one. Example: local "/" with rel "etc" gives "/etc", not "//etc". roots.at throws when
// hit.root is out of range.
std::string hit_full_path(const std::vector<ResolvedRoot>& roots, const FindHit& hit) {
  std::string p = roots.at(hit.root).local;
  size_t start = 0;
  while (start <= hit.rel.size()) {
    size_t slash = hit.rel.find('/', start);
    if (slash == std::string::npos) slash = hit.rel.size();
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(hit.rel, start, slash - start);
    start = slash + 1;
  }
  return p;
}

void send_find_event(Channel& channel, const std::string& event_json) { channel.send_text(event_json); }

namespace {

// Only one of patterns and name_expr is ever set, and neither is set when there is no name test. A
// lower or upper value of 0 means that side of the window has no bound. A depth of -1 means
// unlimited depth.
struct FindPlan {
  std::optional<NameMatcher> patterns;
  std::unique_ptr<re2::RE2> name_expr;
  std::unique_ptr<TextMatcher> content;
  bool negate = false;
  bool window = false;
  double lower = 0, upper = 0;
  std::optional<SizeFilter> size;
  std::optional<Attrs> attrs;
  std::optional<Dupes> dupes;
  std::int32_t depth = -1;
};

// A clock before the epoch reads as 0 ms.
double now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0.0 : static_cast<double>(ms);
}

Result<FindPlan> prepare(const Criteria& c) {
  FindPlan plan;
  std::string_view trimmed = trim_white_space(c.name);
  // With regex on, a blank name leaves no name test at all. An invalid expression fails the whole
  // search with the RE2 error text, before any event is sent.
  if (c.regex) {
    if (!trimmed.empty()) {
      RE2::Options ro;
      ro.set_log_errors(false);
      plan.name_expr = std::make_unique<re2::RE2>(std::string(trimmed), ro);
      if (!plan.name_expr->ok()) return err(fmt::format("Invalid RegEx: {}", plan.name_expr->error()));
    }
  } else if (!trimmed.empty() && trimmed != "*") {
    plan.patterns.emplace(parse_name_patterns(c.name));
  }
  auto content = prepare_text_matcher(c.text, c.textOpts);
  if (!content.ok()) return Err{content.error()};
  // The content test runs later only when this yields a matcher; a matcher error ends the search
  // here.
  plan.content = std::move(content).value();
  plan.negate = c.textOpts.negate;

  const double now = now_ms();
  plan.window = c.dateBetween || c.notOlderThan || c.olderThan;
  if (c.dateBetween) {
    plan.lower = c.dateBetween->from;
    plan.upper = c.dateBetween->to;
  }
  // notOlderThan raises the lower bound to now minus the age. olderThan lowers the upper bound, or
  // sets it when dateBetween left it at 0. Example: dateBetween.to of five days ago combined with
  // olderThan 30 days keeps the earlier value, 30 days ago.
  if (c.notOlderThan) plan.lower = std::max(plan.lower, now - age_to_ms(*c.notOlderThan));
  if (c.olderThan) {
    double d = now - age_to_ms(*c.olderThan);
    plan.upper = plan.upper > 0 ? std::min(plan.upper, d) : d;
  }
  plan.size = c.size;
  if (c.attrs) {
    const Attrs& a = *c.attrs;
    if (a.archive || a.hidden || a.directory || a.encrypted || a.readonly || a.system || a.compressed)
      plan.attrs = a;
  }
  if (c.dupes && (c.dupes->name || c.dupes->size || c.dupes->contents)) plan.dupes = c.dupes;
  plan.depth = c.depth;
  return plan;
}

// Out-of-range or pre-epoch times read as 0, which fails any positive lower bound. Nanoseconds are
// truncated to whole milliseconds. Example: 1600000000 s plus 123456789 ns gives 1600000000123.
double mtime_ms(const struct stat& sb) {
  if (sb.st_mtim.tv_sec < 0 || sb.st_mtim.tv_nsec < 0 || sb.st_mtim.tv_nsec >= 1000000000) return 0;
  return static_cast<double>(static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000);
}

// Unit text is compared exactly, so "Bytes" or any unknown unit uses a factor of 1. Any op other
// than the five named ones, "=" included, means an exact size within half a byte. Example: between
// 10 and 2 kbytes is 2048..10240 inclusive; the reversed bounds are accepted.
bool size_passes(const SizeFilter& f, double size) {
  double factor = 1;
  if (f.unit == "kbytes") factor = 1024;
  else if (f.unit == "mbytes") factor = 1048576;
  else if (f.unit == "gbytes") factor = 1073741824;
  const double t = f.value * factor;
  if (f.op == "<") return size < t;
  if (f.op == ">") return size > t;
  if (f.op == "<=") return size <= t;
  if (f.op == ">=") return size >= t;
  if (f.op == "between") {
    const double t2 = f.value2 * factor;
    return std::min(t, t2) <= size && size <= std::max(t, t2);
  }
  return std::fabs(size - t) < 0.5;
}

// archive rejects folders. Any of hidden, encrypted, system or compressed rejects every entry.
// directory must equal is_dir, so leaving it false rejects folders. readonly requires the owner
// write bit to be clear.
bool attrs_pass(const Attrs& a, bool is_dir, mode_t mode) {
  if (a.archive && is_dir) return false;
  if (a.hidden || a.encrypted || a.system || a.compressed) return false;
  if (a.directory != is_dir) return false;
  if (a.readonly && (mode & 0200)) return false;
  return true;
}

// A folder's identity on disk, used for the per-run visited set.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};
struct FolderIdHash {
  size_t operator()(const FolderId& f) const { return std::hash<std::uint64_t>()(f.ino * 1000003u ^ f.dev); }
};

// folder is the local path in raw bytes for system calls; rel holds the display name of each level
// below the root; rel_text is rel joined once here so hits do not rejoin it; depth is 0 at the
// root.
struct WalkItem {
  std::string folder;
  std::vector<std::string> rel;
  std::string rel_text;  // rel joined with "/"
  std::uint32_t depth = 0;
};

// At the root the label is returned unchanged. Below it, trailing backslashes are dropped before
// each rel piece is added after one backslash. Example: label "Home" plus two backslashes, with
// rel {"d3"}, gives "Home", one backslash, "d3".
std::string display_dir(const ResolvedRoot& root, const std::vector<std::string>& rel) {
  if (rel.empty()) return root.label;
  std::string out = root.label;
  while (!out.empty() && out.back() == '\\') out.pop_back();
  for (const auto& r : rel) {
    out.push_back('\\');
    out += r;
  }
  return out;
}

// The entry's status, relative to its open folder. statx asks only for what a hit and the
// criteria use, and never triggers an automount; where statx is missing or does not give
// those fields, the classic call answers.
bool entry_status(int dirfd, const char* name, struct stat& sb) {
  constexpr unsigned need = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO;
  struct statx sx;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, need, &sx) == 0) {
    // A successful statx that lacks any needed field falls through to fstatat.
    if ((sx.stx_mask & need) == need) {
      sb = {};
      sb.st_mode = sx.stx_mode;
      sb.st_size = static_cast<off_t>(sx.stx_size);
      sb.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
      sb.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
      sb.st_ino = sx.stx_ino;
      // The device number is rebuilt as one dev_t from its major and minor parts, for FolderId and
      // candidate identity.
      sb.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      return true;
    }
  } else if (errno != ENOSYS && errno != EINVAL && errno != EPERM) {
    // Other statx errors mean the entry cannot be read; only ENOSYS, EINVAL and EPERM fall back to
    // fstatat.
    return false;
  }
  return ::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0;
}

// The record layout getdents64 writes; d_name is NUL-terminated within d_reclen bytes.
struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Holds one run's counters, visited folders, listing buffer and duplicate candidates. It keeps
// references, so the roots, plan, cancel flag and channel must outlive it.
class Walker {
 public:
  Walker(const std::vector<ResolvedRoot>& roots, FindPlan& plan, const OpFlag& cancel, Channel& ch)
      : roots_(roots), plan_(plan), cancel_(cancel), ch_(ch) {}

  // A cancel in any root stops everything: candidates are dropped, and the summary carries the
  // hits so far with truncated set. Otherwise, in duplicate mode the hit count becomes what
  // find_duplicates returns.
  FindSummary run() {
    for (size_t r = 0; r < roots_.size(); ++r) {
      if (!walk_root(r)) {
        candidates_.clear();
        FindSummary s{hits_, scanned_, true};
        send_find_event(ch_, find_done_event_json(s));
        return s;
      }
    }
    std::uint64_t hits = hits_;
    if (plan_.dupes) hits = find_duplicates(candidates_, *plan_.dupes, cancel_, ch_);
    FindSummary s{hits, scanned_, false};
    send_find_event(ch_, find_done_event_json(s));
    return s;
  }

 private:
  // False when a cancel stopped the walk.
  bool walk_root(size_t r) {
    const ResolvedRoot& root = roots_[r];
    std::vector<WalkItem> stack;
    // The stack is last-in-first-out, so the last child pushed is read next, giving a depth-first
    // order.
    stack.push_back(WalkItem{root.local, {}, {}, 0});
    while (!stack.empty()) {
      WalkItem item = std::move(stack.back());
      stack.pop_back();
      // The cancel check comes before counting, so a cancel set before the call yields scanned 0.
      if (cancel_.get()) return false;
      ++scanned_;
      // A "dir" event goes out on the 1st, 33rd, 65th folder and so on. Example: 40 folders give
      // exactly two, at scanned 1 and 33.
      if (scanned_ % 32 == 1) send_find_event(ch_, find_dir_event_json(display_dir(root, item.rel), scanned_, hits_));
      // read_folder returns false only when a cancel is seen between entries.
      if (!read_folder(r, item, stack)) return false;
    }
    return true;
  }

  bool read_folder(size_t r, const WalkItem& item, std::vector<WalkItem>& stack) {
    // Below the root, a folder is never entered through a link, not even one swapped in
    // after its status was read.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (item.depth > 0 ? O_NOFOLLOW : 0);
    // An open that fails (missing folder, no permission, or a link below the root) skips the
    // folder silently, yet it is already counted in scanned.
    int fd = ::open(item.folder.c_str(), flags);
    if (fd < 0) return true;
    struct stat dsb{};
    // Repeated or nested roots (and bind-mount loops) reach the same folder again: it is
    // read once, so no entry is listed twice.
    if (::fstat(fd, &dsb) != 0 || !visited_.insert(FolderId{dsb.st_dev, dsb.st_ino}).second) {
      ::close(fd);
      return true;
    }
    // The guard closes the descriptor on every return from here on, including the one for a
    // cancel.
    UniqueFd guard(fd);
    const ResolvedRoot& root = roots_[r];
    // The listing is read straight into one buffer kept across folders: no stream to
    // allocate per folder, and no second status or flags call on the descriptor.
    for (;;) {
      // Each call fills dents_ with whole records. A return of 0 ends the listing, and so does an
      // error, keeping the entries already delivered.
      const long got = ::syscall(SYS_getdents64, fd, dents_.data(), dents_.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        auto* e = reinterpret_cast<Dirent64*>(dents_.data() + at);
        // The offset advances before any test, so each continue moves on to the next record.
        at += e->d_reclen;
        const char* raw = e->d_name;
        // Skips "." and "..".
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        if (cancel_.get()) return false;
        std::string_view raw_name(raw);
        const unsigned char dt = e->d_type;
        // Only the name test needs no status: skip reading it for names that fail, as long
        // as the listing says whether the entry is a folder.
        bool name_ok = name_passes(raw_name);
        // With DT_UNKNOWN, whether the entry is a folder must come from its status, so failing
        // names are still read here.
        if (!name_ok && dt != DT_UNKNOWN) {
          if (dt == DT_DIR && descend_allowed(item.depth)) push_child(stack, item, raw_name);
          continue;
        }
        struct stat sb{};
        // An entry whose status cannot be read is neither a hit nor descended into.
        if (!entry_status(fd, raw, sb)) continue;
        const bool is_dir = S_ISDIR(sb.st_mode);
        // Links are never descended: the status does not follow them, the listing type is checked
        // as well, and open uses O_NOFOLLOW below the root. A folder is pushed whether or not it
        // passes the tests.
        if (is_dir && dt != DT_LNK && descend_allowed(item.depth)) push_child(stack, item, raw_name);
        if (!name_ok) continue;
        // Date, size and attributes are checked before content, the only test that reads the file.
        if (!other_tests_pass(item, raw_name, sb, is_dir)) continue;
        deliver(r, root, item, raw_name, sb, is_dir);
      }
    }
    return true;
  }

  // Compares the depth of the folder being read. Example: with plan depth 1, the root (depth 0)
  // pushes its children, and those children (depth 1) push nothing.
  bool descend_allowed(std::uint32_t depth) const {
    return plan_.depth < 0 || static_cast<std::int64_t>(depth) < plan_.depth;
  }

  // Gives the display form of a name; raw bytes stay in folder paths used for system calls.
  static std::string text_name(std::string_view raw) {
    return is_ascii(raw) ? std::string(raw) : lossy_utf8(std::string(raw));
  }

  static std::string join(const std::string& folder, std::string_view name) {
    std::string p = folder;
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
  }

  void push_child(std::vector<WalkItem>& stack, const WalkItem& item, std::string_view raw) {
    WalkItem child;
    child.folder = join(item.folder, raw);
    child.rel = item.rel;
    std::string name = text_name(raw);
    child.rel_text = item.rel.empty() ? name : item.rel_text + "/" + name;
    child.rel.push_back(std::move(name));
    child.depth = item.depth + 1;
    stack.push_back(std::move(child));
  }

  // Patterns see the raw bytes. The regex runs on the name, converted when not ASCII, and a
  // partial match is enough, so "A" matches any name that contains a capital A.
  bool name_passes(std::string_view raw) {
    if (plan_.patterns) return plan_.patterns->matches(raw);
    if (plan_.name_expr) {
      if (is_ascii(raw)) return RE2::PartialMatch(raw, *plan_.name_expr);
      return RE2::PartialMatch(lossy_utf8(std::string(raw)), *plan_.name_expr);
    }
    return true;
  }

  bool other_tests_pass(const WalkItem& item, std::string_view raw, const struct stat& sb, bool is_dir) {
    if (plan_.window) {
      const double m = mtime_ms(sb);
      if (plan_.lower > 0 && m < plan_.lower) return false;
      if (plan_.upper > 0 && m > plan_.upper) return false;
    }
    if (plan_.size) {
      if (is_dir) return false;
      if (!size_passes(*plan_.size, static_cast<double>(sb.st_size))) return false;
    }
    if (plan_.attrs && !attrs_pass(*plan_.attrs, is_dir, sb.st_mode)) return false;
    if (plan_.content) {
      // With a content test, a folder passes only when the test is negated. A file passes when its
      // match result differs from negate.
      if (is_dir) return plan_.negate;
      const bool m = file_content_matches(*plan_.content, join(item.folder, raw), text_name(raw),
                                          static_cast<std::uint64_t>(sb.st_size));
      return m != plan_.negate;
    }
    return true;
  }

  void deliver(size_t r, const ResolvedRoot& root, const WalkItem& item, std::string_view raw,
               const struct stat& sb, bool is_dir) {
    // hits_ counts candidates too, so "dir" events and a cancelled duplicate search report them.
    ++hits_;
    FindHit h;
    h.name = text_name(raw);
    h.path = root.components;
    h.path.insert(h.path.end(), item.rel.begin(), item.rel.end());
    h.path.push_back(h.name);
    h.rel = item.rel.empty() ? h.name : item.rel_text + "/" + h.name;
    h.isDir = is_dir;
    h.size = is_dir ? 0 : static_cast<std::uint64_t>(sb.st_size);
    h.mtime = mtime_ms(sb);
    // 0x10 marks a folder and 0x20 anything else; 0x01 is added when the owner write bit is clear.
    // Example: a 0444 file gives 0x21.
    h.attrs = (is_dir ? 0x10u : 0x20u) | ((sb.st_mode & 0200) ? 0u : 0x01u);
    h.root = r;
    if (plan_.dupes) {
      Candidate c;
      c.local_path = join(item.folder, raw);
      c.dev = sb.st_dev;
      c.ino = sb.st_ino;
      c.regular = S_ISREG(sb.st_mode);
      c.hit = std::move(h);
      candidates_.push_back(std::move(c));
      return;
    }
    send_find_event(ch_, find_hit_event_json(h, hits_));
  }

  const std::vector<ResolvedRoot>& roots_;
  FindPlan& plan_;
  const OpFlag& cancel_;
  Channel& ch_;
  std::uint64_t scanned_ = 0, hits_ = 0;
  // 64 KiB reused across every folder of the run.
  std::vector<char> dents_ = std::vector<char>(64 * 1024);
  std::vector<Candidate> candidates_;
  // Shared by all roots, so a folder reached again through another root is skipped.
  std::unordered_set<FolderId, FolderIdHash> visited_;
};

}  // namespace

Result<FindSummary> run_find(const std::vector<ResolvedRoot>& roots, const Criteria& criteria, const OpFlag& cancel,
                             Channel& channel) {
  // A prepare error returns here, before any event is sent.
  QV_TRY(plan, prepare(criteria));
  Walker w(roots, plan, cancel, channel);
  return w.run();
}

}  // namespace qv
