/*
 * Implements the FTP and FTPS client. FtpStream wraps one non-blocking socket, plain or TLS, and
 * its reads, writes and TLS shutdown poll in short slices that check a cancel flag and an idle
 * limit. FtpControl holds the control FtpStream and collects incoming bytes in inbuf_, from which
 * it frames replies. Any I/O or framing failure marks it broken, so later commands fail as
 * connection failures. A transfer runs begin_transfer and then one of finish_transfer,
 * drop_transfer or abort_transfer, each of which closes the data stream and reads the final reply;
 * data_open_ refuses a second transfer in between. ftp_connect_login resolves the host, connects,
 * reads the greeting, optionally secures the channel, then logs in.
 */
#include "remote/ftp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "app/errors.hpp"
#include "app/text_case.hpp"
#include "app/tls_trust.hpp"
#include "app/utf8.hpp"

namespace qv {

namespace {

// Stack buffer size for each control-connection read and each retrieve_all data read.
constexpr std::size_t kReadBuffer = 8192;
// Read buffer for TLS data connections; with read-ahead on, one SSL_read can take several records
// from one socket read.
constexpr std::size_t kTlsDataReadBuffer = 65'536;
// Longest single poll: between slices the cancel flag and elapsed time are checked again, so a
// cancel takes effect within about a quarter second.
constexpr int kSliceMs = 250;

using Clock = std::chrono::steady_clock;

std::string sys_text(int e) { return system_message(e); }

// The queued OpenSSL errors as one text, the queue emptied.
std::string ssl_error_text(SSL* ssl, int rc) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  // The verify result is added only when an SSL is passed; start_tls passes it so a certificate
  // failure names its reason, while reads and writes pass null.
  if (ssl) {
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      if (!out.empty()) out += ": ";
      out += X509_verify_cert_error_string(v);
    }
  }
  // With nothing queued, rc 0 means the peer closed during the handshake.
  if (out.empty()) out = rc == 0 ? "the peer closed the connection during the TLS exchange" : "TLS failure";
  return out;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  // A peer that closes while we write must not end the process; the child runner gives
  // its children the default action back.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Checks only that the first three characters are ASCII digits; callers check the length and the
// fourth character.
bool three_digits(std::string_view s) {
  return s.size() >= 3 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9';
}

// Requires three_digits to hold: "226 Done" gives 2*100 + 2*10 + 6 = 226.
int code_of(std::string_view s) { return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'); }

bool accepted_code(int code, std::initializer_list<int> accepted) {
  for (int a : accepted)
    if (a == code) return true;
  return false;
}

// Keeps the reply's full text and code; ftp_error_text later shows that text trimmed.
FtpFailure unexpected(FtpReply r) { return {FtpFailure::Kind::Reply, std::move(r.text), r.code}; }

// A non-blocking TCP connection to `addr`, within `ms`.
FtpResult<int> tcp_connect(const sockaddr* addr, socklen_t len, long ms) {
  // Non-blocking, so connect returns EINPROGRESS and the poll below bounds the wait by ms.
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return FtpFailure::connection(sys_text(errno));
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      const int e = errno;
      ::close(fd);
      return FtpFailure::connection(sys_text(e));
    }
    // Writability only says the connect finished; SO_ERROR tells whether it succeeded.
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(ms));
    while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      ::close(fd);
      return FtpFailure::connection(sys_text(ETIMEDOUT));
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
      // The reported error is poll's errno, else the socket's pending error, else getsockopt's own
      // errno.
      const int e = rc < 0 ? errno : (soerr ? soerr : errno);
      ::close(fd);
      return FtpFailure::connection(sys_text(e));
    }
  }
  // Sends short command lines without delay; a failure here is ignored.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// One instance for the process, built on first call; its fields are atomics so one thread can
// change them while another reads.
FtpTimeouts& ftp_timeouts() {
  static FtpTimeouts t;
  return t;
}

