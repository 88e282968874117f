// sz_find, sz_list, sz_read and sz_create through the real router: against the real 7zz
// on archives made here, and against scripts that stand in for 7-Zip first on PATH.
#include "archive_cmds/sevenzip.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_support.hpp"
#include "archive_cmds/sz_test_support.hpp"
#include "archive_cmds/vex_testing.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using sztest::PathGuard;
using test::shell_quote;
using sztest::write_script;
namespace fs = std::filesystem;

constexpr const char* kPw = "This archive is password-protected.";
constexpr const char* k7zz = "/usr/bin/7zz";

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

class SevenZipTest : public ::testing::Test {
 protected:
  void SetUp() override { st = std::make_shared<AppState>(); }
  Answer call(const std::string& name, const Json& args) { return test::call(st, name, args); }
  Json loc(const std::string& abs) { return test::components(abs); }
  Answer list(const std::string& archive, std::optional<std::string> pw = std::nullopt) {
    Json a{{"drive", "C"}, {"path", loc(archive)}};
    if (pw) a["password"] = *pw;
    return call("sz_list", a);
  }
  Answer read(const std::string& archive, const std::string& item, std::optional<std::string> pw = std::nullopt,
              std::optional<std::uint64_t> limit = std::nullopt) {
    Json a{{"drive", "C"}, {"path", loc(archive)}, {"item", item}};
    if (pw) a["password"] = *pw;
    if (limit) a["limit"] = *limit;
    return call("sz_read", a);
  }
  Json create_args(const std::string& archive, const std::string& src, const std::vector<std::string>& names,
                   int level = 5, std::uint32_t op = 9) {
    return Json{{"drive", "C"},       {"path", loc(archive)}, {"srcDrive", "C"}, {"srcDir", loc(src)},
                {"names", names},     {"level", level},       {"op", op}};
  }
  static std::string text_of(const Answer& a) {
    const auto b = a.byte_view();
    return std::string(b.begin(), b.end());
  }
  // Files beside `path` whose names begin with its name and ".tb-part-".
  static std::vector<std::string> temporaries_of(const std::string& path) {
    std::vector<std::string> out;
    fs::path p(path);
    for (auto& e : fs::directory_iterator(p.parent_path()))
      if (e.path().filename().string().rfind(p.filename().string() + ".tb-part-", 0) == 0)
        out.push_back(e.path().filename().string());
    return out;
  }
  // A fake 7zz first on PATH that records its arguments, one per line, then runs `body`.
  std::string fake(const std::string& body) {
    std::string dir = home.sub("fakebin");
    write_script(dir + "/7zz", "printf '%s\\n' \"$@\" > " + shell_quote(argv_file()) + "\n" + body);
    return dir;
  }
  std::string argv_file() { return home.sub("argv.txt"); }
  std::vector<std::string> recorded_argv() {
    std::vector<std::string> out;
    std::ifstream f(argv_file());
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

  test::TempHome home;
  std::shared_ptr<AppState> st;
};

// ---------------------------------------------------------------- finding the program

TEST_F(SevenZipTest, FindUsesAbsolutePathEntriesAndExecutableFilesOnly) {
  const std::string d = home.sub("p");
  auto exe = [&](const std::string& rel) { return write_script(d + "/" + rel, "exit 0"); };
  exe("good/7zz");
  exe("cwd/7zz");
  exe("cwd/rel/7zz");
  exe("dironly/7z");
  fs::create_directories(d + "/dironly/7zz");
  exe("noexec/7z");
  test::write_file(d + "/noexec/7zz", "#!/bin/sh\n");  // not executable
  exe("za/7za");
  fs::create_directories(d + "/links");
  ::symlink((d + "/good/7zz").c_str(), (d + "/links/7zz").c_str());
  fs::create_directories(d + "/dangling");
  ::symlink((d + "/nowhere").c_str(), (d + "/dangling/7zz").c_str());
  exe("dangling/7za");

  // The fixed places, as the search ends when PATH gives nothing.
  std::optional<std::string> fixed;
  for (const char* c : {"/opt/homebrew/bin/7zz", "/usr/local/bin/7zz", "/usr/bin/7zz", "/opt/homebrew/bin/7z",
                        "/usr/local/bin/7z", "/usr/bin/7z"})
    if (!fixed && ::access(c, X_OK) == 0) fixed = c;

  const std::string old_cwd = fs::current_path();
  fs::current_path(d + "/cwd");
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> expected;
  } cases[] = {
      {"first entry", d + "/good:" + d + "/za", d + "/good/7zz"},
      {"trailing slash", d + "/good/", d + "/good/7zz"},
      {"folder named 7zz passed over for 7z", d + "/dironly:" + d + "/good", d + "/dironly/7z"},
      {"non-executable 7zz does not hide 7z", d + "/noexec", d + "/noexec/7z"},
      {"7za last in its folder", d + "/za:" + d + "/good", d + "/za/7za"},
      {"link to a program", d + "/links", d + "/links/7zz"},
      {"dangling link passed over", d + "/dangling", d + "/dangling/7za"},
      // Entries that would run a program from the working folder are skipped.
      {"empty entry", ":" + d + "/za", d + "/za/7za"},
      {"dot entry", ".:" + d + "/za", d + "/za/7za"},
      {"relative entry", "rel:" + d + "/za", d + "/za/7za"},
      {"empty value", std::string(""), fixed},
      {"unset", std::nullopt, fixed},
  };
  for (const auto& c : cases) {
    PathGuard guard(c.path);
    EXPECT_EQ(find_7zip(), c.expected) << c.name;
    Answer a = call("sz_find", Json::object());
    EXPECT_EQ(a.text, c.expected ? Json(*c.expected).dump() : "null") << c.name;
  }
  fs::current_path(old_cwd);
}

