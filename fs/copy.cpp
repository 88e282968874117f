#include "fs/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/copy_resume.hpp"
#include "fs/fileio.hpp"
#include "fs/folders.hpp"

namespace qv {

namespace {

std::atomic<std::uint64_t> g_copy_sequence{1};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies keep the source's permission bits but never its set-id bits: a copy made by
// someone else's hand must not become a program that runs with the copier's rights.
mode_t copy_permissions(const struct stat& st) { return st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID); }

void send_bytes(const std::shared_ptr<Channel>& ch, std::uint64_t n) {
  if (ch) ch->send(OJson(n));
}

// Moves up to `want` bytes from in@*in_off to out@*out_off, in the kernel when it can.
// Answers the bytes moved (0 at the end of the source) or -1 with errno.
class ByteMover {
 public:
  explicit ByteMover(size_t buffer_size) : buffer_size_(buffer_size) {}
  ssize_t move(int in, off_t* in_off, int out, off_t* out_off, size_t want) {
    size_t moved = 0;
    while (moved < want) {
      ssize_t n;
      if (kernel_) {
        n = ::copy_file_range(in, in_off, out, out_off, want - moved, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == ENOTSUP || errno == EBADF || errno == EPERM) && moved == 0 && !kernel_worked_) {
          // Some file systems (and some file pairs) have no in-kernel copy; use the buffer.
          kernel_ = false;
          continue;
        }
        if (n > 0) kernel_worked_ = true;
      } else {
        if (buffer_.empty()) buffer_.assign(buffer_size_, 0);
        size_t chunk = std::min(want - moved, buffer_.size());
        n = pread_full(in, buffer_.data(), chunk, *in_off);
        if (n > 0) {
          if (!pwrite_all(out, buffer_.data(), static_cast<size_t>(n), *out_off)) return -1;
          *in_off += n;
          *out_off += n;
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      moved += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(moved);
  }

 private:
  size_t buffer_size_;
  bool kernel_ = true;
  bool kernel_worked_ = false;
  std::vector<char> buffer_;
};

// Both times of the source, to the nanosecond; every failure is ignored.
void copy_times(const std::string& target, const struct stat& src) {
  int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  timespec ts[2] = {src.st_atim, src.st_mtim};
  (void)::futimens(fd, ts);
  ::close(fd);
}

// Writes straight into an existing entry that is not a regular file (a device or a
// FIFO): renaming a temporary over it would replace the device node itself.
Status direct_copy(const std::string& source, const std::string& target, const struct stat& src_st,
                   const CopyRequest& req) {
  auto in = open_regular_read(source);
  if (!in) return err(in.error());
  // O_NONBLOCK so that a FIFO at the target cannot hold the worker forever.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!out) return err(io_error_text(errno));
  if (int fl = ::fcntl(out.get(), F_GETFL); fl >= 0) (void)::fcntl(out.get(), F_SETFL, fl & ~O_NONBLOCK);
  ByteMover mover(1 << 20);
  off_t in_off = 0, out_off = 0;
  for (;;) {
    ssize_t n = mover.move(in->get(), &in_off, out.get(), &out_off, 1u << 30);
    if (n < 0) return err(io_error_text(errno));
    if (n == 0) break;
  }
  send_bytes(req.progress, static_cast<std::uint64_t>(src_st.st_size));
  return {};
}

// The file a target path names once every symbolic link at its end is followed, also when
// the last link dangles (the copy then creates the file it points to).
std::string resolve_target_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat lst{};
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
    std::string link(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return path;
    link.resize(static_cast<size_t>(n));
    if (link[0] == '/') {
      path = link;
    } else {
      const std::string folder = parent_folder(path);
      path = (folder == "/" ? "/" : folder + "/") + link;
    }
  }
  return path;
}

std::atomic<std::uint64_t> g_temp_sequence{1};

// A temporary beside the target that no link can redirect: named like a part of the
// target when the name fits, else with a short hidden name in the same folder.
Result<std::pair<std::string, UniqueFd>> create_temporary_beside(const std::string& target) {
  const std::string tag = "s" + std::to_string(::getpid()) + "n" + std::to_string(g_temp_sequence.fetch_add(1));
  std::string path = part_file_path(target, tag);
  int e = 0;
  UniqueFd fd = create_exclusive_raw(path, e);
  if (!fd && e == ENAMETOOLONG) {
    const std::string folder = parent_folder(target);
    path = (folder == "/" ? "/" : folder + "/") + ".tb-part-" + tag;
    fd = create_exclusive_raw(path, e);
  }
  if (!fd) return err(io_error_text(e ? e : EEXIST));
  return std::make_pair(std::move(path), std::move(fd));
}

// The whole-file copy fills a temporary and renames it over the target only when every
// byte is in: a full disk or a failed read never costs the file that was there.
Status whole_file_copy(const std::string& source, const std::string& target_path, const struct stat& src_st,
                       const CopyRequest& req) {
  const std::string target = resolve_target_links(target_path);
  struct stat tgt{};
  if (::lstat(target.c_str(), &tgt) == 0 && S_ISLNK(tgt.st_mode)) return err(io_error_text(ELOOP));
  const bool target_exists = ::stat(target.c_str(), &tgt) == 0;
  if (target_exists && !S_ISREG(tgt.st_mode)) {
    if (S_ISDIR(tgt.st_mode)) return err(io_error_text(EISDIR));
    return direct_copy(source, target, src_st, req);
  }
  // Replacing by rename needs only the folder's write bit; a read-only file is refused
  // as writing into it would be.
  if (target_exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return err(io_error_text(errno));
  auto in = open_regular_read(source);
  if (!in) return err(in.error());
  QV_TRY(temp, create_temporary_beside(target));
  const std::string temp_path = std::move(temp.first);
  UniqueFd out = std::move(temp.second);
  auto fail = [&](int e) -> Status {
    out.reset();
    (void)::unlink(temp_path.c_str());
    return err(io_error_text(e));
  };
  // A failure is ignored: file systems without Unix modes (FAT volumes) refuse some modes.
  (void)::fchmod(out.get(), copy_permissions(src_st));
  ByteMover mover(1 << 20);
  off_t in_off = 0, out_off = 0;
  for (;;) {
    ssize_t n = mover.move(in->get(), &in_off, out.get(), &out_off, 1u << 30);
    if (n < 0) return fail(errno);
    if (n == 0) break;
  }
  if (::close(out.release()) != 0 && errno != EINTR) return fail(errno);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(errno);
  send_bytes(req.progress, static_cast<std::uint64_t>(src_st.st_size));
  return {};
}

// True when the last bytes of the part (up to kResumeCheck) equal the source's bytes at
// the same offset: a part left by another file must not be continued.
bool part_tail_matches(const std::string& source, const ResumePart& part) {
  const std::uint64_t k = std::min<std::uint64_t>(part.length, kResumeCheck);
  const off_t off = static_cast<off_t>(part.length - k);
  UniqueFd p(::open(part.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!p) return false;
  auto s = open_regular_read(source);
  if (!s) return false;
  std::vector<char> a(k), b(k);
  if (pread_full(p.get(), a.data(), k, off) != static_cast<ssize_t>(k)) return false;
  if (pread_full(s->get(), b.data(), k, off) != static_cast<ssize_t>(k)) return false;
  return std::memcmp(a.data(), b.data(), k) == 0;
}

Status resumable_copy(const std::string& source, const std::string& target, const struct stat& src_st,
                      const CopyRequest& req) {
  const auto size = static_cast<std::uint64_t>(src_st.st_size);
  const std::string suffix = "c" + std::to_string(::getpid()) + std::to_string(next_copy_sequence());
  const std::string new_part = part_file_path(target, suffix);

  std::string part = new_part;
  bool part_exists = false;  // an existing file we chose to use (and so may delete)
  std::uint64_t start = 0;
  auto drop = [](const std::string& path) {
    forget_part_source(-1, path);
    (void)::unlink(path.c_str());
  };
  if (auto found = find_resume_part(target)) {
    if (found->length > size) {
      drop(found->path);
    } else if (found->length == 0) {
      part = found->path;
      part_exists = true;
    } else if (part_source_matches(found->path, src_st) && part_tail_matches(source, *found)) {
      // Continued only while the source is the file the part was started from: a source
      // edited in place before the resume point would otherwise give a wrong copy.
      part = found->path;
      part_exists = true;
      start = found->length;
    } else {
      drop(found->path);
    }
  }
  if (start > 0) send_bytes(req.progress, start);

  bool created = false;
  UniqueFd out;
  auto fail = [&](int e) -> Status {
    if (part_exists || created) {
      out.reset();
      drop(part);
    }
    return err(io_error_text(e));
  };

  auto in = open_regular_read(source);
  if (!in) {
    if (part_exists) drop(part);
    return err(in.error());
  }
  if (!part_exists) {
    auto c = create_exclusive(part);
    if (!c) return err(c.error());
    out = std::move(*c);
    created = true;
  } else {
    // Never through a link; a fresh reuse is truncated, a resume continues at its length.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
    out.reset(::open(part.c_str(), flags));
    if (!out) return fail(errno);
    struct stat pst{};
    if (::fstat(out.get(), &pst) != 0) return fail(errno);
    if (!S_ISREG(pst.st_mode)) return fail(EINVAL);
  }
  // A part that cannot carry the identity is still copied into; it is only never resumed.
  if (start == 0) (void)record_part_source(out.get(), part, src_st);

  if (req.cancel && req.cancel->get()) return err("Cancelled");
  ByteMover mover(kCopyStep);
  off_t in_off = static_cast<off_t>(start), out_off = static_cast<off_t>(start);
  for (;;) {
    ssize_t n = mover.move(in->get(), &in_off, out.get(), &out_off, kCopyStep);
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // Start writing this step back now, so that the one flush at the end does not wait
    // for the whole file at once: large copies end sooner. Not a flush; errors ignored.
    (void)::sync_file_range(out.get(), out_off - n, n, SYNC_FILE_RANGE_WRITE);
    send_bytes(req.progress, static_cast<std::uint64_t>(n));
    if (req.cancel && req.cancel->get()) return err("Cancelled");
  }
  // The identity belongs to the part, not to the finished copy.
  forget_part_source(out.get(), part);
  (void)::fsync(out.get());
  (void)::fchmod(out.get(), copy_permissions(src_st));
  if (::close(out.release()) != 0 && errno != EINTR) return fail(errno);
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

std::uint64_t next_copy_sequence() { return g_copy_sequence.fetch_add(1); }

std::optional<ResumePart> find_resume_part(const std::string& target) {
  const std::string folder = parent_folder(target);
  const std::string prefix = lossy_utf8(last_component(target)) + ".tb-part-";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<ResumePart> best;
  timespec best_time{};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (lossy_utf8(name).rfind(prefix, 0) != 0) continue;
    struct stat sb{};
    if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) continue;
    bool later = !best || sb.st_mtim.tv_sec > best_time.tv_sec ||
                 (sb.st_mtim.tv_sec == best_time.tv_sec && sb.st_mtim.tv_nsec > best_time.tv_nsec);
    if (!later) continue;
    best_time = sb.st_mtim;
    std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    best = ResumePart{std::move(path), static_cast<std::uint64_t>(sb.st_size)};
  }
  ::closedir(d);
  return best;
}

Result<bool> verify_copy(const std::string& source, const std::string& copy, const OpFlag& cancel) {
  struct stat a{}, b{};
  if (::stat(source.c_str(), &a) != 0) return err(io_error_text(errno));
  if (::stat(copy.c_str(), &b) != 0) return err(io_error_text(errno));
  if (a.st_size != b.st_size) return false;
  auto fa = open_regular_read(source);
  if (!fa) return err(fa.error());
  auto fb = open_regular_read(copy);
  if (!fb) return err(fb.error());
  std::vector<char> ba(kVerifyStep), bb(kVerifyStep);
  off_t off = 0;
  for (;;) {
    if (cancel.get()) return err("Cancelled");
    ssize_t na = pread_full(fa->get(), ba.data(), ba.size(), off);
    if (na < 0) return err(io_error_text(errno));
    ssize_t nb = pread_full(fb->get(), bb.data(), bb.size(), off);
    if (nb < 0) return err(io_error_text(errno));
    if (na == 0 || nb == 0) return na == 0 && nb == 0;
    if (na != nb) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    off += na;
  }
}

Status copy_one_file(const CopyRequest& req) {
  struct stat src_st{};
  if (::stat(req.source.c_str(), &src_st) != 0) return err(io_error_text(errno));
  if (S_ISDIR(src_st.st_mode)) return err("Is a folder");
  if (!S_ISREG(src_st.st_mode)) return err(kNotRegularSourceText);
  if (auto s = make_folders(parent_folder(req.target)); !s) return s;
  // The same file through another path, a link or another drive letter: copying would
  // truncate the source (whole-file) or replace it by its own part (resumable).
  struct stat tgt_st{};
  if (::stat(req.target.c_str(), &tgt_st) == 0 && same_file(src_st, tgt_st)) return err(kSameFileText);

  Status s = static_cast<std::uint64_t>(src_st.st_size) < kWholeFileLimit
                 ? whole_file_copy(req.source, req.target, src_st, req)
                 : resumable_copy(req.source, req.target, src_st, req);
  if (!s) return s;
  copy_times(req.target, src_st);
  if (req.verify) {
    static const OpFlag never;
    auto same = verify_copy(req.source, req.target, req.cancel ? *req.cancel : never);
    if (!same) return err(same.error());
    if (!*same) return err(kCopyMismatchText);
  }
  return {};
}

}  // namespace qv
