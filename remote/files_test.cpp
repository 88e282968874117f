// The remote file commands against a real OpenSSH server on 127.0.0.1: the server's
// files are this machine's, so every transfer is compared with the file itself.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/test_support.hpp"
#include "remote/file_ops.hpp"
#include "remote/scripted_sftp_server.inc"
#include "remote/staging.hpp"
#include "remote/timeouts.hpp"
#include "remote/sshd_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

TEST(RemotePathText, ComponentsAndRefusals) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  };
  const Case cases[] = {
      {{}, "/"},
      {{"a", "b"}, "/a/b"},
      {{"..."}, "/..."},
      {{" sp ", "back\\slash", "tab\t", ".hidden"}, "/ sp /back\\slash/tab\t/.hidden"},
      {{"a", ""}, "Invalid name: "},
      {{"a", "..", "b"}, "Invalid name: .."},
      {{"."}, "Invalid name: ."},
      {{"a/b"}, "Invalid name: a/b"},
      {{"line\nfeed"}, "Invalid name: line\nfeed"},
      {{"cr\r"}, "Invalid name: cr\r"},
      {{std::string("nul\0x", 5), ".."}, "Invalid name: " + std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) {
    auto r = remote_path_text(c.in);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out);
  }
}

void write_random(const std::string& path, std::uint64_t size, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string data(size, '\0');
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(&data[i], &v, 8);
  }
  for (std::uint64_t i = size & ~7ull; i < size; ++i) data[i] = static_cast<char>(g());
  test::write_file(path, data);
}

void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat stat_of(const std::string& p) {
  struct stat sb {};
  ::lstat(p.c_str(), &sb);
  return sb;
}

// One server and one open session; `srv` is a folder of this machine the tests reach
// through the server by its absolute path.
struct Remote {
  test::TempHome home;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::unique_ptr<test::Sshd> sshd;
  std::uint32_t id = 0;
  std::string srv = home.sub("srv");
  std::string local = home.sub("local");
  std::string sftp_log = home.sub("sftp-server.log");

  // `server_flags`: run OpenSSH's sftp-server with a request log and these options
  // instead of the built-in one.
  // `password_user`: log in as the server's throwaway unprivileged account (root only)
  // instead of as the current user with a key.
  explicit Remote(std::optional<std::string> server_flags = std::nullopt, bool password_user = false) {
    fs::create_directories(srv);
    fs::create_directories(local);
    test::SshdOptions opt;
    if (server_flags) {
      const std::string script = home.sub("sftp.sh");
      test::write_file(script, "exec /usr/lib/openssh/sftp-server -e -l DEBUG3 " + *server_flags + " 2>>" +
                                   test::quote(sftp_log) + "\n");
      opt.subsystem = "/bin/sh " + script;
    }
    opt.password_account = password_user;
    sshd = std::make_unique<test::Sshd>(home.sub("sshd"), opt);
    sshd->client_key(home.sub("home/.ssh/id_ed25519"), "ed25519", true);
    Json spec = sshd->spec(password_user ? test::Sshd::kPassUser : test::current_user());
    const Json password = password_user ? Json(test::Sshd::kPassword) : Json(nullptr);
    Answer a = connect(spec, nullptr, password);
    if (a.is_error() && a.text.rfind("HOSTKEY_UNKNOWN:", 0) == 0) a = connect(spec, a.text.substr(16), password);
    if (a.is_error()) {
      ADD_FAILURE() << a.text;
      return;
    }
    id = Json::parse(a.text)["id"].get<std::uint32_t>();
  }
  Answer connect(const Json& spec, Json trust, Json password = nullptr) {
    return test::call(st, "remote_connect",
                      Json{{"spec", spec}, {"password", password}, {"save", false}, {"trust", trust}});
  }
  // The server path of a name under srv, as components.
  Json rp(const std::string& rel = "") const {
    return Json(test::components(rel.empty() ? srv : srv + "/" + rel));
  }
  Json lp(const std::string& rel) const { return Json(test::components(local + "/" + rel)); }
  Answer call(const std::string& name, Json args, std::shared_ptr<test::TestCaller> caller = nullptr) {
    test::CallOptions o;
    o.caller = caller;
    return test::call(st, name, args, o);
  }
  // The request kinds the sftp-server logged, in order ("lstat", "opendir", ...).
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(sftp_log);
    std::string line;
    static const std::regex re(R"(request \d+: (\w+))");
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, re) && m[1] != "sent") out.push_back(m[1]);  // not the replies
    return out;
  }
};

struct Transfer {
  Answer answer;
  std::vector<std::uint64_t> pieces;
  std::uint64_t sum() const {
    std::uint64_t s = 0;
    for (auto p : pieces) s += p;
    return s;
  }
};

Transfer run_transfer(Remote& r, const std::string& name, Json args) {
  auto caller = std::make_shared<test::TestCaller>();
  auto ch = caller->make_channel(1);
  args["progress"] = "__CHANNEL__:1";
  Transfer t{r.call(name, args, caller), {}};
  for (auto& m : ch->snapshot()) t.pieces.push_back(m.get<std::uint64_t>());
  return t;
}

Transfer download(Remote& r, const std::string& rel, const std::string& lrel, std::uint32_t op = 5) {
  return run_transfer(r, "remote_download",
                      Json{{"id", r.id}, {"path", r.rp(rel)}, {"drive", "C"}, {"lpath", r.lp(lrel)}, {"op", op}});
}

Transfer upload(Remote& r, const std::string& lrel, Json path, std::uint32_t op = 6) {
  return run_transfer(r, "remote_upload",
                      Json{{"drive", "C"}, {"lpath", r.lp(lrel)}, {"id", r.id}, {"path", path}, {"op", op}});
}

Json entry_named(const Json& list, const std::string& name) {
  for (const auto& e : list)
    if (e["name"] == name) return e;
  return nullptr;
}

