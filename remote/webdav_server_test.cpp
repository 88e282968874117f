// WebDAV against a real Apache with mod_dav on 127.0.0.1: the remote commands end to end,
// the folder operations' statuses, and transfers compared with the served files and with
// curl on the same files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "app/test_support.hpp"
#include "remote/backends.hpp"
#include "remote/webdav_client.hpp"
#include "remote/webdav_fixture.hpp"
#include "remote/webdav_ops.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
// Sizes in bytes: KiB is 1024, MiB is 1048576.
constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

// The same seed always yields the same bytes, and each byte is the low 8 bits of one 64-bit draw.
std::string random_bytes(std::uint64_t size, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(g());
  return data;
}

// Sets both the access and the modification time. A failing ASSERT here ends only this helper, not
// the calling test.
void set_mtime(const std::string& path, time_t sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

void no_proxy() {
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    unsetenv(v);
  setenv("NO_PROXY", "127.0.0.1", 1);
}

class Dav : public ::testing::Test {
 protected:
  // One Apache serves the whole suite. When a program is missing, server_ stays null and every
  // test skips in SetUp.
  static void SetUpTestSuite() {
    if (!test::need_program("/usr/sbin/apache2", "apache2") || !test::need_program("htpasswd", "apache2-utils") ||
        !test::need_program("curl", "curl"))
      return;
    no_proxy();
    server_ = new test::Apache();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each test works in a folder named after the test, handed to the server's user so Apache may
  // write in it when run as root.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "apache2, apache2-utils or curl is missing";
    ASSERT_TRUE(server_->running());
    no_proxy();
    // Each test in a folder of its own below the document root.
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    top_ = server_->root() + "/" + name_;
    fs::create_directories(top_);
    server_->give_files();
  }
  // Without a server there is no folder to remove.
  void TearDown() override {
    std::error_code ec;
    if (server_) fs::remove_all(top_, ec);
  }

  // Builds a connection directly from a Spec, bypassing the commands; conn("wrong") gives one with
  // a bad password.
  std::shared_ptr<WebDavConn> conn(const std::string& password = test::Apache::kPassword,
                                   const std::string& user = test::Apache::kUser) const {
    Spec s;
    s.proto = Proto::Dav;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(server_->port());
    s.user = user;
    return std::make_shared<WebDavConn>(webdav_conn_new(s, Secret(password)));
  }
  // The server path of a name in the test's folder.
  std::string sp(const std::string& rel = "") const { return "/" + name_ + (rel.empty() ? "" : "/" + rel); }
  // The local path of sp(rel), since the document root maps server paths one to one.
  std::string local(const std::string& rel) const { return top_ + "/" + rel; }
  // Writes straight into the document root. An mtime of 0 leaves the file's time as written.
  void put(const std::string& rel, const std::string& data, time_t mtime = 0) const {
    test::write_file(local(rel), data);
    if (mtime) set_mtime(local(rel), mtime);
    server_->give_files();
  }
  // curl serves as a reference client with the same credentials; -s keeps its progress output out
  // of the result.
  std::string curl(const std::string& args) const {
    return test::run_capture(fmt::format("curl -s -u {}:{} {}", test::Apache::kUser, test::Apache::kPassword, args));
  }
  std::string url(const std::string& server_path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), server_path);
  }

  // save false and trust null, so nothing of the connection is kept after the test.
  Answer connect(const std::shared_ptr<AppState>& st, const Json& spec, const char* password) {
    return test::call(st, "remote_connect",
                      Json{{"spec", spec}, {"password", password}, {"save", false}, {"trust", nullptr}});
  }

  static test::Apache* server_;
  std::string name_, top_;
};
// The suite's shared server, created in SetUpTestSuite.
test::Apache* Dav::server_ = nullptr;

// Gives JSON null when no entry has the name, so a comparison fails instead of throwing.
Json entry_named(const Json& list, const std::string& name) {
  for (const auto& e : list)
    if (e["name"] == name) return e;
  return nullptr;
}

