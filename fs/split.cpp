#include "fs/split.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/fileio.hpp"

namespace qv {

namespace {

// Length of the Unicode white-space character at p (UTF-8), or 0.
std::size_t space_at(const std::string& s, std::size_t i) {
  auto u = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;                     // U+1680
  if (c == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
    return u(2) >= 0x80 ? 3 : 0;                                                // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;                     // U+205F
  if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;                     // U+3000
  return 0;
}

std::string trim(const std::string& s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  // From the end: step back over whole characters while they are white space.
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = space_at(s, start);
    if (n != e - start) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool has_control(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;  // U+0080..9F
  }
  return false;
}

bool acceptable_filename(const std::string& v) {
  if (v.empty() || v == "." || v == "..") return false;
  if (v.find_first_of("/:\\") != std::string::npos) return false;
  // A name with NUL or control characters would be a name no other rule lets through.
  return !has_control(v);
}

std::optional<std::uint64_t> parse_decimal(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (x > (UINT64_MAX - d) / 10) return std::nullopt;
    x = x * 10 + d;
  }
  return x;
}

std::optional<std::uint32_t> parse_hex32(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : v) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    x = x * 16 + static_cast<std::uint64_t>(d);
    if (x > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(x);
}

bool is_first_part_name(const std::string& g) {
  auto dot = g.rfind('.');
  if (dot == std::string::npos || dot == 0 || g.size() - dot - 1 < 3) return false;
  for (std::size_t i = dot + 1; i < g.size(); ++i)
    if (g[i] < '0' || g[i] > '9') return false;
  return true;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A CRC file is three short lines; anything longer than this is not one, and is never
// read whole into memory.
constexpr std::size_t kCrcFileMax = 64 * 1024;

std::optional<std::string> read_small_text(const std::string& path) {
  auto fd = open_regular_read(path);
  if (!fd) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kCrcFileMax) return std::nullopt;
  }
  return text;
}

// The step's read, retried when interrupted; -1 with errno on failure.
ssize_t read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Every byte written; errno on failure.
bool write_every(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool fsync_retry(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Streams the output to the disk as it is written: each full window's writes are
// started at once, and the window before it is waited for and dropped from the cache.
// The flush at the end then waits for the tail only, reading overlaps with the disk's
// work, and gigabytes of output neither crowd the page cache nor pile up dirty pages.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}
  void wrote(std::size_t n) {
    written_ += n;
    if (written_ - started_ < kWindow) return;
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
    // Keep a few windows in flight so the disk always has work queued.
    if (started_ - waited_ > kInFlight) {
      std::uint64_t upto = started_ - kInFlight;
      ::sync_file_range(fd_, static_cast<off_t>(waited_), static_cast<off_t>(upto - waited_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::posix_fadvise(fd_, static_cast<off_t>(waited_), static_cast<off_t>(upto - waited_), POSIX_FADV_DONTNEED);
      waited_ = upto;
    }
  }
  // After the final flush: the rest of the file's pages are clean, drop them too.
  void done() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED); }

 private:
  static constexpr std::uint64_t kWindow = 16 << 20;
  static constexpr std::uint64_t kInFlight = 64 << 20;
  int fd_;
  std::uint64_t written_ = 0, started_ = 0, waited_ = 0;
};

// Flushes finished parts while the next one is written: each part still reaches the
// disk before any part is renamed into place, but the wait for one part's flush
// overlaps the writing of the next instead of stalling it. At most two flushes are
// outstanding; the first failure is kept and reported.
class PartFlusher {
 public:
  ~PartFlusher() { wait_all(); }
  void flush(UniqueFd fd, std::uint64_t size) {
    while (pending_.size() >= 2) wait_oldest();
    // A small part flushes quickly; a thread for it would cost more than it saves.
    if (size < kThreadedFrom) {
      note(flush_one(fd));
      return;
    }
    try {
      pending_.push_back(std::async(std::launch::async, [f = std::move(fd)]() mutable { return flush_one(f); }));
    } catch (const std::system_error&) {
      // No thread to spare: flush here, as a plain loop would.
      UniqueFd f = std::move(fd);
      note(flush_one(f));
    }
  }
  // Waits for every flush; the errno of the first that failed, or 0.
  int wait_all() {
    while (!pending_.empty()) wait_oldest();
    return error_;
  }
  int error() const { return error_; }

 private:
  static int flush_one(UniqueFd& f) {
    bool ok;
    while (!(ok = ::fsync(f.get()) == 0) && errno == EINTR) {
    }
    int e = ok ? 0 : errno;
    if (ok) ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_DONTNEED);
    return e;
  }
  void note(int e) {
    if (e && !error_) error_ = e;
  }
  void wait_oldest() {
    note(pending_.front().get());
    pending_.pop_front();
  }
  static constexpr std::uint64_t kThreadedFrom = 4 << 20;
  std::deque<std::future<int>> pending_;
  int error_ = 0;
};

void send_progress(Channel* ch, std::size_t n) {
  if (ch) ch->send_text(std::to_string(n));
}

std::string open_failure(int errnum) { return errnum ? os_error_text(errnum) : "Not a regular file"; }

// A temporary created for this job only: a leftover of an earlier run is removed first
// (unlink takes a link itself, never what it points to), then the name is made afresh
// with O_EXCL|O_NOFOLLOW, so nothing planted at it receives the data.
UniqueFd create_temporary(const std::string& path, int& errnum) {
  ::unlink(path.c_str());
  return create_exclusive_raw(path, errnum);
}

}  // namespace

