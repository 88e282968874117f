// WebDAV against scripted HTTP servers that misbehave in exact ways a real server would
// not show on demand: wrong statuses, oversized or damaged answers, redirect chains and
// redirects to other hosts, and bodies that stall.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/test_support.hpp"
#include "remote/backends.hpp"
#include "remote/webdav_client.hpp"
#include "remote/webdav_fixture.hpp"
#include "remote/webdav_ops.hpp"

namespace qv {
namespace {

// argv: mode, host, then the mode's own words. Prints its port first.
constexpr const char* kServer = R"PY(
import sys, time, ssl
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
mode, host, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
MS = (b'<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/x/</d:href></d:response>'
      b'<d:response><d:href>/x/f</d:href></d:response></d:multistatus>')
class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def reply(self, code, data=b'', headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def any(self):
        if mode == 'stall' and self.command == 'PUT':
            time.sleep(30); return
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        if mode == 'stall':
            if self.command != 'GET':
                return self.reply(404 if self.command == 'PROPFIND' else 204)
            self.send_response(200); self.send_header('Content-Length', str(10 << 20)); self.end_headers()
            self.wfile.write(b'x' * 1000); self.wfile.flush(); time.sleep(30); return
        if mode == 'record':
            with open(extra[0], 'a') as f:
                f.write('%s %s %s\n' % (self.command, self.path, self.headers.get('Authorization', '-')))
            if self.path.startswith('/go'):
                return self.reply(307, headers=[('Location', '/landed')])
            return self.reply(207 if self.command == 'PROPFIND' else 201, MS)
        if mode == 'redirect':
            return self.reply(307, headers=[('Location', extra[0] + self.path)])
        if mode == 'status200':
            return self.reply(200, b'<html>a web page</html>')
        if mode == 'huge':
            size = (64 << 20) + 1
            self.send_response(207); self.send_header('Content-Length', str(size)); self.end_headers()
            block = b' ' * (1 << 20)
            try:
                while size > 0:
                    self.wfile.write(block[:min(size, len(block))]); size -= len(block)
            except OSError:
                pass
            return
        if mode == 'bytes':
            return self.reply(207, bytes.fromhex(extra[0]))
        if mode == 'hops':
            left = int(self.path.strip('/').split('/')[0][3:] or 0)
            if left > 0:
                return self.reply(302, headers=[('Location', '/hop%d/' % (left - 1))])
            return self.reply(207, MS)
        if mode == 'norange':
            return self.reply(200, open(extra[0], 'rb').read())
        self.reply(500)
    do_GET = do_PUT = do_PROPFIND = do_DELETE = do_MOVE = do_MKCOL = any
class S(ThreadingHTTPServer):
    def handle_error(self, *a): pass  # a client that stops reading is expected here
srv = S((host, 0), H)
srv.daemon_threads = True
if len(extra) >= 3 and extra[-3] == 'tls':
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(extra[-2], extra[-1])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Runs the embedded Python server with the mode first, then the host, then the remaining words.
// The tests read the port it prints from `port` and check for 0 as a failed start.
struct Scripted : test::PortServer {
  explicit Scripted(std::vector<std::string> words, const std::string& host = "127.0.0.1")
      : PortServer(argv(std::move(words), host)) {}
  static std::vector<std::string> argv(std::vector<std::string> words, const std::string& host) {
    // at(0) throws if no mode is given.
    std::vector<std::string> a = {"/usr/bin/python3", "-c", kServer, words.at(0), host};
    a.insert(a.end(), words.begin() + 1, words.end());
    return a;
  }
};

class DavFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::need_program("/usr/bin/python3", "python3")) GTEST_SKIP() << "python3 is missing";
    // Proxy variables are cleared so requests to the loopback servers go out directly, and
    // NO_PROXY lists both loopback addresses these tests use.
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      unsetenv(v);
    setenv("NO_PROXY", "127.0.0.1,127.0.0.2", 1);
  }
  // Every connection carries user "u" with password "p"; the record mode logs the Authorization
  // header these produce.
  std::shared_ptr<WebDavConn> conn(int port, Proto proto = Proto::Dav, const std::string& host = "127.0.0.1") {
    Spec s;
    s.proto = proto;
    s.host = host;
    s.port = static_cast<std::uint16_t>(port);
    s.user = "u";
    return std::make_shared<WebDavConn>(webdav_conn_new(s, Secret("p")));
  }
  // The bytes mode passes its payload through bytes.fromhex, so any byte, 0xff included, survives
  // the command line; for example "<d" becomes "3c64".
  static std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  }
};

