#include "archive_cmds/sevenzip.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "app/child_runner.hpp"
#include "app/drives.hpp"
#include "app/errors.hpp"
#include "app/fd.hpp"
#include "app/text_case.hpp"
#include "app/utf8.hpp"
#include "fs/entries.hpp"

#ifndef QV_SEVENZIP_DOWNLOAD_URL
#define QV_SEVENZIP_DOWNLOAD_URL "https://www.7-zip.org/download.html"
#endif

namespace qv {

namespace {

constexpr const char* kListFallback = "7-Zip cannot open this archive.";
constexpr const char* kReadFallback = "7-Zip could not extract this file.";
constexpr const char* kCreateFallback = "7-Zip could not create the archive.";
constexpr const char* kPasswordText = "This archive is password-protected.";
// sz_create looks at its cancel flag this often while 7-Zip works.
constexpr std::chrono::milliseconds kCreatePoll{60};


std::string start_failure(const ChildRun& run) { return "Cannot start 7-Zip: " + run.error_text(); }

// The password switch and standard input of a run. 7-Zip takes "-p" alone as the empty
// password when it reads an archive, but as "ask for one" when it adds to one; so a read
// with a password leaves the switch out and lets 7-Zip ask, a read without one passes
// the empty password, and creation passes "-p" to make it ask. Either way the password
// itself reaches 7-Zip on its standard input only, never in its argument list, where any
// local user could read it.
void add_password(std::vector<std::string>& args, ChildOptions& o, const std::optional<std::string>& password,
                  bool creating) {
  const bool given = password && !password->empty();
  if (given) o.input = *password + "\n";
  if (creating ? given : !given) args.push_back("-p");
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Digits with one optional leading '+'; anything else, or a value past 64 bits, is 0.
std::uint64_t parse_size(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

using Pair = std::pair<std::string_view, std::string_view>;

const std::string_view* find_value(const std::vector<Pair>& block, std::string_view key) {
  for (const auto& p : block)
    if (p.first == key) return &p.second;
  return nullptr;
}

void add_entry(const std::vector<Pair>& block, std::vector<SzEntry>& out) {
  const auto* path = find_value(block, "Path");
  if (!path || path->empty()) return;
  SzEntry e;
  e.path.assign(*path);
  for (char& c : e.path)
    if (c == '\\') c = '/';
  const auto* folder = find_value(block, "Folder");
  const auto* attrs = find_value(block, "Attributes");
  e.is_dir = (folder && *folder == "+") || (attrs && !attrs->empty() && (*attrs)[0] == 'D');
  if (const auto* size = find_value(block, "Size")) e.size = parse_size(*size);
  if (const auto* mod = find_value(block, "Modified")) e.modified.assign(mod->substr(0, mod->find('.')));
  const auto* enc = find_value(block, "Encrypted");
  e.encrypted = enc && *enc == "+";
  out.push_back(std::move(e));
}

// A fresh name beside the archive for 7-Zip to write: it has an extension of its own, so
// 7-Zip appends no ".7z", and nothing is there, so 7-Zip makes a new archive instead of
// adding to someone's file.
std::string fresh_temporary(const std::string& archive) {
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    std::string t = part_file_path(archive, fmt::format("z{}{}", ::getpid(), ++counter));
    struct stat sb{};
    if (::lstat(t.c_str(), &sb) != 0) return t;
  }
}

// Renames without ever replacing what is at the target. A file system without the
// no-replace flag gets a hard link (which fails on an existing name) and the
// temporary's removal instead.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// An item or a listing can run to hundreds of MiB, and every fresh page costs a page fault
// and the kernel's clearing of it, which on a virtual machine are dear: growing a 512 MiB
// answer by plain doubling spent more time there than 7-Zip spent decompressing, and
// every doubling copies all so far into fresh pages again. So once a buffer outgrows one
// large page it takes address space for all that can come in one go (a page costs only
// when first written), in memory the kernel may back with 2 MiB pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Items up to this size are handed back in plain memory.
constexpr std::size_t kHeldInMemoryAtMost = std::size_t{1} << 20;

void advise_huge_pages(const void* p, std::size_t n) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = at & ~(page - 1), end = (at + n + page - 1) & ~(page - 1);
  // Only a hint: memory the kernel will not back with large pages works as before.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Half the machine's memory: more than an answer can sensibly hold, and little enough
// that the kernel's check against obvious overcommitment lets it through.
std::size_t address_span() {
  static const std::size_t span = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(size) : kHugePage;
  }();
  return span;
}

// Room for `extra` more bytes at the end of `c` (a std::string or Bytes) that will never
// hold more than `most`.
template <class C>
void make_room(C& c, std::size_t extra, std::size_t most = SIZE_MAX) {
  if (c.capacity() - c.size() >= extra) return;
  const std::size_t need = c.size() + extra;
  std::size_t want = std::max(need, c.capacity() * 2);
  if (want < kHugePage) {
    c.reserve(std::max(need, std::min(want, most)));
    return;
  }
  const std::size_t wide = std::max(need, std::min(std::max(want, address_span()), most));
  C next;
  try {
    next.reserve(wide);
  } catch (const std::bad_alloc&) {
    // Strict overcommitment refuses the span: double, as before.
    next.reserve(std::max(need, std::min(want, most)));
  }
  advise_huge_pages(next.data(), next.capacity());
  if constexpr (std::is_same_v<C, std::string>) next.append(c);
  else next.insert(next.end(), c.data(), c.data() + c.size());
  c.swap(next);
}

// Readies the fresh pages of a large answer ahead of its bytes, on a thread of its own.
// A fresh page is cleared by the kernel when first written, and on a virtual machine the
// host may first have to find memory for it: met inside read(), that stalls the reader
// while 7-Zip waits on a full pipe, so the two take turns instead of working at once.
// Populating a page changes none of its bytes, so it may run beside the reader's writes;
// it keeps a window ahead of what has arrived, growing with it, so a small item readies
// little it will not use, and what was readied past the end is given back.
class PageReadier {
 public:
  PageReadier() = default;
  PageReadier(const PageReadier&) = delete;
  PageReadier& operator=(const PageReadier&) = delete;
  ~PageReadier() { finish(0, 0); }

