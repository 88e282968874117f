/*
 * Tests the record parser's error texts, the account texts and ports, the host and user checks,
 * path splitting, the SFTP error texts, and the WebDAV base address and login value. Two tests
 * check against python3 and base64 run through a shell, so they need /usr/bin/python3 and base64
 * on the machine.
 */
#include "remote/connection_record.hpp"

#include <gtest/gtest.h>

#include "app/test_support.hpp"
#include "remote/backends.hpp"
#include "remote/sftp_error.hpp"

namespace qv {
namespace {

// Wrapped in a remote_connect call, so rejections carry read_spec's argument prefix.
Result<Spec> read(const Json& spec) {
  CommandCall call;
  call.name = "remote_connect";
  call.args = Json{{"spec", spec}};
  return read_spec(Args(call));
}

TEST(Spec, ReadsRecordsAndNamesWhatIsWrong) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  // An unknown key such as "label" is ignored, and null is accepted for port and keyFile but not
  // for user or path.
  const Case cases[] = {
      {R"({"proto":"sftp","host":"h"})", ""},
      {R"({"proto":"davs","host":"h","port":null,"user":"u","path":"/p","keyFile":null,"label":"mine"})", ""},
      {R"({"host":"h"})", "missing field `proto`"},
      {R"({"proto":"sftp"})", "missing field `host`"},
      {R"({"proto":"http","host":"h"})", "unknown variant `http`"},
      {R"({"proto":"https","host":"h"})", "unknown variant `https`"},
      {R"({"proto":null,"host":"h"})", "invalid type: null"},
      {R"({"proto":"ftp","host":null})", "invalid type: null"},
      {R"({"proto":"ftp","host":"h","user":null})", "invalid type: null, expected a string"},
      {R"({"proto":"ftp","host":"h","path":null})", "invalid type: null, expected a string"},
      {R"({"proto":"ftp","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"proto":"ftp","host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"proto":"ftp","host":"h","port":21.5})", "invalid type: floating point `21.5`, expected u16"},
      {R"({"proto":"ftp","host":"h","port":"21"})", "invalid type: string \"21\", expected u16"},
      {R"({"proto":"ftp","host":"h","keyFile":3})", "invalid type: integer `3`, expected a string"},
      {R"("sftp")", "invalid type: string \"sftp\""},
  };
  for (const auto& c : cases) {
    auto r = read(Json::parse(c.json));
    // An empty expected error marks a record that must be accepted.
    if (!*c.error) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << (r.ok() ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    // Every rejection must hold both the argument prefix and the reason, matched as substrings.
    EXPECT_NE(r.error().find("invalid args `spec` for command `remote_connect`: "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << " -> " << r.error();
  }
  auto full = read(Json::parse(R"({"proto":"dav","host":"H","port":8080,"user":"ann","path":"/x","keyFile":"k"})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->proto, Proto::Dav);
  EXPECT_EQ(full->port, std::optional<std::uint16_t>(8080));
  EXPECT_EQ(full->key_file, std::optional<std::string>("k"));
  // Absent user and path read as empty strings.
  auto missing = read(Json::parse(R"({"proto":"ftp","host":"h"})"));
  EXPECT_EQ(missing->user, "");
  EXPECT_EQ(missing->path, "");
}

TEST(Spec, AccountTextAndPorts) {
  struct Case {
    const char* json;
    const char* account;
  };
  // Port 22, 0 and null all give the default. " Host" keeps its leading space but is lower-cased,
  // and user text is never escaped.
  const Case cases[] = {
      {R"({"proto":"sftp","host":"FileServer","user":"ann"})", "sftp://ann@fileserver:22"},
      {R"({"proto":"sftp","host":"fileserver","user":"ann","port":22})", "sftp://ann@fileserver:22"},
      {R"({"proto":"sftp","host":"fileserver","user":"ann","port":0})", "sftp://ann@fileserver:22"},
      {R"({"proto":"sftp","host":"fileserver","user":"ann","port":null})", "sftp://ann@fileserver:22"},
      {R"({"proto":"sftp","host":"fileserver","user":"ann","port":2222})", "sftp://ann@fileserver:2222"},
      {R"({"proto":"ftp","host":"h"})", "ftp://@h:21"},
      {R"({"proto":"ftps","host":"h","user":"A B"})", "ftps://A B@h:21"},
      {R"({"proto":"dav","host":" Host","user":"u","path":"/p","keyFile":"k"})", "http://u@ host:80"},
      {R"({"proto":"davs","host":"ΟΔΟΣ","user":"u%40"})", "https://u%40@οδος:443"},
  };
  for (const auto& c : cases) {
    auto s = parse_spec(Json::parse(c.json));
    ASSERT_TRUE(s.ok()) << c.json;
    EXPECT_EQ(account_text(*s), c.account) << c.json;
  }
}

// The host's lower-casing is Python's str.lower(), final sigma included.
TEST(Spec, AccountHostLowerCaseMatchesPython) {
  // The hosts go to the script as single-quoted shell words, so none of them may contain a single
  // quote.
  test::TempHome home;
  const std::vector<std::string> hosts = {"ΟΔΟΣ.EXAMPLE", "İSTANBUL", "ǅUNGLA.Org", "ΣΑΣ-ΣΑΣ", "Straße.DE"};
  std::string script = "import sys\nfor h in sys.argv[1:]: print(h.lower())\n";
  test::write_file(home.sub("l.py"), script);
  std::string line = "/usr/bin/python3 " + home.sub("l.py");
  for (const auto& h : hosts) line += " '" + h + "'";
  std::string out = test::run_capture(line);
  std::istringstream in(out);
  for (const auto& h : hosts) {
    std::string want;
    std::getline(in, want);
    Spec s;
    s.host = h;
    // Each output line of the script is matched in order against a default Spec, which gives sftp,
    // an empty user and port 22.
    EXPECT_EQ(account_text(s), "sftp://@" + want + ":22") << h;
  }
}

TEST(Spec, HostAndUserChecks) {
  // Tabs, colons, brackets and "%" pass; only the listed ASCII bytes and empty or white-space-only
  // hosts fail. The last row holds only non-ASCII white space, so the trim must remove it too.
  const std::pair<const char*, bool> hosts[] = {
      {"server", true},         {" server ", true},    {"fe80::1%eth0", true}, {"[::1]", true},
      {"a\tb", true},           {"χώρος.gr", true},    {"host:22", true},      {"two words", false},
      {"a#b", false},           {"a/b", false},        {"a?b", false},         {"a@b", false},
      {"a\\b", false},          {"", false},           {"   ", false},        {"\u3000\u00a0\u2028", false},
  };
  for (const auto& [h, ok] : hosts) {
    Spec s;
    s.host = h;
    auto r = check_host(s);
    EXPECT_EQ(r.ok(), ok) << "[" << h << "]";
    if (!ok) {
      EXPECT_EQ(r.error(), "Invalid server name");
    }
  }
  const std::pair<std::string, bool> users[] = {
      {"", true}, {"ann", true}, {" ann ", true}, {"a\tb", true}, {"a\nb", false}, {"a\rb", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [u, ok] : users) {
    Spec s;
    s.user = u;
    auto r = check_user(s);
    EXPECT_EQ(r.ok(), ok) << u;
    if (!ok) {
      EXPECT_EQ(r.error(), "Invalid user name");
    }
  }
}

TEST(Spec, SplitServerPath) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_server_path("/"), V{});
  EXPECT_EQ(split_server_path(""), V{});
  EXPECT_EQ(split_server_path("/home/ann"), (V{"home", "ann"}));
  // ".." and parts with spaces are kept as they are; only empty and "." parts go.
  EXPECT_EQ(split_server_path("//a/./b/../ c /"), (V{"a", "b", "..", " c "}));
  EXPECT_EQ(split_server_path("rel"), V{"rel"});
}

TEST(SftpErrorText, EveryKind) {
  using E = SftpError;
  // Codes 2 and 3 always get fixed text; the other codes use the server's message when there is
  // one and a fixed text when it is empty.
  const std::pair<E, const char*> cases[] = {
      {E::status(2, "No such file"), "No such file or folder"},
      {E::status(3, "whatever"), "Permission denied"},
      {E::status(4, ""), "Failure"},
      {E::status(4, "disk quota"), "disk quota"},
      {E::status(5, "bad"), "bad"},
      {E::status(0, ""), "Ok"},
      {E::status(0, "done"), "done"},
      {E::status(1, ""), "Eof"},
      {E::status(5, ""), "Bad message"},
      {E::status(6, ""), "No connection"},
      {E::status(7, ""), "Connection lost"},
      {E::status(8, ""), "Operation unsupported"},
      {E::transport("channel closed"), "I/O: channel closed"},
      {E::timeout(), "Timeout"},
      {E::limit("Handle limit reached"), "Limit exceeded: Handle limit reached"},
      {E::unexpected(), "Unexpected packet"},
      {E::other("odd"), "odd"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(sftp_error_text(e), text);
}

// The WebDAV base address and Basic login value, against Python's base64.
TEST(WebDavConn, BaseAndAuthorization) {
  struct Case {
    const char* json;
    const char* password;
    const char* base;
    const char* pair;  // user:password for the oracle; null: no header
  };
  // The base omits the default port, and port 0 as well, and trims the host; an empty user means
  // no Authorization value at all.
  const Case cases[] = {
      {R"({"proto":"dav","host":" files ","port":80,"user":""})", "x", "http://files", nullptr},
      {R"({"proto":"dav","host":"files","port":8080,"user":"ann"})", "", "http://files:8080", "ann:"},
      {R"({"proto":"davs","host":"files","port":443,"user":"ann"})", "pä:ss", "https://files", "ann:pä:ss"},
      {R"({"proto":"davs","host":"files","port":0,"user":"b"})", "12345", "https://files", "b:12345"},
  };
  for (const auto& c : cases) {
    auto s = parse_spec(Json::parse(c.json));
    ASSERT_TRUE(s.ok());
    WebDavConn w = webdav_conn_new(*s, Secret(c.password));
    EXPECT_EQ(w.base, c.base);
    if (!c.pair) {
      EXPECT_FALSE(w.auth.has_value());
      continue;
    }
    ASSERT_TRUE(w.auth.has_value());
    // The expected value comes from base64 -w0 over the user:password pair, so it is compared as
    // one unwrapped line.
    std::string want = test::run_capture(std::string("printf %s '") + c.pair + "' | base64 -w0");
    EXPECT_EQ(std::string(w.auth->view()), "Basic " + want);
  }
}

}  // namespace
}  // namespace qv
