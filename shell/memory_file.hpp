#pragma once
// A shared-memory file for the bulk road, made on either side of it (shell/bulk_module.cpp).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qv::shell {

// An anonymous file holding `size` bytes from `data`, or -1 (errno says why).
inline int memory_file(const void* data, std::size_t size) {
  int fd = memfd_create("qv-bulk", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      close(fd);
      errno = e;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace qv::shell