  // The answer holds `filled` bytes in room for `room` at `base`.
  void follow(const void* base, std::size_t room, std::size_t filled) {
    if (room < kMinRoom || off_) return;
    const auto b = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t want = page_down(b + std::min(room, filled + std::clamp(filled, kMinAhead, kMaxAhead)));
    {
      std::lock_guard l(mu_);
      if (b != base_) {
        // A new block of room: the old one is gone, and nothing in the new one is ready.
        base_ = b;
        ready_ = target_ = page_down(b + filled);
      }
      if (want <= target_) return;
      target_ = want;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the reader faults its pages in itself, as without one.
        off_ = true;
        return;
      }
    }
    wake_.notify_one();
  }

  // Stops the thread and gives back the pages readied past the answer's `filled` bytes.
  void finish(std::size_t room, std::size_t filled) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (room == 0) return;
    const std::uintptr_t from = page_up(base_ + filled), to = std::min(ready_, page_down(base_ + room));
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

 private:
  static constexpr std::size_t kMinRoom = 2 * kHugePage;
  static constexpr std::size_t kMinAhead = 2 * kHugePage, kMaxAhead = 32 * kHugePage;
  static std::uintptr_t page() {
    static const auto p = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return p;
  }
  static std::uintptr_t page_down(std::uintptr_t a) { return a & ~(page() - 1); }
  static std::uintptr_t page_up(std::uintptr_t a) { return (a + page() - 1) & ~(page() - 1); }

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      wake_.wait(l, [&] { return stop_ || ready_ < target_; });
      if (stop_) return;
      // One large page at a time, so a new block of room or the end is seen soon.
      const std::uintptr_t from = ready_, to = std::min(target_, from + kHugePage);
      l.unlock();
      int rc;
      while ((rc = ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE)) != 0 && errno == EINTR) {}
      const bool ok = rc == 0;
      l.lock();
      if (ready_ != from) continue;  // the room moved meanwhile
      if (!ok) {
        // An older kernel, or memory refused: the reader faults its pages in itself.
        off_ = true;
        return;
      }
      ready_ = to;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::thread thread_;
  std::uintptr_t base_ = 0, ready_ = 0, target_ = 0;
  bool stop_ = false;
  std::atomic<bool> off_{false};
};

void append_entry_json(std::string& out, const SzEntry& e) {
  out += "{\"path\":";
  append_json_string(out, e.path);
  out += e.is_dir ? ",\"isDir\":true,\"size\":" : ",\"isDir\":false,\"size\":";
  out += std::to_string(e.size);
  out += ",\"modified\":";
  append_json_string(out, e.modified);
  out += e.encrypted ? ",\"encrypted\":true}" : ",\"encrypted\":false}";
}

