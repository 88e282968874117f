#include "remote/sftp_client.hpp"

#include <libssh/server.h>  // ssh_send_keepalive is declared beside the server calls
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "remote/timeouts.hpp"
#include "remote/wide_reads.hpp"

namespace qv {

using Clock = std::chrono::steady_clock;

namespace {

// Larger replies than this mean a broken peer; the server's own packet limit raises it.
constexpr std::uint32_t kDefaultMaxIncoming = 1u << 20;
// The most written to the channel before the replies are read again.
constexpr std::size_t kMaxWriteAtOnce = 256 * 1024;
// The receive window kept open to the server beyond what we have read, and how much we
// read before topping it up again. libssh's own window (1.25 MB, topped up only once
// half of it is used) is smaller than the reads a download keeps in flight: the server
// then stops for the window adjustment, and that small packet can wait behind TCP's
// delayed acknowledgement (some 40 ms each time, dozens of times a transfer). A window
// well above the reads in flight never stops the server.
constexpr std::uint32_t kReceiveWindow = 4u << 20;
constexpr std::uint64_t kWindowStep = 1u << 20;
// Version texts of the extensions noted at the start.
const std::pair<const char*, const char*> kKnownExtensions[] = {
    {"hardlink@openssh.com", "1"}, {"fsync@openssh.com", "1"},      {"expand-path@openssh.com", "1"},
    {"limits@openssh.com", "1"},   {"statvfs@openssh.com", "2"},
};

struct Waiter {
  std::condition_variable cv;
  bool done = false;
  std::optional<SftpResult<SftpReply>> result;
};

}  // namespace

struct SftpClient::Core {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  int wake_fd = -1;
  ssh_counter_struct rx{};  // read by the I/O thread only

  std::mutex mu;
  std::string out;  // bytes waiting to go on the channel
  std::unordered_map<std::uint32_t, std::shared_ptr<Waiter>> waiters;
  std::shared_ptr<Waiter> version_waiter;
  std::uint32_t next_id = 1;
  std::uint64_t open_handles = 0;
  std::uint64_t max_handles = 0;
  std::uint32_t max_incoming = kDefaultMaxIncoming;
  long request_ms = 0;
  bool ended = false;
  std::string end_reason;
  enum class Stop { None, Close, Drop } stop = Stop::None;
  std::thread thread;

  void wake() {
    std::uint64_t one = 1;
    if (::write(wake_fd, &one, sizeof one) < 0) {
    }
  }

  // Ends every wait with the transport failure; new requests fail at once from now on.
  void finish(std::string reason) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    end_reason = std::move(reason);
    auto fail = [&](const std::shared_ptr<Waiter>& w) {
      w->result.emplace(SftpError::transport(end_reason));
      w->done = true;
      w->cv.notify_all();
    };
    for (auto& [id, w] : waiters) fail(w);
    waiters.clear();
    if (version_waiter) fail(version_waiter);
    version_waiter.reset();
  }

  void deliver(std::string_view packet) {
    if (packet.empty()) return;
    const std::uint8_t type = static_cast<std::uint8_t>(packet[0]);
    std::lock_guard lock(mu);
    if (type == sftp::kVersion) {
      if (version_waiter) {
        version_waiter->result.emplace(SftpReply{type, std::string(packet.substr(1))});
        version_waiter->done = true;
        version_waiter->cv.notify_all();
        version_waiter.reset();
      }
      return;
    }
    if (packet.size() < 5) return;
    sftp::Reader r(packet.substr(1, 4));
    const std::uint32_t id = *r.u32();
    auto it = waiters.find(id);
    if (it == waiters.end()) return;  // its waiter gave up (time-out): dropped
    it->second->result.emplace(SftpReply{type, std::string(packet.substr(5))});
    it->second->done = true;
    it->second->cv.notify_all();
    waiters.erase(it);
  }

  void run();
};

