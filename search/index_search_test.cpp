#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/test_support.hpp"
#include "app/child_runner.hpp"
#include "search/index.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATH pointed at a folder of the test's own programs while the test lives.
class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    saved_path = p ? p : "";
    bin = home.sub("bin");
    fs::create_directories(bin);
    setenv("PATH", bin.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    set_index_deadline_for_tests(kChildDeadline);
  }
  void script(const std::string& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  Answer index_search(const std::string& folder, const std::string& pattern, std::uint64_t max = 500,
                      Json needle = nullptr, std::uint32_t op = 21) {
    return test::call(st, "index_search",
                      {{"drive", "C"}, {"path", test::components(folder)}, {"pattern", pattern}, {"needle", needle},
                       {"max", max}, {"op", op}});
  }

  test::TempHome home;
  std::string saved_path, bin;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

// A real index of a generated tree, built once for the suite, and a plocate first on
// PATH that reads it.
class RealIndex : public IndexFixture {
 protected:
  static void SetUpTestSuite() {
    shared = new test::TempHome();
    // The indexed folder holds the searched tree and a sibling whose name differs only in case.
    tree = shared->sub("idx/tree");
    test::write_file(shared->sub("idx/TREE/other.txt"), "x");
    for (const char* f : {"Beta.txt", "alpha.txt", "ALPHA.TXT", "docs/Report.txt", "docs/notes.md", "gone.txt",
                          "br[a]cket/x.txt", "br[a]cket/in.txt", "big.txt", "target/t.txt"})
      test::write_file(tree + "/" + f, "plain text");
    test::write_file(tree + "/docs/Report.txt", "the Needle is here");
    fs::create_symlink(tree + "/target", tree + "/dirlink");
    fs::create_symlink(tree + "/nowhere", tree + "/dangling.txt");
    db = shared->sub("files.db");
    test::run_capture("/usr/bin/updatedb -o '" + db + "' -U '" + shared->sub("idx") +
                          "' --require-visibility no --prunepaths '' --prunefs '' --prune-bind-mounts no 2>&1",
                      &built);
    fs::remove(tree + "/gone.txt");
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    IndexFixture::SetUp();
    ASSERT_EQ(built, 0);
    script(bin + "/plocate", "printf '%s\\n' \"$*\" >> '" + home.sub("calls") + "'\nexec /usr/bin/plocate -d '" + db + "' \"$@\"");
  }
  std::vector<std::string> rel(const Answer& a) {
    std::vector<std::string> out;
    size_t skip = test::components(tree).size();
    Json j = Json::parse(a.text);
    for (auto& h : j["hits"]) {
      std::string s;
      for (size_t i = skip; i < h["path"].size(); ++i) s += (i > skip ? "/" : "") + h["path"][i].get<std::string>();
      out.push_back(s + (h["isDir"].get<bool>() ? "/" : ""));
    }
    return out;
  }
  static inline test::TempHome* shared = nullptr;
  static inline std::string tree, db;
  static inline int built = -1;
};

TEST_F(RealIndex, HitsAreCheckedAgainstTheDiskAndSorted) {
  EXPECT_EQ(test::call(st, "index_engine", Json::object()).text, "\"locate\"");
  auto a = index_search(tree, "*.txt");
  ASSERT_FALSE(a.is_error()) << a.text;
  auto j = Json::parse(a.text);
  EXPECT_EQ(j["engine"], "locate");
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["stale"], 1) << a.text;  // gone.txt
  // Equal keys keep the engine's order.
  EXPECT_EQ(rel(a), (std::vector<std::string>{"ALPHA.TXT", "alpha.txt", "Beta.txt", "big.txt", "br[a]cket/in.txt",
                                              "br[a]cket/x.txt", "dangling.txt", "docs/Report.txt", "target/t.txt"}));
  EXPECT_EQ(a.text.substr(0, 27), "{\"engine\":\"locate\",\"hits\":[");
  // The sibling TREE, returned by the case-blind query, is dropped; a link to a folder is no folder.
  EXPECT_EQ(rel(index_search(tree, "dir*; d*s")), (std::vector<std::string>{"dirlink", "docs/"}));
  // The limit given to the program: min(3 x max, 29900) + 100, per pattern.
  EXPECT_NE(test::read_file(home.sub("calls")).find("-i -0 -l 1600 -- " + tree + "/*.txt"), std::string::npos);
  EXPECT_EQ(st->cancel_flags.count(21), 0u);
}

TEST_F(RealIndex, BracketsInTheFolderAreEscapedAndNeedleReadsFiles) {
  EXPECT_EQ(rel(index_search(tree + "/br[a]cket", "*")), (std::vector<std::string>{"br[a]cket/in.txt", "br[a]cket/x.txt"}));
  EXPECT_EQ(rel(index_search(tree, "*", 500, "NEEDLE")), std::vector<std::string>{"docs/Report.txt"});
}

