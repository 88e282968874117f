#include "remote/ssh_connect.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "app/text_case.hpp"
#include "remote/known_hosts.hpp"
#include "remote/timeouts.hpp"

namespace qv {

namespace {
// A session still open when the process exits is torn down by its I/O thread while the
// exit handlers run; libssh then still needs OpenSSL's random generator, which OpenSSL's
// own exit handler would already have freed (a crash at exit). Asked for before any
// other use of OpenSSL, so its exit handler is never registered.
const bool kOpenSslStaysAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

using Clock = std::chrono::steady_clock;

namespace {

// The host-key algorithms in our order of preference; the one settled decides which
// key (and so which fingerprint) the server presents.
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
// Waits of libssh's own blocking calls after the key exchange (login, channel): the
// length of the keep-alive rule, which cannot run while libssh blocks.
constexpr long kBlockingCallSeconds = 150;

void libssh_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_level(SSH_LOG_NOLOG);
  });
}

bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

// Resolves the host and connects to its addresses in order, before the deadline.
Result<int> open_socket(std::string host, std::uint16_t port, Clock::time_point deadline) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    return err("could not resolve to any address");
  }
  int last = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pf{fd, POLLOUT, 0};
      rc = ::poll(&pf, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (rc == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) break;
    last = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return err(os_error_text(last));
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The connect runs on a thread of its own, so the caller can give up at the deadline;
// whoever comes last frees the session.
struct ConnectAttempt {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  ssh_session session = nullptr;
  int fd = -1;
  std::string error;  // empty: connected
  bool key_presented = false;
};

void run_connect(std::shared_ptr<ConnectAttempt> at, std::string host, std::uint16_t port,
                 Clock::time_point deadline) {
  std::string error;
  auto sock = open_socket(host, port, deadline);
  ssh_session s = nullptr;
  if (!sock.ok()) {
    error = sock.error();
  } else {
    s = ssh_new();
    const int fd = *sock;
    if (!s) {
      ::close(fd);
      error = "out of memory";
    } else {
      {
        std::lock_guard l(at->mu);
        at->fd = fd;
      }
      const int off = 0, nolog = SSH_LOG_NOLOG;
      const std::uint64_t rekey_bytes = 1ull << 30;
      const std::uint32_t rekey_secs = 3600;
      // libssh's own wait runs past our deadline, so a server that never greets is always
      // reported by the deadline's text, however late a loaded machine wakes the waiter.
      const long wait_secs = std::max<long>(1, (remote_timeouts().connect_ms.load() + 999) / 1000) + 2;
      socket_t sfd = fd;
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &nolog);
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
      ssh_options_set(s, SSH_OPTIONS_PORT, &port);
      if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) < 0)
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, std::string(kHostKeys, std::strlen(kHostKeys) - 8).c_str());
      ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
      ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_secs);
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &off);
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &wait_secs);
      ssh_options_set(s, SSH_OPTIONS_FD, &sfd);
      if (ssh_connect(s) != SSH_OK) {
        const char* e = ssh_get_error(s);
        error = e && *e ? e : "the connection failed";
      }
    }
  }
  std::lock_guard l(at->mu);
  if (at->abandoned) {
    if (s) ssh_free(s);  // closes the socket as well
    at->fd = -1;
    return;
  }
  at->session = s;
  at->error = std::move(error);
  at->done = true;
  at->cv.notify_all();
}

// Frees a session whose connect finished, with no goodbye.
struct SessionGuard {
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;
  ~SessionGuard() {
    if (ch) ssh_channel_free(ch);
    if (s) {
      ssh_silent_disconnect(s);
      ssh_free(s);
    }
  }
  void release() {
    s = nullptr;
    ch = nullptr;
  }
};

Result<std::string> presented_fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return err("the server presented no host key");
  unsigned char* hash = nullptr;
  size_t len = 0;
  const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != 0) return err("the host key could not be hashed");
  std::string fp = host_key_fingerprint(std::string_view(reinterpret_cast<const char*>(hash), len));
  ssh_clean_pubkey_hash(&hash);
  return fp;
}

// Reads a key file whole; its text is key material and is wiped afterwards.
Result<Secret> read_key_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  struct stat sb {};
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    const int e = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return err(os_error_text(e));
  }
  std::string text;
  text.reserve(static_cast<size_t>(sb.st_size) + 1);
  char buf[4096];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  Secret out(text);
  explicit_bzero(text.data(), text.size());
  if (error) return err(os_error_text(error));
  if (!valid_utf8(std::string(out.view()))) return err("stream did not contain valid UTF-8");
  return out;
}

Result<ssh_key> decode_key(const Secret& text, const std::optional<Secret>& passphrase) {
  ssh_key key = nullptr;
  // No callback: an encrypted key without a passphrase fails instead of prompting.
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                               nullptr, &key);
  if (rc != SSH_OK || !key) {
    return err(passphrase ? "the key could not be decoded (wrong passphrase or unsupported format)"
                          : "the key could not be decoded (it may need a passphrase, or its format is unsupported)");
  }
  return key;
}

}  // namespace