TEST_F(SevenZipTest, MissingProgramAndUnstartableProgram) {
  const std::string archive = home.sub("a.7z");
  test::write_file(archive, "x");
  const std::string nf = sz_not_found_text();
  EXPECT_EQ(nf, "7-Zip was not found. Install it from https://www.7-zip.org/download.html (or 7zz on macOS / Linux).");
  {
    // Only where no 7-Zip is installed in the fixed places.
    PathGuard guard(home.sub("empty"));
    if (!find_7zip()) {
      EXPECT_EQ(list(archive).text, nf);
      EXPECT_EQ(read(archive, "x").text, nf);
      EXPECT_EQ(call("sz_create", create_args(home.sub("n.7z"), home.path(), {"a.7z"})).text, nf);
      EXPECT_EQ(call("sz_find", Json::object()).text, "null");
    }
  }
  // A program that exists but cannot be executed by the system (no interpreter).
  std::string dir = home.sub("broken");
  write_script(dir + "/7zz", "");
  test::write_file(dir + "/7zz", "#!/nonexistent/interpreter\n");
  PathGuard guard(dir);
  const std::string start = "Cannot start 7-Zip: No such file or directory (os error 2)";
  EXPECT_EQ(list(archive).text, start);
  EXPECT_EQ(read(archive, "x").text, start);
  EXPECT_EQ(read(archive, "x", std::nullopt, 5).text, start);
  EXPECT_EQ(call("sz_create", create_args(home.sub("n.7z"), home.path(), {"a.7z"})).text, start);
  EXPECT_TRUE(temporaries_of(home.sub("n.7z")).empty());
}

// ---------------------------------------------------------------- the real 7zz

