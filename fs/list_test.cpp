#include <sched.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "fs/access_testing.hpp"
#include "fs/listing.hpp"

namespace qv {
namespace {

using test::loc;

// The entries as Python's os.scandir and os.stat see them, turned into fs_list's own records.
const char* kScanOracle = R"(
import os, sys, json
d = sys.argv[1]
out = []
for e in os.scandir(d):
    name = os.fsencode(e.name).decode('utf-8', 'replace')
    link = e.is_symlink()
    p = os.path.join(d, e.name)
    try:
        st = os.stat(p) if link else os.lstat(p)
    except OSError:
        st = os.lstat(p)
    import stat as S
    isdir = S.S_ISDIR(st.st_mode)
    ns = st.st_mtime_ns
    ms = ns // 1000000 if ns >= 0 else 0
    row = {"name": name, "isDir": isdir, "size": 0 if isdir else st.st_size, "mtime": float(ms), "hidden": False}
    if link: row["link"] = True
    out.append(row)
print(json.dumps(out))
)";

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = home.sub("list");
    ::mkdir(dir.c_str(), 0755);
    test::write_file(dir + "/plain.txt", "hello");
    test::make_sized(dir + "/big.bin", 70000);
    test::write_file(dir + "/.hidden", "h");
    ::mkdir((dir + "/sub").c_str(), 0755);
    test::write_file(dir + "/sub/inner", "x");
    ::symlink("sub", (dir + "/to_dir").c_str());
    ::symlink("plain.txt", (dir + "/to_file").c_str());
    ::symlink("nowhere/at/all", (dir + "/broken").c_str());
    ::symlink("loop", (dir + "/loop").c_str());
    ::mkfifo((dir + "/fifo").c_str(), 0644);
    test::write_file(dir + "/bad\xff\xfe" "name", "b");
    test::write_file(dir + "/old", "o");
    test::write_file(dir + "/t1500", "t");
    test::write_file(dir + "/t0009", "t");
    set_time(dir + "/old", -86400, 0);
    set_time(dir + "/t1500", 1, 500000000);
    set_time(dir + "/t0009", 0, 900000);
  }
  static void set_time(const std::string& p, time_t s, long ns) {
    timespec ts[2] = {{s, ns}, {s, ns}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  test::TempHome home;
  std::string dir;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

TEST_F(ListTest, MatchesPythonScandirEntryForEntry) {
  auto a = test::call(st, "fs_list", loc(dir));
  ASSERT_FALSE(a.is_error()) << a.text;
  Json ours = Json::parse(a.text);
  Json theirs = Json::parse(test::python(kScanOracle, test::shell_quote(dir)));
  // Same order too: both read the folder's records as the system yields them.
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 13u);
}

// A large folder is listed on several threads, each writing its stretch of the answer: the
// answer must still be every record once, in the folder's own order, links and all.
TEST_F(ListTest, LargeFolderMatchesPythonInOrder) {
  for (int i = 0; i < 9000; ++i) {
    std::string p = dir + "/n" + std::to_string(i);
    if (i % 97 == 0) ::mkdir(p.c_str(), 0755);
    else if (i % 89 == 0) ::symlink(i % 2 ? "plain.txt" : "missing", p.c_str());
    else test::write_file(p, std::string(static_cast<std::size_t>(i % 7), 'x'));
  }
  auto a = test::call(st, "fs_list", loc(dir));
  ASSERT_FALSE(a.is_error()) << a.text.substr(0, 200);
  Json theirs = Json::parse(test::python(kScanOracle, test::shell_quote(dir)));
  EXPECT_EQ(Json::parse(a.text), theirs);
  // The readers are as many as the CPUs the caller may use: one CPU lists on the calling
  // thread alone, two with one helper, all of them with the most.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (std::size_t use : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (use > cpus.size()) continue;
    SCOPED_TRACE(std::to_string(use) + " CPUs");
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t k = 0; k < use; ++k) CPU_SET(cpus[k], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    auto listed = list_folder_json(dir);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(listed) << listed.error();
    Json ours = Json::parse(*listed);
    EXPECT_EQ(ours.size(), 9013u);
    EXPECT_TRUE(ours == theirs);
  }
}