void SftpClient::Core::run() {
  std::string in;
  // Bytes taken from `out` in one swap and written from `sent` on: a queue of several
  // MiB of writes is never moved up as its front goes out.
  std::string sending;
  std::size_t sent = 0;
  char buf[65536];
  // libssh grows the window only for a read asking for more than the window and its
  // buffer hold, so every kWindowStep bytes one read asks for the whole window; it
  // copies only what is buffered, and the pages beyond that are never touched.
  std::unique_ptr<char[]> wide(new char[kReceiveWindow]);
  std::uint64_t consumed = 0, next_grow = 0;
  const int fd = ssh_get_fd(session);
  wide_reads_begin(fd);
  std::uint64_t seen_packets = rx.in_packets;
  auto next_keepalive = Clock::now() + ms_of(remote_timeouts().keepalive_ms);
  int unanswered = 0;
  std::string failure;
  bool disconnect = false;

  for (;;) {
    Stop s;
    {
      std::lock_guard lock(mu);
      s = stop;
      if (sent == sending.size()) {
        sending.clear();
        sent = 0;
        std::swap(sending, out);
      }
    }
    if (s == Stop::Drop) {
      failure = "the connection was closed";
      break;
    }
    if (s == Stop::Close) {
      failure = "the connection was closed";
      disconnect = true;
      break;
    }
    if (sent < sending.size()) {
      // Within the server's window, so the write never waits for it; bounded, so the
      // replies are read in between.
      const std::uint32_t window = ssh_channel_window_size(channel);
      const size_t n = std::min<size_t>({sending.size() - sent, window, kMaxWriteAtOnce});
      if (n > 0) {
        if (ssh_channel_write(channel, sending.data() + sent, static_cast<std::uint32_t>(n)) < 0) {
          failure = ssh_get_error(session);
          break;
        }
        sent += n;
      }
    }

    bool read_failed = false;
    for (;;) {
      int n;
      if (consumed >= next_grow) {
        // As ssh_channel_read_nonblocking does: no wait for data, nor for the adjustment.
        ssh_set_blocking(session, 0);
        n = ssh_channel_read_timeout(channel, wide.get(), kReceiveWindow, 0, 0);
        ssh_set_blocking(session, 1);
        next_grow = consumed + kWindowStep;
        if (n > 0) in.append(wide.get(), static_cast<size_t>(n));
      } else {
        n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, 0);
        if (n > 0) in.append(buf, static_cast<size_t>(n));
      }
      // Nothing complete yet, but what was read beyond it is taken now rather than after
      // a pass through the loop.
      if (n == 0 && wide_reads_held(fd) == 0) break;
      if (n < 0) {
        read_failed = true;
        break;
      }
      consumed += static_cast<std::uint64_t>(n);
    }
    size_t pos = 0;
    while (in.size() - pos >= 4) {
      sftp::Reader r(std::string_view(in).substr(pos, 4));
      const std::uint32_t len = *r.u32();
      if (len > max_incoming || len == 0) {
        failure = fmt::format("the server sent a packet of {} bytes", len);
        break;
      }
      if (in.size() - pos - 4 < len) break;
      deliver(std::string_view(in).substr(pos + 4, len));
      pos += 4 + len;
    }
    in.erase(0, pos);
    if (!failure.empty()) break;
    if (read_failed || ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel) || !ssh_is_connected(session)) {
      const char* e = ssh_get_error(session);
      failure = e && *e ? e : "the server closed the SFTP channel";
      break;
    }

    // Keep-alive: only silence counts, whatever the server sends resets it.
    const auto now = Clock::now();
    if (rx.in_packets != seen_packets) {
      seen_packets = rx.in_packets;
      unanswered = 0;
      next_keepalive = now + ms_of(remote_timeouts().keepalive_ms);
    }
    if (now >= next_keepalive) {
      if (unanswered >= remote_timeouts().keepalive_max.load()) {
        failure = fmt::format("the server did not answer {} keep-alive requests", unanswered);
        break;
      }
      // Non-blocking: a call may only collect the answer of the previous request, so
      // the second one makes sure a request is outstanding.
      ssh_set_blocking(session, 0);
      ssh_send_keepalive(session);
      ssh_send_keepalive(session);
      ssh_set_blocking(session, 1);
      seen_packets = rx.in_packets;
      ++unanswered;
      next_keepalive = now + ms_of(remote_timeouts().keepalive_ms);
    }

    int timeout_ms;
    {
      std::lock_guard lock(mu);
      if (stop != Stop::None) continue;
      if (sent < sending.size() || !out.empty()) timeout_ms = ssh_channel_window_size(channel) > 0 ? 0 : 20;
      else timeout_ms = static_cast<int>(std::clamp<long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - Clock::now()).count() + 1, 1,
               1000));
    }
    // libssh may hold packets of its own that the socket would not take at once (a
    // re-key's answers among them): the wait includes the socket's room for them, or a
    // server waiting on those answers leaves us waiting until the time-out.
    const bool write_pending = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    pollfd pf[2] = {{fd, static_cast<short>(write_pending ? POLLIN | POLLOUT : POLLIN), 0}, {wake_fd, POLLIN, 0}};
    if (timeout_ms > 0) {
      // About to wait for the server: what it sent is acknowledged now, not at the end of
      // the delayed-acknowledgement time. The server's own small packets (a reply's tail,
      // its re-key messages) can wait for that acknowledgement before they leave (no
      // no-delay on its side either), and the whole transfer waits with them.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (::poll(pf, 2, timeout_ms) < 0 && errno != EINTR) {
      failure = fmt::format("poll failed (os error {})", errno);
      break;
    }
    if (write_pending && (pf[0].revents & POLLOUT)) {
      ssh_set_blocking(session, 0);
      ssh_blocking_flush(session, 0);
      ssh_set_blocking(session, 1);
    }
    if (pf[1].revents & POLLIN) {
      std::uint64_t v;
      if (::read(wake_fd, &v, sizeof v) < 0) {
      }
    }
  }

  finish(failure);
  if (disconnect) {
    // Ends the SFTP session, then the SSH connection with the application's reason
    // (libssh sends its own description text; it has no setting for it).
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
    ssh_channel_free(channel);
    // Both disconnects close the socket: it leaves the table first, so its number, once
    // reused, is never answered from this connection's reads.
    wide_reads_end(fd);
    ssh_disconnect(session);
  } else {
    // libssh frees its channels when it disconnects: the channel goes first.
    ssh_channel_free(channel);
    wide_reads_end(fd);
    ssh_silent_disconnect(session);
  }
  ssh_free(session);  // closes our socket
  channel = nullptr;
  session = nullptr;
}