// A Reply failure shows the server's own words, made valid UTF-8 and trimmed: "550 No such
// file\r\n" becomes "550 No such file". Syntax and DataOpen ignore the text.
std::string ftp_error_text(const FtpFailure& f) {
  switch (f.kind) {
    case FtpFailure::Kind::Connection: return "Connection error: " + f.text;
    case FtpFailure::Kind::Tls: return "Secure error: " + f.text;
    case FtpFailure::Kind::Reply: return std::string(trim_white_space(lossy_utf8(f.text)));
    case FtpFailure::Kind::Syntax: return "Response contains an invalid syntax";
    case FtpFailure::Kind::Address: return "Invalid address: " + f.text;
    case FtpFailure::Kind::DataOpen: return "Data connection is already open";
    case FtpFailure::Kind::Local: return f.text;
  }
  return f.text;
}

// ---- FtpStream ----

FtpStream::~FtpStream() { close(false); }

void FtpStream::close(bool notify) {
  if (ssl_) {
    if (notify) {
      // close_notify, then the peer's own (reading past the session tickets a TLS 1.3
      // server sends on the data connection): closing with those unread would reset the
      // connection and could cost the server the end of an upload.
      const auto start = Clock::now();
      const long idle = ftp_timeouts().idle_ms.load(std::memory_order_relaxed);
      for (;;) {
        ERR_clear_error();
        const int rc = SSL_shutdown(ssl_);
        // 1 means both close_notify messages are done; 0 means ours is sent but the peer's is not,
        // so it is treated as a wanted read.
        if (rc == 1) break;
        int e = rc == 0 ? SSL_ERROR_WANT_READ : SSL_get_error(ssl_, rc);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
        const long spent =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        // The whole shutdown is bounded by the idle limit: with 60000 ms and 59900 spent, the last
        // poll waits 100 ms.
        if (spent >= idle) break;
        pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long>(kSliceMs, idle - spent))) < 0 && errno != EINTR) break;
      }
    }
    // The socket is closed whether or not TLS was set up or the shutdown completed.
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Succeeds as soon as poll reports any event, including an error or hang-up, so the caller's next
// read or write reports the real state. Each call gets the full idle limit, counted from its
// start. The message rounds up: 300 ms reads as 1 second.
FtpStatus FtpStream::wait(short events) {
  const long idle = ftp_timeouts().idle_ms.load(std::memory_order_relaxed);
  const auto start = Clock::now();
  for (;;) {
    if (cancel_ && cancel_->get()) return FtpFailure::local("Cancelled");
    const long spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (spent >= idle)
      return FtpFailure::connection(fmt::format("the server sent nothing for {} seconds", (idle + 999) / 1000));
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(kSliceMs, idle - spent)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return FtpFailure::connection(sys_text(errno));
    if (rc > 0) return FtpUnit{};
  }
}

// Returns 0 at the end of the stream. The request is capped at 1 << 30 bytes because SSL_read
// takes an int.
FtpResult<std::size_t> FtpStream::read_some(char* buf, std::size_t n) {
  if (fd_ < 0) return FtpFailure::connection("the connection is closed");
  for (;;) {
    if (cancel_ && cancel_->get()) return FtpFailure::local("Cancelled");
    if (ssl_) {
      ERR_clear_error();
      const int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<std::size_t>(rc);
      const int e = SSL_get_error(ssl_, rc);
      // With SSL_OP_IGNORE_UNEXPECTED_EOF set in start_tls, a peer that closes without
      // close_notify also ends here as 0.
      if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        if (!w.ok()) return w.failure();
        continue;
      }
      // A system-call error with errno set and no queued OpenSSL error is a socket failure: it is
      // reported as Connection so the retry rule can answer it; everything else is Tls.
      if (e == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) return FtpFailure::connection(sys_text(errno));
      return FtpFailure::tls(ssl_error_text(nullptr, rc));
    }
    const ssize_t rc = ::recv(fd_, buf, n, 0);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = wait(POLLIN);
      if (!w.ok()) return w.failure();
      continue;
    }
    return FtpFailure::connection(sys_text(errno));
  }
}

