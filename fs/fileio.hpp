#pragma once
// The one place that opens and creates files for the file commands, so every reader
// refuses FIFOs and devices and every temporary is created exclusively without
// following links.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "app/result.hpp"

namespace qv {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a regular file for reading with O_NONBLOCK (so a FIFO never hangs) and checks
// it with fstat; anything but a regular file is refused with "Not a regular file".
// Errors are io_error_text texts. `extra_flags` adds open flags (O_NOFOLLOW refuses a
// symbolic link with "Not a regular file").
Result<UniqueFd> open_regular_read(const std::string& path, int extra_flags = 0);
// Creates a new file with O_EXCL|O_NOFOLLOW (mode 0666 before the umask).
Result<UniqueFd> create_exclusive(const std::string& path, int extra_flags = 0);
// Sets access and modification time on an open file from milliseconds since 1970;
// a time of 0 or less sets nothing.
Status set_mtime_ms(int fd, double mtime_ms);

}  // namespace qv
