#pragma once
// A real OpenSSH server on 127.0.0.1 for the tests: throwaway host keys, its own config
// and a free port. Key logins work for the current user; password logins need root,
// where the server runs in a private mount namespace over copies of the account files
// holding one throwaway account, so the machine's accounts never change.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/test_support.hpp"

namespace qv::test {

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string current_user() {
  std::string u = run_capture("id -un");
  while (!u.empty() && u.back() == '\n') u.pop_back();
  return u;
}

// RSA key generation takes seconds on a busy machine, and nothing in these tests needs a
// fresh RSA key per server or client: one pair of each is made per process and copied.
inline std::string cached_rsa_key(const std::string& which) {
  static const std::string dir = [] {
    // Not under TMPDIR: each test's temporary home points that inside itself.
    std::string d = "/tmp/qv-rsa-keys-" + std::to_string(::getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    std::filesystem::permissions(d, std::filesystem::perms::owner_all);
    static struct Cleanup {
      std::string d;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    } cleanup{d};
    return d;
  }();
  const std::string path = dir + "/" + which;
  if (!std::filesystem::exists(path + ".pub"))
    run_capture("ssh-keygen -q -t rsa -N '' -f " + quote(path) + " </dev/null");
  return path;
}

inline void copy_key_pair(const std::string& from, const std::string& to) {
  const auto over = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(from, to, over);
  std::filesystem::copy_file(from + ".pub", to + ".pub", over);
  std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

struct SshdOptions {
  bool rsa_only = false;
  bool sftp = true;
  bool password_account = false;  // root only
  std::string subsystem;          // the sftp Subsystem command; internal-sftp when empty
  std::string extra;              // more config lines
};

class Sshd {
 public:
  static constexpr const char* kPassUser = "qvpass";
  static constexpr const char* kPassword = "pw-for-tests-1";

  Sshd(const std::string& dir, SshdOptions opt = {}) : dir_(dir), opt_(opt) {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories("/run/sshd");
    const char* types[] = {"ed25519", "rsa", "ecdsa"};
    for (const char* t : types) {
      if (opt.rsa_only && std::string(t) != "rsa") continue;
      if (std::string(t) == "rsa")
        copy_key_pair(cached_rsa_key("host"), key_path(t));
      else
        run_capture("ssh-keygen -q -t " + std::string(t) + " -N '' -f " + quote(key_path(t)) + " </dev/null");
      keys_ += "HostKey " + key_path(t) + "\n";
    }
    write_file(dir_ + "/authorized_keys", "");
    start();
  }
  ~Sshd() { stop(); }

  // On `port` again after a stop, or on a fresh one.
  void start(int port = 0, int attempt = 0) {
    port_ = port ? port : free_port();
    std::ostringstream c;
    c << "ListenAddress 127.0.0.1\nPort " << port_ << "\n" << keys_ << "PidFile none\n"
      << "AuthorizedKeysFile " << dir_ << "/authorized_keys\nStrictModes no\nUsePAM no\n"
      << "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
      << "LogLevel DEBUG1\n" << (opt_.sftp ? "Subsystem sftp " + (opt_.subsystem.empty() ? std::string("internal-sftp") : opt_.subsystem) + "\n" : "") << opt_.extra;
    write_file(dir_ + "/sshd_config", c.str());
    std::string line = "exec /usr/sbin/sshd -D -e -f " + quote(dir_ + "/sshd_config");
    if (opt_.password_account) line = account_line() + line;
    log_ = dir_ + "/sshd.log";
    // Emptied here, before the fork: a restart must not find the previous server's
    // "Server listening" and go on before the new one listens.
    write_file(log_, "");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      dup2(fd, 2);
      dup2(fd, 1);
      int null_fd = ::open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      if (opt_.password_account)
        execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", line.c_str(), nullptr);
      else
        execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
      _exit(127);
    }
    // Ready once it says so; a server that exits first (its port taken since it was
    // picked) is started again on another port instead of being waited for.
    for (int i = 0; i < 1000; ++i) {
      const std::string text = read_file_or_empty(log_);
      if (text.find("Server listening") != std::string::npos) return;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        if (attempt < 3 && text.find("Address already in use") != std::string::npos) return start(0, attempt + 1);
        ADD_FAILURE() << "sshd exited at its start: " << text;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "sshd did not start within 10 s: " << read_file_or_empty(log_);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_file_or_empty(log_); }
  std::string key_path(const std::string& type) const { return dir_ + "/host_" + type; }
  // The fingerprint as ssh-keygen prints it for the host key of `type`.
  std::string fingerprint(const std::string& type) const {
    std::string out = run_capture("ssh-keygen -lf " + quote(key_path(type) + ".pub"));
    std::istringstream in(out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
  }
  // Makes a client key pair; `authorize` adds it to the server's authorized keys.
  std::string client_key(const std::string& path, const std::string& type, bool authorize,
                         const std::string& passphrase = "") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (type == "rsa") {
      copy_key_pair(cached_rsa_key("client"), path);
      if (!passphrase.empty())
        run_capture("ssh-keygen -q -p -P '' -N " + quote(passphrase) + " -f " + quote(path) + " </dev/null");
    } else {
      run_capture("ssh-keygen -q -t " + type + " -N " + quote(passphrase) + " -f " + quote(path) + " </dev/null");
    }
    if (authorize) {
      std::ofstream(dir_ + "/authorized_keys", std::ios::app) << read_file(path + ".pub");
    }
    return path;
  }
  Json spec(const std::string& user) const {
    return Json{{"proto", "sftp"}, {"host", "127.0.0.1"}, {"port", port_}, {"user", user}, {"path", ""},
                {"keyFile", nullptr}};
  }

 private:
  static std::string read_file_or_empty(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string account_line() {
    const std::string home = dir_ + "/home-" + kPassUser;
    std::filesystem::create_directories(home);
    // The account must reach its home, or the server starts its session at "/": the
    // test folders above it (up to the private test root) get search rights, nothing more.
    if (::chown(home.c_str(), 4321, 4321) != 0) ADD_FAILURE() << "chown " << home;
    const auto top = std::filesystem::path(dir_).parent_path();
    for (auto p = std::filesystem::path(home).parent_path();; p = p.parent_path()) {
      std::filesystem::permissions(p, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
      if (p == top || !p.has_relative_path()) break;
    }
    std::string hash = run_capture(std::string("openssl passwd -6 ") + kPassword);
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    write_file(dir_ + "/passwd", read_file("/etc/passwd") + kPassUser + ":x:4321:4321::" + home + ":/bin/sh\n");
    write_file(dir_ + "/group", read_file("/etc/group") + kPassUser + ":x:4321:\n");
    write_file(dir_ + "/shadow", read_file("/etc/shadow") + kPassUser + ":" + hash + ":19000:0:99999:7:::\n");
    std::string l;
    for (const char* f : {"passwd", "group", "shadow"})
      l += "mount --bind " + quote(dir_ + "/" + f) + " /etc/" + f + " && ";
    return l;
  }
  std::string dir_;
  SshdOptions opt_;
  std::string keys_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qv::test