// A big folder's leading entries are handed over while later ones are still read: in the
// answer's order, whole elements, one call at a time, and the answer is still the whole array;
// or, with all of them handed, the pieces are the whole array and the answer is empty.
TEST_F(ListTest, EntriesHandedAheadArePiecesOfTheAnswerInOrder) {
  for (int i = 0; i < 9000; ++i) test::write_file(dir + "/m" + std::to_string(i), std::string(static_cast<std::size_t>(i % 5), 'y'));
  auto whole = list_folder_json(dir);
  ASSERT_TRUE(whole) << whole.error();
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  for (bool all_ahead : {false, true})
    for (int use : {1, CPU_COUNT(&all)}) {
      SCOPED_TRACE(std::to_string(use) + " CPUs" + (all_ahead ? ", all ahead" : ""));
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int c = 0, n = 0; c < CPU_SETSIZE && n < use; ++c)
        if (CPU_ISSET(c, &all)) CPU_SET(c, &some), ++n;
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      std::vector<std::string> pieces;
      std::atomic<int> inside{0};
      bool overlapped = false;
      auto listed = list_folder_json(
          dir,
          [&](std::string_view elements) {
            overlapped |= inside.fetch_add(1) != 0;
            pieces.emplace_back(elements);
            inside.fetch_sub(1);
          },
          all_ahead);
      ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_FALSE(overlapped);
      ASSERT_FALSE(pieces.empty());
      std::string joined;
      for (const auto& p : pieces) {
        EXPECT_TRUE(Json::parse("[" + p + "]").is_array());
        joined += (joined.empty() ? "" : ",") + p;
      }
      if (all_ahead) {
        // The very text of the whole answer (a folder unchanged lists the same), in pieces.
        EXPECT_EQ(*listed, "");
        EXPECT_EQ("[" + joined + "]", *whole);
        continue;
      }
      // The same entries in the same order as without anyone taking them ahead, the pieces
      // its start, each of them whole elements.
      EXPECT_EQ(Json::parse(*listed), Json::parse(*whole));
      EXPECT_EQ(listed->compare(1, joined.size(), joined), 0);
      EXPECT_TRUE((*listed)[1 + joined.size()] == ',' || (*listed)[1 + joined.size()] == ']');
    }
}