TEST_F(Dav, CommandsListStatAndChangeTheServersFiles) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  put("a b.txt", "0123456789", 1500000000);
  put("sub/inner", "x");
  // A name with escaped high bytes and with %, #, ?, ~ and a space, all of which must be escaped
  // in a URL.
  const std::string odd = "\xC3\x9C%#?~ n\xC3\xAF";
  put(odd, "odd", 1600000000);

  Answer c = connect(st, server_->spec(sp()), test::Apache::kPassword);
  ASSERT_FALSE(c.is_error()) << c.text;
  Json opened = Json::parse(c.text);
  // The start path comes back split into components.
  EXPECT_EQ(opened["home"], Json::array({name_}));
  const auto id = opened["id"].get<std::uint32_t>();

  Answer l = test::call(st, "remote_list", Json{{"id", id}, {"path", {name_}}});
  ASSERT_FALSE(l.is_error()) << l.text;
  Json list = Json::parse(l.text);
  ASSERT_EQ(list.size(), 3u) << l.text;  // no own entry
  EXPECT_EQ(entry_named(list, "a b.txt"),
            Json::parse(R"({"name":"a b.txt","isDir":false,"size":10,"mtime":1500000000000.0,"hidden":false})"));
  EXPECT_EQ(entry_named(list, odd)["size"], 3);
  EXPECT_EQ(entry_named(list, odd)["mtime"], 1600000000000.0);
  EXPECT_EQ(entry_named(list, "sub")["isDir"], true);
  // A folder has size 0; Apache answers its length in a 404 propstat.
  EXPECT_EQ(entry_named(list, "sub")["size"], 0);

  // Apache's answer shows what the reader copes with: two prefixes for DAV: and a 404
  // propstat beside the 200 one for a folder's length.
  const std::string raw = curl("-X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data-binary " +
                               test::shell_quote(kPropfindBody) + " " + url("/" + name_ + "/"));
  EXPECT_NE(raw.find("xmlns:lp1=\"DAV:\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("404 Not Found"), std::string::npos) << raw;

  Answer s = test::call(st, "remote_stat", Json{{"id", id}, {"path", {name_, odd}}});
  ASSERT_FALSE(s.is_error()) << s.text;
  EXPECT_EQ(Json::parse(s.text)["name"], odd);
  // A missing path answers JSON null rather than an error.
  EXPECT_EQ(test::call(st, "remote_stat", Json{{"id", id}, {"path", {name_, "missing"}}}).text, "null");
  // The empty path is the root, answered without a request.
  EXPECT_EQ(test::call(st, "remote_stat", Json{{"id", id}, {"path", Json::array()}}).text,
            R"({"name":"","isDir":true,"size":0,"mtime":0.0,"hidden":false})");

  // Both levels are made, whereas webdav_mkdir_task alone answers 409 for a missing parent.
  Answer m = test::call(st, "remote_mkdir", Json{{"id", id}, {"path", {name_, "new", "deeper"}}});
  ASSERT_FALSE(m.is_error()) << m.text;
  EXPECT_TRUE(fs::is_directory(local("new/deeper")));

  // The target contains '#', which must be escaped in the Destination header.
  Answer r = test::call(st, "remote_rename",
                        Json{{"id", id}, {"from", {name_, "a b.txt"}}, {"to", {name_, "new", "c#d.txt"}}});
  ASSERT_FALSE(r.is_error()) << r.text;
  EXPECT_EQ(test::read_file(local("new/c#d.txt")), "0123456789");
  EXPECT_FALSE(fs::exists(local("a b.txt")));

  // Onto an existing name: Overwrite F makes the server refuse, and nothing is replaced.
  Answer over =
      test::call(st, "remote_rename", Json{{"id", id}, {"from", {name_, odd}}, {"to", {name_, "new", "c#d.txt"}}});
  EXPECT_EQ(over.text, "Rename: the server answered 412");
  EXPECT_EQ(test::read_file(local("new/c#d.txt")), "0123456789");

  Answer rm = test::call(st, "remote_remove", Json{{"id", id}, {"path", {name_, "new"}}});
  ASSERT_FALSE(rm.is_error()) << rm.text;
  EXPECT_FALSE(fs::exists(local("new")));
  // The second remove finds nothing, and the server's 404 becomes the text.
  EXPECT_EQ(test::call(st, "remote_remove", Json{{"id", id}, {"path", {name_, "new"}}}).text,
            "Delete: the server answered 404");
  // Removing the root is refused before any request.
  EXPECT_EQ(test::call(st, "remote_remove", Json{{"id", id}, {"path", Json::array()}}).text,
            "Refusing to delete the root of the server");
  EXPECT_EQ(test::call(st, "remote_list", Json{{"id", id}, {"path", {name_, "gone"}}}).text, "No such file or folder");
  test::call(st, "remote_close", Json{{"id", id}});
}

TEST_F(Dav, ConnectProbesTheStartFolder) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  // The root sends nothing, so a wrong password shows only at the first listing.
  Answer root = connect(st, server_->spec(""), "wrong");
  ASSERT_FALSE(root.is_error()) << root.text;
  const auto id = Json::parse(root.text)["id"].get<std::uint32_t>();
  EXPECT_EQ(test::call(st, "remote_list", Json{{"id", id}, {"path", Json::array()}}).text,
            "Wrong user name or password");

  // A start folder is probed with PROPFIND, so a wrong password fails at connect.
  EXPECT_EQ(connect(st, server_->spec(sp()), "wrong").text, "Wrong user name or password");
  // A start folder the server does not have is accepted; listing it says so.
  Answer missing = connect(st, server_->spec("  " + sp("nothing") + " "), test::Apache::kPassword);
  ASSERT_FALSE(missing.is_error()) << missing.text;
  EXPECT_EQ(Json::parse(missing.text)["home"], Json::array({name_, "nothing"}));
  EXPECT_EQ(
      test::call(st, "remote_list", Json{{"id", Json::parse(missing.text)["id"]}, {"path", {name_, "nothing"}}}).text,
      "No such file or folder");
}

