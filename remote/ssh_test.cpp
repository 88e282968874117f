// SFTP connections against a real OpenSSH server on 127.0.0.1, through the real router.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "app/test_support.hpp"
#include "remote/known_hosts.hpp"
#include "remote/session.hpp"
#include "remote/sshd_fixture.hpp"
#include "remote/timeouts.hpp"

namespace qv {
namespace {

// The trust file is fixed at first use: one folder for the whole binary, each server on
// its own port and so its own entry. No Secret Service is reachable here.
class RemoteEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-trust-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    unsetenv("DISPLAY");
    (void)trust_file_location();
    (void)lookup_known_host("warm-up:1");  // fixes the path now
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};
RemoteEnv* g_env = static_cast<RemoteEnv*>(::testing::AddGlobalTestEnvironment(new RemoteEnv));

std::string trust_file() { return g_env->dir + "/Quorvantile/known_hosts.json"; }

struct Fixture {
  test::TempHome home;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::unique_ptr<test::Sshd> sshd;
  std::string user = test::current_user();
  explicit Fixture(test::SshdOptions opt = {}) {
    sshd = std::make_unique<test::Sshd>(home.sub("sshd"), opt);
    setenv("USER", user.c_str(), 1);
  }
  Answer connect(Json spec, Json password = nullptr, Json trust = nullptr, bool save = false) {
    return test::call(st, "remote_connect", Json{{"spec", spec}, {"password", password}, {"save", save}, {"trust", trust}});
  }
  // First contact answers the marker; the same call with that fingerprint trusted.
  Answer trusted_connect(Json spec, Json password = nullptr) {
    Answer a = connect(spec, password);
    if (!a.is_error() || a.text.rfind("HOSTKEY_UNKNOWN:", 0) != 0) return a;
    return connect(spec, password, a.text.substr(16));
  }
};

TEST(SshHostKey, UnknownTrustedChangedAndMismatched) {
  Fixture f;
  const std::string key = f.sshd->client_key(f.home.sub("home/.ssh/id_ed25519"), "ed25519", true);
  const std::string fp = f.sshd->fingerprint("ed25519");
  Json spec = f.sshd->spec(f.user);

  // First contact: the marker with the server's ed25519 fingerprint; nothing written.
  Answer a = f.connect(spec);
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.text, "HOSTKEY_UNKNOWN:" + fp);
  EXPECT_EQ(fp.size(), 50u);
  auto entry = lookup_known_host(trust_key(*parse_spec(spec)));
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(entry->has_value());

  // A trust that does not match the presented key: still unknown, with the real one.
  a = f.connect(spec, nullptr, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(a.text, "HOSTKEY_UNKNOWN:" + fp);

  // Trusted: connects, and the entry is written (the host in capitals shares it).
  a = f.connect(spec, nullptr, fp);
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_NE(test::read_file(trust_file()).find("\"127.0.0.1:" + std::to_string(f.sshd->port()) + "\": \"" + fp + "\""),
            std::string::npos);
  // Known now: no question.
  a = f.connect(spec);
  ASSERT_FALSE(a.is_error()) << a.text;

  // The server's key changes: the marker names the new key and the old entry stays.
  f.sshd->stop();
  std::filesystem::remove(f.sshd->key_path("ed25519"));
  std::filesystem::remove(f.sshd->key_path("ed25519") + ".pub");
  test::run_capture("ssh-keygen -q -t ed25519 -N '' -f " + test::quote(f.sshd->key_path("ed25519")) + " </dev/null");
  f.sshd->start();
  spec["port"] = f.sshd->port();
  // The server's old key, as trusted earlier, under its new address.
  const std::string moved_key = "127.0.0.1:" + std::to_string(f.sshd->port());
  ASSERT_TRUE(save_known_host(moved_key, fp));
  const std::string fp2 = f.sshd->fingerprint("ed25519");
  ASSERT_NE(fp, fp2);
  a = f.connect(spec);
  EXPECT_EQ(a.text, "HOSTKEY_CHANGED:" + fp2);
  EXPECT_EQ(**lookup_known_host(moved_key), fp);
  // A trust that matches neither: classified by the file's entry.
  a = f.connect(spec, nullptr, fp);
  EXPECT_EQ(a.text, "HOSTKEY_CHANGED:" + fp2);
  a = f.connect(spec, nullptr, fp2);
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(**lookup_known_host(moved_key), fp2);
}

TEST(SshHostKey, RsaOnlyServerAndTrustBeforeLogin) {
  Fixture f(test::SshdOptions{.rsa_only = true});
  Json spec = f.sshd->spec("nobody-here");
  Answer a = f.connect(spec);
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.text, "HOSTKEY_UNKNOWN:" + f.sshd->fingerprint("rsa"));
  // The key is kept even though the login then fails.
  a = f.connect(spec, nullptr, a.text.substr(16));
  EXPECT_EQ(a.text, "Wrong user name or password");
  EXPECT_TRUE(lookup_known_host(trust_key(*parse_spec(spec)))->has_value());
}