TEST_F(RealIndex, CapTruncatesInEngineOrderAndNotIndexedIsNoIndex) {
  auto a = index_search(tree, "*", 0);  // max 0 behaves as 1
  auto j = Json::parse(a.text);
  EXPECT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["truncated"], true);
  // A covered folder without a match is an empty answer; an uncovered one is NO_INDEX.
  EXPECT_EQ(index_search(tree, "nothing-like-this").text, R"({"engine":"locate","hits":[],"truncated":false,"stale":0})");
  fs::create_directories(home.sub("elsewhere"));
  EXPECT_EQ(index_search(home.sub("elsewhere"), "*").text, "NO_INDEX:locate: this folder is not indexed");
}

TEST_F(IndexFixture, EngineSearchSkipsRelativeEntriesAndNonPrograms) {
  // A plocate in the working folder, reached only through an empty or "." entry.
  std::string work = home.sub("work");
  script(work + "/plocate", "exit 0");
  fs::create_directories(bin + "/plocate");                      // a folder
  test::write_file(home.sub("noexec/locate"), "#!/bin/sh\n");    // not executable
  script(home.sub("late/locate"), "exit 0");
  auto cwd = fs::current_path();
  fs::current_path(work);
  setenv("PATH", (std::string(":.:") + bin + ":" + home.sub("noexec") + ":" + home.sub("late")).c_str(), 1);
  auto e = find_index_engines();
  fs::current_path(cwd);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].program, home.sub("late/locate"));
  // Each folder is tried for both names before the next one.
  script(home.sub("first/locate"), "exit 0");
  script(home.sub("second/plocate"), "exit 0");
  setenv("PATH", (home.sub("first") + ":" + home.sub("second")).c_str(), 1);
  EXPECT_EQ(find_index_engines()[0].program, home.sub("first/locate"));
}

TEST_F(IndexFixture, NoEngineAtAll) {
  if (fs::exists("/usr/bin/plocate") || fs::exists("/usr/bin/locate")) {
    EXPECT_EQ(find_index_engines().size(), 1u);  // the fixed fallback
  }
  set_index_fallback_dirs_for_tests({});
  struct Restore {
    ~Restore() { set_index_fallback_dirs_for_tests({"/usr/bin"}); }
  } restore;
  EXPECT_EQ(test::call(st, "index_engine", Json::object()).text, "null");
  EXPECT_EQ(index_search(home.path(), "*").text,
            "NO_INDEX:no search index on this computer (Everything, Windows Search, Spotlight or locate)");
}

TEST_F(IndexFixture, ExitCodesAndStandardErrorOfTheEngine) {
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {"echo '  plocate: could not open database  ' >&2; exit 1", "NO_INDEX:locate: plocate: could not open database"},
      {"echo 'bad things' >&2; exit 3", "NO_INDEX:locate: bad things"},
      {"exit 2", "NO_INDEX:locate: locate failed"},
      {"kill -9 $$", "NO_INDEX:locate: locate failed"},
      {"exit 1", "NO_INDEX:locate: this folder is not indexed"},
  };
  for (auto& c : cases) {
    script(bin + "/plocate", c.body);
    EXPECT_EQ(index_search(home.path(), "*").text, c.answer) << c.body;
  }
  // A program that cannot be started: a regular file without execute permission is
  // passed over, one with a bad interpreter fails to start.
  test::write_file(bin + "/plocate", "#!/nonexistent/interpreter\n");
  ::chmod((bin + "/plocate").c_str(), 0755);
  EXPECT_EQ(index_search(home.path(), "*").text, "NO_INDEX:locate: No such file or directory (os error 2)");
}

TEST_F(IndexFixture, TruncatedWhenTheEngineFilledItsLimitAndMaxIsClamped) {
  std::string dir = home.sub("d");
  for (const char* f : {"a", "b", "c"}) test::write_file(dir + "/" + f, "");
  // 115 results (the limit for max 5): three real files, one of them twice, the rest gone.
  std::string list;
  for (const char* f : {"c", "a", "b", "a"}) list += dir + "/" + f + '\n';
  for (int i = 0; i < 111; ++i) list += dir + "/gone" + std::to_string(i) + '\n';
  test::write_file(home.sub("list"), list);
  script(bin + "/plocate", "printf '%s\\n' \"$*\" >> '" + home.sub("calls") + "'\n/usr/bin/tr '\\n' '\\0' < '" +
                               home.sub("list") + "'");
  auto j = Json::parse(index_search(dir, "*", 5).text);
  EXPECT_EQ(j["hits"].size(), 3u);
  EXPECT_EQ(j["hits"][0]["path"].back(), "a");  // sorted
  EXPECT_EQ(j["stale"], 111);
  EXPECT_EQ(j["truncated"], true);
  // Over the limit of hits: exactly max, in the engine's order, truncated.
  j = Json::parse(index_search(dir, "*", 2).text);
  EXPECT_EQ(j["hits"].size(), 2u);
  EXPECT_EQ(j["hits"][0]["path"].back(), "c");
  EXPECT_EQ(j["truncated"], true);
  index_search(dir, "*", 50000);
  std::string calls = test::read_file(home.sub("calls"));
  EXPECT_NE(calls.find("-l 115 "), std::string::npos);
  EXPECT_NE(calls.find("-l 30000 "), std::string::npos);
}