// Loops until all n bytes are out, advancing past partial writes. MSG_NOSIGNAL covers plain sends;
// TLS writes through the socket itself, which is why SIGPIPE is ignored process-wide.
FtpStatus FtpStream::write_all(const char* data, std::size_t n) {
  if (fd_ < 0) return FtpFailure::connection("the connection is closed");
  while (n > 0) {
    if (cancel_ && cancel_->get()) return FtpFailure::local("Cancelled");
    if (ssl_) {
      ERR_clear_error();
      const int rc = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (rc > 0) {
        data += rc;
        n -= static_cast<std::size_t>(rc);
        continue;
      }
      const int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        if (!w.ok()) return w.failure();
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) return FtpFailure::connection(sys_text(errno));
      return FtpFailure::tls(ssl_error_text(nullptr, rc));
    }
    const ssize_t rc = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (rc > 0) {
      data += rc;
      n -= static_cast<std::size_t>(rc);
      continue;
    }
    // A zero-byte send with bytes left would never advance, so it ends the write.
    if (rc == 0) return FtpFailure::connection("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = wait(POLLOUT);
      if (!w.ok()) return w.failure();
      continue;
    }
    return FtpFailure::connection(sys_text(errno));
  }
  return FtpUnit{};
}

// Expects a connected socket. An IP literal is checked against the certificate's address; a name
// is sent as SNI and checked as the certificate's host; an empty name is refused.
FtpStatus FtpStream::start_tls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* reuse, bool data) {
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (!ssl_) return FtpFailure::tls(ssl_error_text(nullptr, -1));
  // A server that closes without close_notify: on a data connection its final reply on
  // the protected control channel vouches for the end of the data; on the control
  // connection the end is a closed connection like any other, which the retry rule
  // answers with a new login.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (data) {
    // Bulk data: read the socket in large pieces, not one record header at a time, and
    // several records per read.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kTlsDataReadBuffer);
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return FtpFailure::tls("invalid server address");
  } else {
    if (host.empty() || SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1)
      return FtpFailure::tls("invalid server name: " + host);
  }
  // SSL_set_session takes its own reference, so the caller may free its copy once this returns.
  if (reuse) SSL_set_session(ssl_, reuse);
  SSL_set_fd(ssl_, fd_);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return FtpUnit{};
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // A handshake is no cancellable transfer: only the idle limit bounds it.
      const OpFlag* keep = cancel_;
      cancel_ = nullptr;
      auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      cancel_ = keep;
      if (!w.ok()) return w.failure();
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) return FtpFailure::connection(sys_text(errno));
    // The SSL is passed here so a failed certificate check names its reason.
    return FtpFailure::tls(ssl_error_text(ssl_, rc));
  }
}

// ---- FtpControl ----

FtpControl::~FtpControl() {
  // The stream goes first; its destructor closes without close_notify. The session and context are
  // references this object owns.
  stream_.reset();
  if (session_) SSL_SESSION_free(session_);
  if (ctx_) SSL_CTX_free(ctx_);
}

FtpStatus FtpControl::broken(FtpFailure f) {
  // A connection left in an unknown state is never talked to again: the next command
  // fails as a connection failure, which the retry rule answers with a new login.
  broken_ = true;
  if (stream_) stream_->close(false);
  return f;
}

// The check runs before anything is sent, so a value cannot add a second command; the error text
// does not repeat the line, which may hold a password.
FtpStatus FtpControl::send_line(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return FtpFailure::connection("FTP command must not contain CR or LF");
  if (broken_ || !stream_) return FtpFailure::connection("the connection is closed");
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line += "\r\n";
  auto w = stream_->write_all(line.data(), line.size());
  // The copy may hold a PASS line, so it is wiped before the buffer is released.
  explicit_bzero(line.data(), line.size());
  if (!w.ok()) return broken(w.failure());
  return FtpUnit{};
}

// Appends whatever one read returns; 0 means the peer closed. A failed read marks the connection
// broken.
FtpResult<std::size_t> FtpControl::fill() {
  char buf[kReadBuffer];
  auto r = stream_->read_some(buf, sizeof buf);
  if (!r.ok()) {
    broken(r.failure());
    return r.failure();
  }
  inbuf_.append(buf, r.value());
  return r.value();
}