TEST_F(DavFaults, AnswersThatAreNoMultistatus) {
  Scripted page({"status200"});
  ASSERT_NE(page.port, 0);
  // A plain web page answers 200 instead of 207, and both stat and probe word that the same way.
  EXPECT_EQ(webdav_stat_task(conn(page.port), "/x").error(), "The server answered 200 (is this a WebDAV address?)");
  EXPECT_EQ(webdav_probe_task({"x"}, conn(page.port)).error(), "The server answered 200 (is this a WebDAV address?)");

  // The server declares 64 MiB + 1 bytes, one byte over the limit, and swallows the write error
  // when the client stops reading.
  Scripted huge({"huge"});
  auto big = webdav_list_task(conn(huge.port), "/x");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "The server's answer is larger than 64 MiB");

  // 0xff can never occur in UTF-8, so the expected index is simply that byte's offset in the
  // answer.
  const std::string bad_utf8 =
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/x/\xff</d:href></d:response></d:multistatus>";
  Scripted damaged({"bytes", hex(bad_utf8)});
  auto d = webdav_list_task(conn(damaged.port), "/x");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(),
            fmt::format("The server's answer is not UTF-8 text: invalid utf-8 sequence of 1 bytes from index {}",
                        bad_utf8.find('\xff')));

  // Entities are never expanded: the whole document is refused at its document type.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/x/&c;</d:href></d:response></d:multistatus>";
  // The nested entities would expand to a large text, but the refusal comes at the DOCTYPE, before
  // any expansion.
  Scripted entities({"bytes", hex(bomb)});
  EXPECT_EQ(webdav_list_task(conn(entities.port), "/x").error(),
            "Bad WebDAV answer: the answer declares a document type");

  // A document cut off mid-element; only the prefix of the message is fixed, and some detail must
  // follow it.
  Scripted broken({"bytes", hex("<d:multistatus xmlns:d=\"DAV:\"><d:response>")});
  auto b = webdav_list_task(conn(broken.port), "/x");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().rfind("Bad WebDAV answer: ", 0), 0u) << b.error();
  EXPECT_GT(b.error().size(), std::string("Bad WebDAV answer: ").size());
}

// Path "/hopN" redirects to "/hop(N-1)/" until N is 0, which answers 207. For "/hop10", strip and
// split give "hop10", and [3:] gives 10 redirects, exactly kMaxRedirects. "/hop11" needs 11
// redirects, so libcurl's error names the limit.
TEST_F(DavFaults, RedirectsAreFollowedTenTimesAtMost) {
  Scripted hops({"hops"});
  ASSERT_NE(hops.port, 0);
  auto ten = webdav_list_task(conn(hops.port), "/hop10");
  ASSERT_TRUE(ten.ok()) << ten.error();
  auto eleven = webdav_list_task(conn(hops.port), "/hop11");
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().find("10"), std::string::npos) << eleven.error();
  EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

TEST_F(DavFaults, CredentialsStayWithTheServerTheUserNamed) {
  test::TempHome home;
  const std::string log = home.sub("auth.log");
  // Another host (127.0.0.2 is loopback too) and another port of the same host.
  Scripted other_host({"record", log}, "127.0.0.2");
  Scripted other_port({"record", log});
  ASSERT_NE(other_host.port, 0);
  ASSERT_NE(other_port.port, 0);
  // Both redirectors answer 307 with the same path on the other server, so the method MKCOL is
  // kept.
  Scripted to_host({"redirect", fmt::format("http://127.0.0.2:{}", other_host.port)});
  Scripted to_port({"redirect", fmt::format("http://127.0.0.1:{}", other_port.port)});

  ASSERT_TRUE(webdav_mkdir_task(conn(to_host.port), "/a").ok());
  ASSERT_TRUE(webdav_mkdir_task(conn(to_port.port), "/b").ok());
  // The same server may redirect within itself, and keeps the credentials.
  ASSERT_TRUE(webdav_mkdir_task(conn(other_port.port), "/go").ok());
  // The two cross-server redirects arrive without Authorization ("-"), while /go and its
  // same-server redirect to /landed both carry it.
  EXPECT_EQ(test::read_file(log), "MKCOL /a -\nMKCOL /b -\nMKCOL /go Basic dTpw\nMKCOL /landed Basic dTpw\n");
}

