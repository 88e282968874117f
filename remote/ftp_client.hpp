#pragma once
// Our FTP and FTPS client: one control connection over a POSIX socket (TLS by OpenSSL
// after AUTH TLS), its reply reader, passive-mode data connections, the login, the six
// failure kinds with their user texts, and the reconnect-once rule every operation of a
// remote connection runs under.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <openssl/ssl.h>

#include "app/app_state.hpp"
#include "app/result.hpp"
#include "remote/backends.hpp"

namespace qv {

struct FtpFailure {
  enum class Kind {
    Connection,  // an input/output failure, with its description
    Tls,         // a TLS failure, with its text
    Reply,       // an unexpected reply: code and complete text
    Syntax,      // an unreadable reply
    Address,     // a passive-mode reply without a usable address
    DataOpen,    // a data connection is still open
    Local,       // our own stop (cancel, a size cap): never retried, its text as it is
  };
  Kind kind = Kind::Connection;
  std::string text;
  int code = 0;

  static FtpFailure connection(std::string d) { return {Kind::Connection, std::move(d), 0}; }
  static FtpFailure tls(std::string d) { return {Kind::Tls, std::move(d), 0}; }
  static FtpFailure local(std::string d) { return {Kind::Local, std::move(d), 0}; }
  bool connection_type() const { return kind == Kind::Connection || kind == Kind::Syntax; }
};

std::string ftp_error_text(const FtpFailure& f);

struct FtpUnit {};

template <class T>
class FtpResult {
 public:
  FtpResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  FtpResult(FtpFailure f) : v_(std::in_place_index<1>, std::move(f)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const FtpFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, FtpFailure> v_;
};
using FtpStatus = FtpResult<FtpUnit>;

struct FtpReply {
  int code = 0;
  std::string text;  // every line with its line end, as received
};

// The client's waits, one process-wide record so tests can shorten them.
struct FtpTimeouts {
  std::atomic<long> connect_ms{20'000};  // the TCP connection of the login
  std::atomic<long> idle_ms{60'000};     // a reply or data that brings no byte for this long
};
FtpTimeouts& ftp_timeouts();

constexpr std::size_t kFtpReplyCap = 262'144;

// One TCP connection, plain or in TLS. The socket is non-blocking: every wait polls in
// short slices, so an idle peer ends in a connection failure and a set cancel flag stops
// a data transfer.
class FtpStream {
 public:
  FtpStream(int fd, const OpFlag* cancel) : fd_(fd), cancel_(cancel) {}
  ~FtpStream();
  FtpStream(const FtpStream&) = delete;
  FtpStream& operator=(const FtpStream&) = delete;

  // 0 at the end of the stream.
  FtpResult<std::size_t> read_some(char* buf, std::size_t n);
  FtpStatus write_all(const char* data, std::size_t n);
  FtpStatus start_tls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* reuse, bool data);
  // Sends close_notify (best effort) and closes the socket.
  void close(bool notify);
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  FtpStatus wait(short events);
  int fd_;
  SSL* ssl_ = nullptr;
  const OpFlag* cancel_;
};

class FtpControl;

// A data connection of one transfer, opened by FtpControl::begin_transfer.
struct FtpData {
  std::unique_ptr<FtpStream> stream;
};

class FtpControl {
 public:
  ~FtpControl();

  // Sends one command line (refusing CR and LF inside it).
  FtpStatus send_line(std::string_view text);
  FtpResult<FtpReply> read_reply();
  // One command and its reply, whose code must be one of `accepted`.
  FtpResult<FtpReply> exchange(std::string_view text, std::initializer_list<int> accepted);

  // PASV, the data connection, the command and its preliminary reply (125 or 150), then
  // the data connection's TLS handshake when the channel is protected.
  FtpResult<FtpData> begin_transfer(std::string_view command);
  // Closes the data connection and requires the final reply 226 or 250.
  FtpStatus finish_transfer(FtpData data, bool notify);
  // Closes the data connection early and reads the final reply, whatever it is.
  void drop_transfer(FtpData data);
  // ABOR; 226, or 426 then 226.
  FtpStatus abort_transfer(FtpData data);
  // A data-connection exchange that reads everything (at most `cap` bytes).
  FtpResult<std::string> retrieve_all(std::string_view command, std::size_t cap, const std::string& too_large);

  // The cancel flag the data connections of the next transfers test.
  void set_cancel(const OpFlag* f) { cancel_ = f; }

 private:
  friend Result<std::unique_ptr<FtpControl>> ftp_connect_login(const Spec& spec, const Secret& password);
  FtpResult<std::size_t> fill();
  FtpStatus broken(FtpFailure f);

  std::unique_ptr<FtpStream> stream_;
  std::string inbuf_;
  bool broken_ = false;
  bool data_open_ = false;
  bool protect_ = false;
  std::string host_;  // the name the certificate must be valid for
  SSL_CTX* ctx_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  const OpFlag* cancel_ = nullptr;
};

// Opens, greets, secures (ftps) and logs in; the texts of every failure are the user's.
Result<std::unique_ptr<FtpControl>> ftp_connect_login(const Spec& spec, const Secret& password);

// Runs `op` on the connection's control connection under its mutex; after a connection
// failure or an unreadable reply, one new login and one more attempt.
template <class T, class F>
Result<T> with_ftp_retry_locked(FtpConn& conn, F&& op) {
  std::optional<FtpFailure> first;
  if (conn.control) {
    FtpResult<T> r = op(*conn.control);
    if (r.ok()) return std::move(r).value();
    if (!r.failure().connection_type()) return err(ftp_error_text(r.failure()));
  }
  auto fresh = ftp_connect_login(conn.spec, conn.password);
  if (!fresh.ok()) return err(fresh.error());
  conn.control = std::shared_ptr<FtpControl>(std::move(fresh.value()));
  FtpResult<T> again = op(*conn.control);
  if (again.ok()) return std::move(again).value();
  return err(ftp_error_text(again.failure()));
}

template <class T, class F>
Result<T> with_ftp_retry(FtpConn& conn, F&& op) {
  std::lock_guard lock(conn.mu);
  return with_ftp_retry_locked<T>(conn, std::forward<F>(op));
}

}  // namespace qv