// Only LF is searched, so "220 only LF\n" is accepted. A first line shorter than 5 bytes or
// without three leading digits, such as "22\r\n" or "2x0 hi", is a Syntax failure. A fourth
// character of space ends the reply; otherwise lines are gathered until one starts with three
// digits and a space, whatever its code: "220-Welcome" then "221 Bye" ends as code 221, while "
// 220 not the end" does not end it.
FtpResult<FtpReply> FtpControl::read_reply() {
  if (broken_ || !stream_) return FtpFailure::connection("the connection is closed");
  FtpReply reply;
  bool first = true;
  for (;;) {
    std::size_t lf = inbuf_.find('\n');
    while (lf == std::string::npos) {
      // Before each read, the reply so far plus unread bytes may not exceed kFtpReplyCap (262144);
      // past it the connection is marked broken.
      if (reply.text.size() + inbuf_.size() > kFtpReplyCap) {
        broken(FtpFailure::connection(""));
        return FtpFailure::connection(fmt::format("the server sent a reply larger than {} bytes", kFtpReplyCap));
      }
      auto got = fill();
      if (!got.ok()) return got.failure();
      // A read of 0 is the peer's close; the text tells whether any part of the reply had arrived.
      if (got.value() == 0) {
        const bool nothing = reply.text.empty() && inbuf_.empty();
        broken(FtpFailure::connection(""));
        return FtpFailure::connection(nothing ? "connection closed before the response"
                                              : "connection closed during multiline response");
      }
      lf = inbuf_.find('\n');
    }
    std::string line = inbuf_.substr(0, lf + 1);
    inbuf_.erase(0, lf + 1);
    // Checked again for each taken line, its line end included.
    if (reply.text.size() + line.size() > kFtpReplyCap) {
      broken(FtpFailure::connection(""));
      return FtpFailure::connection(fmt::format("the server sent a reply larger than {} bytes", kFtpReplyCap));
    }
    reply.text += line;
    if (first) {
      first = false;
      if (line.size() < 5 || !three_digits(line)) {
        broken(FtpFailure::connection(""));
        // Syntax counts as a connection-type failure, so the retry rule answers it with a new
        // login.
        return FtpFailure{FtpFailure::Kind::Syntax, {}, 0};
      }
      reply.code = code_of(line);
      if (line[3] == ' ') return reply;
      continue;
    }
    if (three_digits(line) && line.size() > 3 && line[3] == ' ') {
      reply.code = code_of(line);
      return reply;
    }
  }
}

// A reply outside `accepted` becomes a Reply failure, and the connection stays usable; send and
// read failures have already marked it broken.
FtpResult<FtpReply> FtpControl::exchange(std::string_view text, std::initializer_list<int> accepted) {
  auto s = send_line(text);
  if (!s.ok()) return s.failure();
  auto r = read_reply();
  if (!r.ok()) return r.failure();
  if (!accepted_code(r.value().code, accepted)) return unexpected(std::move(r).value());
  return std::move(r).value();
}

FtpResult<FtpData> FtpControl::begin_transfer(std::string_view command) {
  // A transfer whose final reply has not been read still holds the control connection.
  if (data_open_) return FtpFailure{FtpFailure::Kind::DataOpen, {}, 0};
  auto pasv = exchange("PASV", {227});
  if (!pasv.ok()) return pasv.failure();
  // Only the port is taken: the data connection goes to the peer of the control
  // connection, so a reply cannot aim our connection (and an upload) at another host.
  const std::string& t = pasv.value().text;
  const auto open = t.find('(');
  const auto close = open == std::string::npos ? std::string::npos : t.find(')', open);
  if (close == std::string::npos) return FtpFailure{FtpFailure::Kind::Address, "no address in the reply", 0};
  unsigned n[6];
  int used = 0;
  const std::string inner = t.substr(open + 1, close - open - 1);
  // %n counts the characters read, so trailing text after the six numbers is refused, and each
  // number must be at most 255. "(10,9,8,7,4,1)" gives port 4*256 + 1 = 1025.
  if (std::sscanf(inner.c_str(), "%u,%u,%u,%u,%u,%u%n", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &used) != 6 ||
      static_cast<std::size_t>(used) != inner.size() || n[0] > 255 || n[1] > 255 || n[2] > 255 || n[3] > 255 ||
      n[4] > 255 || n[5] > 255)
    return FtpFailure{FtpFailure::Kind::Address, "invalid passive-mode address " + lossy_utf8(inner), 0};
  const unsigned port = n[4] * 256 + n[5];
  // The control peer's family and address are kept; only the port is replaced.
  sockaddr_storage addr = peer_;
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
  else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
  auto fd = tcp_connect(reinterpret_cast<sockaddr*>(&addr), peer_len_, ftp_timeouts().connect_ms.load());
  if (!fd.ok()) return fd.failure();
  FtpData data{std::make_unique<FtpStream>(fd.value(), cancel_)};
  // The command is sent once the data TCP connection is up. If its reply fails, the stream is
  // destroyed on return and data_open_ stays false.
  auto prelim = exchange(command, {125, 150});
  if (!prelim.ok()) return prelim.failure();
  data_open_ = true;
  if (protect_) {
    // A TLS 1.3 session is spent once it was resumed, so every data connection gets a
    // fresh copy of the control connection's session.
    SSL_SESSION* copy = session_ ? SSL_SESSION_dup(session_) : nullptr;
    auto hs = data.stream->start_tls(ctx_, host_, copy, true);
    if (copy) SSL_SESSION_free(copy);
    if (!hs.ok()) {
      // Reads the server's final reply for the failed transfer, so the control connection stays in
      // step.
      drop_transfer(std::move(data));
      return hs.failure();
    }
  }
  return data;
}