TEST(SshLogin, KeysAndPasswords) {
  Fixture f;
  const std::string ssh = f.home.sub("home/.ssh");
  Json spec = f.sshd->spec(f.user);

  // No keys at all: no login request is made.
  Answer a = f.trusted_connect(spec);
  EXPECT_EQ(a.text, "Wrong user name or password");
  EXPECT_EQ(f.sshd->log().find("method publickey"), std::string::npos);

  // An encrypted default key is skipped.
  f.sshd->client_key(ssh + "/id_ed25519", "ed25519", true, "phrase");
  EXPECT_EQ(f.connect(spec).text, "Wrong user name or password");
  std::filesystem::remove(ssh + "/id_ed25519");
  std::filesystem::remove(ssh + "/id_ed25519.pub");

  // The first default key refused, the next accepted.
  f.sshd->client_key(ssh + "/id_ed25519", "ed25519", false);
  EXPECT_EQ(f.connect(spec).text, "The server refused the key");
  f.sshd->client_key(ssh + "/id_rsa", "rsa", true);
  a = f.connect(spec);
  ASSERT_FALSE(a.is_error()) << a.text;
  auto j = Json::parse(a.text);
  EXPECT_EQ(j["warning"], nullptr);
  EXPECT_TRUE(j["home"].is_array());

  // A key file of the record: "~/" is not expanded; a wrong passphrase is the decoder's.
  Json own = spec;
  own["keyFile"] = "~/.ssh/id_rsa";
  a = f.connect(own);
  EXPECT_EQ(a.text.rfind("Cannot read the key file: ", 0), 0u) << a.text;
  EXPECT_NE(a.text.find("(os error 2)"), std::string::npos) << a.text;
  const std::string locked = f.sshd->client_key(f.home.sub("keys/locked"), "ed25519", true, "right");
  own["keyFile"] = " " + locked + " ";
  a = f.connect(own, "wrong");
  EXPECT_EQ(a.text.rfind("Cannot read the key file: ", 0), 0u) << a.text;
  EXPECT_EQ(f.sshd->log().find("method password"), std::string::npos);
  a = f.connect(own, "right");
  EXPECT_FALSE(a.is_error()) << a.text;
  // A refused record key is not followed by a password login.
  own["keyFile"] = ssh + "/id_ed25519";
  EXPECT_EQ(f.connect(own, "pw").text, "The server refused the key");
  // A blank key file counts as none: the default keys log in.
  own["keyFile"] = "  ";
  EXPECT_FALSE(f.connect(own).is_error());
}

