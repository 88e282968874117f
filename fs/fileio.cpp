#include "fs/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "app/errors.hpp"

namespace qv {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_regular_read(const std::string& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    if (errno == ELOOP && (extra_flags & O_NOFOLLOW)) return err("Not a regular file");
    return err(io_error_text(errno));
  }
  UniqueFd f(fd);
  struct stat sb{};
  if (::fstat(fd, &sb) != 0) return err(io_error_text(errno));
  if (!S_ISREG(sb.st_mode)) return err("Not a regular file");
  // Regular files ignore O_NONBLOCK, but clear it so reads behave as plain reads.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Result<UniqueFd> create_exclusive(const std::string& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0666);
  if (fd < 0) return err(io_error_text(errno));
  return UniqueFd(fd);
}

Status set_mtime_ms(int fd, double mtime_ms) {
  if (!(mtime_ms > 0) || !std::isfinite(mtime_ms)) return {};
  auto ms = static_cast<long long>(mtime_ms);
  timespec ts[2];
  ts[1].tv_sec = ms / 1000;
  ts[1].tv_nsec = (ms % 1000) * 1000000;
  ts[0] = ts[1];
  if (::futimens(fd, ts) != 0) return err(io_error_text(errno));
  return {};
}

}  // namespace qv