// trim_white_space, without decoding a line whose both ends are plain ASCII letters,
// digits or signs, which is nearly every line of a listing.
std::string_view trim_line(std::string_view s) {
  if (!s.empty()) {
    const auto f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
    if (f < 0x80 && b < 0x80 && !is_white_space(f) && !is_white_space(b)) return s;
  }
  return trim_white_space(s);
}

bool is_dangling_link(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode) && ::stat(path.c_str(), &sb) != 0;
}

}  // namespace

std::optional<std::string> find_7zip() {
  static const char* const names[] = {"7zz", "7z", "7za"};
  for (const auto& dir : absolute_path_entries())
    for (const char* name : names) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (is_executable_file(candidate)) return candidate;
    }
  static const char* const fixed[] = {"/opt/homebrew/bin/7zz", "/usr/local/bin/7zz", "/usr/bin/7zz",
                                      "/opt/homebrew/bin/7z",  "/usr/local/bin/7z",  "/usr/bin/7z"};
  for (const char* candidate : fixed)
    if (is_executable_file(candidate)) return std::string(candidate);
  return std::nullopt;
}

std::string sz_not_found_text() {
  return fmt::format("7-Zip was not found. Install it from {} (or 7zz on macOS / Linux).", QV_SEVENZIP_DOWNLOAD_URL);
}

std::string sz_error_text(std::string_view output, const std::string& fallback) {
  const std::string text = lossy_utf8(std::string(output));
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return fallback;
  std::string_view taken = lines.back();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = *it;
    // 7-Zip heads its list of errors with "ERRORS:"; the heading is no message, and
    // taking it would hide the password line above it.
    if (l == "ERRORS:") continue;
    // "Cannot open" is how current 7-Zip words what older ones printed as "Can not open".
    if (starts_with(l, "ERROR") || contains(l, "Wrong password") || contains(l, "Can not open") ||
        contains(l, "Cannot open")) {
      taken = l;
      break;
    }
  }
  if (contains(taken, "Wrong password") || contains(taken, "Cannot open encrypted")) return kPasswordText;
  while (starts_with(taken, "ERROR:")) taken.remove_prefix(6);
  return std::string(trim_white_space(taken));
}

std::vector<SzEntry> parse_sz_listing(std::string_view output) {
  std::vector<SzEntry> out;
  const std::string text = lossy_utf8(std::string(output));
  const size_t at = text.find("\n----------");
  if (at == std::string::npos) return out;
  std::string_view rest = std::string_view(text).substr(at + 11);
  std::vector<Pair> block;
  for (;;) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_white_space(line).empty()) {
      add_entry(block, out);
      block.clear();
    } else if (size_t eq = line.find(" = "); eq != std::string_view::npos) {
      block.emplace_back(trim_white_space(line.substr(0, eq)), line.substr(eq + 3));
    } else if (line.size() >= 2 && line.substr(line.size() - 2) == " =") {
      block.emplace_back(trim_white_space(line.substr(0, line.size() - 2)), std::string_view());
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  add_entry(block, out);
  return out;
}

std::string serialize_sz_entries(const std::vector<SzEntry>& entries) {
  std::string out;
  out.reserve(entries.size() * 96 + 2);
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    append_entry_json(out, entries[i]);
  }
  out.push_back(']');
  return out;
}

// The rules are parse_sz_listing's, line by line: a line cut into pieces is joined first,
// and a line's bytes are made valid UTF-8 on their own, which gives what converting the
// whole text gives, since no byte sequence the decoder takes spans a line feed.
void SzListingWriter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      take_line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      take_line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

std::string SzListingWriter::finish() {
  const std::string last = std::move(partial_);
  partial_.clear();
  take_line(last);
  end_block();
  json_.push_back(']');
  return std::move(json_);
}

void SzListingWriter::take_line(std::string_view raw) {
  std::string_view line = raw;
  if (!is_ascii(raw) && utf8_fault(raw)) {
    lossy_ = lossy_utf8(std::string(raw));
    line = lossy_;
  }
  if (!in_entries_) {
    // The first line never counts: the whole-text parser looks for a line feed before
    // the dashes. What follows the ten dashes is read as a line of its own.
    const bool dashes = !first_line_ && line.substr(0, 10) == "----------";
    first_line_ = false;
    if (!dashes) return;
    in_entries_ = true;
    line.remove_prefix(10);
  }
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (trim_line(line).empty()) {
    end_block();
  } else if (size_t eq = line.find(" = "); eq != std::string_view::npos) {
    set_field(trim_line(line.substr(0, eq)), line.substr(eq + 3));
  } else if (line.size() >= 2 && line.substr(line.size() - 2) == " =") {
    set_field(trim_line(line.substr(0, line.size() - 2)), std::string_view());
  }
}