TEST_F(IndexFixture, OutputIsSplitAtNulWithoutMarkOrLineEnds) {
  using namespace std::string_literals;
  EXPECT_EQ(split_output_items("\xEF\xBB\xBF/a\r\n\0/b\0\0/c\0"s, '\0'), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(split_output_items(std::string("\0", 1), '\0'), std::vector<std::string>{});
  EXPECT_EQ(split_output_items("", '\0'), std::vector<std::string>{});
  EXPECT_EQ(split_output_items("/x\xFF", '\0'), std::vector<std::string>{"/x\xEF\xBF\xBD"});
  auto args = [](const char* folder, const char* pattern) {
    return locate_arguments(folder, parse_name_patterns(pattern)[0], 103).back();
  };
  EXPECT_EQ(args("/home/ann", "*"), "/home/ann/*");
  EXPECT_EQ(args("/home/ann/", "**"), "/home/ann/*");
  EXPECT_EQ(args("/", "report*"), "/*report*");
  EXPECT_EQ(args("/a*b/[c]\\d?", "*.JPG"), "/a\\*b/\\[c\\]\\\\d\\?/*.jpg");
  EXPECT_EQ(locate_arguments("/x", U"y", 103),
            (std::vector<std::string>{"-i", "-0", "-l", "103", "--", "/x/*y"}));
}

TEST_F(IndexFixture, DeadlineAndCancelKillTheWholeGroup) {
  std::string pidfile = home.sub("grandchild.pid");
  // The engine leaves a grandchild behind that holds both pipes, then hangs.
  script(bin + "/plocate", "/bin/sleep 1000 & echo $! > '" + pidfile + "'\nexec /bin/sleep 1000");
  set_index_deadline_for_tests(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(index_search(home.path(), "*").text, "NO_INDEX:locate: the index did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  pid_t grandchild = std::stoi(test::read_file(pidfile));
  std::this_thread::sleep_for(50ms);
  // Gone with its group: no such process, or a zombie waiting for its reaper.
  std::string stat = test::read_file("/proc/" + std::to_string(grandchild) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;

  set_index_deadline_for_tests(kChildDeadline);
  auto fut = test::start(st, "index_search",
                         {{"drive", "C"}, {"path", test::components(home.path())}, {"pattern", "*"}, {"max", 5}, {"op", 77}});
  std::this_thread::sleep_for(200ms);
  op_cancel_flag(*st, 77)->set(true);
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get().text, "Cancelled");
  EXPECT_EQ(st->cancel_flags.count(77), 0u);
}

TEST_F(IndexFixture, RunnerReturnsWhenTheChildEndsThoughAGrandchildHoldsThePipes) {
  std::string prog = home.sub("engine");
  script(prog, "/bin/sleep 1000 &\nprintf 'out'; printf ' err \\n' >&2; exit 4");
  OpFlag cancel;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_with_deadline({prog, {}}, cancel, 5s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 4);

  // Large output keeps flowing through the one polling loop.
  auto big = run_with_deadline({"/usr/bin/head", {"-c", "3000000", "/dev/zero"}}, cancel, 5s);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->out.size(), 3000000u);
  EXPECT_EQ(run_with_deadline({home.sub("missing"), {}}, cancel).error(), "No such file or directory (os error 2)");
}

TEST_F(IndexFixture, ChildSeesNoDescriptorOfOurs) {
  std::string keep = home.sub("open.txt");
  test::write_file(keep, "x");
  int fd = ::open(keep.c_str(), O_RDONLY);  // without O_CLOEXEC on purpose
  ASSERT_GE(fd, 3);
  OpFlag cancel;
  auto r = run_with_deadline({"/bin/ls", {"/proc/self/fd"}}, cancel, 5s);
  ::close(fd);
  ASSERT_TRUE(r.ok());
  // ls sees 0, 1, 2 and the descriptor of its own listing.
  EXPECT_EQ(split_output_items(r->out, '\n').size(), 4u) << r->out;
}

}  // namespace
}  // namespace qv