// A caller that takes the answer ahead gets every entry through answer_ahead and the
// answer that says so; joined, the pieces are what any other caller gets as the answer. An
// empty folder hands nothing; a folder that cannot be listed answers its error alone.
TEST_F(ListTest, CallerTakingTheAnswerAheadHoldsTheWholeListing) {
  struct Taking : test::TestCaller {
    bool takes_answer_ahead() const override { return true; }
    void answer_ahead(std::string_view elements) override { pieces.emplace_back(elements); }
    std::vector<std::string> pieces;
  };
  const std::string many = home.sub("many"), empty = home.sub("empty");
  ::mkdir(many.c_str(), 0755);
  ::mkdir(empty.c_str(), 0755);
  for (int i = 0; i < 5000; ++i) test::write_file(many + "/f" + std::to_string(i), "z");
  const struct {
    std::string folder;
    bool error;
  } cases[] = {{dir, false}, {many, false}, {empty, false}, {home.sub("missing"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto plain = test::call(st, "fs_list", loc(c.folder));
    auto taking = std::make_shared<Taking>();
    test::CallOptions taken;
    taken.caller = taking;
    auto a = test::call(st, "fs_list", loc(c.folder), taken);
    EXPECT_EQ(a.is_error(), c.error) << a.text;
    if (c.error) {
      EXPECT_EQ(a.text, plain.text);
      EXPECT_TRUE(taking->pieces.empty());
      continue;
    }
    EXPECT_TRUE(a.all_ahead);
    EXPECT_EQ(a.text, "");
    std::string joined;
    for (const auto& p : taking->pieces) joined += (joined.empty() ? "" : ",") + p;
    EXPECT_EQ("[" + joined + "]", plain.text);
    EXPECT_FALSE(plain.all_ahead);
  }
}

TEST_F(ListTest, EntriesCarryTheFixedForms) {
  auto a = test::call(st, "fs_list", loc(dir));
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(a.text.find("\"hidden\":true"), std::string::npos);
  EXPECT_EQ(a.text.find("\"link\":false"), std::string::npos);
  EXPECT_EQ(a.text.find(' '), std::string::npos);
  std::map<std::string, Json> by;
  for (auto& e : Json::parse(a.text)) by[e["name"]] = e;
  EXPECT_EQ(by["old"]["mtime"], 0.0);
  EXPECT_EQ(by["t1500"]["mtime"], 1500.0);
  EXPECT_EQ(by["t0009"]["mtime"], 0.0);
  EXPECT_EQ(by["to_dir"]["isDir"], true);
  EXPECT_EQ(by["to_dir"]["link"], true);
  EXPECT_EQ(by["to_file"]["size"], 5);
  EXPECT_EQ(by["broken"]["size"], std::string("nowhere/at/all").size());
  EXPECT_EQ(by["loop"]["isDir"], false);
  EXPECT_EQ(by["sub"]["size"], 0);
  EXPECT_TRUE(by.count("bad\xEF\xBF\xBD\xEF\xBF\xBDname")) << a.text;
  // Times are written as whole numbers with a fractional part.
  EXPECT_TRUE(std::regex_search(a.text, std::regex("\"name\":\"t1500\",\"isDir\":false,\"size\":1,\"mtime\":1500\\.0,")));
}

TEST_F(ListTest, EmptyFolderAndErrors) {
  ::mkdir((dir + "/empty").c_str(), 0755);
  struct Case {
    std::string path;
    bool error;
    std::string text;
  } cases[] = {
      {dir + "/empty", false, "[]"},
      {dir + "/plain.txt", true, "Not a directory"},
      {dir + "/missing", true, "Not found"},
      {dir + "/to_dir", false, "[{\"name\":\"inner\""},
  };
  for (const auto& c : cases) {
    auto a = test::call(st, "fs_list", loc(c.path));
    EXPECT_EQ(a.is_error(), c.error) << c.path;
    EXPECT_EQ(a.text.substr(0, c.text.size()), c.text) << c.path;
  }
  auto bad = test::call(st, "fs_list", Json{{"drive", "C"}, {"path", {"tmp", ".."}}});
  EXPECT_EQ(bad.text, "Invalid name: ..");
  auto missing = test::call(st, "fs_list", Json{{"path", Json::array()}});
  EXPECT_EQ(missing.text, "invalid args `drive` for command `fs_list`: command fs_list missing required key drive");
}

TEST_F(ListTest, UnreadableFolderIsAccessDenied) {
  test::open_for_all(home.path());
  ::chmod(dir.c_str(), 0755);
  ::mkdir((dir + "/locked").c_str(), 0700);
  int status = 0;
  auto out = test::as_nobody(test::qvcall_line("fs_list", loc(dir + "/locked")), &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "Access denied\n");
}

// fs_stat against Python's os.stat (following links, a broken link as itself).
TEST_F(ListTest, StatMatchesPython) {
  const char* oracle = R"(
import os, sys, json, stat as S
p = sys.argv[1]
try:
    try: st = os.stat(p)
    except OSError: st = os.lstat(p)
except (FileNotFoundError, NotADirectoryError):
    print("null"); sys.exit()
isdir = S.S_ISDIR(st.st_mode)
ns = st.st_mtime_ns
print(json.dumps({"name": os.fsencode(os.path.basename(p)).decode('utf-8','replace'), "isDir": isdir,
                  "size": 0 if isdir else st.st_size, "mtime": float(ns // 1000000 if ns >= 0 else 0), "hidden": False}))
)";
  for (const char* name : {"plain.txt", "sub", "to_dir", "to_file", "broken", "loop", "fifo", "old", "missing",
                           "plain.txt/below", "missing/below"}) {
    std::string p = dir + "/" + name;
    auto a = test::call(st, "fs_stat", loc(p));
    ASSERT_FALSE(a.is_error()) << name << ": " << a.text;
    EXPECT_EQ(Json::parse(a.text), Json::parse(test::python(oracle, test::shell_quote(p)))) << name;
    EXPECT_EQ(a.text.find("\"link\""), std::string::npos) << name;
  }
  auto root = test::call(st, "fs_stat", Json{{"drive", "C"}, {"path", Json::array()}});
  auto j = Json::parse(root.text);
  EXPECT_EQ(j["name"], "");
  EXPECT_EQ(j["isDir"], true);
}

TEST_F(ListTest, StatThroughUnsearchableFolderIsAccessDenied) {
  test::open_for_all(home.path());
  ::chmod(dir.c_str(), 0755);
  ::mkdir((dir + "/closed").c_str(), 0700);
  test::write_file(dir + "/closed/f", "x");
  auto out = test::as_nobody(test::qvcall_line("fs_stat", loc(dir + "/closed/f")));
  EXPECT_EQ(out, "Access denied\n");
}

}  // namespace
}  // namespace qv