std::string ssh_user_name(const Spec& spec) {
  if (!spec.user.empty()) return spec.user;
  for (const char* var : {"USER", "USERNAME"}) {
    if (const char* v = std::getenv(var); v && valid_utf8(v)) return v;
  }
  return {};
}

std::vector<std::string> default_key_files() {
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  std::vector<std::string> out;
  if (!home) return out;
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    const std::string p = std::string(home) + "/.ssh/" + name;
    struct stat sb {};
    if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) out.push_back(p);
  }
  return out;
}

Result<SftpConn> connect_sftp(const Spec& spec, const std::optional<Secret>& password,
                              const std::optional<std::string>& trust) {
  libssh_init_once();
  // 1-2. The trust file's word on this server, and what this attempt will accept.
  const std::string key = trust_key(spec);
  QV_TRY(known, lookup_known_host(key));
  const std::optional<std::string> expected = trust ? trust : known;

  // 3-4. Connect on a thread of its own under the deadline.
  const std::string host(trim_white_space(spec.host));
  const std::uint16_t port = effective_port(spec);
  auto at = std::make_shared<ConnectAttempt>();
  const auto deadline = Clock::now() + ms_of(remote_timeouts().connect_ms);
  std::thread(run_connect, at, host, port, deadline).detach();
  SessionGuard guard;
  {
    std::unique_lock l(at->mu);
    if (!at->cv.wait_until(l, deadline, [&] { return at->done; })) {
      at->abandoned = true;
      // Wakes a connect blocked on the socket; the thread then frees what it made.
      if (at->fd >= 0) ::shutdown(at->fd, SHUT_RDWR);
      return err(fmt::format("{} does not answer (timeout)", spec.host));
    }
    guard.s = at->session;
    if (!at->error.empty()) return err(fmt::format("Cannot connect to {}: {}", spec.host, at->error));
  }
  ssh_session s = guard.s;

  // 5. The host key, checked after the key exchange and before any login.
  QV_TRY(fingerprint, presented_fingerprint(s));
  if (!expected || *expected != fingerprint) {
    if (!known) return err("HOSTKEY_UNKNOWN:" + fingerprint);
    if (*known != fingerprint) return err("HOSTKEY_CHANGED:" + fingerprint);
    return err(fmt::format("Cannot connect to {}: {}", spec.host, "the host key does not match the one accepted"));
  }
  // 6. A key the user just accepted is kept before the login, whatever the login does.
  if (trust && *trust == fingerprint && (!known || *known != fingerprint)) {
    if (auto saved = save_known_host(key, fingerprint); !saved) return err(saved.error());
  }
  const long wait_secs = kBlockingCallSeconds;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &wait_secs);

  // 7-10. Keys, then the password; no agent, no keyboard-interactive, no prompts.
  const std::string user = ssh_user_name(spec);
  const bool own_key =
      spec.key_file && !trim_white_space(*spec.key_file).empty();  // a blank key file counts as none
  std::vector<std::string> keys;
  if (own_key) keys.emplace_back(trim_white_space(*spec.key_file));
  else if (!password) keys = default_key_files();
  std::string last_auth_error = "Wrong user name or password";
  bool logged_in = false;
  for (const auto& path : keys) {
    auto text = read_key_text(path);
    Result<ssh_key> decoded = text.ok() ? decode_key(*text, own_key ? password : std::nullopt)
                                        : Result<ssh_key>(Err{text.error()});
    if (!decoded.ok()) {
      if (own_key) return err("Cannot read the key file: " + decoded.error());
      continue;  // an unreadable or encrypted default key is skipped
    }
    const int rc = ssh_userauth_publickey(s, user.c_str(), *decoded);
    ssh_key_free(*decoded);
    if (rc == SSH_AUTH_SUCCESS) {
      logged_in = true;
      break;
    }
    if (rc == SSH_AUTH_ERROR) return err(ssh_get_error(s));
    last_auth_error = "The server refused the key";  // partial success is a refusal too
  }
  if (!logged_in) {
    if (own_key || !password) return err(last_auth_error);
    const int rc = ssh_userauth_password(s, user.c_str(), password->c_str());
    if (rc == SSH_AUTH_ERROR) return err(ssh_get_error(s));
    if (rc != SSH_AUTH_SUCCESS) return err("Wrong user name or password");
  }

  // 11-13. The channel, the subsystem and the SFTP start.
  guard.ch = ssh_channel_new(s);
  if (!guard.ch) return err(ssh_get_error(s));
  if (ssh_channel_open_session(guard.ch) != SSH_OK) return err(ssh_get_error(s));
  if (ssh_channel_request_subsystem(guard.ch, "sftp") != SSH_OK) {
    if (!ssh_is_connected(s)) return err(ssh_get_error(s));
    return err(sftp_error_text(SftpError::transport("the server refused the sftp subsystem")));
  }
  ssh_channel ch = guard.ch;
  guard.release();
  auto client = SftpClient::start(s, ch);
  if (!client.ok()) return err(sftp_error_text(std::move(client.error())));
  return SftpConn{std::move(client.value())};
}

}  // namespace qv