TEST(SshLogin, PasswordAccount) {
  if (geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "password logins need root (a private mount namespace)";
    GTEST_SKIP() << "password logins need root for the throwaway account";
  }
  Fixture f(test::SshdOptions{.password_account = true});
  f.sshd->client_key(f.home.sub("home/.ssh/id_rsa"), "rsa", true);
  Json spec = f.sshd->spec(test::Sshd::kPassUser);
  Answer a = f.trusted_connect(spec, "wrong");
  EXPECT_EQ(a.text, "Wrong user name or password");
  // With a password the default keys are not tried.
  EXPECT_EQ(f.sshd->log().find("method publickey"), std::string::npos) << f.sshd->log();
  a = f.connect(spec, test::Sshd::kPassword);
  ASSERT_FALSE(a.is_error()) << a.text;
  auto j = Json::parse(a.text);
  // The start folder is the account's home, asked of the server.
  ASSERT_TRUE(j["home"].is_array() && !j["home"].empty()) << a.text << f.sshd->log();
  EXPECT_EQ(j["home"].back(), std::string("home-") + test::Sshd::kPassUser);
  // Saving is asked for nothing here, forgetting fails without a store: a warning only.
  EXPECT_TRUE(j["warning"].is_string());
}

TEST(SshLogin, UserFromEnvironment) {
  Fixture f;
  Json spec = f.sshd->spec("");
  ASSERT_TRUE(f.trusted_connect(spec).is_error());  // trusts the key
  struct Case {
    const char* user;
    const char* username;
    const char* logged;
  };
  const Case cases[] = {{"ann", "bob", "ann"}, {nullptr, "bob", "bob"}, {nullptr, nullptr, ""}};
  for (const auto& c : cases) {
    c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
    c.username ? setenv("USERNAME", c.username, 1) : unsetenv("USERNAME");
    test::write_file(f.home.sub("home/.ssh/id_ed25519"), "");  // blank: skipped
    f.sshd->client_key(f.home.sub("home/.ssh/id_rsa"), "rsa", false);
    EXPECT_EQ(f.connect(spec).text, "The server refused the key");
    std::filesystem::remove(f.home.sub("home/.ssh/id_rsa"));
    std::filesystem::remove(f.home.sub("home/.ssh/id_rsa.pub"));
    const std::string want = std::string("for user ") + c.logged + " service ssh-connection method publickey";
    EXPECT_NE(f.sshd->log().find(std::string("userauth-request ") + want), std::string::npos) << c.logged;
  }
  unsetenv("USERNAME");
}

TEST(SshConnect, UnreachableSilentAndNoSubsystem) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  auto connect = [&](Json spec) {
    return test::call(st, "remote_connect", Json{{"spec", spec}, {"password", nullptr}, {"save", false}, {"trust", nullptr}});
  };
  Json spec{{"proto", "sftp"}, {"host", "no-such-host.invalid"}, {"user", "x"}};
  EXPECT_EQ(connect(spec).text, "Cannot connect to no-such-host.invalid: could not resolve to any address");
  // A closed port: the system's text with its number.
  spec["host"] = "[127.0.0.1]";
  spec["port"] = test::free_port();
  Answer a = connect(spec);
  EXPECT_EQ(a.text, "Cannot connect to [127.0.0.1]: Connection refused (os error 111)");

  // A listener that never greets: the time-out text after the (shortened) deadline.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  remote_timeouts().connect_ms = 1000;
  spec["host"] = " 127.0.0.1";
  spec["port"] = ntohs(addr.sin_port);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(spec).text, " 127.0.0.1 does not answer (timeout)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  remote_timeouts().connect_ms = 20000;
  ::close(lfd);

  // No sftp subsystem: the SFTP start's failure text.
  Fixture f(test::SshdOptions{.sftp = false});
  f.sshd->client_key(f.home.sub("home/.ssh/id_ed25519"), "ed25519", true);
  a = f.trusted_connect(f.sshd->spec(f.user));
  EXPECT_EQ(a.text.rfind("I/O: ", 0), 0u) << a.text;
}