class RealSevenZipTest : public SevenZipTest {
 protected:
  void SetUp() override {
    SevenZipTest::SetUp();
    src = home.sub("src");
    files = {{"plain.txt", "plain text\n"},
             {"sp ace.txt", "with a blank"},
             {"-dash.txt", "leading dash"},
             {"@at.txt", "leading at"},
             {"back\\slash.txt", "backslash"},
             {"bad\xFF.bin", "not UTF-8"},
             {"sub/inner.bin", random_bytes(200000, 1)},
             {"sub/deeper/empty.txt", ""}};
    for (auto& [rel, content] : files) test::write_file(src + "/" + rel, content);
    names = {"plain.txt", "sp ace.txt", "-dash.txt", "@at.txt", "back\\slash.txt", "bad\xFF.bin", "sub"};
  }
  // Runs the real 7zz in the source folder (test side: the password may be an argument).
  void seven(const std::string& args) {
    int status = 0;
    test::run_capture("cd " + shell_quote(src) + " && /usr/bin/7zz " + args + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << args;
  }
  std::string all_names() {
    std::string s;
    for (auto& n : names) s += " " + shell_quote(n);
    return s;
  }
  // path -> (isDir, size, encrypted) of a listing answer.
  static std::map<std::string, std::tuple<bool, std::uint64_t, bool>> entries_of(const Answer& a) {
    std::map<std::string, std::tuple<bool, std::uint64_t, bool>> out;
    for (auto& e : Json::parse(a.text))
      out[e["path"].get<std::string>()] = {e["isDir"].get<bool>(), e["size"].get<std::uint64_t>(),
                                           e["encrypted"].get<bool>()};
    return out;
  }
  // The tree as the listing must show it.
  std::map<std::string, std::tuple<bool, std::uint64_t, bool>> expected_entries(bool encrypted) {
    std::map<std::string, std::tuple<bool, std::uint64_t, bool>> out;
    for (auto& [rel, content] : files) {
      std::string p = rel;
      if (p == "back\\slash.txt") p = "back/slash.txt";
      if (p == "bad\xFF.bin") p = "bad\xEF\xBF\xBD.bin";
      // An empty file has no data to encrypt.
      out[p] = {false, content.size(), encrypted && !content.empty()};
    }
    out["sub"] = {true, 0, false};
    out["sub/deeper"] = {true, 0, false};
    return out;
  }
  // Every file read back whole, and with limits, byte for byte.
  void expect_reads(const std::string& archive, const std::optional<std::string>& pw) {
    for (auto& [rel, content] : files) {
      if (rel == "bad\xFF.bin") continue;  // its listed name is not its stored name
      Answer a = read(archive, rel, pw);
      ASSERT_FALSE(a.is_error()) << rel << ": " << a.text;
      EXPECT_EQ(text_of(a), content) << rel;
      EXPECT_EQ(text_of(read(archive, rel, pw, 0)), "") << rel;
      EXPECT_EQ(text_of(read(archive, rel, pw, 5)), content.substr(0, 5)) << rel;
      EXPECT_EQ(text_of(read(archive, rel, pw, content.size() + 100)), content) << rel;
    }
  }
  std::string src;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> names;
};

TEST_F(RealSevenZipTest, CreateListAndReadAPlain7z) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  PathGuard guard(std::string("/usr/bin:/bin"));
  const std::string archive = home.sub("out/made.7z");
  fs::create_directories(home.sub("out"));
  Answer made = call("sz_create", create_args(archive, src, names));
  ASSERT_EQ(made.text, "null");
  EXPECT_TRUE(temporaries_of(archive).empty());
  EXPECT_EQ(st->cancel_flags.count(9), 0u);
  Answer l = list(archive);
  ASSERT_FALSE(l.is_error()) << l.text;
  EXPECT_EQ(entries_of(l), expected_entries(false));
  // Keys in their order.
  EXPECT_NE(l.text.find(R"({"path":)"), std::string::npos);
  EXPECT_NE(l.text.find(R"(,"isDir":)"), std::string::npos);
  EXPECT_LT(l.text.find("\"isDir\""), l.text.find("\"size\""));
  EXPECT_LT(l.text.find("\"size\""), l.text.find("\"modified\""));
  EXPECT_LT(l.text.find("\"modified\""), l.text.find("\"encrypted\""));
  for (auto& e : Json::parse(l.text)) {
    std::string m = e["modified"];
    EXPECT_EQ(m.size(), 19u) << m;  // "YYYY-MM-DD hh:mm:ss", the fraction gone
  }
  expect_reads(archive, std::nullopt);
  // An item the archive does not hold: 7-Zip writes nothing and ends well.
  EXPECT_EQ(text_of(read(archive, "absent.txt")), "");
  // Refused before anything starts.
  EXPECT_EQ(read(archive, "sub/../plain.txt").text, "Invalid name");
  EXPECT_EQ(read(archive, "").text, "Invalid name");
  // A file that is no archive.
  Answer bad = list(home.sub("src/plain.txt"));
  EXPECT_TRUE(bad.is_error());
  EXPECT_NE(bad.text.find("Cannot open the file as archive"), std::string::npos) << bad.text;
  EXPECT_EQ(read(home.sub("src/plain.txt"), "x").text, "Cannot open the file as archive");
  // Listing something that is not there.
  EXPECT_EQ(list(home.sub("missing.7z")).text, "errno=2 : No such file or directory");
}

