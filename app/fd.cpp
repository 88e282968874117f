/*
 * Implements the descriptor owner and the looping I/O helpers. Each loop retries EINTR and resumes
 * after a short transfer. The read helpers stop early only at end of file and return the count, so
 * a short file shows up as a count below size.
 */
#include "app/fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "app/errors.hpp"

namespace qv {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // Closes the descriptor held before, if any; reset() with no argument only closes.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ssize_t read_full(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    ssize_t r = ::read(fd, p + got, size - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

ssize_t pread_full(int fd, void* buf, std::size_t size, off_t offset) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    ssize_t r = ::pread(fd, p + got, size - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool pwrite_all(int fd, const char* buf, std::size_t n, off_t off) {
  std::size_t put = 0;
  while (put < n) {
    ssize_t w = ::pwrite(fd, buf + put, n - put, off + static_cast<off_t>(put));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pwrite that stores nothing would otherwise repeat forever, so it is reported as EIO.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    put += static_cast<std::size_t>(w);
  }
  return true;
}

Status write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text comes from io_error_text, so EACCES reads "Access denied".
      return err(io_error_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qv
