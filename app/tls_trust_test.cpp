// The trust helper against a real TLS server on 127.0.0.1 (Python's ssl module) with a
// throwaway certificate: an OpenSSL context configured by it accepts exactly the
// authorities of the chosen file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/test_support.hpp"
#include "app/tls_trust.hpp"

extern char** environ;

namespace qv {
namespace {

// Completes a handshake with every client that connects, then closes.
constexpr const char* kServer = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
        t.close()
    except Exception:
        c.close()
)";

bool make_cert(const std::string& dir, const std::string& name) {
  int st = 0;
  test::run_capture("cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes" +
                        " -keyout " + name + ".key -out " + name + ".pem -days 2 -subj /CN=127.0.0.1" +
                        " -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
                    &st);
  return st == 0;
}

// The test's TLS server: the handshake peer, on a port it chooses.
struct TlsServer : test::PortServer {
  TlsServer(const std::string& cert, const std::string& key)
      : PortServer({"/usr/bin/python3", "-c", kServer, cert, key}) {}
};

// The handshake's outcome: empty when the peer was verified, else why not.
std::string handshake(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Status trust = configure_tls_trust(ctx);
  if (!trust) {
    SSL_CTX_free(ctx);
    return "configure: " + trust.error();
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    out = "connect failed";
  } else {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (SSL_connect(ssl) != 1) out = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    SSL_free(ssl);
  }
  ERR_clear_error();
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST(TlsTrust, TheChosenFileDecides) {
  if (access("/usr/bin/python3", X_OK) != 0 || test::run_capture("command -v openssl").empty()) {
    if (std::getenv("CI")) FAIL() << "needs /usr/bin/python3 and openssl (apt-get install python3 openssl)";
    GTEST_SKIP() << "python3 or openssl missing";
  }
  test::TempHome home;
  const std::string dir = home.path();
  ASSERT_TRUE(make_cert(dir, "server"));
  ASSERT_TRUE(make_cert(dir, "other"));
  TlsServer server(dir + "/server.pem", dir + "/server.key");
  ASSERT_GT(server.port, 0);

  struct Case {
    const char* what;
    const char* ca_file;  // null: unset
    bool verified;
  };
  const std::string own = dir + "/server.pem", other = dir + "/other.pem", missing = dir + "/none.pem";
  const Case cases[] = {
      {"the server's own authority", own.c_str(), true},
      {"another authority", other.c_str(), false},
      {"unset: the system's authorities", nullptr, false},
      {"empty: the system's authorities", "", false},
  };
  for (const auto& c : cases) {
    if (c.ca_file) setenv("QUORVANTILE_CA_FILE", c.ca_file, 1);
    else unsetenv("QUORVANTILE_CA_FILE");
    std::string r = handshake(server.port);
    if (c.verified) EXPECT_EQ(r, "") << c.what;
    else EXPECT_NE(r, "") << c.what;
    EXPECT_EQ(r.rfind("configure:", 0), std::string::npos) << c.what << ": " << r;
  }

  unsetenv("QUORVANTILE_CA_FILE");
  EXPECT_EQ(tls_ca_file(), X509_get_default_cert_file());
  setenv("QUORVANTILE_CA_FILE", own.c_str(), 1);
  EXPECT_EQ(tls_ca_file(), own);

  // A file that cannot be read is an error naming it, never a context trusting nothing.
  setenv("QUORVANTILE_CA_FILE", missing.c_str(), 1);
  std::string r = handshake(server.port);
  EXPECT_EQ(r.rfind("configure: cannot read the certificate authorities in " + missing, 0), 0u) << r;
  unsetenv("QUORVANTILE_CA_FILE");
}

}  // namespace
}  // namespace qv