// A large item grows the answer in large-page steps, copying what it holds at each, and
// its fresh pages are readied ahead of the bytes by a thread of its own from 4 MiB of room
// on: the bytes must come back whole and in order across those steps, with and without a
// limit, and with limits on either side of where the readying starts.
TEST_F(RealSevenZipTest, ALargeItemReadsBackByteForByte) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  const std::string big = random_bytes((9u << 20) + 321, 5);
  test::write_file(src + "/big.bin", big);
  seven("a -t7z -mx=0 " + shell_quote(home.sub("big.7z")) + " big.bin");
  Answer whole = read(home.sub("big.7z"), "big.bin");
  ASSERT_FALSE(whole.is_error()) << whole.text;
  EXPECT_TRUE(text_of(whole) == big) << "got " << whole.byte_view().size() << " bytes";
  Answer part = read(home.sub("big.7z"), "big.bin", std::nullopt, (5u << 20) + 3);
  EXPECT_TRUE(text_of(part) == big.substr(0, (5u << 20) + 3)) << "got " << part.byte_view().size() << " bytes";
  for (std::uint64_t limit : {(4u << 20) - 1, 4u << 20, (4u << 20) + 1, (9u << 20) + 320}) {
    Answer a = read(home.sub("big.7z"), "big.bin", std::nullopt, limit);
    EXPECT_TRUE(text_of(a) == big.substr(0, limit)) << limit << ": got " << a.byte_view().size() << " bytes";
  }
}

// A large item's bytes reach qvcall's standard output whole by every way out: a pipe and
// a plain file take them from the kernel, an appending file refuses that and is written
// from a mapping, the null device takes them by one write, and the line mode encodes
// them; 7-Zip's own output is the oracle.
TEST_F(RealSevenZipTest, ALargeItemLeavesQvcallWholeByEveryWayOut) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  test::write_file(src + "/big.bin", random_bytes((3u << 20) + 11, 21));
  const std::string archive = home.sub("big.7z");
  seven("a -t7z -mx=1 " + shell_quote(archive) + " big.bin");
  const std::string want =
      test::run_capture("/usr/bin/7zz e -so " + shell_quote(archive) + " big.bin 2>/dev/null | sha256sum");
  ASSERT_EQ(want.size(), 68u) << want;
  const std::string call = shell_quote(test::build_folder() + "/qvcall") + " sz_read " +
                           shell_quote(Json{{"drive", "C"}, {"path", loc(archive)}, {"item", "big.bin"}}.dump());
  const std::string out = shell_quote(home.sub("out"));
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"pipe", call + " | sha256sum"},
      {"file", call + " > " + out + " && sha256sum < " + out},
      {"appending file", ": > " + out + " && " + call + " >> " + out + " && sha256sum < " + out},
  };
  for (const auto& c : cases) EXPECT_EQ(test::run_capture(c.line), want) << c.what;
  int status = -1;
  test::run_capture(call + " > /dev/null", &status);
  EXPECT_EQ(status, 0);
  const std::string line = Json{{"id", 1}, {"cmd", "sz_read"},
                                {"args", {{"drive", "C"}, {"path", loc(archive)}, {"item", "big.bin"}}}}.dump();
  test::write_file(home.sub("in"), line + "\n");
  const std::string answer = test::run_capture(shell_quote(test::build_folder() + "/qvcall") + " - < " +
                                               shell_quote(home.sub("in")) + " 2>/dev/null");
  const Json got = Json::parse(answer);
  ASSERT_TRUE(got.contains("bytes")) << answer.substr(0, 200);
  test::write_file(home.sub("b64"), got["bytes"].get<std::string>());
  EXPECT_EQ(test::run_capture("base64 -d " + shell_quote(home.sub("b64")) + " | sha256sum"), want);
}

// Sizes where the reading changes its ways: the runner's 1 MiB reads, the answer's step to
// a wide reservation past 2 MiB, the readying of its pages from 4 MiB of room on.
TEST_F(RealSevenZipTest, ItemsOfAwkwardSizesReadBackWhole) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  const std::size_t mib = 1u << 20;
  const std::vector<std::size_t> sizes = {0,       1,           mib - 1,     mib,        mib + 1,
                                          2 * mib, 2 * mib + 1, 4 * mib - 1, 4 * mib + 7};
  std::string names_arg;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(random_bytes(sizes[i], static_cast<unsigned>(10 + i)));
    test::write_file(src + "/s" + std::to_string(i), contents.back());
    names_arg += " s" + std::to_string(i);
  }
  const std::string archive = home.sub("sizes.7z");
  seven("a -t7z -mx=0 " + shell_quote(archive) + names_arg);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string item = "s" + std::to_string(i);
    Answer whole = read(archive, item);
    ASSERT_FALSE(whole.is_error()) << sizes[i] << ": " << whole.text;
    EXPECT_TRUE(text_of(whole) == contents[i]) << sizes[i] << ": got " << whole.byte_view().size() << " bytes";
    const std::size_t cut = sizes[i] / 2 + 1;
    Answer part = read(archive, item, std::nullopt, cut);
    EXPECT_TRUE(text_of(part) == contents[i].substr(0, cut)) << sizes[i] << ": got " << part.byte_view().size() << " bytes";
  }
}