SftpClient::SftpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SftpClient::~SftpClient() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->stop == Core::Stop::None) core_->stop = Core::Stop::Drop;
  }
  core_->wake();
  if (core_->thread.joinable()) core_->thread.join();
  ::close(core_->wake_fd);
}

void SftpClient::close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->stop == Core::Stop::None) core_->stop = Core::Stop::Close;
  }
  core_->wake();
}

bool SftpClient::alive() const {
  std::lock_guard lock(core_->mu);
  return !core_->ended;
}

SftpClient::Pending SftpClient::send(std::uint8_t type, std::string_view body) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) {
      w->result.emplace(SftpError::transport(core_->end_reason));
      w->done = true;
    } else {
      const std::uint32_t id = core_->next_id++;
      sftp::Writer p;
      p.u32(static_cast<std::uint32_t>(body.size() + 5)).u8(type).u32(id);
      core_->out += p.bytes();
      core_->out += body;
      core_->waiters[id] = w;
    }
  }
  core_->wake();
  return Pending(w);
}

SftpResult<SftpReply> SftpClient::wait(Pending& p) {
  auto w = std::static_pointer_cast<Waiter>(p.w_);
  std::unique_lock lock(core_->mu);
  const auto limit = std::chrono::milliseconds(core_->request_ms);
  if (!w->cv.wait_for(lock, limit, [&] { return w->done; })) {
    for (auto it = core_->waiters.begin(); it != core_->waiters.end(); ++it) {
      if (it->second == w) {
        core_->waiters.erase(it);
        break;
      }
    }
    return SftpError::timeout();
  }
  return std::move(*w->result);
}

SftpResult<SftpReply> SftpClient::request(std::uint8_t type, std::string_view body) {
  Pending p = send(type, body);
  return wait(p);
}

SftpError SftpClient::status_error(const SftpReply& r) {
  sftp::Reader rd(r.body);
  auto code = rd.u32();
  auto msg = rd.str();
  auto lang = rd.str();
  if (!code) return SftpError::other("the server sent a malformed status");
  return SftpError::status(*code, msg ? std::string(*msg) : std::string(), lang ? std::string(*lang) : std::string());
}

SftpResult<std::string> SftpClient::open_handle(std::uint8_t type, std::string_view body) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->max_handles && core_->open_handles >= core_->max_handles)
      return SftpError::limit(type == sftp::kOpendir ? "Handle limit reached" : "handle limit reached");
    // Counted before sending, so openings racing each other stay within the limit.
    ++core_->open_handles;
  }
  auto release = [&] {
    std::lock_guard lock(core_->mu);
    --core_->open_handles;
  };
  auto r = request(type, body);
  if (!r.ok()) {
    release();
    return r.error();
  }
  if (r.value().type == sftp::kStatus) {
    release();
    return status_error(r.value());
  }
  if (r.value().type != sftp::kHandle) {
    release();
    return SftpError::unexpected();
  }
  sftp::Reader rd(r.value().body);
  auto h = rd.str();
  if (!h) {
    release();
    return SftpError::other("the server sent a malformed handle");
  }
  return std::string(*h);
}