TEST_F(Dav, FolderTasksAndTheirStatuses) {
  auto c = conn();
  put("f", "1");
  put("dir/x", "2");
  // With or without a trailing "/": the same request and the same own entry dropped.
  for (const std::string& p : {sp("dir"), sp("dir") + "/", sp("dir") + "//"}) {
    auto l = webdav_list_task(c, p);
    ASSERT_TRUE(l.ok()) << l.error();
    ASSERT_EQ(l->size(), 1u) << p;
    EXPECT_EQ((*l)[0].name, "x");
  }
  EXPECT_TRUE(webdav_mkdir_task(c, sp("made")).ok());
  // The second MKCOL on the same name gets 405.
  EXPECT_TRUE(webdav_mkdir_task(c, sp("made")).ok()) << "405 for an existing folder is success";
  auto deep = webdav_mkdir_task(c, sp("no/parent"));
  ASSERT_FALSE(deep.ok());
  // MKCOL below a missing parent gets 409.
  EXPECT_EQ(deep.error(), "New folder: the server answered 409");
  EXPECT_FALSE(webdav_remove_task(conn("wrong"), sp("f")).ok());
  EXPECT_EQ(webdav_remove_task(conn("wrong"), sp("f")).error(), "Wrong user name or password");
  EXPECT_EQ(webdav_rename_task(conn("wrong"), sp("f"), sp("g")).error(), "Wrong user name or password");
  EXPECT_TRUE(fs::exists(local("f")));
  auto stat = webdav_stat_task(c, sp("f"));
  ASSERT_TRUE(stat.ok() && stat->has_value());
  EXPECT_EQ((*stat)->size, 1u);
  // Clears the log, so logged() finds only the MOVE that follows.
  server_->clear_requests();
  EXPECT_TRUE(webdav_rename_task(c, sp("f"), sp("g h")).ok());
  // The Destination is logged as a full URL with the space escaped as %20, and 201 means created.
  const std::string move =
      fmt::format("MOVE /{}/f 201 range=- dest=http://127.0.0.1:{}/{}/g%20h over=F", name_, server_->port(), name_);
  EXPECT_TRUE(server_->logged(move)) << server_->requests();
  EXPECT_TRUE(webdav_remove_task(c, sp("dir")).ok());
  EXPECT_FALSE(fs::exists(local("dir")));
}