TEST_F(RealSevenZipTest, EncryptedArchivesAskForTheirPassword) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  PathGuard guard(std::string("/usr/bin:/bin"));
  const std::string hidden = home.sub("hidden.7z"), open = home.sub("open.7z");
  seven("a -t7z -pS3cret -mhe=on " + shell_quote(hidden) + " --" + all_names());
  seven("a -t7z -pS3cret -mhe=off " + shell_quote(open) + " --" + all_names());

  // Header-encrypted: no listing without the password, right or wrong.
  EXPECT_EQ(list(hidden).text, kPw);
  EXPECT_EQ(list(hidden, "wrong").text, kPw);
  Answer l = list(hidden, "S3cret");
  ASSERT_FALSE(l.is_error()) << l.text;
  EXPECT_EQ(entries_of(l), expected_entries(true));
  expect_reads(hidden, "S3cret");

  // Entries encrypted, names open: listed without a password, marked encrypted.
  Answer lo = list(open);
  ASSERT_FALSE(lo.is_error()) << lo.text;
  EXPECT_EQ(entries_of(lo), expected_entries(true));
  EXPECT_EQ(read(open, "plain.txt").text, kPw);
  EXPECT_EQ(read(open, "plain.txt", "wrong").text, kPw);
  // With a limit the end is not judged: no error, at most the limit.
  for (std::optional<std::string> pw : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    Answer a = read(open, "sub/inner.bin", pw, 1000);
    EXPECT_FALSE(a.is_error()) << a.text;
    EXPECT_LE(a.byte_view().size(), 1000u);
  }
  expect_reads(open, "S3cret");
  // A password 7-Zip's prompt could not take is refused before anything starts.
  EXPECT_EQ(list(open, "a\nb").text, "The password cannot contain a line break.");
}

TEST_F(RealSevenZipTest, ZipTarAndVolumeSets) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  PathGuard guard(std::string("/usr/bin:/bin"));
  const std::string zip = home.sub("t.zip"), tar = home.sub("t.tar"), vol = home.sub("v/set.7z");
  seven("a -tzip " + shell_quote(zip) + " --" + all_names());
  seven("a -ttar " + shell_quote(tar) + " --" + all_names());
  const std::string big = random_bytes(3 << 20, 7);
  test::write_file(src + "/big.bin", big);
  fs::create_directories(home.sub("v"));
  seven("a -t7z -mx=0 -v1m " + shell_quote(vol) + " -- big.bin");
  for (const auto& archive : {zip, tar}) {
    Answer l = list(archive);
    ASSERT_FALSE(l.is_error()) << archive << ": " << l.text;
    auto got = entries_of(l);
    for (auto& [path, props] : expected_entries(false)) {
      // A tar does not mark the names it holds as not UTF-8 the same way; compare the rest.
      if (path.rfind("bad", 0) == 0) continue;
      ASSERT_TRUE(got.count(path)) << archive << " lacks " << path << "\n" << l.text;
      EXPECT_EQ(std::get<0>(got[path]), std::get<0>(props)) << archive << " " << path;
      EXPECT_EQ(std::get<1>(got[path]), std::get<1>(props)) << archive << " " << path;
    }
    expect_reads(archive, std::nullopt);
  }
  ASSERT_TRUE(fs::exists(vol + ".003"));
  Answer l = list(vol + ".001");
  ASSERT_FALSE(l.is_error()) << l.text;
  EXPECT_EQ(std::get<1>(entries_of(l)["big.bin"]), big.size());
  Answer r = read(vol + ".001", "big.bin");
  ASSERT_FALSE(r.is_error()) << r.text;
  EXPECT_TRUE(text_of(r) == big);
}

