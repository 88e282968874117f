// The update check: the document and version rules by table, then the whole check against
// a real HTTPS server on 127.0.0.1 with a throwaway certificate authority.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "app/test_support.hpp"
#include "desktop/update_check.hpp"

extern char** environ;

namespace qv {
namespace {

using Parts = std::vector<std::uint64_t>;

TEST(UpdateCheck, VersionParts) {
  const std::pair<const char*, Parts> cases[] = {
      {"2.9.51", {2, 9, 51}},
      {"  v2.10.0 \t", {2, 10, 0}},
      {"vv2.1", {2, 1}},
      {"V3", {0}},
      {"", {0}},
      {"abc", {0}},
      {".5.", {0, 5, 0}},
      {"2.9.52-beta", {2, 9, 52}},
      {"18446744073709551615.1", {18446744073709551615ull, 1}},
      {"18446744073709551616.0.1", {0, 0, 1}},
      {"\xe3\x80\x80" "1.2", {1, 2}},
  };
  for (auto& [text, parts] : cases) EXPECT_EQ(parse_version_parts(text), parts) << text;

  const std::pair<const char*, bool> newer[] = {
      {"2.9.51", false}, {"2.9.5", false},  {"2.9.52-beta", true}, {"2.9.51.0", true}, {"3", true},
      {"2.10", true},    {"0.0", false},    {"abc", false},        {"V3", false},      {"", false},
      {"18446744073709551616.0.1", false},  {"v2.10.0", true},     {"2.9", false},     {"1.99.99", false},
  };
  for (auto& [text, want] : newer) EXPECT_EQ(is_newer_version(text), want) << text;
}

TEST(UpdateCheck, Manifest) {
  const std::string site = "https://site.test";
  struct Case {
    const char* doc;
    bool usable;
    const char* latest;
    const char* url;
    const char* notes;
    bool newer;
  };
  const Case cases[] = {
      {R"({"latest": "", "version": "3.0"})", true, "3.0", "https://site.test/#download", "", true},
      {R"({"latest": " v2.10.0 "})", true, " v2.10.0 ", "https://site.test/#download", "", true},
      {R"({"latest": "  ", "version": "9"})", true, "  ", "https://site.test/#download", "", false},
      {R"({"version": "2.9.51", "url": "https://x/y", "notes": " one line \n"})", true, "2.9.51", "https://x/y",
       "one line", false},
      {R"({"latest": "3", "notes": [" a ", "", "  ", "b"]})", true, "3", "https://site.test/#download", "a\nb", true},
      {R"({"notes": []})", true, "", "https://site.test/#download", "", false},
      {R"({"notes": null, "other": {"x": [1, 2]}, "more": 5})", true, "", "https://site.test/#download", "", false},
      {R"(["2.0", "3.0"])", true, "3.0", "https://site.test/#download", "", true},
      {R"(["2.0", "", "https://u", ["n"]])", true, "2.0", "https://u", "n", false},
      {"  \n{}\t ", true, "", "https://site.test/#download", "", false},
      {R"({"version": null})", false},
      {R"({"latest": 3})", false},
      {R"({"url": null})", false},
      {R"({"notes": 5})", false},
      {R"({"notes": ["a", 1]})", false},
      {R"({"notes": {"a": "b"}})", false},
      {R"({"latest": "3", "latest": "4"})", false},
      {R"({"other": 1, "other": 2})", false},
      {R"(["1", "2", "3", null, "5"])", false},
      {R"({"latest": "3"} x)", false},
      {R"("3.0")", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.doc);
    EXPECT_EQ(m.has_value(), c.usable) << c.doc;
    if (!m || !c.usable) continue;
    auto info = update_info_from(*m, site);
    EXPECT_EQ(info.current, "2.9.51");
    EXPECT_EQ(info.latest, c.latest) << c.doc;
    EXPECT_EQ(info.url, c.url) << c.doc;
    EXPECT_EQ(info.notes, c.notes) << c.doc;
    EXPECT_EQ(info.newer, c.newer) << c.doc;
  }
  // Nested objects may repeat their own keys: only the document's keys count.
  EXPECT_TRUE(parse_manifest(R"({"x": {"a": 1, "a": 2}, "latest": "3"})").has_value());
  EXPECT_EQ(update_info_json(UpdateInfo{}), R"({"current":"2.9.51","latest":"","newer":false,"url":"","notes":""})");
}

// Runs the probe in a shell and is true only when it succeeds, since echo y runs only after a zero
// exit.
bool have(const char* probe) { return test::run_capture(std::string(probe) + " >/dev/null 2>&1 && echo y") == "y\n"; }

// A server process of the test's own; stopped at the end.
struct Server : test::PortServer {
  // Starts the test's Python HTTPS server with the throwaway certificate and key. With plain set,
  // the same script serves without TLS.
  Server(const std::string& dir, bool plain) : PortServer(arguments(dir, plain)) {}
  static std::vector<std::string> arguments(const std::string& dir, bool plain) {
    std::vector<std::string> a = {"/usr/bin/python3", std::string(QV_DESKTOP_TESTDATA) + "/update_server.py",
                                  dir + "/cert.pem", dir + "/key.pem"};
    if (plain) a.push_back("--plain");
    return a;
  }
};

class UpdateServer : public ::testing::Test {
 protected:
  // Runs once per suite. If python3, openssl or the certificate step is missing, tls_ is left null
  // so that every test stops in SetUp.
  static void SetUpTestSuite() {
    if (!have("command -v /usr/bin/python3") || !have("command -v openssl")) return;
    dir_ = new std::string(test::run_capture("mktemp -d /tmp/qv-update-XXXXXX"));
    // mktemp's output ends with a newline, which would otherwise become part of every path.
    dir_->pop_back();
    int st = 0;
    test::run_capture("cd " + *dir_ +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
                      &st);
    if (st != 0) return;
    tls_ = new Server(*dir_, false);
    plain_ = new Server(*dir_, true);
  }
  // Deleting the servers stops their processes. Deleting null pointers after a skipped setup does
  // nothing.
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    if (dir_) test::run_capture("rm -rf " + *dir_);
    delete dir_;
  }
  void SetUp() override {
    // In CI the missing tools are a failure, so the HTTPS tests cannot be skipped there without
    // notice.
    if (!tls_ || !tls_->port || !plain_->port) {
      if (std::getenv("CI")) FAIL() << "the update server needs /usr/bin/python3 and openssl (apt-get install python3 openssl)";
      GTEST_SKIP() << "python3 or openssl missing";
    }
    // libcurl honours these proxy variables, and the check has to reach the local server directly.
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                          "NO_PROXY", "no_proxy"})
      unsetenv(v);
    // Trust is limited to the throwaway certificate, which TrustAndLimits swaps for the system
    // bundle to see the check fail.
    setenv("QUORVANTILE_CA_FILE", (*dir_ + "/cert.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORVANTILE_CA_FILE"); }

