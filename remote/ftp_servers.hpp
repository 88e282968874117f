#pragma once
// Real FTP servers for the tests, on 127.0.0.1 and a free port: vsftpd in the
// foreground with a configuration of our own (anonymous, writable, TLS with a throwaway
// certificate), and pyftpdlib under Debian's python3 with handlers of its own choosing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/test_support.hpp"

extern char** environ;

namespace qv::test {

inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A self-signed certificate for 127.0.0.1 and localhost: cert.pem and key.pem in `dir`.
inline bool make_ftp_cert(const std::string& dir) {
  int status = 0;
  run_capture("cd " + shell_quote(dir) +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
                  " -out cert.pem -days 2 -subj /CN=localhost"
                  " -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null",
              &status);
  return status == 0;
}

class Vsftpd {
 public:
  // `root`: the anonymous root; `dir` holds the configuration and certificate.
  Vsftpd(const std::string& dir, const std::string& root, const std::string& extra = "") {
    // Anonymous sessions run as the user "ftp", chrooted to `root`: the root is not
    // writable for it, its sub-folder "in" is.
    std::filesystem::create_directories(dir + "/empty");
    std::filesystem::create_directories(root + "/in");
    ::chmod(std::filesystem::path(root).parent_path().c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    if (const passwd* pw = ::getpwnam("ftp")) (void)::chown((root + "/in").c_str(), pw->pw_uid, pw->pw_gid);
    make_ftp_cert(dir);
    port = free_port();
    const std::string conf = dir + "/vsftpd.conf";
    write_file(conf, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                         "\nlisten_ipv6=NO\nbackground=NO\nsecure_chroot_dir=" + dir + "/empty\nanonymous_enable=YES\n"
                         "local_enable=NO\nanon_root=" + root +
                         "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                         "anon_other_write_enable=YES\nanon_umask=022\nno_anon_password=YES\nseccomp_sandbox=NO\n"
                         "pasv_enable=YES\npasv_address=10.255.255.1\nssl_enable=YES\nallow_anon_ssl=YES\n"
                         "force_anon_logins_ssl=NO\nforce_anon_data_ssl=NO\nrsa_cert_file=" + dir +
                         "/cert.pem\nrsa_private_key_file=" + dir +
                         "/key.pem\nanon_world_readable_only=NO\nssl_ciphers=HIGH\nrequire_ssl_reuse=YES\nxferlog_enable=NO\n" + extra);
    std::string prog = "/usr/sbin/vsftpd";
    std::vector<char*> argv{prog.data(), const_cast<char*>(conf.c_str()), nullptr};
    pid_t p;
    if (posix_spawn(&p, prog.c_str(), nullptr, nullptr, argv.data(), environ) == 0) pid = p;
    for (int i = 0; i < 100 && pid > 0 && !port_open(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cert = dir + "/cert.pem";
  }
  ~Vsftpd() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int pid = -1;
  int port = 0;
  std::string cert;
};

// pyftpdlib's server with one handler variant ("plain", "tls", "greet421", "idle",
// "tls-idle"),
// the anonymous user and "ann" with the password "pw", both on `root`.
constexpr const char* kPyFtpd = R"PY(
import sys, socket, logging
logging.basicConfig(level=logging.ERROR)
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer
mode, root, cert = sys.argv[1], sys.argv[2], sys.argv[3]
auth = DummyAuthorizer()
auth.add_user("ann", "pw", root, perm="elradfmwMT")
auth.add_anonymous(root, perm="elradfmwMT")
base = TLS_FTPHandler if mode in ("tls", "tls-idle") else FTPHandler
class H(base):
    pass
H.authorizer = auth
H.auth_failed_timeout = 0.05
if base is TLS_FTPHandler:
    H.certfile = cert
if mode == "greet421":
    class G(H):
        def handle(self):
            self.push("421-Too busy\r\n421 Come back later\r\n")
            self.close_when_done()
    H = G
if mode in ("idle", "tls-idle"):
    H.timeout = 1
H.masquerade_address = "10.255.255.2"
server = FTPServer(("127.0.0.1", 0), H)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
)PY";

struct PyFtpd : PortServer {
  PyFtpd(const std::string& mode, const std::string& root, const std::string& cert)
      : PortServer({"/usr/bin/python3", "-c", kPyFtpd, mode, root, cert}) {}
};

}  // namespace qv::test