// The data stream is closed before the final reply is read, because the server sees the end of an
// upload only at that close.
FtpStatus FtpControl::finish_transfer(FtpData data, bool notify) {
  if (data.stream) data.stream->close(notify);
  data_open_ = false;
  auto r = read_reply();
  if (!r.ok()) return r.failure();
  if (r.value().code != 226 && r.value().code != 250) return unexpected(std::move(r).value());
  return FtpUnit{};
}

// The reply's result is ignored; a failure in reading it has already marked the connection broken.
void FtpControl::drop_transfer(FtpData data) {
  if (data.stream) data.stream->close(false);
  data_open_ = false;
  (void)read_reply();
}

// ABOR goes out before the data stream closes. Success is 226 alone, or 426 followed by 226; any
// other code, such as 225, is a Reply failure.
FtpStatus FtpControl::abort_transfer(FtpData data) {
  auto sent = send_line("ABOR");
  if (data.stream) data.stream->close(false);
  data_open_ = false;
  if (!sent.ok()) return sent.failure();
  auto r = read_reply();
  if (!r.ok()) return r.failure();
  if (r.value().code == 226) return FtpUnit{};
  if (r.value().code != 426) return unexpected(std::move(r).value());
  auto r2 = read_reply();
  if (!r2.ok()) return r2.failure();
  if (r2.value().code != 226) return unexpected(std::move(r2).value());
  return FtpUnit{};
}

// Reads until the data stream ends. The cap is checked before appending: cap 50 with 100 bytes
// arriving fails locally with `too_large`, and drop_transfer keeps the control connection usable.
FtpResult<std::string> FtpControl::retrieve_all(std::string_view command, std::size_t cap,
                                                const std::string& too_large) {
  auto data = begin_transfer(command);
  if (!data.ok()) return data.failure();
  std::string out;
  char buf[kReadBuffer];
  for (;;) {
    auto r = data.value().stream->read_some(buf, sizeof buf);
    if (!r.ok()) {
      drop_transfer(std::move(data).value());
      return r.failure();
    }
    if (r.value() == 0) break;
    if (out.size() + r.value() > cap) {
      drop_transfer(std::move(data).value());
      return FtpFailure::local(too_large);
    }
    out.append(buf, r.value());
  }
  auto fin = finish_transfer(std::move(data).value(), false);
  if (!fin.ok()) return fin.failure();
  return out;
}

// ---- login ----