TEST(RemoteFiles, ListAndStat) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  test::write_file(r.srv + "/ten", "0123456789");
  set_mtime(r.srv + "/ten", 1500000000, 700000000);
  fs::create_directories(r.srv + "/sub");
  fs::create_symlink("sub", r.srv + "/to-sub");
  fs::create_symlink("ten", r.srv + "/to-ten");
  fs::create_symlink("missing", r.srv + "/dangling");
  fs::create_directories(r.srv + "/empty");

  Answer a = r.call("remote_list", Json{{"id", r.id}, {"path", r.rp()}});
  ASSERT_FALSE(a.is_error()) << a.text;
  Json list = Json::parse(a.text);
  EXPECT_EQ(list.size(), 6u) << a.text;  // no "." or ".."
  EXPECT_EQ(entry_named(list, "ten"),
            Json::parse(R"({"name":"ten","isDir":false,"size":10,"mtime":1500000000000.0,"hidden":false})"));
  Json sub = entry_named(list, "sub");
  EXPECT_EQ(sub["isDir"], true);
  EXPECT_EQ(sub["size"], 0);
  EXPECT_FALSE(sub.contains("link"));
  Json to_sub = entry_named(list, "to-sub");
  EXPECT_EQ(to_sub["isDir"], true);
  EXPECT_EQ(to_sub["link"], true);
  Json to_ten = entry_named(list, "to-ten");
  EXPECT_EQ(to_ten["size"], 10);
  EXPECT_EQ(to_ten["mtime"], 1500000000000.0);
  EXPECT_EQ(to_ten["link"], true);
  EXPECT_EQ(entry_named(list, "dangling"),
            Json::parse(R"({"name":"dangling","isDir":false,"size":0,"mtime":0.0,"hidden":false,"link":true})"));
  EXPECT_EQ(r.call("remote_list", Json{{"id", r.id}, {"path", r.rp("empty")}}).text, "[]");

  struct Case {
    Json path;
    std::string answer;
  };
  const Case errors[] = {
      {r.rp("nope"), "No such file or folder"},
      {r.rp("ten"), "Not a directory"},
      {Json{"a", ".."}, "Invalid name: .."},
  };
  for (const auto& c : errors) {
    Answer e = r.call("remote_list", Json{{"id", r.id}, {"path", c.path}});
    EXPECT_TRUE(e.is_error());
    if (c.answer == "Not a directory")
      EXPECT_FALSE(e.text.empty());  // the server's own text for a file opened as a folder
    else
      EXPECT_EQ(e.text, c.answer);
  }
  // The session is looked up before the path.
  EXPECT_EQ(r.call("remote_list", Json{{"id", 99}, {"path", Json{".."}}}).text,
            "The connection was closed: connect again.");

  // Status: links followed and not marked; a missing entry is null; the root has no name.
  EXPECT_EQ(r.call("remote_stat", Json{{"id", r.id}, {"path", r.rp("nope")}}).text, "null");
  EXPECT_EQ(r.call("remote_stat", Json{{"id", r.id}, {"path", r.rp("dangling")}}).text, "null");
  Json st = Json::parse(r.call("remote_stat", Json{{"id", r.id}, {"path", r.rp("to-sub")}}).text);
  EXPECT_EQ(st["isDir"], true);
  EXPECT_FALSE(st.contains("link"));
  EXPECT_EQ(st["name"], "to-sub");
  Json root = Json::parse(r.call("remote_stat", Json{{"id", r.id}, {"path", Json::array()}}).text);
  EXPECT_EQ(root["name"], "");
  EXPECT_EQ(root["isDir"], true);
  EXPECT_EQ(r.call("remote_stat", Json{{"id", 99}, {"path", Json{""}}}).text,
            "The connection was closed: connect again.");
}

// Sizes around the 256 KiB piece and a large file: read, download and upload each give
// back the same bytes, the progress adds up, and the time arrives in whole seconds.
TEST(RemoteFiles, TransfersOfEverySizeMatchTheFile) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  const std::uint64_t sizes[] = {0, 1, 256 * KiB - 1, 256 * KiB, 256 * KiB + 1, 64 * MiB};
  unsigned seed = 1;
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size);
    write_random(r.srv + "/" + name, size, seed++);
    set_mtime(r.srv + "/" + name, 1600000000, 900000000);
    const std::string want = test::read_file(r.srv + "/" + name);

    if (size <= 1 * MiB) {
      Answer whole = r.call("remote_read", Json{{"id", r.id}, {"path", r.rp(name)}, {"limit", nullptr}});
      ASSERT_EQ(whole.kind, Answer::Kind::Bytes) << whole.text;
      EXPECT_TRUE(std::string(whole.bytes.begin(), whole.bytes.end()) == want);
      Answer head = r.call("remote_read", Json{{"id", r.id}, {"path", r.rp(name)}, {"limit", 10}});
      EXPECT_TRUE(std::string(head.bytes.begin(), head.bytes.end()) == want.substr(0, 10));
    }

    Transfer d = download(r, name, "down/" + name);
    ASSERT_FALSE(d.answer.is_error()) << d.answer.text;
    EXPECT_EQ(d.answer.text, "null");
    EXPECT_TRUE(test::read_file(r.local + "/down/" + name) == want);
    EXPECT_FALSE(fs::exists(r.local + "/down/" + name + ".zq-part"));
    EXPECT_EQ(d.sum(), size);
    for (auto p : d.pieces) EXPECT_TRUE(p > 0 && p <= 256 * KiB) << p;
    EXPECT_EQ(stat_of(r.local + "/down/" + name).st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(stat_of(r.local + "/down/" + name).st_mtim.tv_nsec, 0);

    set_mtime(r.local + "/down/" + name, 1400000000, 500000000);
    Json target = r.rp("up/" + name);
    Transfer u = upload(r, "down/" + name, target);
    ASSERT_FALSE(u.answer.is_error()) << u.answer.text;
    EXPECT_TRUE(test::read_file(r.srv + "/up/" + name) == want);
    EXPECT_EQ(u.sum(), size);
    for (auto p : u.pieces) EXPECT_TRUE(p > 0 && p <= 256 * KiB) << p;
    EXPECT_EQ(stat_of(r.srv + "/up/" + name).st_mtim.tv_sec, 1400000000);
    std::filesystem::remove(r.srv + "/" + name);
    std::filesystem::remove(r.srv + "/up/" + name);
    std::filesystem::remove(r.local + "/down/" + name);
  }
  // A limit past the end gives the whole file; 0 gives nothing.
  test::write_file(r.srv + "/small", "abc");
  EXPECT_EQ(r.call("remote_read", Json{{"id", r.id}, {"path", r.rp("small")}, {"limit", 100}}).bytes.size(), 3u);
  Answer none = r.call("remote_read", Json{{"id", r.id}, {"path", r.rp("small")}, {"limit", 0}});
  EXPECT_EQ(none.kind, Answer::Kind::Bytes);
  EXPECT_EQ(none.bytes.size(), 0u);
  EXPECT_EQ(r.call("remote_read", Json{{"id", r.id}, {"path", r.rp("missing")}}).text, "No such file or folder");
}