void SzListingWriter::set_field(std::string_view key, std::string_view value) {
  Field* f = key == "Path"         ? &path_
             : key == "Folder"     ? &folder_
             : key == "Attributes" ? &attributes_
             : key == "Size"       ? &size_
             : key == "Modified"   ? &modified_
             : key == "Encrypted"  ? &encrypted_
                                   : nullptr;
  // The first of a key in a block counts, as there.
  if (!f || f->seen) return;
  f->seen = true;
  f->value.assign(value);
}

void SzListingWriter::end_block() {
  if (path_.seen && !path_.value.empty()) {
    SzEntry& e = entry_;
    e.path.assign(path_.value);
    std::replace(e.path.begin(), e.path.end(), '\\', '/');
    e.is_dir = (folder_.seen && folder_.value == "+") ||
               (attributes_.seen && !attributes_.value.empty() && attributes_.value[0] == 'D');
    e.size = size_.seen ? parse_size(size_.value) : 0;
    if (modified_.seen) e.modified.assign(modified_.value, 0, modified_.value.find('.'));
    else e.modified.clear();
    e.encrypted = encrypted_.seen && encrypted_.value == "+";
    // At most six bytes of JSON for a byte of the texts, and the keys and numbers.
    make_room(json_, 6 * (e.path.size() + e.modified.size()) + 128);
    if (any_) json_.push_back(',');
    any_ = true;
    append_entry_json(json_, e);
  }
  for (Field* f : {&path_, &folder_, &attributes_, &size_, &modified_, &encrypted_}) f->seen = false;
}

std::optional<std::string> check_sz_password(const std::optional<std::string>& password) {
  if (password && password->find_first_of("\r\n") != std::string::npos)
    return std::string("The password cannot contain a line break.");
  return std::nullopt;
}

std::optional<std::string> check_sz_item(const std::string& item) {
  if (item.empty()) return std::string("Invalid name");
  size_t i = 0;
  while (i <= item.size()) {
    size_t j = item.find_first_of("/\\", i);
    if (j == std::string::npos) j = item.size();
    if (item.compare(i, j - i, "..") == 0 && j - i == 2) return std::string("Invalid name");
    i = j + 1;
  }
  return std::nullopt;
}

Result<std::string> sz_list_archive(const std::string& archive, const std::optional<std::string>& password) {
  if (auto bad = check_sz_password(password)) return err(*bad);
  auto program = find_7zip();
  if (!program) return err(sz_not_found_text());
  ChildCommand cmd{*program, {"l", "-slt", "-sccUTF-8"}};
  ChildOptions o;
  add_password(cmd.args, o, password, false);
  cmd.args.insert(cmd.args.end(), {"--", archive});
  // The answer is made as the listing arrives; the text itself is kept only for the error
  // message of a failed run.
  SzListingWriter writer;
  std::string out;
  o.on_out = [&](std::string_view b) {
    make_room(out, b.size());
    out.append(b);
    writer.feed(b);
  };
  ChildRun run = run_child(cmd, o);
  if (run.end == ChildRun::End::NotStarted) return err(start_failure(run));
  if (run.end != ChildRun::End::Exited) return err(run.error_text());
  if (run.output.exit_code != 0) return err(sz_error_text(run.output.err_bytes + out, kListFallback));
  return writer.finish();
}

