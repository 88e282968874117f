#include "remote/wide_reads.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// A connected TCP pair on 127.0.0.1, as libssh's socket is.
struct TcpPair {
  int reader = -1, writer = -1;
  TcpPair() {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    writer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    reader = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~TcpPair() {
    qv::wide_reads_end(reader);
    ::close(reader);
    ::close(writer);
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919u) >> 3);
  return s;
}

void send_all(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, 0);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
}

// Reads `want` bytes in libssh's 4 KiB calls, waiting in poll() as libssh does.
std::string read_as_libssh(int fd, std::size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

TEST(WideReads, StreamComesOutWholeAndInOrderAcrossRefills) {
  // Sizes around the buffer's: below it, one byte past it, several refills, sent in
  // bursts so some refills find only part of a burst.
  for (std::size_t size : {std::size_t{1000}, std::size_t{256 * 1024 + 1}, std::size_t{3 * 1024 * 1024 + 17}}) {
    SCOPED_TRACE(size);
    TcpPair t;
    qv::wide_reads_begin(t.reader);
    const std::string data = pattern(size);
    std::thread w([&] {
      for (std::size_t off = 0; off < data.size(); off += 100'000) send_all(t.writer, data.substr(off, 100'000));
    });
    const std::string got = read_as_libssh(t.reader, data.size());
    w.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(qv::wide_reads_held(t.reader), 0u);
  }
}

TEST(WideReads, PollSaysReadableWhileBytesAreHeldAndStillAsksForTheRest) {
  TcpPair t;
  qv::wide_reads_begin(t.reader);
  send_all(t.writer, pattern(20'000));
  char buf[4096];
  {
    pollfd p{t.reader, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }
  ASSERT_EQ(::recv(t.reader, buf, sizeof buf, 0), 4096);
  // The kernel has nothing left for the socket; the rest is ours to hand out.
  int queued = -1;
  ASSERT_EQ(::ioctl(t.reader, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(qv::wide_reads_held(t.reader), 20'000u - 4096u);

  const int ev = ::eventfd(0, EFD_NONBLOCK);
  pollfd only_in[2] = {{t.reader, POLLIN, 0}, {ev, POLLIN, 0}};
  EXPECT_EQ(::poll(only_in, 2, 1000), 1);
  EXPECT_EQ(only_in[0].revents, POLLIN);
  EXPECT_EQ(only_in[1].revents, 0);
  // A wish beyond reading goes to the kernel: room to send, and a signalled descriptor.
  std::uint64_t one = 1;
  ASSERT_EQ(::write(ev, &one, sizeof one), 8);
  pollfd with_out[2] = {{t.reader, POLLIN | POLLOUT, 0}, {ev, POLLIN, 0}};
  EXPECT_EQ(::poll(with_out, 2, 1000), 2);
  EXPECT_EQ(with_out[0].revents, POLLIN | POLLOUT);
  EXPECT_EQ(with_out[1].revents, POLLIN);
  ::close(ev);

  // Ended: what was held is dropped and the kernel answers again (nothing to read now).
  qv::wide_reads_end(t.reader);
  EXPECT_EQ(qv::wide_reads_held(t.reader), 0u);
  EXPECT_EQ(::recv(t.reader, buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(WideReads, OtherSocketsAreReadByTheKernelAlone) {
  TcpPair handed, plain;
  qv::wide_reads_begin(handed.reader);
  send_all(plain.writer, pattern(50'000));
  // Left in the kernel beyond each call: nothing of it is taken by anyone else.
  const std::string got = read_as_libssh(plain.reader, 4096);
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_EQ(qv::wide_reads_held(plain.reader), 0u);
  int queued = -1;
  for (int i = 0; i < 100 && queued != 50'000 - 4096; ++i) {
    ASSERT_EQ(::ioctl(plain.reader, FIONREAD, &queued), 0);
    if (queued != 50'000 - 4096) ::usleep(10'000);
  }
  EXPECT_EQ(queued, 50'000 - 4096);
}
