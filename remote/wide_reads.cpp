// Stands in for the C library's recv() and poll() in the whole process (the executable's
// definitions come before the shared libraries' in the lookup), so libssh's calls reach it.
// Any socket not handed over goes straight to the C library's own functions.
#undef _FORTIFY_SOURCE
#include "remote/wide_reads.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using RecvFn = ssize_t (*)(int, void*, size_t, int);
using PollFn = int (*)(struct pollfd*, nfds_t, int);

RecvFn real_recv() {
  static const RecvFn f = reinterpret_cast<RecvFn>(::dlsym(RTLD_NEXT, "recv"));
  return f;
}
PollFn real_poll() {
  static const PollFn f = reinterpret_cast<PollFn>(::dlsym(RTLD_NEXT, "poll"));
  return f;
}

// Enough for what the kernel holds of a fast sender between two reads.
constexpr std::size_t kWide = 256 * 1024;

struct Held {
  std::unique_ptr<char[]> data{new char[kWide]};
  std::size_t begin = 0, end = 0;
};

// Few sockets are ever handed over at once (one per SFTP connection); a fixed table is
// read without a lock. Only a slot's owner touches its buffer, and a socket leaves the
// table before it is closed, so its number cannot come back while still in it.
constexpr int kSlots = 32;
struct Slot {
  std::atomic<int> fd{-1};
  Held* held = nullptr;
};
Slot g_slots[kSlots];
std::atomic<int> g_in_use{0};

Held* held_of(int fd) {
  if (fd < 0 || g_in_use.load(std::memory_order_acquire) == 0) return nullptr;
  for (auto& s : g_slots)
    if (s.fd.load(std::memory_order_acquire) == fd) return s.held;
  return nullptr;
}

}  // namespace

namespace qv {

void wide_reads_begin(int fd) {
  if (fd < 0 || held_of(fd)) return;
  for (auto& s : g_slots) {
    int expected = -1;
    // -2 claims the slot while its buffer is set up; no socket matches it.
    if (!s.fd.compare_exchange_strong(expected, -2, std::memory_order_acq_rel)) continue;
    s.held = new Held;
    s.fd.store(fd, std::memory_order_release);
    g_in_use.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // No free slot: the socket is read as libssh asks, only slower.
}

void wide_reads_end(int fd) {
  if (fd < 0) return;
  for (auto& s : g_slots) {
    int expected = fd;
    if (!s.fd.compare_exchange_strong(expected, -2, std::memory_order_acq_rel)) continue;
    g_in_use.fetch_sub(1, std::memory_order_acq_rel);
    delete s.held;
    s.held = nullptr;
    s.fd.store(-1, std::memory_order_release);
    return;
  }
}

std::size_t wide_reads_held(int fd) {
  Held* h = held_of(fd);
  return h ? h->end - h->begin : 0;
}

}  // namespace qv

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  Held* h = held_of(fd);
  if (!h || (flags & ~MSG_DONTWAIT) != 0 || len == 0) return real_recv()(fd, buf, len, flags);
  if (h->begin == h->end) {
    if (len >= kWide) return real_recv()(fd, buf, len, flags);
    const ssize_t n = real_recv()(fd, h->data.get(), kWide, flags);
    if (n <= 0) return n;
    h->begin = 0;
    h->end = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(len, h->end - h->begin);
  std::memcpy(buf, h->data.get() + h->begin, n);
  h->begin += n;
  if (h->begin == h->end) h->begin = h->end = 0;
  return static_cast<ssize_t>(n);
}

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  if (g_in_use.load(std::memory_order_acquire) == 0) return real_poll()(fds, nfds, timeout);
  // Data already read stays readable. A poll that asks only that of such sockets is
  // answered without the kernel; any other wish (libssh waiting to send, another
  // descriptor) is still asked, without waiting.
  bool held = false, others = false;
  for (nfds_t i = 0; i < nfds; ++i) {
    Held* h = (fds[i].events & POLLIN) ? held_of(fds[i].fd) : nullptr;
    if (h && h->begin != h->end) {
      held = true;
      if (fds[i].events & ~(POLLIN | POLLPRI | POLLRDNORM)) others = true;
    } else {
      others = true;
    }
  }
  if (!held) return real_poll()(fds, nfds, timeout);
  if (others) {
    if (real_poll()(fds, nfds, 0) < 0) return -1;
  } else {
    for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
  }
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    Held* h = (fds[i].events & POLLIN) ? held_of(fds[i].fd) : nullptr;
    if (h && h->begin != h->end) fds[i].revents |= POLLIN;
    if (fds[i].revents) ++ready;
  }
  return ready;
}
