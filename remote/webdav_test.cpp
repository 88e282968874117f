// WebDAV addresses, the connection record, and reading multi-status answers, dates and
// lengths: fixed inputs, no server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "remote/backends.hpp"
#include "remote/webdav_client.hpp"
#include "remote/webdav_ops.hpp"
#include "remote/webdav_xml.hpp"

namespace qv {
namespace {

Spec dav_spec(Proto p, std::string host, std::optional<std::uint16_t> port, std::string user = "") {
  Spec s;
  s.proto = p;
  s.host = std::move(host);
  s.port = port;
  s.user = std::move(user);
  return s;
}

TEST(WebDavConn, BaseCarriesThePortOnlyWhenItIsNotTheDefault) {
  struct Case {
    Proto proto;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* base;
  } cases[] = {
      {Proto::Davs, "example.org", 443, "https://example.org"},
      {Proto::Dav, "example.org", 443, "http://example.org:443"},
      {Proto::Dav, "example.org", 80, "http://example.org"},
      {Proto::Davs, "example.org", 80, "https://example.org:80"},
      {Proto::Dav, "example.org", 0, "http://example.org"},
      {Proto::Dav, "example.org", std::nullopt, "http://example.org"},
      {Proto::Davs, " \tCloud.Example.org \n", 8443, "https://Cloud.Example.org:8443"},
      {Proto::Dav, "::1", 8080, "http://::1:8080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webdav_conn_new(dav_spec(c.proto, c.host, c.port), Secret()).base, c.base) << c.host;
}

TEST(WebDavConn, AuthorizationOnlyWithAUser) {
  // The value is standard padded Base64 of "user:password" (checked against base64(1)).
  EXPECT_EQ(webdav_conn_new(dav_spec(Proto::Dav, "h", {}, "alice"), Secret("s3cret")).auth->view(),
            "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(webdav_conn_new(dav_spec(Proto::Dav, "h", {}, "bob"), Secret()).auth->view(), "Basic Ym9iOg==");
  EXPECT_EQ(webdav_conn_new(dav_spec(Proto::Dav, "h", {}, "Jürgen"), Secret("ü")).auth->view(),
            "Basic SsO8cmdlbjrDvA==");
  EXPECT_FALSE(webdav_conn_new(dav_spec(Proto::Dav, "h", {}, ""), Secret("ignored")).auth.has_value());
}

TEST(WebDavUrl, EncodesEveryByteButTheUnreservedOnes) {
  WebDavConn c;
  c.base = "http://h:8080";
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"/", "http://h:8080/"},
      {"/Docs/a b+c.txt", "http://h:8080/Docs/a%20b%2Bc.txt"},
      {"/100%", "http://h:8080/100%25"},
      {"/a#b?c", "http://h:8080/a%23b%3Fc"},
      {"/keep-._~", "http://h:8080/keep-._~"},
      {"/\xC3\x9Cn\xC3\xAF/", "http://h:8080/%C3%9Cn%C3%AF/"},
      {"/at@x;y=z&w", "http://h:8080/at%40x%3By%3Dz%26w"},
      {"/tab\there\x7F", "http://h:8080/tab%09here%7F"},
      {"/a/b/", "http://h:8080/a/b/"},
  };
  for (const auto& k : cases) EXPECT_EQ(webdav_url(c, k.path), k.url) << k.path;
}

TEST(WebDavPropfind, BodyIsTheFixedOneLineDocument) {
  EXPECT_EQ(std::string(kPropfindBody).size(), 153u);
  EXPECT_EQ(std::string(kPropfindBody).find('\n'), std::string::npos);
}

TEST(WebDavXml, DatesOfRfc1123AreReadLeniently) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 November 1994 08:49:37 GMT", 784111777},
      {"sun, 06 NOV 1994 08:49:37", 784111777},
      {"  Sun,\t06  Nov\u00a01994 08:49:37 UTC extra", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},  // four parts
      {"Sun Nov 6 08:49:37 1994", 0},         // the day is not a number
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:49 GMT", 0},              // two clock pieces
      {"Sun, 06 Nov 1994 08::49:37 GMT", 784111777},  // the empty piece is dropped
      {"Sun, 06 Nov 1994 08:49:37:10 GMT", 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", 0},           // before 1970
      {"Mon, 32 Jan 2024 00:00:00 GMT", 1706745600},  // day 32 of January is 1 February
      {"Fri, 01 Mar 2024 25:00:00 GMT", 1709341200},  // hour 25 is 1 am the next day
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
      {"x, +06 Nov +1994 +08:+49:+37 GMT", 784111777},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dav_date_seconds(c.text), c.seconds) << c.text;
}

TEST(WebDavXml, ContentLengths) {
  struct Case {
    const char* text;
    std::uint64_t size;
  } cases[] = {{"42", 42},
               {"  42\n", 42},
               {"+42", 42},
               {"-1", 0},
               {"4.2", 0},
               {"", 0},
               {"++1", 0},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 0},
               {"0x10", 0}};
  for (const auto& c : cases) EXPECT_EQ(dav_content_length(c.text), c.size) << c.text;
}

TEST(WebDavXml, HrefPaths) {
  struct Case {
    const char* href;
    const char* path;
  } cases[] = {
      {"/dav/a%20b/", "/dav/a b"},
      {"http://example.org:8080/dav/a%20b/", "/dav/a b"},
      {"https://example.org", ""},
      {"/", ""},
      {"/x%zz", "/x%zz"},
      {"/x%FF", "/x\xEF\xBF\xBD"},
      {"/x%c3%a9%C3%A9", "/x\xC3\xA9\xC3\xA9"},
      {"/a+b", "/a+b"},
      {"/trail%", "/trail%"},
      {"/d///", "/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(dav_href_path(c.href), c.path) << c.href;
}

struct Want {
  std::string path, name;
  bool dir;
  std::uint64_t size;
  double mtime;
};

void expect_entries(const char* xml, const std::vector<Want>& want) {
  auto got = read_multistatus(xml);
  ASSERT_TRUE(got.ok()) << got.error() << "\n" << xml;
  ASSERT_EQ(got->size(), want.size()) << xml;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& g = (*got)[i];
    EXPECT_EQ(g.path, want[i].path) << xml;
    EXPECT_EQ(g.entry.name, want[i].name) << xml;
    EXPECT_EQ(g.entry.is_dir, want[i].dir) << g.path;
    EXPECT_EQ(g.entry.size, want[i].size) << g.path;
    EXPECT_EQ(g.entry.mtime, want[i].mtime) << g.path;
    EXPECT_FALSE(g.entry.hidden);
    EXPECT_FALSE(g.entry.link);
  }
}

TEST(WebDavXml, MultistatusFixtures) {
  // Mixed prefixes, a 404 propstat beside the 200 one, a folder with a length.
  expect_entries(R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:">
 <D:href>/dav/</D:href>
 <D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype><lp1:getcontentlength>99</lp1:getcontentlength>
  <lp1:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</lp1:getlastmodified></D:prop>
  <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 <D:propstat><D:prop><D:getcontentlength/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
</D:response>
<ns0:response><ns0:href>http://h/dav/a%20b.txt</ns0:href>
 <ns0:propstat><ns0:prop><ns0:resourcetype/><ns0:getcontentlength> 42 </ns0:getcontentlength></ns0:prop>
  <ns0:status>HTTP/1.1 200 OK</ns0:status></ns0:propstat>
 <ns0:propstat><ns0:prop><ns0:getcontentlength>7</ns0:getcontentlength><ns0:resourcetype><ns0:collection/></ns0:resourcetype></ns0:prop>
  <ns0:status>HTTP/1.1 404 Not Found</ns0:status></ns0:propstat>
</ns0:response>
</D:multistatus>)",
                 {{"/dav", "dav", true, 0, 784111777000.0}, {"/dav/a b.txt", "a b.txt", false, 42, 0}});

  // Later successful propstats win; a propstat without status counts; a nested
  // collection is no folder; foreign elements with DAV's names are ignored.
  expect_entries(R"(<m:multistatus xmlns:m="DAV:" xmlns:x="urn:other">
<m:response><m:href>/f</m:href>
 <m:propstat><m:prop><m:getcontentlength>5</m:getcontentlength></m:prop><m:status>HTTP/1.1 200 OK</m:status></m:propstat>
 <m:propstat><m:prop><m:getcontentlength>6</m:getcontentlength>
   <m:resourcetype><x:wrap><m:collection/></x:wrap></m:resourcetype>
   <x:getcontentlength>1000</x:getcontentlength><x:resourcetype><m:collection/></x:resourcetype></m:prop></m:propstat>
</m:response>
<x:response><x:href>/foreign</x:href></x:response>
<m:response><x:href>/foreign-href</x:href></m:response>
<m:response><m:href></m:href></m:response>
<m:response><m:href>/%FF%zz/</m:href><m:propstat><m:prop><m:getcontentlength>-1</m:getcontentlength></m:prop>
  <m:status>HTTP/1.1 200 OK</m:status></m:propstat></m:response>
</m:multistatus>)",
                 {{"/f", "f", false, 6, 0}, {"/\xEF\xBF\xBD%zz", "\xEF\xBF\xBD%zz", false, 0, 0}});