TEST_F(RealSevenZipTest, CreateWithAPasswordEncryptsAndKeepsItOffTheCommandLine) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  // The fake records what a process listing would show, then runs the real program.
  PathGuard guard(fake("exec /usr/bin/7zz \"$@\"") + ":/usr/bin:/bin");
  const std::string archive = home.sub("secret.7z");
  Json a = create_args(archive, src, {"plain.txt", "sub"});
  a["password"] = "Pa55 word";
  ASSERT_EQ(call("sz_create", a).text, "null");
  auto argv = recorded_argv();
  for (auto& arg : argv) EXPECT_EQ(arg.find("Pa55"), std::string::npos) << arg;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-p"), argv.end());
  std::string slt = test::run_capture("/usr/bin/7zz l -slt -pPa55\\ word " + shell_quote(archive) + " 2>&1");
  size_t encrypted = 0, plus = 0;
  for (size_t at = slt.find("\nEncrypted = "); at != std::string::npos; at = slt.find("\nEncrypted = ", at + 1)) {
    ++encrypted;
    if (slt.compare(at + 13, 1, "+") == 0) ++plus;
  }
  // plain.txt and inner.bin carry data; the folders and the empty file do not.
  EXPECT_GE(plus, 2u) << slt;
  EXPECT_NE(slt.find("Path = sub/inner.bin\n"), std::string::npos);
  for (size_t at = slt.find("\nPath = "); at != std::string::npos; at = slt.find("\nPath = ", at + 1)) {
    std::string block = slt.substr(at, slt.find("\n\n", at + 1) - at);
    if (block.find("Size = 0\n") != std::string::npos || block.find("Folder = +") != std::string::npos) continue;
    if (block.find("Type = 7z") != std::string::npos) continue;
    EXPECT_NE(block.find("Encrypted = +"), std::string::npos) << block;
  }
  EXPECT_GT(encrypted, 0u);
  // Reading it back through the commands, the password again never in argv.
  Answer r = read(archive, "plain.txt", "Pa55 word");
  EXPECT_EQ(text_of(r), "plain text\n") << r.text;
  for (auto& arg : recorded_argv()) EXPECT_EQ(arg.find("Pa55"), std::string::npos) << arg;
  EXPECT_EQ(read(archive, "plain.txt").text, kPw);
  // A line break is refused before 7-Zip runs; nothing is made.
  a["password"] = "two\nlines";
  a["path"] = loc(home.sub("never.7z"));
  EXPECT_EQ(call("sz_create", a).text, "The password cannot contain a line break.");
  EXPECT_FALSE(fs::exists(home.sub("never.7z")));
}

TEST_F(RealSevenZipTest, CreateChecksComeFirstAndForgetTheOperation) {
  QV_NEED_PROGRAM(k7zz, "7zip");
  PathGuard guard(std::string("/usr/bin:/bin"));
  const std::string existing = home.sub("exists.7z");
  test::write_file(existing, "keep me");
  fs::create_directories(home.sub("folder.7z"));
  ::symlink(existing.c_str(), home.sub("link.7z").c_str());
  ::symlink(home.sub("nowhere").c_str(), home.sub("dangling.7z").c_str());
  struct Case {
    const char* name;
    Json args;
    std::string expected;
  } cases[] = {
      {"empty path", create_args(home.path(), src, {"plain.txt"}), "Invalid path"},
      {"empty names", create_args(home.sub("x.7z"), src, {}), "Invalid path"},
      {"a bad name", create_args(home.sub("x.7z"), src, {"plain.txt", "a/b"}), "Invalid name: a/b"},
      {"dot-dot", create_args(home.sub("x.7z"), src, {".."}), "Invalid name: .."},
      {"a bad drive", create_args(home.sub("x.7z"), src, {"plain.txt"}), "Bad drive"},
      {"a file", create_args(existing, src, {"plain.txt"}), existing + " already exists"},
      {"a folder", create_args(home.sub("folder.7z"), src, {"plain.txt"}), home.sub("folder.7z") + " already exists"},
      {"a link to a file", create_args(home.sub("link.7z"), src, {"plain.txt"}), home.sub("link.7z") + " already exists"},
  };
  cases[0].args["path"] = Json::array();
  cases[4].args["srcDrive"] = "CC";
  for (auto& c : cases) {
    op_cancel_flag(*st, 9);
    EXPECT_EQ(call("sz_create", c.args).text, c.expected) << c.name;
    EXPECT_EQ(st->cancel_flags.count(9), 0u) << c.name;
  }
  EXPECT_EQ(test::read_file(existing), "keep me");
  // A dangling link is no archive: it is replaced.
  EXPECT_EQ(call("sz_create", create_args(home.sub("dangling.7z"), src, {"plain.txt"})).text, "null");
  EXPECT_FALSE(fs::is_symlink(home.sub("dangling.7z")));
  EXPECT_EQ(entries_of(list(home.sub("dangling.7z"))).size(), 1u);
  EXPECT_FALSE(fs::exists(home.sub("nowhere")));
  // The drive's root as the source folder, "." as a name.
  EXPECT_EQ(call("sz_create", create_args(home.sub("dot.7z"), src, {"."})).text, "null");
  EXPECT_EQ(entries_of(list(home.sub("dot.7z"))).count("plain.txt"), 1u);
  // A name is one entry of the source folder: a path in it is refused before anything runs.
  const std::string deep = home.sub("src/plain.txt").substr(1);
  Json root = create_args(home.sub("root.7z"), "/", {deep});
  root["srcDir"] = Json::array();
  EXPECT_EQ(call("sz_create", root).text, "Invalid name: " + deep);
  // The drive's root as the source folder: 7-Zip runs there and misses the absent name.
  root["names"] = Json::array({"qv-no-such-entry-" + std::to_string(::getpid())});
  EXPECT_EQ(call("sz_create", root).text.rfind("Invalid", 0), std::string::npos);
  EXPECT_FALSE(fs::exists(home.sub("root.7z")));
  EXPECT_TRUE(temporaries_of(home.sub("root.7z")).empty());
  // A name that is not in the folder: 7-Zip warns and fails; no archive, no temporary.
  Answer missing = call("sz_create", create_args(home.sub("m.7z"), src, {"plain.txt", "absent"}));
  EXPECT_TRUE(missing.is_error());
  EXPECT_FALSE(fs::exists(home.sub("m.7z")));
  EXPECT_TRUE(temporaries_of(home.sub("m.7z")).empty());
  // A level above 255 is the argument error.
  EXPECT_EQ(call("sz_create", create_args(home.sub("l.7z"), src, {"plain.txt"}, 256)).text,
            "invalid args `level` for command `sz_create`: invalid value: integer `256`, expected u8");
}