Result<SzItem> sz_read_item(const std::string& archive, const std::string& item,
                            const std::optional<std::string>& password, std::optional<std::uint64_t> limit) {
  if (auto bad = check_sz_item(item)) return err(*bad);
  if (auto bad = check_sz_password(password)) return err(*bad);
  auto program = find_7zip();
  if (!program) return err(sz_not_found_text());
  ChildCommand cmd{*program, {"e", "-so", "-spd", "-sccUTF-8"}};
  ChildOptions o;
  add_password(cmd.args, o, password, false);
  cmd.args.insert(cmd.args.end(), {"--", archive, item});
  // With a limit 7-Zip is stopped as soon as enough has arrived, however it would have
  // ended; its standard error is then of no use and goes to the null device.
  o.out_limit = limit;
  // The bytes go into a memory file the kernel moves 7-Zip's output into: fresh memory of
  // ours would have every page of a large item faulted in and cleared first.
  if (UniqueFd held(::memfd_create("sz-item", MFD_CLOEXEC)); held) {
    o.out_fd = held.get();
    // Without a limit 7-Zip writes into the file itself; it reports a failed write by its
    // exit, which is judged below.
    o.out_direct = true;
    ChildRun run = run_child(cmd, o);
    if (run.end == ChildRun::End::NotStarted) return err(start_failure(run));
    if (run.end == ChildRun::End::Failed) return err(run.error_text());
    if (!limit && run.output.exit_code != 0) return err(sz_error_text(run.output.err_bytes, kReadFallback));
    struct stat sb{};
    if (::fstat(held.get(), &sb) != 0) return err(os_error_text(errno));
    const auto size = static_cast<std::size_t>(sb.st_size);
    if (size > kHeldInMemoryAtMost) return SzItem{{}, std::make_shared<ByteFile>(std::move(held), size)};
    // A small item is as cheap in memory, where every caller takes it as it stands.
    Bytes bytes(size);
    if (pread_full(held.get(), bytes.data(), size, 0) != static_cast<ssize_t>(size)) return err(os_error_text(errno));
    return SzItem{std::move(bytes), nullptr};
  }
  Bytes bytes;
  PageReadier readier;
  // Inserted as bytes, so the vector copies one block: a range of chars would be converted
  // one by one, which doubled the time of a large item.
  o.on_out = [&](std::string_view b) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    make_room(bytes, b.size(), limit.value_or(SIZE_MAX));
    bytes.insert(bytes.end(), p, p + b.size());
    readier.follow(bytes.data(), bytes.capacity(), bytes.size());
  };
  ChildRun run = run_child(cmd, o);
  readier.finish(bytes.capacity(), bytes.size());
  if (run.end == ChildRun::End::NotStarted) return err(start_failure(run));
  if (run.end == ChildRun::End::Failed) return err(run.error_text());
  if (!limit && run.output.exit_code != 0) return err(sz_error_text(run.output.err_bytes, kReadFallback));
  return SzItem{std::move(bytes), nullptr};
}

Status sz_create_archive(const SzCreateRequest& req) {
  if (auto bad = check_sz_password(req.password)) return err(*bad);
  auto program = find_7zip();
  if (!program) return err(sz_not_found_text());
  struct stat sb{};
  const bool dangling = is_dangling_link(req.archive);
  if (::stat(req.archive.c_str(), &sb) == 0) return err(fmt::format("{} already exists", lossy_utf8(req.archive)));

  const std::string temp = fresh_temporary(req.archive);
  ChildCommand cmd{*program, {"a", "-t7z", fmt::format("-mx={}", std::min(req.level, 9u)), "-spd", "-sccUTF-8",
                              "-bso0", "-bsp0"}};
  ChildOptions o;
  add_password(cmd.args, o, req.password, true);
  cmd.args.insert(cmd.args.end(), {"--", temp});
  cmd.args.insert(cmd.args.end(), req.names.begin(), req.names.end());
  o.cwd = req.source;
  o.discard_out = true;
  o.cancel = req.cancel.get();
  o.poll = kCreatePoll;
  ChildRun run = run_child(cmd, o);
  if (run.end == ChildRun::End::NotStarted) return err(start_failure(run));
  auto drop_temp = [&] { (void)::unlink(temp.c_str()); };
  switch (run.end) {
    case ChildRun::End::Cancelled: drop_temp(); return err("Cancelled");
    case ChildRun::End::Exited: break;
    default: drop_temp(); return err(run.error_text());
  }
  if (run.output.exit_code != 0) {
    drop_temp();
    return err(sz_error_text(run.output.err_bytes, kCreateFallback));
  }
  int e = rename_no_replace(temp, req.archive);
  // A link that led nowhere when we looked is no file of anyone's: the archive takes its place.
  if (e == EEXIST && dangling && is_dangling_link(req.archive))
    e = ::rename(temp.c_str(), req.archive.c_str()) == 0 ? 0 : errno;
  if (e == 0) return {};
  drop_temp();
  if (e == EEXIST) return err(fmt::format("{} already exists", lossy_utf8(req.archive)));
  // 7-Zip said it succeeded but wrote nothing: that is no archive made.
  if (e == ENOENT) return err(kCreateFallback);
  return err(os_error_text(e));
}

}  // namespace qv