TEST_F(Dav, OneSessionServesSeveralThreadsAtOnce) {
  auto c = conn();
  for (int i = 0; i < 20; ++i)
    put(fmt::format("f{:02}", i), std::string(static_cast<std::size_t>(i) * 1000, 'a' + i % 26));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        auto l = webdav_list_task(c, sp());
        // For t = 5 and round = 7 this stats f12, which must be 12000 bytes.
        auto one = webdav_stat_task(c, sp(fmt::format("f{:02}", (t + round) % 20)));
        if (l.ok() && l->size() == 20 && one.ok() && one->has_value() &&
            (*one)->size == static_cast<std::uint64_t>((t + round) % 20) * 1000)
          ++good;
      }
    });
  for (auto& th : threads) th.join();
  // Six threads times eight rounds: 48 rounds, all of which must succeed.
  EXPECT_EQ(good.load(), 48);
}

struct Collected {
  Status result;
  std::vector<std::size_t> chunks;
  std::string data;
};

// Records every chunk's size and bytes. after_chunk runs after each chunk and is used to cancel
// midway.
Collected download(const std::shared_ptr<WebDavConn>& c, const std::string& path, std::optional<std::uint64_t> limit,
                   OpFlagRef cancel = std::make_shared<OpFlag>(), std::function<void(Collected&)> after_chunk = {}) {
  Collected out;
  out.result = webdav_download_to(
      c, path, limit,
      [&](const char* p, std::size_t n) {
        out.chunks.push_back(n);
        out.data.append(p, n);
        if (after_chunk) after_chunk(out);
        return 0;
      },
      cancel, [](std::uint64_t) {});
  return out;
}