// Many MiB of writes wait on the channel while other commands' requests join the queue
// behind them: an upload, a download and listings on one session at once, each with the
// bytes it would have alone.
TEST(RemoteFiles, TransfersAtOnceOnOneSessionKeepTheirBytes) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  write_random(r.local + "/upsrc", 16 * MiB + 5, 31);
  write_random(r.srv + "/downsrc", 16 * MiB + 7, 32);
  Transfer up, down;
  std::vector<std::string> listings;
  std::thread t_up([&] { up = upload(r, "upsrc", r.rp("upped"), 41); });
  std::thread t_down([&] { down = download(r, "downsrc", "downed", 42); });
  std::thread t_list([&] {
    for (int i = 0; i < 20; ++i) listings.push_back(r.call("remote_list", Json{{"id", r.id}, {"path", r.rp()}}).text);
  });
  t_up.join();
  t_down.join();
  t_list.join();
  ASSERT_EQ(up.answer.text, "null");
  ASSERT_EQ(down.answer.text, "null");
  EXPECT_EQ(up.sum(), 16 * MiB + 5);
  EXPECT_EQ(down.sum(), 16 * MiB + 7);
  EXPECT_TRUE(test::read_file(r.srv + "/upped") == test::read_file(r.local + "/upsrc"));
  EXPECT_TRUE(test::read_file(r.local + "/downed") == test::read_file(r.srv + "/downsrc"));
  for (const auto& l : listings) EXPECT_NE(entry_named(Json::parse(l), "downsrc"), nullptr) << l;
}

// Each file's close and time go out behind its last writes, unanswered when the next
// file starts: back to back, every file still gets its own bytes and time, both ways,
// and no handle is left open (the loop goes past the server's usual handle limit).
TEST(RemoteFiles, SmallFilesBackToBackKeepTheirBytesAndTimes) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  const int count = 300;
  fs::create_directories(r.local + "/many");
  for (int i = 0; i < count; ++i) {
    const std::string name = "many/s" + std::to_string(i);
    write_random(r.local + "/" + name, static_cast<std::uint64_t>((i * 977) % (40 * KiB)), 100 + i);
    set_mtime(r.local + "/" + name, 1500000000 + i * 3600, 0);
    Transfer u = upload(r, name, r.rp("up/s" + std::to_string(i)), 1000 + i);
    ASSERT_EQ(u.answer.text, "null") << i;
  }
  for (int i = 0; i < count; ++i) {
    const std::string name = "s" + std::to_string(i);
    Transfer d = download(r, "up/" + name, "back/" + name, 2000 + i);
    ASSERT_EQ(d.answer.text, "null") << i;
  }
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "s" + std::to_string(i);
    const std::string want = test::read_file(r.local + "/many/" + name);
    EXPECT_TRUE(test::read_file(r.srv + "/up/" + name) == want);
    EXPECT_TRUE(test::read_file(r.local + "/back/" + name) == want);
    EXPECT_EQ(stat_of(r.srv + "/up/" + name).st_mtim.tv_sec, 1500000000 + i * 3600);
    EXPECT_EQ(stat_of(r.local + "/back/" + name).st_mtim.tv_sec, 1500000000 + i * 3600);
  }
}

// A file whose folders exist costs no question about them, and a download asks for the
// time with its reads: the same bytes and times as the road through the folders, which a
// missing folder still takes. Each case lists the requests the server saw for it.
TEST(RemoteFiles, FewerRequestsSameFiles) {
  Remote r("");
  ASSERT_NE(r.id, 0u);
  fs::create_directories(r.srv + "/have/a/b");
  write_random(r.local + "/src", 20 * KiB, 11);
  set_mtime(r.local + "/src", 1450000000, 0);
  write_random(r.srv + "/remote", 20 * KiB, 12);
  set_mtime(r.srv + "/remote", 1460000000, 0);
  fs::create_symlink(r.srv + "/remote", r.srv + "/link");
  const std::string up_want = test::read_file(r.local + "/src");
  const std::string down_want = test::read_file(r.srv + "/remote");
  // A download's close is not waited for, so it may land among the next case's requests.
  const auto since = [&](std::size_t before) {
    auto all = r.requests();
    std::vector<std::string> out;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
      if (*it != "close") out.push_back(*it);
    return out;
  };
  const auto has = [](const std::vector<std::string>& v, const char* kind) {
    return std::find(v.begin(), v.end(), kind) != v.end();
  };
  struct Up {
    const char* rel;
    bool asks_folders;
  };
  for (const Up& c : {Up{"have/a/b/up", false}, Up{"new/a/b/up", true}}) {
    SCOPED_TRACE(c.rel);
    const auto before = r.requests().size();
    Transfer t = upload(r, "src", r.rp(c.rel));
    ASSERT_EQ(t.answer.text, "null");
    EXPECT_TRUE(test::read_file(r.srv + "/" + c.rel) == up_want);
    EXPECT_EQ(stat_of(r.srv + "/" + c.rel).st_mtim.tv_sec, 1450000000);
    const auto got = since(before);
    EXPECT_EQ(got.front(), "open") << ::testing::PrintToString(got);
    EXPECT_EQ(has(got, "stat") || has(got, "lstat"), c.asks_folders) << ::testing::PrintToString(got);
    EXPECT_EQ(has(got, "mkdir"), c.asks_folders) << ::testing::PrintToString(got);
  }
  for (const char* rel : {"remote", "link"}) {
    SCOPED_TRACE(rel);
    const auto before = r.requests().size();
    Transfer t = download(r, rel, std::string("down/") + rel);
    ASSERT_EQ(t.answer.text, "null");
    EXPECT_TRUE(test::read_file(r.local + "/down/" + rel) == down_want);
    EXPECT_EQ(stat_of(r.local + "/down/" + rel).st_mtim.tv_sec, 1460000000);
    const auto got = since(before);
    EXPECT_EQ(got.front(), "open") << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, "fstat")) << ::testing::PrintToString(got);
    EXPECT_FALSE(has(got, "stat") || has(got, "lstat")) << ::testing::PrintToString(got);
  }
}