// Proxies come from the environment as libcurl reads it: lower-case http_proxy for http
// (the upper-case name is ignored on purpose, since a CGI environment sets HTTP_PROXY from
// a request header), and hosts in NO_PROXY are reached directly.
TEST_F(DavFaults, ProxiesComeFromTheEnvironment) {
  test::TempHome home;
  const std::string log = home.sub("proxy.log");
  Scripted proxy({"record", log});
  ASSERT_NE(proxy.port, 0);
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port);
  // Nothing listens on port 9 of 127.0.0.2: only a request through the proxy succeeds.
  auto c = conn(9, Proto::Dav, "127.0.0.2");
  // With NO_PROXY gone, the request goes through the recording proxy, which logs the absolute URL
  // as its request path.
  unsetenv("NO_PROXY");
  setenv("http_proxy", proxy_url.c_str(), 1);
  EXPECT_TRUE(webdav_mkdir_task(c, "/via").ok());
  setenv("NO_PROXY", "127.0.0.2", 1);
  EXPECT_FALSE(webdav_mkdir_task(c, "/direct").ok());
  unsetenv("NO_PROXY");
  unsetenv("http_proxy");
  setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  // Only the upper-case variable is set, so libcurl ignores it, goes direct, and fails.
  EXPECT_FALSE(webdav_mkdir_task(c, "/upper").ok());
  unsetenv("HTTP_PROXY");
  // Only the /via request ever reached the proxy.
  EXPECT_EQ(test::read_file(log), "MKCOL http://127.0.0.2:9/via Basic dTpw\n");
}

TEST_F(DavFaults, HttpsSessionsNeverFollowToPlainHttp) {
  const auto& certs = test::test_certs();
  ASSERT_TRUE(certs.ok);
  test::TempHome home;
  const std::string log = home.sub("auth.log");
  Scripted plain({"record", log});
  // The last three words "tls", cert and key make the script wrap its socket in TLS; this server
  // redirects every request to the plain server.
  Scripted tls({"redirect", fmt::format("http://127.0.0.1:{}", plain.port), "tls", certs.cert, certs.key});
  ASSERT_NE(tls.port, 0);
  // Set only around this call and removed before the checks, so later tests do not see it.
  setenv("QUORVANTILE_CA_FILE", certs.ca.c_str(), 1);
  auto r = webdav_mkdir_task(conn(tls.port, Proto::Davs), "/a");
  unsetenv("QUORVANTILE_CA_FILE");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("http"), std::string::npos) << r.error();
  // An empty log means no request at all reached the plain server, with or without credentials.
  EXPECT_EQ(test::read_file(log), "");
}

TEST_F(DavFaults, ARangeTheServerIgnoresStillStopsAtTheLimit) {
  test::TempHome home;
  std::string data(1 << 20, '\0');
  // A pattern that depends on the position, so a copy taken from a wrong offset would not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  test::write_file(home.sub("f"), data);
  // The norange server ignores any Range and sends the whole 1 MiB with 200; the 1000-byte limit
  // must still cut the data at exactly 1000 bytes.
  Scripted whole({"norange", home.sub("f")});
  ASSERT_NE(whole.port, 0);
  std::string got;
  auto st = webdav_download_to(
      conn(whole.port), "/f", 1000,
      [&](const char* p, std::size_t n) {
        got.append(p, n);
        return 0;
      },
      std::make_shared<OpFlag>(), [](std::uint64_t) {});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(got == data.substr(0, 1000));
}

TEST_F(DavFaults, StalledTransfersAreCancellable) {
  test::TempHome home;
  // In stall mode, GET sends 1000 bytes of a declared 10 MiB and then sleeps 30 seconds, and PUT
  // sleeps without reading its body.
  Scripted stall({"stall"});
  ASSERT_NE(stall.port, 0);
  auto c = conn(stall.port);
  auto flag = std::make_shared<OpFlag>();
  auto started = std::chrono::steady_clock::now();
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->set(true);
  });
  std::size_t received = 0;
  auto st = webdav_download_to(
      c, "/f", std::nullopt,
      [&](const char*, std::size_t n) {
        received += n;
        return 0;
      },
      flag, [](std::uint64_t) {});
  // The flag is set after 300 ms; finishing well under the server's 30-second sleep shows the
  // progress callback noticed the cancel while no data moved.
  canceller.get();
  EXPECT_EQ(st.ok() ? "" : st.error(), "Cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // An upload the server never reads: the socket's buffers fill, then nothing moves.
  test::write_file(home.sub("big"), std::string(16 << 20, 'u'));
  auto up_flag = std::make_shared<OpFlag>();
  started = std::chrono::steady_clock::now();
  auto up_canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    up_flag->set(true);
  });
  auto up = webdav_upload_from(c, home.sub("big"), "/f", 0, up_flag, [](std::uint64_t) {});
  up_canceller.get();
  // The upload reports the same "Cancelled" text as the stalled download.
  EXPECT_EQ(up.ok() ? "" : up.error(), "Cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qv
