#pragma once
// File descriptors for every family: ownership, and reads and writes that carry on
// after short transfers and interrupted calls, so no caller writes its own loop.
#include <sys/types.h>

#include <cstddef>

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

// Reads until `size` bytes or the end of the file; the count read, or -1 with errno set.
ssize_t read_full(int fd, void* buf, std::size_t size);
// The same with pread at `offset`; the file position is left alone.
ssize_t pread_full(int fd, void* buf, std::size_t size, off_t offset);
// Writes every byte, continuing short writes and retrying interrupted ones.
Status write_all(int fd, const void* data, std::size_t size);
// Writes every byte at `offset` with pwrite; false with errno set on failure (a write
// that stores nothing counts as EIO).
bool pwrite_all(int fd, const char* data, std::size_t size, off_t offset);

}  // namespace qv