Result<std::unique_ptr<FtpControl>> ftp_connect_login(const Spec& spec, const Secret& password) {
  // SIGPIPE is ignored before any socket exists.
  ignore_sigpipe_once();
  // The trimmed name is used to resolve and for the certificate; error texts quote spec.host as
  // given, spaces included.
  const std::string host(trim_white_space(spec.host));
  // A missing port or port 0 means 21.
  const std::uint16_t port = spec.port && *spec.port != 0 ? *spec.port : 21;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // Only the first resolved address is tried, and it stays in peer_ as the target of every data
  // connection.
  const int g = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // With EAI_SYSTEM the reason is in errno.
  if (g != 0) return err("Cannot find " + spec.host + ": " + (g == EAI_SYSTEM ? sys_text(errno) : gai_strerror(g)));
  if (!res) return err("Cannot find " + spec.host);
  auto c = std::make_unique<FtpControl>();
  std::memcpy(&c->peer_, res->ai_addr, res->ai_addrlen);
  c->peer_len_ = res->ai_addrlen;
  ::freeaddrinfo(res);

  const std::string cannot_connect = "Cannot connect to " + spec.host + ": ";
  auto fd = tcp_connect(reinterpret_cast<sockaddr*>(&c->peer_), c->peer_len_, ftp_timeouts().connect_ms.load());
  if (!fd.ok()) return err(cannot_connect + ftp_error_text(fd.failure()));
  // The control stream has no cancel flag: its waits end only at the idle limit.
  c->stream_ = std::make_unique<FtpStream>(fd.value(), nullptr);
  c->host_ = host;

  auto greeting = c->read_reply();
  if (!greeting.ok()) return err(cannot_connect + ftp_error_text(greeting.failure()));
  if (greeting.value().code != 220) return err(cannot_connect + ftp_error_text(unexpected(greeting.value())));

  // Secured in this order: context and trust, AUTH TLS answered 234, the handshake, PBSZ 0, PROT
  // P.
  if (spec.proto == Proto::Ftps) {
    auto tls_fail = [](const FtpFailure& f) { return err("TLS: " + ftp_error_text(f)); };
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!c->ctx_) return tls_fail(FtpFailure::tls(ssl_error_text(nullptr, -1)));
    if (auto t = configure_tls_trust(c->ctx_); !t) return tls_fail(FtpFailure::tls(t.error()));
    // Client-side caching keeps the control connection's session so data connections can resume
    // it.
    SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_CLIENT);
    auto auth = c->exchange("AUTH TLS", {234});
    if (!auth.ok()) return tls_fail(auth.failure());
    // Bytes already buffered after the 234 arrived in plain text before the handshake, so the
    // login stops.
    if (!c->inbuf_.empty()) return tls_fail(FtpFailure::tls("the server sent data before the TLS handshake"));
    auto hs = c->stream_->start_tls(c->ctx_, host, nullptr, false);
    if (!hs.ok()) return tls_fail(hs.failure());
    auto pbsz = c->exchange("PBSZ 0", {200});
    if (!pbsz.ok()) return tls_fail(pbsz.failure());
    auto prot = c->exchange("PROT P", {200});
    if (!prot.ok()) return tls_fail(prot.failure());
    // Taken only now: a TLS 1.3 server hands its session ticket after the handshake,
    // and the data connections must resume this session.
    c->session_ = SSL_get1_session(c->stream_->ssl());
    // begin_transfer runs a TLS handshake on each data connection only when this is set.
    c->protect_ = true;
  }

  // An empty user name logs in as anonymous with a fixed guest password; the given password is not
  // used.
  const bool anonymous = spec.user.empty();
  const std::string user = anonymous ? std::string("anonymous") : spec.user;
  auto u = c->exchange("USER " + user, {230, 331});
  if (!u.ok()) {
    // Any refusal of USER or PASS gets one fixed text that never holds the password; other
    // failures keep their own text.
    if (u.failure().kind == FtpFailure::Kind::Reply) return err("Wrong user name or password");
    return err(ftp_error_text(u.failure()));
  }
  if (u.value().code == 331) {
    std::string line = "PASS ";
    // A PASS line is sent even for an empty password, as "PASS ".
    line += anonymous ? std::string_view("guestlogin0@") : password.view();
    auto p = c->exchange(line, {230});
    // Wiped as soon as the exchange returns, whether it succeeded or not.
    explicit_bzero(line.data(), line.size());
    if (!p.ok()) {
      if (p.failure().kind == FtpFailure::Kind::Reply) return err("Wrong user name or password");
      return err(ftp_error_text(p.failure()));
    }
  }
  // Binary type is required; OPTS UTF8 is asked for, but its reply is not checked.
  auto type = c->exchange("TYPE I", {200});
  if (!type.ok()) return err(ftp_error_text(type.failure()));
  (void)c->exchange("OPTS UTF8 ON", {200});
  // A refused OPTS leaves a usable connection; one that broke is replaced by the first
  // operation's retry, as any connection that went away.
  return c;
}

}  // namespace qv
