// The remote commands on FTP and FTPS sessions against real servers on 127.0.0.1:
// vsftpd (LIST only, TLS session reuse required) and pyftpdlib (MLSD, MFMT, a named
// user). Every transfer is checked against the server's own files and against curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "app/test_support.hpp"
#include "remote/ftp_client.hpp"
#include "remote/ftp_servers.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// One session through the commands, on a server whose files lie in `root`.
struct Session {
  test::TempHome home;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::string root = home.sub("srv");
  std::string local = home.sub("local");
  std::uint32_t id = 0;

  Session() { fs::create_directories(local); }
  Answer connect(Json spec, Json password = nullptr) {
    Answer a = test::call(st, "remote_connect", Json{{"spec", spec}, {"password", password}, {"save", false}, {"trust", nullptr}});
    if (!a.is_error()) id = Json::parse(a.text)["id"].get<std::uint32_t>();
    return a;
  }
  Answer call(const std::string& name, Json args, std::shared_ptr<test::TestCaller> caller = nullptr) {
    test::CallOptions o;
    o.caller = std::move(caller);
    return test::call(st, name, args, o);
  }
  // A transfer command with a progress channel: its answer and the counts it sent.
  std::pair<Answer, std::vector<std::uint64_t>> transfer(const std::string& name, Json args) {
    auto caller = std::make_shared<test::TestCaller>();
    auto ch = caller->make_channel(1);
    args["progress"] = "__CHANNEL__:1";
    Answer a = call(name, args, caller);
    std::vector<std::uint64_t> counts;
    for (auto& m : ch->snapshot()) counts.push_back(m.get<std::uint64_t>());
    return {a, counts};
  }
  Json lp(const std::string& rel) const { return Json(test::components(local + "/" + rel)); }
};

Json spec_json(const std::string& proto, int port, const std::string& user = "", const std::string& host = "127.0.0.1") {
  return Json{{"proto", proto}, {"host", host}, {"port", port}, {"user", user}, {"path", ""}, {"keyFile", nullptr}};
}

// A file's modification time as the listings give it: whole seconds, in milliseconds.
double mtime_ms(const std::string& path) {
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  return static_cast<double>(sb.st_mtime) * 1000;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v) {
  std::uint64_t s = 0;
  for (auto n : v) s += n;
  return s;
}

// Points the trust helper at the test's own certificate while it lives.
struct TrustFile {
  explicit TrustFile(const std::string& path) { ::setenv("QUORVANTILE_CA_FILE", path.c_str(), 1); }
  ~TrustFile() { ::unsetenv("QUORVANTILE_CA_FILE"); }
};

bool need_servers() {
  return test::need_program("/usr/sbin/vsftpd", "vsftpd") && test::need_program("curl", "curl") &&
         test::need_program("openssl", "openssl");
}

void files_round_trip(Session& s, const std::string& proto, int port, const std::string& curl_flags) {
  // Sizes around one 256 KiB block: none, exactly one, one and a byte; and several blocks
  // with a short tail, so blocks are reused and an upload's pieces add up to whole blocks.
  for (std::size_t size : {std::size_t{0}, std::size_t{262144}, std::size_t{262145}, std::size_t{5 * 262144 + 12345}}) {
    SCOPED_TRACE(proto + " " + std::to_string(size));
    const std::string name = "f" + std::to_string(size);
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    test::write_file(s.local + "/" + name, data);
    auto [up, counts] = s.transfer("remote_upload", Json{{"drive", "C"}, {"lpath", s.lp(name)}, {"id", s.id},
                                                         {"path", Json{"in", name}}, {"op", 11}});
    ASSERT_FALSE(up.is_error()) << up.text;
    EXPECT_EQ(sum(counts), size);
    if (size == 262145) {
      EXPECT_EQ(counts, (std::vector<std::uint64_t>{262144, 1}));
    }
    if (size == 5 * 262144 + 12345) {
      EXPECT_EQ(counts, (std::vector<std::uint64_t>{262144, 262144, 262144, 262144, 262144, 12345}));
    }
    EXPECT_EQ(test::read_file(s.root + "/in/" + name), data);
    // curl reads what we stored, and we read what curl stored.
    const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/in/";
    EXPECT_EQ(test::run_capture("curl -s --ftp-skip-pasv-ip " + curl_flags + " " + url + name), data);
    const std::string theirs = s.local + "/theirs-" + name;
    test::write_file(theirs, data);
    int status = 0;
    test::run_capture("curl -s --ftp-skip-pasv-ip " + curl_flags + " -T " + test::shell_quote(theirs) + " " + url +
                          "c-" + name,
                      &status);
    ASSERT_EQ(status, 0);
    auto [down, dcounts] = s.transfer("remote_download", Json{{"id", s.id}, {"path", Json{"in", "c-" + name}},
                                                              {"drive", "C"}, {"lpath", s.lp("back-" + name)}, {"op", 12}});
    ASSERT_FALSE(down.is_error()) << down.text;
    EXPECT_EQ(test::read_file(s.local + "/back-" + name), data);
    EXPECT_EQ(sum(dcounts), size);
  }
}

