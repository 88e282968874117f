#pragma once
// Real WebDAV servers on 127.0.0.1 for the tests. Apache with mod_dav: its own throwaway
// config, a free port, basic authentication from an htpasswd file, and optionally TLS
// with a test authority; as root it serves as www-data, and its folders belong to that
// user. rclone's WebDAV server over a local folder as the second implementation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/test_support.hpp"
#include "remote/sshd_fixture.hpp"

namespace qv::test {

// A test authority and a server certificate for 127.0.0.1 signed by it, plus a second,
// unrelated authority; made once per process.
struct TestCerts {
  std::string dir, ca, other_ca, cert, key;
  bool ok = false;
};

inline const TestCerts& test_certs() {
  static const TestCerts certs = [] {
    TestCerts c;
    c.dir = "/tmp/qv-dav-certs-" + std::to_string(::getpid());
    std::filesystem::remove_all(c.dir);
    std::filesystem::create_directories(c.dir);
    c.ca = c.dir + "/ca.pem";
    c.other_ca = c.dir + "/other.pem";
    c.cert = c.dir + "/srv.pem";
    c.key = c.dir + "/srv.key";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    write_file(c.dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    int st = 0;
    run_capture("cd " + quote(c.dir) + " && (openssl req -x509" + ec +
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-dav-ca" + " && openssl req -x509" + ec +
                    " -keyout other.key -out other.pem -days 2 -subj /CN=qv-other-ca" + " && openssl req" + ec +
                    " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1" +
                    " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
                    " -extfile ext.cnf) >/dev/null 2>&1",
                &st);
    c.ok = st == 0;
    static struct Cleanup {
      std::string d;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    } cleanup{c.dir};
    return c;
  }();
  return certs;
}

// Starts a server with its output in `log` and waits until it accepts connections on
// `port`: its pid, or -1 when it ended or did not listen within 15 s.
inline pid_t spawn_listening(std::vector<std::string> argv, int port, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (pid > 0 && std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

// SIGTERM, so a server stops its own workers, then SIGKILL after 10 s.
inline void stop_server(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class Apache {
 public:
  static constexpr const char* kUser = "qvdav";
  static constexpr const char* kPassword = "dav-pw-1";

  explicit Apache(bool tls = false) : tls_(tls) {
    dir_ = run_capture("mktemp -d /tmp/qv-apache-XXXXXX");
    while (!dir_.empty() && dir_.back() == '\n') dir_.pop_back();
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_ + "/root");
    std::filesystem::create_directories(dir_ + "/lock");
    std::filesystem::create_directories(dir_ + "/run");
    run_capture("htpasswd -cb " + quote(dir_ + "/htpasswd") + " " + kUser + " " + kPassword + " 2>/dev/null");
    port_ = free_port();
    const std::string mods = "/usr/lib/apache2/modules/";
    std::ostringstream c;
    c << "ServerRoot " << dir_ << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << port_ << "\n"
      << "PidFile " << dir_ << "/run/httpd.pid\nDefaultRuntimeDir " << dir_ << "/run\n"
      << "ErrorLog " << dir_ << "/error.log\nLogLevel warn\n";
    for (const char* m :
         {"mpm_event", "authz_core", "authn_core", "authn_file", "authz_user", "auth_basic", "dav", "dav_fs"})
      c << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
    c << "StartServers 1\nServerLimit 1\nThreadsPerChild 32\nMinSpareThreads 1\nMaxSpareThreads 32\n"
      << "MaxRequestWorkers 32\nKeepAliveTimeout 30\n"
      << "LogFormat \"%m %U %>s range=%{Range}i dest=%{Destination}i over=%{Overwrite}i depth=%{Depth}i "
         "mtime=%{X-OC-Mtime}i len=%{Content-Length}i\" qv\n"
      << "CustomLog " << dir_ << "/requests.log qv\n";
    if (::geteuid() == 0) c << "User www-data\nGroup www-data\n";
    if (tls_) {
      const auto& certs = test_certs();
      c << "LoadModule socache_shmcb_module " << mods << "mod_socache_shmcb.so\n"
        << "LoadModule ssl_module " << mods << "mod_ssl.so\n"
        << "SSLSessionCache shmcb:" << dir_ << "/run/ssl_cache(512000)\n"
        << "SSLEngine on\nSSLCertificateFile " << certs.cert << "\nSSLCertificateKeyFile " << certs.key << "\n";
    }
    c << "DavLockDB " << dir_ << "/lock/DavLock\nDocumentRoot " << dir_ << "/root\n"
      << "<Directory " << dir_ << "/root>\n  Dav On\n  AuthType Basic\n  AuthName qv\n  AuthBasicProvider file\n"
      << "  AuthUserFile " << dir_ << "/htpasswd\n  Require valid-user\n</Directory>\n";
    write_file(dir_ + "/httpd.conf", c.str());
    give_files();
    start();
  }
  ~Apache() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  bool running() const { return up_; }
  // The document root: the server path "/x" is root() + "/x".
  std::string root() const { return dir_ + "/root"; }
  std::string error_log() const { return read_file(dir_ + "/error.log"); }
  std::string requests() const { return read_file(dir_ + "/requests.log"); }
  // Apache writes a request's line after answering it, so a test waits a moment for it.
  bool logged(const std::string& line) const {
    for (int i = 0; i < 100; ++i) {
      if (requests().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void clear_requests() const { write_file(dir_ + "/requests.log", ""); }
  // Files written by the test belong to the server's user, so it may change them.
  void give_files() const {
    if (::geteuid() == 0)
      run_capture("chown -R www-data:www-data " + quote(dir_ + "/root") + " " + quote(dir_ + "/lock") + " " +
                  quote(dir_ + "/run"));
  }
  Json spec(const std::string& path = "", const std::string& user = kUser) const {
    return Json{{"proto", tls_ ? "davs" : "dav"},
                {"host", "127.0.0.1"},
                {"port", port_},
                {"user", user},
                {"path", path},
                {"keyFile", nullptr}};
  }

 private:
  void start() {
    pid_ =
        spawn_listening({"/usr/sbin/apache2", "-f", dir_ + "/httpd.conf", "-DFOREGROUND"}, port_, dir_ + "/stderr.log");
    up_ = pid_ > 0;
    if (!up_) ADD_FAILURE() << "apache2 did not start: " << read_file(dir_ + "/stderr.log") << error_log();
  }
  void stop() {
    stop_server(pid_);
    pid_ = -1;
  }

  bool tls_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

// rclone serving a local folder over WebDAV with one user; it lists the folder afresh
// each time, so files the test writes beside it show at once.
class Rclone {
 public:
  static constexpr const char* kUser = "qvrc";
  static constexpr const char* kPassword = "rc-pw-1";
  explicit Rclone(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/root");
    port_ = free_port();
    pid_ = spawn_listening(
        {"/usr/bin/rclone", "serve", "webdav", "--config", "/dev/null", "--dir-cache-time", "0s", "--addr",
         "127.0.0.1:" + std::to_string(port_), "--user", kUser, "--pass", kPassword, dir_ + "/root"},
        port_, dir_ + "/rclone.log");
    if (pid_ <= 0) ADD_FAILURE() << "rclone did not start: " << read_file(dir_ + "/rclone.log");
  }
  ~Rclone() { stop_server(pid_); }
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string root() const { return dir_ + "/root"; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qv::test