// ---------------------------------------------------------------- fake 7zz scripts

TEST_F(SevenZipTest, ArgumentListsAndLevels) {
  const std::string archive = home.sub("a b.7z");
  test::write_file(archive, "");
  PathGuard guard(fake("exit 0") + ":/usr/bin:/bin");
  EXPECT_EQ(list(archive).text, "[]");
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"l", "-slt", "-sccUTF-8", "-p", "--", archive}));
  list(archive, "pw");
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"l", "-slt", "-sccUTF-8", "--", archive}));
  read(archive, "-item", std::nullopt, 3);
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"e", "-so", "-spd", "-sccUTF-8", "-p", "--", archive, "-item"}));
  read(archive, "@list", "pw");
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"e", "-so", "-spd", "-sccUTF-8", "--", archive, "@list"}));

  // The fake makes no archive, so each run fails; only its argument list matters here.
  struct Level {
    int given;
    const char* passed;
  } levels[] = {{0, "-mx=0"}, {5, "-mx=5"}, {9, "-mx=9"}, {10, "-mx=9"}, {255, "-mx=9"}};
  for (auto& l : levels) {
    call("sz_create", create_args(home.sub("c.7z"), home.path(), {"-x", "@y", "."}, l.given));
    auto argv = recorded_argv();
    ASSERT_EQ(argv.size(), 12u);
    EXPECT_EQ(argv[2], l.passed);
    EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 2)), (std::vector<std::string>{"a", "-t7z"}));
    EXPECT_EQ((std::vector<std::string>(argv.begin() + 3, argv.begin() + 8)),
              (std::vector<std::string>{"-spd", "-sccUTF-8", "-bso0", "-bsp0", "--"}));
    EXPECT_EQ(argv[8].rfind(home.sub("c.7z") + ".tb-part-z", 0), 0u) << argv[8];
    EXPECT_EQ((std::vector<std::string>(argv.begin() + 9, argv.end())), (std::vector<std::string>{"-x", "@y", "."}));
  }
}

TEST_F(SevenZipTest, FailureTextsThroughTheCommands) {
  const std::string archive = home.sub("a.7z");
  test::write_file(archive, "");
  struct Case {
    const char* name;
    std::string script;
    std::string list_text, read_text, create_text;
  } cases[] = {
      {"nothing said, exit 2", "exit 2", "7-Zip cannot open this archive.", "7-Zip could not extract this file.",
       "7-Zip could not create the archive."},
      {"killed by a signal", "kill -9 $$", "7-Zip cannot open this archive.", "7-Zip could not extract this file.",
       "7-Zip could not create the archive."},
      {"error line", "echo 'ERROR: disk on fire' >&2; exit 2", "disk on fire", "disk on fire", "disk on fire"},
      {"wrong password", "echo 'ERROR: Data Error in encrypted file. Wrong password? : a' >&2; exit 2", kPw, kPw, kPw},
      // Only the listing looks at standard output, after standard error.
      {"stdout after stderr", "echo 'ERROR: from err' >&2; echo 'Can not open x'; exit 2", "Can not open x", "from err",
       "from err"},
      {"warning exit 1", "printf 'WARNING: odd\\nScan WARNINGS: 1\\n' >&2; exit 1", "Scan WARNINGS: 1",
       "Scan WARNINGS: 1", "Scan WARNINGS: 1"},
  };
  for (auto& c : cases) {
    PathGuard guard(fake(c.script) + ":/usr/bin:/bin");
    EXPECT_EQ(list(archive).text, c.list_text) << c.name;
    EXPECT_EQ(read(archive, "x").text, c.read_text) << c.name;
    EXPECT_EQ(call("sz_create", create_args(home.sub("n.7z"), home.path(), {"a.7z"})).text, c.create_text) << c.name;
    EXPECT_FALSE(fs::exists(home.sub("n.7z"))) << c.name;
    EXPECT_TRUE(temporaries_of(home.sub("n.7z")).empty()) << c.name;
    // With a limit the end is not judged.
    Answer limited = read(archive, "x", std::nullopt, 10);
    EXPECT_FALSE(limited.is_error()) << c.name << ": " << limited.text;
  }
}