TEST(FtpVsftpd, CommandsAndTransfersMatchCurl) {
  if (!need_servers()) GTEST_SKIP() << "vsftpd, curl or openssl missing";
  Session s;
  test::Vsftpd server(s.home.sub("vsftpd"), s.root);
  ASSERT_GT(server.pid, 0);
  Answer c = s.connect(spec_json("ftp", server.port));
  ASSERT_FALSE(c.is_error()) << c.text;
  EXPECT_EQ(Json::parse(c.text)["home"], Json::array());  // PWD "/" of the anonymous root

  // The passive replies name 10.255.255.1: only their port is used, so all of this works.
  ASSERT_FALSE(s.call("remote_mkdir", Json{{"id", s.id}, {"path", Json{"in", "deep"}}}).is_error());
  EXPECT_TRUE(fs::is_directory(s.root + "/in/deep"));
  files_round_trip(s, "ftp", server.port, "");

  // vsftpd answers MLSD with 500: the listing comes from LIST.
  Answer list = s.call("remote_list", Json{{"id", s.id}, {"path", Json{"in"}}});
  ASSERT_FALSE(list.is_error()) << list.text;
  Json entries = Json::parse(list.text);
  EXPECT_EQ(entries.size(), 9u) << list.text;
  Answer st = s.call("remote_stat", Json{{"id", s.id}, {"path", Json{"in", "f262145"}}});
  ASSERT_FALSE(st.is_error()) << st.text;
  EXPECT_EQ(Json::parse(st.text)["size"], 262145);
  EXPECT_EQ(s.call("remote_stat", Json{{"id", s.id}, {"path", Json{"in", "nope"}}}).text, "null");

  // Reads with a limit stop early; vsftpd's stale answer to ABOR takes the reconnect road.
  test::write_file(s.root + "/in/thousand", random_bytes(1000, 7));
  Answer head = s.call("remote_read", Json{{"id", s.id}, {"path", Json{"in", "thousand"}}, {"limit", 100}});
  ASSERT_EQ(head.kind, Answer::Kind::Bytes) << head.text;
  EXPECT_EQ(std::string(head.bytes.begin(), head.bytes.end()), random_bytes(1000, 7).substr(0, 100));
  Answer none = s.call("remote_read", Json{{"id", s.id}, {"path", Json{"in", "thousand"}}, {"limit", 0}});
  EXPECT_EQ(none.bytes.size(), 0u) << none.text;
  EXPECT_FALSE(s.call("remote_stat", Json{{"id", s.id}, {"path", Json{"in", "thousand"}}}).is_error());

  // Rename, then remove a tree (files, a sub-folder) and a missing path.
  ASSERT_FALSE(s.call("remote_rename", Json{{"id", s.id}, {"from", Json{"in", "thousand"}}, {"to", Json{"in", "deep", "k"}}})
                   .is_error());
  EXPECT_TRUE(fs::exists(s.root + "/in/deep/k"));
  ASSERT_FALSE(s.call("remote_mkdir", Json{{"id", s.id}, {"path", Json{"in", "deep", "sub"}}}).is_error());
  test::write_file(s.root + "/in/deep/sub/z", "z");
  fs::create_symlink("/etc", s.root + "/in/deep/sub/to-etc");
  Answer rm = s.call("remote_remove", Json{{"id", s.id}, {"path", Json{"in", "deep"}}});
  EXPECT_FALSE(rm.is_error()) << rm.text;
  EXPECT_FALSE(fs::exists(s.root + "/in/deep"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_EQ(s.call("remote_remove", Json{{"id", s.id}, {"path", Json{"in", "deep"}}}).text, "No such file or folder");
  EXPECT_EQ(s.call("remote_remove", Json{{"id", s.id}, {"path", Json::array()}}).text,
            "Refusing to delete the root of the server");

  // A cancel before the first block: the server file is deleted again.
  test::write_file(s.local + "/c.bin", random_bytes(1000, 3));
  {
    auto flag = op_cancel_flag(*s.st, 77);
    flag->set(true);
  }
  auto [cancelled, cc] = s.transfer("remote_upload", Json{{"drive", "C"}, {"lpath", s.lp("c.bin")}, {"id", s.id},
                                                          {"path", Json{"in", "c.bin"}}, {"op", 77}});
  EXPECT_EQ(cancelled.text, "Cancelled");
  EXPECT_TRUE(cc.empty());
  EXPECT_FALSE(fs::exists(s.root + "/in/c.bin"));

  // The chunked write ends in an upload of its staging file.
  test::CallOptions o;
  o.body = Bytes{'h', 'i'};
  o.headers["x-tb"] = Json{{"id", s.id}, {"path", Json{"in", "w.txt"}}, {"tag", "t1"}, {"append", false}, {"last", true},
                           {"mtime", 0}}.dump();
  Answer w = test::call(s.st, "remote_write", nullptr, o);
  EXPECT_FALSE(w.is_error()) << w.text;
  EXPECT_EQ(test::read_file(s.root + "/in/w.txt"), "hi");
  EXPECT_TRUE(s.call("remote_close", Json{{"id", s.id}}).text == "null");
}

TEST(FtpVsftpd, SecureSessionWithSessionReuse) {
  if (!need_servers()) GTEST_SKIP() << "vsftpd, curl or openssl missing";
  Session s;
  test::Vsftpd server(s.home.sub("vsftpd"), s.root);
  ASSERT_GT(server.pid, 0);
  {
    // Without our certificate among the trusted ones the login stops at the handshake.
    Answer bad = s.connect(spec_json("ftps", server.port));
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.text.rfind("TLS: Secure error: ", 0), 0u) << bad.text;
    EXPECT_NE(bad.text.find("certificate"), std::string::npos) << bad.text;
  }
  TrustFile trust(server.cert);
  // An address literal is matched against the certificate's IP addresses.
  Answer c = s.connect(spec_json("ftps", server.port));
  ASSERT_FALSE(c.is_error()) << c.text;
  // curl itself closes a TLS 1.3 upload with the server's session tickets unread, which
  // resets the connection under vsftpd ("426 Failure reading network stream"): as the
  // oracle it speaks TLS 1.2.
  files_round_trip(s, "ftps", server.port, "--ssl-reqd --tls-max 1.2 --cacert " + test::shell_quote(server.cert));
  Answer list = s.call("remote_list", Json{{"id", s.id}, {"path", Json{"in"}}});
  ASSERT_FALSE(list.is_error()) << list.text;
  EXPECT_EQ(Json::parse(list.text).size(), 8u);
}

bool need_pyftpdlib() {
  return test::need_program("/usr/bin/python3", "python3-pyftpdlib python3-openssl") &&
         test::need_program("openssl", "openssl") && test::need_program("curl", "curl") &&
         (test::run_capture("/usr/bin/python3 -c 'import pyftpdlib, OpenSSL; print(1)'") == "1\n" ||
          test::need_program("/nonexistent/pyftpdlib", "python3-pyftpdlib python3-openssl"));
}

TEST(FtpPyftpdlib, MlsdMfmtAndNamedUserOverTls) {
  if (!need_pyftpdlib()) GTEST_SKIP() << "pyftpdlib missing";
  Session s;
  fs::create_directories(s.root + "/sub");
  test::write_file(s.root + "/a b.txt", "12345");
  ASSERT_TRUE(test::make_ftp_cert(s.home.path()));
  const std::string cert = s.home.sub("cert.pem");
  // pyftpdlib's handler wants one file holding the certificate and its key.
  test::write_file(s.home.sub("both.pem"), test::read_file(cert) + test::read_file(s.home.sub("key.pem")));
  test::PyFtpd tls("tls", s.root, s.home.sub("both.pem"));
  ASSERT_GT(tls.port, 0);
  TrustFile trust(cert);
  Answer wrong = s.connect(spec_json("ftps", tls.port, "ann"), "nope");
  EXPECT_EQ(wrong.text, "Wrong user name or password");
  Answer c = s.connect(spec_json("ftps", tls.port, "ann"), "pw");
  ASSERT_FALSE(c.is_error()) << c.text;

  Answer list = s.call("remote_list", Json{{"id", s.id}, {"path", Json::array()}});
  ASSERT_FALSE(list.is_error()) << list.text;
  Json entries = Json::parse(list.text);
  ASSERT_EQ(entries.size(), 2u) << list.text;
  for (auto& e : entries) {
    if (e["name"] == "sub") EXPECT_EQ(e["isDir"], true);
    else EXPECT_EQ(e, (Json{{"name", "a b.txt"}, {"isDir", false}, {"size", 5}, {"mtime", mtime_ms(s.root + "/a b.txt")},
                            {"hidden", false}}));
  }
  // MFMT gives the uploaded file the local file's time.
  test::write_file(s.local + "/t.bin", random_bytes(70000, 5));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (s.local + "/t.bin").c_str(), times, 0), 0);
  auto [up, counts] = s.transfer("remote_upload", Json{{"drive", "C"}, {"lpath", s.lp("t.bin")}, {"id", s.id},
                                                       {"path", Json{"sub", "t.bin"}}, {"op", 3}});
  ASSERT_FALSE(up.is_error()) << up.text;
  struct stat sb {};
  ASSERT_EQ(::stat((s.root + "/sub/t.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1600000000);
  EXPECT_EQ(test::read_file(s.root + "/sub/t.bin"), random_bytes(70000, 5));
  Answer st = s.call("remote_stat", Json{{"id", s.id}, {"path", Json{"sub", "t.bin"}}});
  EXPECT_EQ(Json::parse(st.text)["mtime"], 1600000000000.0) << st.text;
}

TEST(FtpPyftpdlib, RefusedGreetingAndIdleClose) {
  if (!need_pyftpdlib()) GTEST_SKIP() << "pyftpdlib missing";
  Session s;
  fs::create_directories(s.root);
  {
    test::PyFtpd busy("greet421", s.root, "");
    ASSERT_GT(busy.port, 0);
    EXPECT_EQ(s.connect(spec_json("ftp", busy.port)).text,
              "Cannot connect to 127.0.0.1: 421-Too busy\r\n421 Come back later");
  }
  // The server drops an idle control connection after a second; the next command logs in
  // again by itself. Its passive replies name a foreign address, which is not followed.
  test::PyFtpd idle("idle", s.root, "");
  ASSERT_GT(idle.port, 0);
  ASSERT_FALSE(s.connect(spec_json("ftp", idle.port)).is_error());
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  Answer mk = s.call("remote_mkdir", Json{{"id", s.id}, {"path", Json{"made"}}});
  EXPECT_FALSE(mk.is_error()) << mk.text;
  EXPECT_TRUE(fs::is_directory(s.root + "/made"));
  test::write_file(s.root + "/made/x", "xyz");
  Answer list = s.call("remote_list", Json{{"id", s.id}, {"path", Json{"made"}}});
  ASSERT_FALSE(list.is_error()) << list.text;
  EXPECT_EQ(Json::parse(list.text), (Json{{{"name", "x"}, {"isDir", false}, {"size", 3},
                                            {"mtime", mtime_ms(s.root + "/made/x")}, {"hidden", false}}}));
}

TEST(FtpPyftpdlib, SecureControlClosedWhileIdleReconnects) {
  if (!need_pyftpdlib()) GTEST_SKIP() << "pyftpdlib missing";
  Session s;
  fs::create_directories(s.root);
  ASSERT_TRUE(test::make_ftp_cert(s.home.path()));
  test::write_file(s.home.sub("both.pem"), test::read_file(s.home.sub("cert.pem")) + test::read_file(s.home.sub("key.pem")));
  test::PyFtpd idle("tls-idle", s.root, s.home.sub("both.pem"));
  ASSERT_GT(idle.port, 0);
  TrustFile trust(s.home.sub("cert.pem"));
  ASSERT_FALSE(s.connect(spec_json("ftps", idle.port)).is_error());
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  Answer mk = s.call("remote_mkdir", Json{{"id", s.id}, {"path", Json{"made"}}});
  EXPECT_FALSE(mk.is_error()) << mk.text;
  EXPECT_TRUE(fs::is_directory(s.root + "/made"));
}

TEST(FtpVsftpd, ListingWaitsForARunningDownload) {
  if (!need_servers()) GTEST_SKIP() << "vsftpd, curl or openssl missing";
  Session s;
  // A slow server: 4 MB at 8 MB/s takes about half a second.
  test::Vsftpd server(s.home.sub("vsftpd"), s.root, "anon_max_rate=8000000\n");
  ASSERT_GT(server.pid, 0);
  test::write_file(s.root + "/big", random_bytes(4 << 20, 9));
  ASSERT_FALSE(s.connect(spec_json("ftp", server.port)).is_error());
  const auto start = std::chrono::steady_clock::now();
  auto download = std::async(std::launch::async, [&] {
    return s.transfer("remote_download", Json{{"id", s.id}, {"path", Json{"big"}}, {"drive", "C"},
                                              {"lpath", s.lp("big")}, {"op", 21}})
        .first;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Answer list = s.call("remote_list", Json{{"id", s.id}, {"path", Json::array()}});
  const auto listed = std::chrono::steady_clock::now();
  Answer downloaded = download.get();
  EXPECT_FALSE(list.is_error()) << list.text;
  EXPECT_FALSE(downloaded.is_error()) << downloaded.text;
  // The rate limit keeps the download busy for about half a second; the listing waited.
  EXPECT_GE(listed - start, std::chrono::milliseconds(400));
  EXPECT_EQ(test::read_file(s.local + "/big"), random_bytes(4 << 20, 9));
}

}  // namespace
}  // namespace qv