TEST(RemoteFiles, DownloadFailuresAndCancel) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  write_random(r.srv + "/data", 600 * KiB, 7);
  const std::string want = test::read_file(r.srv + "/data");

  // An empty local path is refused before the session is looked up.
  auto t = run_transfer(r, "remote_download",
                        Json{{"id", 99}, {"path", r.rp("data")}, {"drive", "C"}, {"lpath", Json::array()}, {"op", 1}});
  EXPECT_EQ(t.answer.text, "Invalid path");

  // A cancel sent before the start: nothing is left, not even the temporary.
  test::call(r.st, "fs_cancel", Json{{"op", 40}});
  t = download(r, "data", "c/data", 40);
  EXPECT_EQ(t.answer.text, "Cancelled");
  EXPECT_TRUE(t.pieces.empty());
  EXPECT_FALSE(fs::exists(r.local + "/c/data"));
  EXPECT_FALSE(fs::exists(r.local + "/c/data.zq-part"));

  // A missing remote file: the parents are made, the temporary is gone.
  t = download(r, "missing", "m/sub/x");
  EXPECT_EQ(t.answer.text, "No such file or folder");
  EXPECT_TRUE(fs::is_directory(r.local + "/m/sub"));
  EXPECT_FALSE(fs::exists(r.local + "/m/sub/x.zq-part"));

  // A folder at the target: the whole file arrives in the temporary, which stays.
  fs::create_directories(r.local + "/dir-target");
  t = download(r, "data", "dir-target");
  EXPECT_EQ(t.answer.text, "Is a directory (os error 21)");
  EXPECT_TRUE(test::read_file(r.local + "/dir-target.zq-part") == want);
  EXPECT_TRUE(fs::is_directory(r.local + "/dir-target"));

  // An existing target and a leftover temporary are both replaced.
  test::write_file(r.local + "/old", "old contents");
  test::write_file(r.local + "/old.zq-part", "leftover leftover leftover");
  t = download(r, "data", "old");
  ASSERT_EQ(t.answer.text, "null");
  EXPECT_TRUE(test::read_file(r.local + "/old") == want);
  EXPECT_FALSE(fs::exists(r.local + "/old.zq-part"));

  // A link planted at the temporary name is not followed.
  test::write_file(r.local + "/victim", "untouched");
  fs::create_symlink(r.local + "/victim", r.local + "/planted.zq-part");
  t = download(r, "data", "planted");
  EXPECT_EQ(t.answer.text, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(test::read_file(r.local + "/victim"), "untouched");
  EXPECT_FALSE(fs::exists(r.local + "/planted"));

  // A local folder that cannot be made: the system's message with its number.
  test::write_file(r.local + "/file", "x");
  t = download(r, "data", "file/inside");
  EXPECT_EQ(t.answer.text, "Not a directory (os error 20)");
}

TEST(RemoteFiles, UploadFoldersCancelAndFailures) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  write_random(r.local + "/src", 300 * KiB, 9);
  const std::string want = test::read_file(r.local + "/src");

  // Missing parents are made, shortest first.
  Transfer t = upload(r, "src", r.rp("a/b/c/file"));
  ASSERT_EQ(t.answer.text, "null");
  EXPECT_TRUE(test::read_file(r.srv + "/a/b/c/file") == want);

  // The remote path is checked whole before any folder is made.
  t = upload(r, "src", r.rp("x/y/../z"));
  EXPECT_EQ(t.answer.text, "Invalid name: ..");
  EXPECT_FALSE(fs::exists(r.srv + "/x"));
  EXPECT_EQ(upload(r, "src", Json::array()).answer.text, "Invalid path");

  // A file on the way.
  test::write_file(r.srv + "/plain", "p");
  EXPECT_EQ(upload(r, "src", r.rp("plain/file")).answer.text, "\"plain\" exists and is a file");

  // A missing local file: the system's message; no target appears.
  t = upload(r, "nope", r.rp("nope"));
  EXPECT_EQ(t.answer.text, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(r.srv + "/nope"));

  // A cancel before the start empties and removes an existing target.
  test::write_file(r.srv + "/existing", "was here");
  test::call(r.st, "fs_cancel", Json{{"op", 77}});
  t = upload(r, "src", r.rp("existing"), 77);
  EXPECT_EQ(t.answer.text, "Cancelled");
  EXPECT_TRUE(t.pieces.empty());
  EXPECT_FALSE(fs::exists(r.srv + "/existing"));

  // A local folder as the source: the target is made empty, then the read fails.
  fs::create_directories(r.local + "/folder");
  t = upload(r, "folder", r.rp("from-folder"));
  EXPECT_EQ(t.answer.text, "Is a directory (os error 21)");
  EXPECT_EQ(fs::file_size(r.srv + "/from-folder"), 0u);
}