TEST(SshSession, IdsCloseAndRequests) {
  Fixture f;
  f.sshd->client_key(f.home.sub("home/.ssh/id_ed25519"), "ed25519", true);
  Json spec = f.sshd->spec(f.user);
  Answer a = f.trusted_connect(spec);
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(Json::parse(a.text)["id"], 1);
  // A failed connect uses up no id.
  Json bad = spec;
  bad["host"] = "   ";
  EXPECT_EQ(f.connect(bad).text, "Invalid server name");
  spec["path"] = "/srv/data";
  a = f.connect(spec);
  auto j = Json::parse(a.text);
  EXPECT_EQ(j["id"], 2);
  EXPECT_EQ(j["home"], (Json{"srv", "data"}));
  spec["path"] = "   ";
  a = f.connect(spec);
  j = Json::parse(a.text);
  EXPECT_EQ(j["id"], 3);
  std::string pw_home = test::run_capture("getent passwd " + f.user + " | cut -d: -f6");
  pw_home.pop_back();
  EXPECT_EQ(j["home"], Json(test::components(pw_home)));

  // Many requests from many threads on one session, each answered by its own id.
  auto s = get_session(*f.st, 1);
  ASSERT_TRUE(s.ok());
  SftpClient* c = (*s)->sftp();
  ASSERT_NE(c, nullptr);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        static const char* const kPaths[] = {"/", "/usr", "/etc", "/usr/bin", "/usr/lib"};
        const std::string path = kPaths[(t + i) % 5];
        std::vector<SftpClient::Pending> p;
        for (int k = 0; k < 3; ++k) p.push_back(c->send(sftp::kRealpath, sftp::Writer().str(path).bytes()));
        for (auto& x : p) {
          auto r = c->wait(x);
          if (r.ok() && r.value().type == sftp::kName) ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 20 * 3);
  auto missing = c->request(sftp::kStat, sftp::Writer().str("/no/such/entry").bytes());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(sftp_error_text(SftpClient::status_error(missing.value())), "No such file or folder");

  // Closing twice, and an id never issued, answer null; the id is gone afterwards.
  EXPECT_EQ(test::call(f.st, "remote_close", Json{{"id", 1}}).text, "null");
  EXPECT_EQ(test::call(f.st, "remote_close", Json{{"id", 1}}).text, "null");
  EXPECT_EQ(test::call(f.st, "remote_close", Json{{"id", 99}}).text, "null");
  EXPECT_EQ(get_session(*f.st, 1).error(), "The connection was closed: connect again.");
  // The command still holding the session sees its requests fail, not crash.
  for (int i = 0; i < 100 && c->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto after = c->realpath(".");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(sftp_error_text(after.error()).rfind("I/O: ", 0), 0u);
}

TEST(SshSession, FrozenServerTimeoutThenKeepAliveClose) {
  Fixture f;
  f.sshd->client_key(f.home.sub("home/.ssh/id_ed25519"), "ed25519", true);
  Json spec = f.sshd->spec(f.user);
  // The waits come back and the stopped processes go on whatever the outcome, so a
  // failure here leaves no frozen server and no shortened waits to the next test.
  struct Restore {
    std::string tree;
    ~Restore() {
      if (!tree.empty()) test::run_capture("kill -CONT $(" + tree + ") 2>/dev/null");
      remote_timeouts().request_ms = 60000;
      remote_timeouts().keepalive_ms = 30000;
    }
  } restore;
  remote_timeouts().request_ms = 300;
  remote_timeouts().keepalive_ms = 400;
  Answer a = f.trusted_connect(spec);
  ASSERT_FALSE(a.is_error()) << a.text;
  auto s = get_session(*f.st, Json::parse(a.text)["id"].get<std::uint32_t>());
  SftpClient* c = (*s)->sftp();
  // The server and every process below it stop, the session's own included.
  const std::string tree = "t() { echo $1; for c in $(pgrep -P $1); do t $c; done; }; t " + std::to_string(f.sshd->pid());
  restore.tree = tree;
  test::run_capture("kill -STOP $(" + tree + ")");
  auto r = c->realpath(".");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sftp_error_text(r.error()), "Timeout");
  EXPECT_TRUE(c->alive());  // a time-out keeps the session
  // Four unanswered keep-alives, then the connection closes.
  for (int i = 0; i < 60 && c->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(c->alive());
  r = c->realpath(".");
  EXPECT_EQ(sftp_error_text(r.error()).rfind("I/O: ", 0), 0u);
}

}  // namespace
}  // namespace qv
