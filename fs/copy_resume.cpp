/*
 * Stamps a resumable copy's part with its source's identity and checks that stamp later, so a part
 * is continued only while the source is unchanged. The identity is one text line of size,
 * nanosecond modification time and inode. record_part_source puts it in an extended attribute on
 * the open part, or else in a hidden record beside the part. part_source_matches reads the
 * attribute first and consults the record only when the attribute cannot be read.
 * forget_part_source removes both.
 */
#include "fs/copy_resume.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/fileio.hpp"
#include "fs/folders.hpp"

namespace qv {

namespace {

constexpr const char* kAttr = "user.quorvantile.source";
constexpr std::size_t kMaxRecord = 256;

std::string identity_text(const struct stat& s) {
  // Any change to size, either half of the time or the inode gives different text, so a string
  // comparison is the whole identity check.
  return fmt::format("size={} mtime={}.{:09} inode={}\n", static_cast<long long>(s.st_size),
                     static_cast<long long>(s.st_mtim.tv_sec), static_cast<long>(s.st_mtim.tv_nsec),
                     static_cast<unsigned long long>(s.st_ino));
}

std::string read_record(const std::string& path) {
  auto fd = open_regular_read(path, O_NOFOLLOW);
  if (!fd) return {};
  // One byte more than the limit, so an oversized record is seen: a read that returns 257 bytes is
  // refused like an unreadable one.
  char buf[kMaxRecord + 1];
  ssize_t n;
  do n = ::read(fd->get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  // An empty answer can never equal an identity text, so a missing, empty or oversized record
  // makes the part count as unmatched.
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxRecord) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string part_record_path(const std::string& part) {
  const std::string folder = parent_folder(part);
  const std::string name = "." + last_component(part) + ".source";
  // Keeps a part in the root from getting a doubled slash: "/x.tb-part-1" gives
  // "/.x.tb-part-1.source".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool record_part_source(int fd, const std::string& part, const struct stat& source) {
  const std::string text = identity_text(source);
  const std::string record = part_record_path(part);
  // A record left by an earlier part of the same name describes another start.
  (void)::unlink(record.c_str());
  // The attribute is tried first; the record is written only when the file system refuses it.
  if (::fsetxattr(fd, kAttr, text.data(), text.size(), 0) == 0) return true;
  auto out = create_exclusive(record);
  if (!out) return false;
  if (!write_all(out->get(), text.data(), text.size())) {
    // Closes the half-written record before unlinking it, so no partial identity can ever match.
    out.value().reset();
    (void)::unlink(record.c_str());
    return false;
  }
  return true;
}

bool part_source_matches(const std::string& part, const struct stat& source) {
  const std::string want = identity_text(source);
  char buf[kMaxRecord];
  // lgetxattr reads the attribute of a link itself, not of the file it points to.
  ssize_t n = ::lgetxattr(part.c_str(), kAttr, buf, sizeof buf);
  if (n >= 0) return std::string(buf, static_cast<std::size_t>(n)) == want;
  return read_record(part_record_path(part)) == want;
}

void forget_part_source(int fd, const std::string& part) {
  if (fd >= 0) (void)::fremovexattr(fd, kAttr);
  (void)::unlink(part_record_path(part).c_str());
}

}  // namespace qv