TEST_F(Dav, DownloadsMatchTheFileAndCurl) {
  auto c = conn();
  // 1048699 bytes: four full chunks of 262144 and a last one of 123.
  const std::string data = random_bytes(MiB + 123, 7);
  put("big.bin", data);
  put("empty", "");

  auto whole = download(c, sp("big.bin"), std::nullopt);
  ASSERT_TRUE(whole.result.ok()) << whole.result.error();
  EXPECT_TRUE(whole.data == data);
  for (auto n : whole.chunks) EXPECT_LE(n, 256 * KiB);
  // Written beside the test's folder, which TearDown does not remove, hence the explicit removal
  // after the comparison.
  const std::string copy = top_ + "/../" + name_ + "-curl.bin";
  curl("-o " + test::shell_quote(copy) + " " + url(sp("big.bin")));
  EXPECT_TRUE(test::read_file(copy) == whole.data);
  fs::remove(copy);

  // Clears the log, so only these ranged downloads are searched.
  server_->clear_requests();
  // A limit of 300 KiB spans two chunks; a limit of 0 must deliver no chunk.
  for (std::uint64_t limit : std::vector<std::uint64_t>{0, 1, 10, 1000, 300 * KiB}) {
    auto part = download(c, sp("big.bin"), limit);
    ASSERT_TRUE(part.result.ok()) << part.result.error();
    EXPECT_TRUE(part.data == data.substr(0, limit)) << limit;
    if (limit == 0) {
      EXPECT_TRUE(part.chunks.empty());
    }
  }
  // The trailing space keeps "bytes=0-9 " from matching within "bytes=0-999". Even a limit of 0
  // shows up as bytes=0-0, answered 206.
  for (const char* range : {"206 range=bytes=0-0 ", "206 range=bytes=0-9 ", "206 range=bytes=0-999 "})
    EXPECT_TRUE(server_->logged(range)) << range << "\n" << server_->requests();

  auto empty = download(c, sp("empty"), std::nullopt);
  EXPECT_TRUE(empty.result.ok());
  // An empty file delivers no chunk at all.
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(download(c, sp("missing"), std::nullopt).result.error(), "No such file or folder");
  EXPECT_EQ(download(conn("wrong"), sp("big.bin"), std::nullopt).result.error(), "Wrong user name or password");
  // A folder answers no file.
  EXPECT_FALSE(download(c, sp(), std::nullopt).result.ok());

  // Cancelled before the start: no chunk is delivered.
  auto before = std::make_shared<OpFlag>();
  before->set(true);
  auto cancelled = download(c, sp("big.bin"), std::nullopt, before);
  EXPECT_EQ(cancelled.result.error(), "Cancelled");
  EXPECT_TRUE(cancelled.chunks.empty());
  auto during = std::make_shared<OpFlag>();
  // Cancelled right after the first chunk, so what arrived must be a true prefix of the file.
  auto stopped = download(c, sp("big.bin"), std::nullopt, during, [&](Collected&) { during->set(true); });
  EXPECT_EQ(stopped.result.error(), "Cancelled");
  EXPECT_GE(stopped.chunks.size(), 1u);
  EXPECT_LT(stopped.data.size(), data.size());
  EXPECT_TRUE(stopped.data == data.substr(0, stopped.data.size()));
}

TEST_F(Dav, UploadsMatchCurlAndCarryTheTime) {
  auto c = conn();
  test::TempHome home;
  const std::string src = home.sub("src.bin");
  test::write_file(src, random_bytes(MiB + 5, 9));
  set_mtime(src, 1704067200);  // 2024-01-01 00:00:00 UTC
  test::write_file(home.sub("empty"), "");

  server_->clear_requests();
  std::vector<std::uint64_t> counts;
  // The reported counts must add up to the file's size.
  auto up = webdav_upload_from(c, src, sp("up.bin"), 1704067200, std::make_shared<OpFlag>(),
                               [&](std::uint64_t n) { counts.push_back(n); });
  ASSERT_TRUE(up.ok()) << up.error();
  // curl -T puts the same file, as a reference copy to compare.
  curl("-T " + test::shell_quote(src) + " " + url(sp("curl.bin")));
  EXPECT_TRUE(test::read_file(local("up.bin")) == test::read_file(src));
  EXPECT_TRUE(test::read_file(local("curl.bin")) == test::read_file(local("up.bin")));
  std::uint64_t sum = 0;
  for (auto n : counts) sum += n;
  EXPECT_EQ(sum, MiB + 5);
  ASSERT_TRUE(
      webdav_upload_from(c, home.sub("empty"), sp("empty"), 0, std::make_shared<OpFlag>(), [](std::uint64_t) {}).ok());
  EXPECT_TRUE(fs::exists(local("empty")));
  EXPECT_EQ(fs::file_size(local("empty")), 0u);
  // The log shows the X-OC-Mtime header and the Content-Length the upload sent.
  EXPECT_TRUE(server_->logged(
      fmt::format("PUT /{}/up.bin 201 range=- dest=- over=- depth=- mtime=1704067200 len={}", name_, MiB + 5)))
      << server_->requests();
  // An mtime of 0 sends no header, logged as "mtime=-".
  EXPECT_TRUE(server_->logged(fmt::format("PUT /{}/empty 201 range=- dest=- over=- depth=- mtime=- len=0", name_)))
      << server_->requests();

  EXPECT_EQ(
      webdav_upload_from(conn("wrong"), src, sp("x"), 0, std::make_shared<OpFlag>(), [](std::uint64_t) {}).error(),
      "Wrong user name or password");
  auto missing = webdav_upload_from(c, home.sub("nope"), sp("x"), 0, std::make_shared<OpFlag>(), [](std::uint64_t) {});
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A PUT below a missing parent folder gets 409.
  EXPECT_EQ(webdav_upload_from(c, src, sp("no/parent"), 0, std::make_shared<OpFlag>(), [](std::uint64_t) {}).error(),
            "Upload: the server answered 409");
}