  // An href nested anywhere below the response counts (the first one), propstats only as
  // direct children, character references resolved, the root answered with its empty path.
  expect_entries(R"(<multistatus xmlns="DAV:"><response>
  <propstat><prop><resourcetype><collection/></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat>
  <x xmlns="urn:o"><href xmlns="DAV:">http://h:1</href></x><href>/ignored</href>
  <wrap xmlns="urn:o"><propstat xmlns="DAV:"><prop><getcontentlength>9</getcontentlength></prop></propstat></wrap>
 </response>
 <response><href>/a&amp;b&#x20;c</href><propstat><status>HTTP/1.1 2000 Odd</status><prop><getcontentlength>3</getcontentlength></prop></propstat></response>
</multistatus>)",
                 {{"", "", true, 0, 0}, {"/a&b c", "a&b c", false, 3, 0}});

  expect_entries(R"(<d:multistatus xmlns:d="DAV:"/>)", {});
}

TEST(WebDavXml, BadDocumentsAreRefused) {
  for (const char* xml :
       {"<d:multistatus xmlns:d=\"DAV:\">", "not xml at all", "",
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
        "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/&b;</d:href></d:response></d:multistatus>",
        "<!DOCTYPE m SYSTEM \"http://127.0.0.1:9/x.dtd\"><m/>"}) {
    auto r = read_multistatus(xml);
    ASSERT_FALSE(r.ok()) << xml;
    EXPECT_EQ(r.error().rfind("Bad WebDAV answer: ", 0), 0u) << r.error();
  }
  auto r = read_multistatus("<!DOCTYPE m><m/>");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Bad WebDAV answer: the answer declares a document type");
}

TEST(WebDavPropfind, RootIsAFolderWithoutARequest) {
  WebDavConn c = webdav_conn_new(dav_spec(Proto::Dav, "127.0.0.1", 9), Secret());
  auto r = webdav_propfind(c, "/");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->is_dir);
  EXPECT_EQ((*r)->name, "");
  EXPECT_EQ((*r)->size, 0u);
  EXPECT_EQ((*r)->mtime, 0);
  // Anything else asks, and an unreachable server is the client's own text.
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  auto other = webdav_propfind(c, "/x");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("127.0.0.1"), std::string::npos) << other.error();
}

}  // namespace
}  // namespace qv