  UpdateInfo check(const std::string& c, std::chrono::milliseconds overall = std::chrono::milliseconds(20000)) {
    UpdateCheckOptions o;
    o.site = "https://127.0.0.1:" + std::to_string(tls_->port) + "/" + c;
    o.website = "https://site.test";
    o.overall_limit = overall;
    return check_update_blocking(o);
  }
  static void expect_failure(const UpdateInfo& i, const std::string& what) {
    // Any failure must match the default record exactly, with only current set.
    EXPECT_EQ(update_info_json(i), R"({"current":"2.9.51","latest":"","newer":false,"url":"","notes":""})") << what;
  }
  static inline std::string* dir_ = nullptr;
  static inline Server* tls_ = nullptr;
  static inline Server* plain_ = nullptr;
};

// Each case name selects a behaviour of the test server: body sizes, statuses, invalid UTF-8,
// redirect chains and a redirect to the plain server.
TEST_F(UpdateServer, Answers) {
  auto ok = check("newer");
  EXPECT_TRUE(ok.newer);
  EXPECT_EQ(ok.latest, "99.0");
  EXPECT_EQ(ok.url, "https://example.org/dl");
  EXPECT_EQ(ok.notes, "a");

  // 65536 bytes is exactly kUpdateBodyLimit and is still accepted.
  auto limit = check("ok-65536");
  EXPECT_EQ(limit.latest, "3.0");
  EXPECT_TRUE(limit.newer);
  expect_failure(check("ok-65537"), "65,537 bytes");
  expect_failure(check("ok-1000000"), "a megabyte");
  // 304, 404 and 500 fail on the status. 204 is in the 2xx range but fails because its body is
  // empty.
  for (const char* s : {"status-304", "status-404", "status-500", "status-204"}) expect_failure(check(s), s);
  expect_failure(check("utf8"), "invalid UTF-8");
  // Ten redirects are within CURLOPT_MAXREDIRS. Eleven are one too many.
  EXPECT_TRUE(check("redirect-10").newer);
  expect_failure(check("redirect-11"), "eleven redirects");
  // The plain server would answer a newer version: only the protocol rule refuses it.
  expect_failure(check("to-http-" + std::to_string(plain_->port)), "redirect to http");
}

TEST_F(UpdateServer, TrustAndLimits) {
  // An authority the check does not trust.
  setenv("QUORVANTILE_CA_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  // The system bundle does not hold the throwaway authority, so verification fails.
  expect_failure(check("newer"), "untrusted certificate");
  setenv("QUORVANTILE_CA_FILE", (*dir_ + "/cert.pem").c_str(), 1);

  // A plain http site is never asked.
  UpdateCheckOptions o;
  // The protocol rule refuses the http URL before any connection, even though the plain server
  // would answer.
  o.site = "http://127.0.0.1:" + std::to_string(plain_->port) + "/newer";
  o.website = "https://site.test";
  expect_failure(check_update_blocking(o), "http site");
  // A build without a site asks nobody.
  o.site.clear();
  expect_failure(check_update_blocking(o), "no site");

  // The silent server never replies, so only the 1500 ms overall limit ends the check. It has to
  // take at least about that long and end well before the 20-second default.
  auto t0 = std::chrono::steady_clock::now();
  expect_failure(check("silent", std::chrono::milliseconds(1500)), "silent server");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(5000));

  // The command reads the site from the environment.
  setenv("QV_UPDATE_SITE", ("https://127.0.0.1:" + std::to_string(tls_->port) + "/newer").c_str(), 1);
  // Goes through the command router, so the environment, the default options and the JSON text are
  // all exercised.
  auto st = std::make_shared<AppState>();
  auto a = test::call(st, "app_check_update", Json::object());
  // The variable is cleared right after the call, so later tests see the build's own site.
  unsetenv("QV_UPDATE_SITE");
  EXPECT_EQ(a.text, R"({"current":"2.9.51","latest":"99.0","newer":true,"url":"https://example.org/dl","notes":"a"})");
}

}  // namespace
}  // namespace qv