TEST_F(Dav, CancelledUploadsKeepWhatWasThere) {
  auto c = conn();
  test::TempHome home;
  const std::string src = home.sub("src.bin");
  // 8 MiB, so a cancel after 1 MiB always falls midway through the upload.
  test::write_file(src, random_bytes(8 * MiB, 3));
  put("kept.bin", "the original");

  // Before the start: nothing reaches the server.
  auto before = std::make_shared<OpFlag>();
  before->set(true);
  EXPECT_EQ(webdav_upload_from(c, src, sp("new.bin"), 0, before, [](std::uint64_t) {}).error(), "Cancelled");
  EXPECT_FALSE(fs::exists(local("new.bin")));

  // During: a new target goes, an existing one keeps its original content.
  for (const char* target : {"new.bin", "kept.bin"}) {
    auto flag = std::make_shared<OpFlag>();
    std::uint64_t sent = 0;
    auto r = webdav_upload_from(c, src, sp(target), 0, flag, [&](std::uint64_t n) {
      sent += n;
      // The flag is set once 1 MiB has been counted.
      if (sent >= MiB) flag->set(true);
    });
    // The comparison fails on a success instead of calling error() on one.
    EXPECT_EQ(r.ok() ? "" : r.error(), "Cancelled") << target;
  }
  // The new target was removed after the cancel; the existing one kept its content.
  EXPECT_FALSE(fs::exists(local("new.bin")));
  EXPECT_EQ(test::read_file(local("kept.bin")), "the original");
}

TEST_F(Dav, ReadDownloadUploadAndWriteCommands) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  const std::string data = random_bytes(300 * KiB, 11);
  put("f.bin", data, 1400000000);
  Answer c = connect(st, server_->spec(sp()), test::Apache::kPassword);
  ASSERT_FALSE(c.is_error()) << c.text;
  const auto id = Json::parse(c.text)["id"].get<std::uint32_t>();

  // A read of only the first 10 bytes.
  Answer rd = test::call(st, "remote_read", Json{{"id", id}, {"path", {name_, "f.bin"}}, {"limit", 10}});
  ASSERT_FALSE(rd.is_error()) << rd.text;
  EXPECT_EQ(std::string(rd.bytes.begin(), rd.bytes.end()), data.substr(0, 10));

  // Channel 1 gathers the progress messages that "__CHANNEL__:1" refers to.
  auto caller = std::make_shared<test::TestCaller>();
  auto ch = caller->make_channel(1);
  test::CallOptions o;
  o.caller = caller;
  const std::string dest = home.sub("got/f.bin");
  Answer dl = test::call(st, "remote_download",
                         Json{{"id", id},
                              {"path", {name_, "f.bin"}},
                              {"drive", "C"},
                              {"lpath", test::components(dest)},
                              {"op", 41},
                              {"progress", "__CHANNEL__:1"}},
                         o);
  ASSERT_FALSE(dl.is_error()) << dl.text;
  EXPECT_TRUE(test::read_file(dest) == data);
  struct stat sb {};
  ::stat(dest.c_str(), &sb);
  // The server's modification time is carried over to the downloaded file.
  EXPECT_EQ(sb.st_mtime, 1400000000);
  std::uint64_t sum = 0;
  for (auto& m : ch->snapshot()) sum += m.get<std::uint64_t>();
  // The progress messages must add up to the file's size.
  EXPECT_EQ(sum, data.size());

  Answer ul = test::call(st, "remote_upload",
                         Json{{"drive", "C"},
                              {"lpath", test::components(dest)},
                              {"id", id},
                              {"path", {name_, "made", "up.bin"}},
                              {"op", 42},
                              {"progress", "__CHANNEL__:1"}},
                         o);
  ASSERT_FALSE(ul.is_error()) << ul.text;
  EXPECT_TRUE(test::read_file(local("made/up.bin")) == data);

  // A chunked write: staged locally, sent with the last chunk.
  auto chunk = [&](const std::string& part, bool append, bool last) {
    test::CallOptions w;
    w.body = Bytes(part.begin(), part.end());
    Json hdr{{"id", id},  {"path", {name_, "written.txt"}}, {"tag", "t1"}, {"append", append}, {"last", last},
             {"mtime", 0}};
    std::string encoded;
    for (unsigned char ch : hdr.dump())
      encoded += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
    w.headers["x-tb"] = encoded;
    return test::call(st, "remote_write", Json::object(), w);
  };
  // The first chunk starts the staging; the second appends and, being the last, sends the whole
  // file.
  ASSERT_FALSE(chunk("hello ", false, false).is_error());
  Answer last = chunk("world", true, true);
  ASSERT_FALSE(last.is_error()) << last.text;
  EXPECT_EQ(test::read_file(local("written.txt")), "hello world");
}