TEST_F(SevenZipTest, AFloodOnStandardErrorNeverStalls) {
  const std::string archive = home.sub("a.7z");
  test::write_file(archive, "");
  PathGuard guard(fake("head -c 1048576 /dev/zero | tr '\\0' e >&2\nprintf 'DATA'\n"
                       "[ \"$1\" = l ] && printf '\\n----------\\nPath = f\\nSize = 4\\n'\nexit 0") +
                  ":/usr/bin:/bin");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(read(archive, "x", std::nullopt, 4)), "DATA");
  EXPECT_EQ(text_of(read(archive, "x", std::nullopt, 100)), "DATA");
  EXPECT_EQ(text_of(read(archive, "x")), "DATA");
  Answer l = list(archive);
  EXPECT_EQ(l.text, R"([{"path":"f","isDir":false,"size":4,"modified":"","encrypted":false}])");
  EXPECT_EQ(call("sz_create", create_args(home.sub("n.7z"), home.path(), {"a.7z"})).text,
            "7-Zip could not create the archive.");  // exit 0 but no archive: the rename fails
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(SevenZipTest, CancelStopsASlowRunAndLeavesNoTemporary) {
  // Writes its archive, then takes its time.
  PathGuard guard(fake("seen=\nfor a in \"$@\"; do if [ -n \"$seen\" ]; then echo partial > \"$a\"; break; fi; "
                       "[ \"$a\" = -- ] && seen=1; done\necho $$ > " +
                       shell_quote(home.sub("pid")) + "\nexec sleep 30") +
                  ":/usr/bin:/bin");
  const std::string archive = home.sub("slow.7z");
  auto fut = test::start(st, "sz_create", create_args(archive, home.path(), {"argv.txt"}, 5, 31));
  for (int i = 0; i < 200 && test::read_file(home.sub("pid")).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(temporaries_of(archive).empty());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("fs_cancel", {{"op", 31}}).text, "null");
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(fut.get().text, "Cancelled");
  EXPECT_LT(took, 150ms);
  EXPECT_TRUE(temporaries_of(archive).empty());
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(st->cancel_flags.count(31), 0u);
  std::string pid = test::read_file(home.sub("pid"));
  std::string stat = test::read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
  EXPECT_TRUE(stat.empty()) << stat;

  // A cancel sent before the command starts is seen at once.
  op_cancel_flag(*st, 32)->set(true);
  EXPECT_EQ(call("sz_create", create_args(archive, home.path(), {"argv.txt"}, 5, 32)).text, "Cancelled");
  EXPECT_TRUE(temporaries_of(archive).empty());
}

TEST_F(SevenZipTest, ATargetThatAppearsMeanwhileIsKept) {
  // Makes its archive and, meanwhile, someone else puts a file at the target's name.
  PathGuard guard(fake("seen=\nfor a in \"$@\"; do if [ -n \"$seen\" ]; then echo archive > \"$a\"; "
                       "echo intruder > \"${a%.tb-part-*}\"; break; fi; [ \"$a\" = -- ] && seen=1; done\nexit 0") +
                  ":/usr/bin:/bin");
  const std::string archive = home.sub("race.7z");
  EXPECT_EQ(call("sz_create", create_args(archive, home.path(), {"argv.txt"})).text, archive + " already exists");
  EXPECT_EQ(test::read_file(archive), "intruder\n");
  EXPECT_TRUE(temporaries_of(archive).empty());
}

}  // namespace
}  // namespace qv