TEST(RemoteFiles, RefusedTimeStillUploadsAndRefusedMkdirIsDenied) {
  Remote r("-P setstat,mkdir");
  ASSERT_NE(r.id, 0u);
  write_random(r.local + "/src", 1000, 3);
  set_mtime(r.local + "/src", 1400000000, 0);
  Transfer t = upload(r, "src", r.rp("file"));
  EXPECT_EQ(t.answer.text, "null");
  EXPECT_EQ(test::read_file(r.srv + "/file"), test::read_file(r.local + "/src"));
  EXPECT_NE(stat_of(r.srv + "/file").st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(r.call("remote_mkdir", Json{{"id", r.id}, {"path", r.rp("new")}}).text, "Permission denied");
  EXPECT_FALSE(fs::exists(r.srv + "/new"));
}

TEST(RemoteFiles, MkdirRenameRemove) {
  Remote r("");
  ASSERT_NE(r.id, 0u);
  auto mkdir = [&](Json path) { return r.call("remote_mkdir", Json{{"id", r.id}, {"path", path}}).text; };
  EXPECT_EQ(mkdir(r.rp("n1/n2/n3")), "null");
  EXPECT_TRUE(fs::is_directory(r.srv + "/n1/n2/n3"));
  EXPECT_EQ(mkdir(r.rp("n1/n2/n3")), "null");  // existing folders are fine
  test::write_file(r.srv + "/n1/f", "");
  EXPECT_EQ(mkdir(r.rp("n1/f/deeper")), "\"f\" exists and is a file");
  EXPECT_EQ(mkdir(r.rp("q1/q2/..")), "Invalid name: ..");
  EXPECT_FALSE(fs::exists(r.srv + "/q1"));
  EXPECT_EQ(mkdir(Json{".."}), "Invalid name: ..");
  EXPECT_EQ(r.call("remote_mkdir", Json{{"id", 99}, {"path", Json{".."}}}).text,
            "The connection was closed: connect again.");

  // Rename: component checks first (from, then to), then the root refusal.
  auto rename = [&](Json from, Json to) {
    return r.call("remote_rename", Json{{"id", r.id}, {"from", from}, {"to", to}}).text;
  };
  test::write_file(r.srv + "/r1", "one");
  struct RCase {
    Json from, to;
    std::string answer;
  };
  const RCase rcases[] = {
      {Json::array(), r.rp("x"), "Invalid path"},
      {r.rp("r1"), Json::array(), "Invalid path"},
      {Json{"a", ".."}, Json::array(), "Invalid name: .."},
      {r.rp("r1"), Json{"b", ""}, "Invalid name: "},
      {r.rp("missing"), r.rp("other"), "No such file or folder"},
      {r.rp("r1"), r.rp("r2"), "null"},
  };
  for (const auto& c : rcases) EXPECT_EQ(rename(c.from, c.to), c.answer) << c.from << " " << c.to;
  EXPECT_EQ(test::read_file(r.srv + "/r2"), "one");
  EXPECT_FALSE(fs::exists(r.srv + "/r1"));

  // Remove: the root is refused; a link goes, not what it names; a tree goes whole.
  auto remove = [&](Json path) { return r.call("remote_remove", Json{{"id", r.id}, {"path", path}}).text; };
  EXPECT_EQ(remove(Json::array()), "Refusing to delete the root of the server");
  fs::create_directories(r.srv + "/keep");
  test::write_file(r.srv + "/keep/inside", "k");
  fs::create_symlink(r.srv + "/keep", r.srv + "/link-to-keep");
  EXPECT_EQ(remove(r.rp("link-to-keep")), "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.srv + "/link-to-keep")));
  EXPECT_TRUE(fs::exists(r.srv + "/keep/inside"));
  fs::create_directories(r.srv + "/tree/a/b/c");
  fs::create_directories(r.srv + "/tree/empty");
  test::write_file(r.srv + "/tree/a/f1", "1");
  test::write_file(r.srv + "/tree/a/b/c/f2", "2");
  fs::create_symlink(r.srv + "/keep", r.srv + "/tree/a/link");
  EXPECT_EQ(remove(r.rp("tree")), "null");
  EXPECT_FALSE(fs::exists(r.srv + "/tree"));
  EXPECT_TRUE(fs::exists(r.srv + "/keep/inside"));
  EXPECT_EQ(remove(r.rp("r2")), "null");
  EXPECT_EQ(remove(r.rp("r2")), "No such file or folder");

  // The request order of an empty folder's removal, as the server logged it.
  fs::create_directories(r.srv + "/lonely");
  const auto before = r.requests().size();
  EXPECT_EQ(remove(r.rp("lonely")), "null");
  auto all = r.requests();
  std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_GE(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got.front(), "lstat");
  EXPECT_EQ(got[1], "opendir");
  EXPECT_EQ(got[2], "readdir");
  EXPECT_EQ(got[got.size() - 2], "close");
  EXPECT_EQ(got.back(), "rmdir");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

std::string uri_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Writer {
  Remote& r;
  std::string run_dir;
  explicit Writer(Remote& remote) : r(remote), run_dir(remote.home.sub("run")) {
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  }
  ~Writer() { unsetenv("XDG_RUNTIME_DIR"); }
  std::string staged(const std::string& tag) const { return run_dir + "/Quorvantile/uploads/zq-up-" + tag; }
  Answer raw(const std::optional<std::string>& header, std::optional<std::string> body) {
    test::CallOptions o;
    if (body) o.body = Bytes(body->begin(), body->end());
    if (header) o.headers["x-tb"] = *header;
    return test::call(r.st, "remote_write", Json::object(), o);
  }
  Answer chunk(const Json& hdr, const std::string& body) { return raw(uri_encode(hdr.dump()), body); }
  Json hdr(const std::string& tag, bool append, bool last, double mtime = 0, Json path = nullptr) {
    return Json{{"id", r.id}, {"path", path.is_null() ? r.rp("written") : path}, {"tag", tag},
                {"append", append}, {"last", last}, {"mtime", mtime}};
  }
};

TEST(RemoteWrite, HeaderFaultsAndTags) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  Writer w(r);
  EXPECT_EQ(w.raw(std::nullopt, "x").text, "Missing x-tb header");
  EXPECT_EQ(test::call(r.st, "remote_write", Json{{"tag", "a"}}).text, "Expected raw bytes");
  EXPECT_EQ(w.raw("{\"tag\":\"\xc3\xa9\"}", "x").text, "failed to convert header to a str");
  EXPECT_FALSE(w.raw("%FF", "x").text.empty());

  Json base = w.hdr("okTag1", false, false);
  struct Case {
    std::string header;  // JSON text, URI-encoded when sent
    std::string answer;
  };
  Json missing = base;
  missing.erase("mtime");
  Json extra = base;
  extra["other"] = 1;
  const Case cases[] = {
      {w.hdr(std::string(65, 'a'), false, false).dump(), "Invalid tag"},
      {w.hdr("", false, false).dump(), "Invalid tag"},
      {w.hdr("a-b", false, false).dump(), "Invalid tag"},
      {w.hdr("a_b", false, false).dump(), "Invalid tag"},
      {w.hdr("caf\xc3\xa9", false, false).dump(), "Invalid tag"},
      {extra.dump(), "null"},
      {w.hdr(std::string(64, 'z'), false, false).dump(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.raw(uri_encode(c.header), "data").text, c.answer) << c.header;
  Answer m = w.raw(uri_encode(missing.dump()), "x");
  EXPECT_EQ(m.text.rfind("missing field `mtime` at line 1 column ", 0), 0u) << m.text;
  const std::string dup = "{\"tag\":\"a\",\"tag\":\"b\"," + base.dump().substr(1);
  Answer d = w.raw(uri_encode(dup), "x");
  EXPECT_EQ(d.text.rfind("duplicate field `tag`", 0), 0u) << d.text;
  Json bad_id = base;
  bad_id["id"] = -1;
  EXPECT_EQ(w.raw(uri_encode(bad_id.dump()), "x").text.rfind("invalid value: integer `-1`, expected u32", 0), 0u);

  // The staging folder and its files are ours alone.
  EXPECT_EQ(stat_of(w.run_dir + "/Quorvantile/uploads").st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(w.staged("okTag1")).st_mode & 07777, 0600u);
  EXPECT_EQ(test::call(r.st, "remote_abort_write", Json{{"tag", "okTag1"}}).text, "null");
  EXPECT_FALSE(fs::exists(w.staged("okTag1")));
  EXPECT_EQ(test::call(r.st, "remote_abort_write", Json{{"tag", "okTag1"}}).text, "null");
  EXPECT_EQ(test::call(r.st, "remote_abort_write", Json{{"tag", "a-b"}}).text, "Invalid tag");

  // A staging folder others may enter is not used.
  fs::permissions(w.run_dir + "/Quorvantile/uploads", fs::perms::others_exec, fs::perm_options::add);
  Answer shared = w.chunk(w.hdr("t2", false, false), "x");
  EXPECT_NE(shared.text.find("is not a private folder"), std::string::npos) << shared.text;
}

TEST(RemoteWrite, AStagingFolderThatWentIsMadeAgain) {
  // Without a runtime folder the staging folder lives under TMPDIR, made once per process;
  // a temporary-file cleaner may remove it while the program runs.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> kept_runtime = runtime ? std::optional<std::string>(runtime) : std::nullopt;
  unsetenv("XDG_RUNTIME_DIR");
  {
    test::TempHome home;
    auto first = upload_staging_path("gone1");
    ASSERT_TRUE(first.ok()) << first.error();
    fs::remove_all(fs::path(*first).parent_path());
    auto again = upload_staging_path("gone2");
    ASSERT_TRUE(again.ok()) << again.error();
    const std::string remade = fs::path(*again).parent_path().string();
    EXPECT_TRUE(fs::is_directory(remade)) << remade;
    EXPECT_EQ(stat_of(remade).st_mode & 07777, 0700u);
    EXPECT_EQ(remade.rfind(home.path() + "/", 0), 0u) << remade;
  }
  if (kept_runtime) setenv("XDG_RUNTIME_DIR", kept_runtime->c_str(), 1);
}

TEST(RemoteWrite, ChunksAreStagedThenUploaded) {
  Remote r;
  ASSERT_NE(r.id, 0u);
  Writer w(r);
  EXPECT_EQ(w.chunk(w.hdr("seq1", false, false), "first-").text, "null");
  EXPECT_EQ(w.chunk(w.hdr("seq1", true, false), "second-").text, "null");
  EXPECT_EQ(test::read_file(w.staged("seq1")), "first-second-");
  EXPECT_FALSE(fs::exists(r.srv + "/written"));  // nothing reaches the server before the last
  EXPECT_EQ(w.chunk(w.hdr("seq1", true, true, 1500.9, r.rp("deep/written")), "last").text, "null");
  EXPECT_EQ(test::read_file(r.srv + "/deep/written"), "first-second-last");
  EXPECT_EQ(stat_of(r.srv + "/deep/written").st_mtim.tv_sec, 1);
  EXPECT_FALSE(fs::exists(w.staged("seq1")));

  // One empty chunk makes an empty target.
  EXPECT_EQ(w.chunk(w.hdr("empty", false, true, 1600000000000.0), "").text, "null");
  EXPECT_EQ(fs::file_size(r.srv + "/written"), 0u);
  EXPECT_EQ(stat_of(r.srv + "/written").st_mtim.tv_sec, 1600000000);

  // An unknown session is noticed at the last chunk only; the staged file goes.
  Json lost = w.hdr("lost", false, false);
  lost["id"] = 99;
  EXPECT_EQ(w.chunk(lost, "a").text, "null");
  lost["last"] = true;
  lost["append"] = true;
  EXPECT_EQ(w.chunk(lost, "b").text, "The connection was closed: connect again.");
  EXPECT_FALSE(fs::exists(w.staged("lost")));
  EXPECT_EQ(w.chunk(w.hdr("root", false, true, 0, Json::array()), "x").text, "Invalid path");
  EXPECT_FALSE(fs::exists(w.staged("root")));

  // A link planted at the staging name: a first chunk replaces the link, a later one
  // refuses it; what it names is never written.
  test::write_file(r.local + "/victim", "untouched");
  fs::create_symlink(r.local + "/victim", w.staged("evil"));
  EXPECT_EQ(w.chunk(w.hdr("evil", true, false), "x").text, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(w.chunk(w.hdr("evil", false, false), "y").text, "null");
  EXPECT_EQ(test::read_file(r.local + "/victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(w.staged("evil")));
  EXPECT_EQ(test::read_file(w.staged("evil")), "y");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The server is a script behind the real sshd; its requests land in a log.
struct Scripted {
  test::TempHome home;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::unique_ptr<test::Sshd> sshd;
  std::uint32_t id = 0;
  std::string log = home.sub("requests.log");
  Scripted() {
    const std::string script = home.sub("server.py");
    test::write_file(script, kScriptedSftpServer);
    test::SshdOptions opt;
    opt.subsystem = "/usr/bin/python3 " + script + " " + log;
    sshd = std::make_unique<test::Sshd>(home.sub("sshd"), opt);
    sshd->client_key(home.sub("home/.ssh/id_ed25519"), "ed25519", true);
    Json spec = sshd->spec(test::current_user());
    auto connect = [&](Json trust) {
      return test::call(st, "remote_connect", Json{{"spec", spec}, {"password", nullptr}, {"save", false}, {"trust", trust}});
    };
    Answer a = connect(nullptr);
    if (a.is_error() && a.text.rfind("HOSTKEY_UNKNOWN:", 0) == 0) a = connect(a.text.substr(16));
    if (a.is_error()) {
      ADD_FAILURE() << a.text;
      return;
    }
    id = Json::parse(a.text)["id"].get<std::uint32_t>();
  }
  std::string call(const std::string& name, const Json& path) {
    return test::call(st, name, Json{{"id", id}, {"path", path}}).text;
  }
};

TEST(RemoteFaultyServer, NamesBatchesStatusesAndLimits) {
  Scripted s;
  ASSERT_NE(s.id, 0u);
  // Two READDIR batches; ".", "..", and a name holding "/" are left out, the empty name stays.
  Json list = Json::parse(s.call("remote_list", Json{"list"}));
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", ""}));
  // OK to STAT is an error ("Ok" for an empty message); a status with a message gives it.
  EXPECT_EQ(s.call("remote_stat", Json{"okstat"}), "Ok");
  EXPECT_EQ(s.call("remote_stat", Json{"failmsg"}), "the disk fell off");
  EXPECT_EQ(s.call("remote_stat", Json{"nothing"}), "null");
  EXPECT_EQ(s.call("remote_rename", Json{"x"}).rfind("invalid args", 0), 0u);  // no from/to

  // The removal walk stops at a name that would lead out of the folder, before removing anything.
  EXPECT_EQ(s.call("remote_remove", Json{"bad"}), "The server sent an invalid name in the folder listing");
  const std::string requests = test::read_file(s.log);
  EXPECT_EQ(requests.find("13 /bad/ok"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("../x"), std::string::npos) << requests;
  EXPECT_EQ(s.call("remote_remove", Json{"dots"}), "null");
  EXPECT_NE(test::read_file(s.log).find("13 /dots/f\n15 /dots\n"), std::string::npos) << test::read_file(s.log);

  // A reply of the wrong kind.
  EXPECT_EQ(s.call("remote_mkdir", Json{"newdir"}), "Unexpected packet");

  // One handle at a time: a second folder handle is refused without a request.
  auto session = get_session(*s.st, s.id);
  ASSERT_TRUE(session.ok());
  SftpClient* c = (*session)->sftp();
  auto h1 = c->open_handle(sftp::kOpendir, sftp::Writer().str("/list").bytes());
  ASSERT_TRUE(h1.ok());
  auto h2 = c->open_handle(sftp::kOpendir, sftp::Writer().str("/dots").bytes());
  ASSERT_FALSE(h2.ok());
  EXPECT_EQ(sftp_error_text(h2.error()), "Limit exceeded: Handle limit reached");
  EXPECT_EQ(s.call("remote_list", Json{"dots"}), "Limit exceeded: Handle limit reached");
  ASSERT_TRUE(c->close_handle(h1.value()).ok());
  EXPECT_EQ(s.call("remote_list", Json{"dots"}).rfind("[{\"name\":\"f\"", 0), 0u);
}

TEST(RemoteFaultyServer, AnUnansweredRequestTimesOutAndTheSessionGoesOn) {
  remote_timeouts().request_ms = 400;
  struct Restore {
    ~Restore() { remote_timeouts().request_ms = 60000; }
  } restore;
  Scripted s;
  ASSERT_NE(s.id, 0u);
  EXPECT_EQ(s.call("remote_stat", Json{"never"}), "Timeout");
  EXPECT_EQ(Json::parse(s.call("remote_stat", Json::array()))["isDir"], true);
}

// Root ignores permission bits and this process cannot enter a mount namespace of its own
// once it has threads: such a case runs again as a child of `wrapper` (unshare, setpriv),
// which sees QV_REEXEC set. True in the child, where the body runs; the parent only checks
// that the child passed.
bool body_runs_here(const std::string& wrapper, const std::string& env = "") {
  if (std::getenv("QV_REEXEC")) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int status = -1;
  const std::string out = test::run_capture("env QV_REEXEC=1 " + env + " " + wrapper + " " + test::quote(self) +
                                                " --gtest_filter=" + filter + " 2>&1",
                                            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  return false;
}

bool root_or_fail(const char* why) {
  if (::geteuid() == 0) return true;
  if (std::getenv("CI")) ADD_FAILURE() << "this test needs root: " << why;
  return false;
}

TEST(RemoteFullDisk, TransfersIntoAFullFileSystemFailCleanly) {
  if (!root_or_fail("it mounts a 1 MiB tmpfs in a private mount namespace (unshare -m)")) GTEST_SKIP();
  QV_NEED_PROGRAM("unshare", "util-linux");
  if (!body_runs_here("unshare -m --propagation private")) return;
  Remote r;
  ASSERT_NE(r.id, 0u);
  // One small file system on each side; the server is this machine, in this namespace.
  for (const std::string& d : {r.local + "/full", r.srv + "/full"}) {
    fs::create_directories(d);
    ASSERT_EQ(::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m"), 0) << d << ": " << std::strerror(errno);
  }
  write_random(r.srv + "/big", 3 * MiB, 21);
  write_random(r.srv + "/small", 100 * KiB, 22);

  // Download: the local original stays whole and no temporary is left behind.
  test::write_file(r.local + "/full/big", "the local original");
  Transfer d = download(r, "big", "full/big");
  EXPECT_EQ(d.answer.text, "No space left on device (os error 28)");
  EXPECT_EQ(test::read_file(r.local + "/full/big"), "the local original");
  EXPECT_FALSE(fs::exists(r.local + "/full/big.zq-part"));
  // The space the failure took is given back: a small file fits afterwards.
  d = download(r, "small", "full/small");
  ASSERT_EQ(d.answer.text, "null");
  EXPECT_TRUE(test::read_file(r.local + "/full/small") == test::read_file(r.srv + "/small"));

  // Upload: a clear failure, no half file under the final name, the local file intact.
  write_random(r.local + "/up", 3 * MiB, 23);
  const std::string want = test::read_file(r.local + "/up");
  Transfer u = upload(r, "up", r.rp("full/up.bin"));
  EXPECT_TRUE(u.answer.is_error()) << u.answer.text;
  EXPECT_NE(u.answer.text, "null");
  EXPECT_FALSE(fs::exists(r.srv + "/full/up.bin")) << fs::file_size(r.srv + "/full/up.bin");
  EXPECT_TRUE(test::read_file(r.local + "/up") == want);
  // The session goes on: a file that fits arrives whole.
  u = upload(r, "full/small", r.rp("full/small.bin"));
  ASSERT_EQ(u.answer.text, "null");
  EXPECT_TRUE(test::read_file(r.srv + "/full/small.bin") == test::read_file(r.srv + "/small"));
}

// The server's own refusals as an unprivileged account sees them: each is the server's
// "Permission denied", and nothing on either side changes.
TEST(RemoteAccess, AnUnprivilegedAccountIsRefusedAndNothingChanges) {
  if (!root_or_fail("the server's throwaway account lives in a private mount namespace")) GTEST_SKIP();
  Remote r(std::nullopt, true);
  ASSERT_NE(r.id, 0u);
  fs::permissions(r.srv, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  test::write_file(r.srv + "/secret", "root only");
  fs::permissions(r.srv + "/secret", fs::perms::owner_read | fs::perms::owner_write);
  test::write_file(r.srv + "/locked/inner.txt", "inside");
  fs::permissions(r.srv + "/locked", fs::perms::owner_all);
  test::write_file(r.srv + "/ro/keep.txt", "kept");
  fs::permissions(r.srv + "/ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  write_random(r.local + "/src", 300 * KiB, 31);
  test::write_file(r.local + "/mine", "the local original");

  // The listing of the readable folder still works as this account.
  Answer list = r.call("remote_list", Json{{"id", r.id}, {"path", r.rp()}});
  ASSERT_FALSE(list.is_error()) << list.text;
  EXPECT_FALSE(entry_named(Json::parse(list.text), "secret").is_null());

  struct Case {
    const char* what;
    std::function<Answer()> run;
  };
  const Case cases[] = {
      {"list a closed folder", [&] { return r.call("remote_list", Json{{"id", r.id}, {"path", r.rp("locked")}}); }},
      {"read an unreadable file",
       [&] { return r.call("remote_read", Json{{"id", r.id}, {"path", r.rp("secret")}, {"limit", nullptr}}); }},
      {"download an unreadable file", [&] { return download(r, "secret", "mine").answer; }},
      {"upload into a read-only folder", [&] { return upload(r, "src", r.rp("ro/new.bin")).answer; }},
      {"upload over a file of another owner", [&] { return upload(r, "src", r.rp("ro/keep.txt")).answer; }},
      {"make a folder in a read-only folder",
       [&] { return r.call("remote_mkdir", Json{{"id", r.id}, {"path", r.rp("ro/sub")}}); }},
      {"rename in a read-only folder",
       [&] { return r.call("remote_rename", Json{{"id", r.id}, {"from", r.rp("ro/keep.txt")}, {"to", r.rp("ro/moved.txt")}}); }},
      {"remove from a read-only folder",
       [&] { return r.call("remote_remove", Json{{"id", r.id}, {"path", r.rp("ro/keep.txt")}}); }},
      {"remove a closed folder", [&] { return r.call("remote_remove", Json{{"id", r.id}, {"path", r.rp("locked")}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = c.run();
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "Permission denied");
  }
  EXPECT_EQ(test::read_file(r.local + "/mine"), "the local original");
  EXPECT_FALSE(fs::exists(r.local + "/mine.zq-part"));
  EXPECT_EQ(test::read_file(r.srv + "/ro/keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(r.srv + "/ro/new.bin"));
  EXPECT_FALSE(fs::exists(r.srv + "/ro/sub"));
  EXPECT_FALSE(fs::exists(r.srv + "/ro/moved.txt"));
  EXPECT_EQ(test::read_file(r.srv + "/locked/inner.txt"), "inside");
  EXPECT_EQ(test::read_file(r.srv + "/secret"), "root only");
}

// The local side as nobody: targets and sources the user may not touch give the system's
// message with its number; the server's files stay as they were.
TEST(RemoteAccess, LocalFilesRefusedToNobody) {
  if (std::getenv("QV_REEXEC")) {
    test::TempHome home;
    auto st = std::make_shared<AppState>();
    const std::string local = std::getenv("QV_LOCAL"), srv = std::getenv("QV_SRV");
    Json spec{{"proto", "sftp"}, {"host", "127.0.0.1"}, {"port", std::stoi(std::getenv("QV_PORT"))},
              {"user", "root"}, {"path", ""}, {"keyFile", std::getenv("QV_KEY")}};
    auto connect = [&](Json trust) {
      return test::call(st, "remote_connect",
                        Json{{"spec", spec}, {"password", nullptr}, {"save", false}, {"trust", trust}});
    };
    Answer a = connect(nullptr);
    if (a.is_error() && a.text.rfind("HOSTKEY_UNKNOWN:", 0) == 0) a = connect(a.text.substr(16));
    ASSERT_FALSE(a.is_error()) << a.text;
    const auto id = Json::parse(a.text)["id"].get<std::uint32_t>();
    auto transfer = [&](const char* name, Json args) {
      test::CallOptions o;
      o.caller = std::make_shared<test::TestCaller>();
      o.caller->make_channel(1);
      args["progress"] = "__CHANNEL__:1";
      return test::call(st, name, args, o).text;
    };
    auto down = [&](const std::string& lrel) {
      return transfer("remote_download", Json{{"id", id}, {"path", test::components(srv + "/data")}, {"drive", "C"},
                                              {"lpath", test::components(local + "/" + lrel)}, {"op", 3}});
    };
    EXPECT_EQ(down("closed/data"), "Permission denied (os error 13)");
    EXPECT_EQ(down("closed/deeper/data"), "Permission denied (os error 13)");
    EXPECT_EQ(down("theirs"), "Permission denied (os error 13)");
    EXPECT_EQ(transfer("remote_upload", Json{{"drive", "C"}, {"lpath", test::components(local + "/secret")},
                                             {"id", id}, {"path", test::components(srv + "/existing")}, {"op", 4}}),
              "Permission denied (os error 13)");
    return;
  }
  if (!root_or_fail("it runs the transfers as nobody (setpriv) against a server run by root")) GTEST_SKIP();
  QV_NEED_PROGRAM("setpriv", "util-linux");
  Remote r;
  ASSERT_NE(r.id, 0u);
  // Nobody reaches the local folder, and reads a key of its own; nothing else.
  for (std::string p = r.local; p.size() > 1; p = fs::path(p).parent_path().string()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    if (p == r.home.path()) break;
  }
  fs::permissions(r.local, fs::perms::others_read, fs::perm_options::add);
  fs::create_directories(r.local + "/closed");
  fs::permissions(r.local + "/closed", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  test::write_file(r.local + "/theirs", "root's file");
  test::write_file(r.local + "/secret", "root only");
  fs::permissions(r.local + "/secret", fs::perms::owner_read | fs::perms::owner_write);
  const std::string key = r.home.sub("nobody-key");
  fs::copy_file(r.home.sub("home/.ssh/id_ed25519"), key);
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  write_random(r.srv + "/data", 300 * KiB, 41);
  test::write_file(r.srv + "/existing", "the server's original");

  const std::string env = "TMPDIR=/tmp QV_PORT=" + std::to_string(r.sshd->port()) + " QV_KEY=" + test::quote(key) +
                          " QV_LOCAL=" + test::quote(r.local) + " QV_SRV=" + test::quote(r.srv);
  body_runs_here("setpriv --reuid=65534 --regid=65534 --clear-groups", env);
  EXPECT_FALSE(fs::exists(r.local + "/closed/data"));
  EXPECT_FALSE(fs::exists(r.local + "/closed/data.zq-part"));
  EXPECT_FALSE(fs::exists(r.local + "/closed/deeper"));
  EXPECT_EQ(test::read_file(r.local + "/theirs"), "root's file");
  EXPECT_EQ(test::read_file(r.srv + "/existing"), "the server's original");
}

}  // namespace
}  // namespace qv