SftpResult<SftpDone> SftpClient::close_handle(std::string_view handle) {
  sftp::Writer w;
  w.str(handle);
  auto r = request(sftp::kClose, w.bytes());
  {
    std::lock_guard lock(core_->mu);
    if (core_->open_handles) --core_->open_handles;
  }
  if (!r.ok()) return r.error();
  if (r.value().type != sftp::kStatus) return SftpError::unexpected();
  SftpError e = status_error(r.value());
  if (e.kind == SftpError::Kind::Status && e.code == sftp::kOk) return SftpDone{};
  return e;
}

void SftpClient::release_handle(std::string_view handle) {
  Pending p = send_close(handle);
  (void)p;
}

SftpClient::Pending SftpClient::send_close(std::string_view handle) {
  sftp::Writer w;
  w.str(handle);
  Pending p = send(sftp::kClose, w.bytes());
  std::lock_guard lock(core_->mu);
  if (core_->open_handles) --core_->open_handles;
  return p;
}

SftpResult<std::string> SftpClient::realpath(std::string_view path) {
  sftp::Writer w;
  w.str(path);
  auto r = request(sftp::kRealpath, w.bytes());
  if (!r.ok()) return r.error();
  if (r.value().type == sftp::kStatus) return status_error(r.value());
  if (r.value().type != sftp::kName) return SftpError::unexpected();
  sftp::Reader rd(r.value().body);
  auto count = rd.u32();
  if (!count) return SftpError::other("the server sent a malformed name list");
  if (*count == 0) return SftpError::other("the server named no folder");
  auto name = rd.str();
  if (!name) return SftpError::other("the server sent a malformed name list");
  return std::string(*name);
}

SftpResult<std::unique_ptr<SftpClient>> SftpClient::start(ssh_session session, ssh_channel channel) {
  auto core = std::make_shared<Core>();
  core->session = session;
  core->channel = channel;
  core->request_ms = remote_timeouts().sftp_start_ms.load();
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ssh_set_counters(session, nullptr, &core->rx);
  auto version_waiter = std::make_shared<Waiter>();
  {
    sftp::Writer init;
    init.u32(5).u8(sftp::kInit).u32(3);
    std::lock_guard lock(core->mu);
    core->out = init.bytes();
    core->version_waiter = version_waiter;
  }
  Core* raw = core.get();
  core->thread = std::thread([raw] { raw->run(); });
  std::unique_ptr<SftpClient> client(new SftpClient(core));

  {
    std::unique_lock lock(core->mu);
    if (!version_waiter->cv.wait_for(lock, ms_of(remote_timeouts().sftp_start_ms),
                                     [&] { return version_waiter->done; }))
      return SftpError::timeout();
  }
  auto& vr = *version_waiter->result;
  if (!vr.ok()) return vr.error();
  sftp::Reader rd(vr.value().body);
  auto version = rd.u32();
  if (!version) return SftpError::other("the server sent a malformed version");
  client->version_ = *version;
  while (!rd.empty()) {
    auto name = rd.str();
    auto data = rd.str();
    if (!name || !data) break;
    for (const auto& [n, v] : kKnownExtensions)
      if (*name == n && *data == v) client->extensions_[n] = v;
  }

  if (client->has_extension("limits@openssh.com")) {
    sftp::Writer w;
    w.str("limits@openssh.com");
    auto r = client->request(sftp::kExtended, w.bytes());
    if (!r.ok()) return r.error();
    if (r.value().type == sftp::kStatus) return status_error(r.value());
    if (r.value().type != sftp::kExtendedReply) return SftpError::unexpected();
    sftp::Reader lr(r.value().body);
    auto p = lr.u64(), rl = lr.u64(), wl = lr.u64(), h = lr.u64();
    if (!p || !rl || !wl || !h) return SftpError::other("the server sent malformed limits");
    client->limits_ = {*p, *rl, *wl, *h};
    std::lock_guard lock(core->mu);
    core->max_handles = *h;
    if (*p > kDefaultMaxIncoming && *p < (1u << 30)) core->max_incoming = static_cast<std::uint32_t>(*p) + 1024;
  }
  std::lock_guard lock(core->mu);
  core->request_ms = remote_timeouts().request_ms.load();
  return client;
}

}  // namespace qv