std::string split_part_name(const std::string& base, std::uint64_t k) { return fmt::format("{}.{:03}", base, k); }

std::string format_crc_file(const std::string& name, std::uint64_t size, std::uint32_t crc) {
  return fmt::format("filename={}\r\nsize={}\r\ncrc32={:08X}\r\n", name, size, crc);
}

CrcFileInfo read_crc_text(const std::string& text) {
  CrcFileInfo info;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    for (auto& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (key == "filename") {
      if (acceptable_filename(value)) info.filename = value;
    } else if (key == "size") {
      info.size = parse_decimal(value);
    } else if (key == "crc32") {
      info.crc32 = parse_hex32(value);
    }
  }
  return info;
}

Result<CombinePlan> plan_split_parts(const std::string& folder, const std::string& given) {
  if (!is_first_part_name(given)) return err("Put the cursor on the first part of a split file (name.001).");
  const std::string base = given.substr(0, given.rfind('.'));
  CombinePlan plan;
  for (std::uint64_t k = 1;; ++k) {
    std::string name = split_part_name(base, k);
    struct stat sb{};
    if (::stat(join(folder, name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) break;
    plan.size += static_cast<std::uint64_t>(sb.st_size);
    plan.parts.push_back(std::move(name));
  }
  if (plan.parts.empty()) return err(split_part_name(base, 1) + " was not found.");
  CrcFileInfo info;
  if (auto text = read_small_text(join(folder, base + ".crc")); text && lossy_utf8(*text) == *text)
    info = read_crc_text(*text);
  if (info.size && *info.size != plan.size) return err(fmt::format("PARTS_MISSING:{}:{}", *info.size, plan.size));
  plan.name = info.filename ? *info.filename : base;
  plan.checked = info.crc32.has_value();
  plan.crc = info.crc32.value_or(0);
  return plan;
}

std::string serialize_combine_plan(const CombinePlan& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["parts"] = p.parts;
  j["size"] = p.size;
  j["checked"] = p.checked;
  return j.dump();
}

std::string serialize_split_result(const SplitResult& r) {
  nlohmann::ordered_json j;
  j["parts"] = r.parts;
  j["crcFile"] = r.crc_file;
  return j.dump();
}


std::optional<std::pair<std::string, std::string>> split_parent_name(const std::string& path) {
  std::string t = path;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  auto slash = t.rfind('/');
  if (slash == std::string::npos || t == "/") return std::nullopt;
  std::string name = t.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::make_pair(slash == 0 ? std::string("/") : t.substr(0, slash), lossy_utf8(name));
}

Result<SplitResult> split_file(const SplitRequest& rq, const OpFlag& cancel, Channel* progress) {
  auto pn = split_parent_name(rq.source);
  if (!pn) return err("Invalid path");
  const std::string& name = pn->second;
  struct stat sb{};
  if (::stat(rq.source.c_str(), &sb) != 0) return err(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  if (rq.part == 0) return err("The part size must be more than 0 bytes.");
  std::uint64_t count = size / rq.part + (size % rq.part ? 1 : 0);
  if (count > kMaxSplitParts) return err("That would make more than 9999 parts: choose a bigger part size.");
  if (count == 0) count = 1;

  SplitResult result;
  for (std::uint64_t k = 1; k <= count; ++k) result.parts.push_back(split_part_name(name, k));
  result.crc_file = name + ".crc";
  if (!rq.overwrite) {
    for (const auto& n : result.parts)
      if (::stat(join(rq.folder, n).c_str(), &sb) == 0) return err("EXISTS:" + n);
    if (::stat(join(rq.folder, result.crc_file).c_str(), &sb) == 0) return err("EXISTS:" + result.crc_file);
  }

  int e = 0;
  UniqueFd src = open_read_raw(rq.source, e);
  if (!src) return err(open_failure(e));

  std::vector<std::string> temps;  // created so far, in part order
  auto clean_up = [&](std::size_t from) {
    for (std::size_t i = from; i < temps.size(); ++i) ::unlink(temps[i].c_str());
  };
  auto fail = [&](const std::string& text) -> Result<SplitResult> {
    clean_up(0);
    return err(text);
  };
  std::vector<std::uint8_t> buf(kSplitStep, 0);
  uLong crc = crc32_z(0, nullptr, 0);
  PartFlusher flusher;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (int fe = flusher.error()) return flusher.wait_all(), fail(os_error_text(fe));
    const std::string tmp = join(rq.folder, result.parts[k] + ".zq-part");
    UniqueFd out = create_temporary(tmp, e);
    if (!out) return fail(os_error_text(e));
    temps.push_back(tmp);
    WriteBehind behind(out.get());
    std::uint64_t remaining = rq.part;
    while (remaining > 0) {
      if (cancel.get()) {
        out.reset();
        return fail("Cancelled");
      }
      ssize_t n = read_some(src.get(), buf.data(), static_cast<std::size_t>(std::min(remaining, kSplitStep)));
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) break;
      crc = crc32_z(crc, buf.data(), static_cast<std::size_t>(n));
      if (!write_every(out.get(), buf.data(), static_cast<std::size_t>(n))) return fail(os_error_text(errno));
      behind.wrote(static_cast<std::size_t>(n));
      send_progress(progress, static_cast<std::size_t>(n));
      remaining -= static_cast<std::uint64_t>(n);
    }
    flusher.flush(std::move(out), rq.part - remaining);
  }
  if (int fe = flusher.wait_all()) return fail(os_error_text(fe));
  src.reset();
  std::vector<std::uint8_t>().swap(buf);

  for (std::size_t k = 0; k < temps.size(); ++k) {
    if (::rename(temps[k].c_str(), join(rq.folder, result.parts[k]).c_str()) != 0) {
      int re = errno;
      // The parts already in place stay; the temporaries still waiting are removed.
      clean_up(k);
      return err(os_error_text(re));
    }
  }

  const std::string crc_text = format_crc_file(name, size, static_cast<std::uint32_t>(crc));
  int cfd = ::open(join(rq.folder, result.crc_file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (cfd < 0) return err(os_error_text(errno));
  UniqueFd crc_out(cfd);
  if (!write_every(cfd, reinterpret_cast<const std::uint8_t*>(crc_text.data()), crc_text.size()))
    return err(os_error_text(errno));
  return result;
}

Result<CombinePlan> combine_files(const CombineRequest& rq, const OpFlag& cancel, Channel* progress) {
  auto pn = split_parent_name(rq.first_part);
  if (!pn) return err("Invalid path");
  const std::string& parts_folder = pn->first;
  QV_TRY(plan, plan_split_parts(parts_folder, pn->second));
  const std::string target = join(rq.folder, plan.name);
  struct stat sb{};
  if (!rq.overwrite && ::stat(target.c_str(), &sb) == 0) return err("EXISTS:" + plan.name);

  const std::string tmp = target + ".zq-part";
  int e = 0;
  UniqueFd out = create_temporary(tmp, e);
  if (!out) return err(os_error_text(e));
  auto fail = [&](const std::string& text) -> Result<CombinePlan> {
    out.reset();
    ::unlink(tmp.c_str());
    return err(text);
  };
  std::vector<std::uint8_t> buf(kSplitStep, 0);
  uLong crc = crc32_z(0, nullptr, 0);
  WriteBehind behind(out.get());
  for (const auto& part : plan.parts) {
    UniqueFd in = open_read_raw(join(parts_folder, part), e);
    if (!in) return fail(open_failure(e));
    for (;;) {
      if (cancel.get()) return fail("Cancelled");
      ssize_t n = read_some(in.get(), buf.data(), buf.size());
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) break;
      crc = crc32_z(crc, buf.data(), static_cast<std::size_t>(n));
      if (!write_every(out.get(), buf.data(), static_cast<std::size_t>(n))) return fail(os_error_text(errno));
      behind.wrote(static_cast<std::size_t>(n));
      send_progress(progress, static_cast<std::size_t>(n));
    }
  }
  if (!fsync_retry(out.get())) return fail(os_error_text(errno));
  behind.done();
  out.reset();
  std::vector<std::uint8_t>().swap(buf);
  if (plan.checked && static_cast<std::uint32_t>(crc) != plan.crc) {
    ::unlink(tmp.c_str());
    return err("CRC_BAD");
  }
  // rename replaces an existing file in one step, so the old target stays whole until
  // the new one is there; deleting it first would lose it when the rename then fails.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int re = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(re));
  }
  return plan;
}

}  // namespace qv