TEST_F(Dav, HttpsTrustsOnlyTheConfiguredAuthorities) {
  const auto& certs = test::test_certs();
  ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
  test::Apache tls(true);
  ASSERT_TRUE(tls.running());
  tls.give_files();
  // The files are handed to the server's user again after writing.
  test::write_file(tls.root() + "/hello", "hi");
  tls.give_files();
  Spec s;
  s.proto = Proto::Davs;
  s.host = "127.0.0.1";
  s.port = static_cast<std::uint16_t>(tls.port());
  s.user = test::Apache::kUser;
  auto c = std::make_shared<WebDavConn>(webdav_conn_new(s, Secret(test::Apache::kPassword)));

  // The variable names the authority file to trust; the test authority signed this server's
  // certificate.
  setenv("QUORVANTILE_CA_FILE", certs.ca.c_str(), 1);
  auto l = webdav_list_task(c, "/");
  ASSERT_TRUE(l.ok()) << l.error();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "hello");
  auto got = download(c, "/hello", std::nullopt);
  EXPECT_EQ(got.data, "hi");

  setenv("QUORVANTILE_CA_FILE", certs.other_ca.c_str(), 1);
  // A fresh session: nothing of the trusted one's TLS state carries over.
  auto fresh = std::make_shared<WebDavConn>(webdav_conn_new(s, Secret(test::Apache::kPassword)));
  auto refused = webdav_list_task(fresh, "/");
  // Unset before the checks, so a failing ASSERT cannot leave it set for later tests.
  unsetenv("QUORVANTILE_CA_FILE");
  ASSERT_FALSE(refused.ok());
  // The error text must mention the certificate.
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// rclone as a second, independent server: the same operations must read alike.
TEST(DavRclone, ASecondServerReadsAlike) {
  QV_NEED_PROGRAM("/usr/bin/rclone", "rclone");
  QV_NEED_PROGRAM("curl", "curl");
  no_proxy();
  test::TempHome home;
  // rclone serves its root with a directory cache time of 0 s, so files written beside it are
  // listed at once.
  test::Rclone rc(home.sub("rclone"));
  ASSERT_TRUE(rc.running());
  Spec s;
  s.proto = Proto::Dav;
  s.host = "127.0.0.1";
  s.port = static_cast<std::uint16_t>(rc.port());
  s.user = test::Rclone::kUser;
  auto c = std::make_shared<WebDavConn>(webdav_conn_new(s, Secret(test::Rclone::kPassword)));

  // Whether this rclone takes the time from X-OC-Mtime: asked once, with PROPFIND.
  test::write_file(home.sub("probe"), "p");
  ASSERT_TRUE(
      webdav_upload_from(c, home.sub("probe"), "/probe", 1500000000, std::make_shared<OpFlag>(), [](std::uint64_t) {
      }).ok());
  auto probe = webdav_stat_task(c, "/probe");
  ASSERT_TRUE(probe.ok() && probe->has_value());
  // PROPFIND times are in milliseconds, so 1500000000 s reads as 1500000000000.0.
  const bool sets_mtime = (*probe)->mtime == 1500000000000.0;
  if (!sets_mtime) std::cout << "note: this rclone ignores X-OC-Mtime\n";

  test::write_file(rc.root() + "/dir/a b.txt", "0123456789");
  fs::create_directories(rc.root() + "/dir/sub");
  auto l = webdav_list_task(c, "/dir");
  ASSERT_TRUE(l.ok()) << l.error();
  // Exactly the file and the sub folder, without the folder's own entry.
  ASSERT_EQ(l->size(), 2u);
  for (const auto& e : *l) {
    if (e.name == "a b.txt") {
      EXPECT_FALSE(e.is_dir);
      EXPECT_EQ(e.size, 10u);
      EXPECT_GT(e.mtime, 0);
    } else {
      EXPECT_EQ(e.name, "sub");
      EXPECT_TRUE(e.is_dir);
    }
  }
  EXPECT_EQ(webdav_list_task(c, "/nothing").error(), "No such file or folder");
  // A fresh connection with a bad password.
  EXPECT_EQ(webdav_list_task(std::make_shared<WebDavConn>(webdav_conn_new(s, Secret("wrong"))), "/dir").error(),
            "Wrong user name or password");

  const std::string data = random_bytes(700 * KiB, 5);
  test::write_file(home.sub("src"), data);
  set_mtime(home.sub("src"), 1600000000);
  ASSERT_TRUE(webdav_mkdir_task(c, "/dir/new").ok());
  ASSERT_TRUE(webdav_upload_from(c, home.sub("src"), "/dir/new/f.bin", 1600000000, std::make_shared<OpFlag>(),
                                 [](std::uint64_t) {})
                  .ok());
  EXPECT_TRUE(test::read_file(rc.root() + "/dir/new/f.bin") == data);
  auto got = download(c, "/dir/new/f.bin", std::nullopt);
  ASSERT_TRUE(got.result.ok()) << got.result.error();
  const std::string by_curl = test::run_capture(fmt::format("curl -s -u {}:{} http://127.0.0.1:{}/dir/new/f.bin",
                                                            test::Rclone::kUser, test::Rclone::kPassword, rc.port()));
  EXPECT_TRUE(got.data == by_curl);
  EXPECT_TRUE(got.data == data);
  auto part = download(c, "/dir/new/f.bin", 1000);
  EXPECT_TRUE(part.data == data.substr(0, 1000));
  // The time is checked only when the probe showed this rclone keeps it.
  if (sets_mtime) {
    auto st = webdav_stat_task(c, "/dir/new/f.bin");
    ASSERT_TRUE(st.ok() && st->has_value());
    EXPECT_EQ((*st)->mtime, 1600000000000.0);
  }

  ASSERT_TRUE(webdav_rename_task(c, "/dir/new/f.bin", "/dir/g#h.bin").ok());
  EXPECT_TRUE(fs::exists(rc.root() + "/dir/g#h.bin"));
  // Renaming onto an existing name must fail and leave the target's data in place.
  auto onto = webdav_rename_task(c, "/dir/a b.txt", "/dir/g#h.bin");
  EXPECT_FALSE(onto.ok());
  EXPECT_TRUE(test::read_file(rc.root() + "/dir/g#h.bin") == data);
  // A folder with content is removed whole.
  ASSERT_TRUE(webdav_remove_task(c, "/dir").ok());
  EXPECT_FALSE(fs::exists(rc.root() + "/dir"));
}

}  // namespace
}  // namespace qv
