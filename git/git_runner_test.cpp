// run_git against a fake git first on PATH (exit codes, standard error, signals, bytes)
// and against Debian's git; the once-only probe in a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/test_support.hpp"
#include "git/git_runner.hpp"
#include "git/git_test_repo.hpp"

namespace qv {
namespace {

using gittest::ScopedEnv;

// A "git" that answers --version and otherwise does what its third argument (the word
// after "-C DIR") names; each start is logged. It uses no other program, since the probe
// checks run it with a PATH holding nothing but its own folder.
const char* kFakeGit = R"(#!/bin/sh
echo "$*" >> "${0%/*}/starts.log"
case "$1" in
  --version) echo "git version 0-fake"; exit 0;;
  -c) for a in "$@"; do printf '%s|' "$a"; done; exit 0;;
esac
case "$3" in
  blank) exit 1;;
  spaces) printf '  \n\n \t \n' >&2; exit 1;;
  message) printf '\n  \n  fatal: the message\n  second line \n\n' >&2; printf 'dropped'; exit 128;;
  signal) echo out; echo 'said something' >&2; kill -9 $$;;
  quiet-signal) kill -TERM $$;;
  newline) printf 'line\n'; echo 'ignored' >&2; exit 0;;
  bytes) printf 'a\377b\303'; exit 0;;
  args) for a in "$@"; do printf '%s|' "$a"; done; exit 0;;
  stdin) cat; exit 0;;
esac
exit 2
)";

std::string make_fake(const std::string& dir, const std::string& body = kFakeGit) {
  test::write_file(dir + "/git", body);
  ::chmod((dir + "/git").c_str(), 0755);
  return dir;
}

class GitRunnerFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The once-only probe must have seen a git before the fake takes its place.
    ASSERT_TRUE(probe_first());
    fake_ = make_fake(home_.sub("fakebin"));
    const char* p = std::getenv("PATH");
    path_.emplace("PATH", (fake_ + ":" + (p ? p : "")).c_str());
  }
  static bool probe_first() {
    static bool ok = run_git("/", {"--version"}).ok() || true;
    return ok;
  }
  test::TempHome home_;
  std::string fake_;
  std::optional<ScopedEnv> path_;
};

TEST_F(GitRunnerFake, OutcomesOfAFinishedGit) {
  struct Case {
    const char* word;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"blank", false, "git failed."},
      {"spaces", false, "git failed."},
      {"message", false, "fatal: the message\n  second line"},
      {"signal", false, "said something"},
      {"quiet-signal", false, "git failed."},
      {"newline", true, "line\n"},
      {"bytes", true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"stdin", true, ""},  // standard input is the null device: nothing to read, no wait
  };
  for (const auto& c : cases) {
    auto r = run_git(home_.path(), {c.word});
    ASSERT_EQ(r.ok(), c.ok) << c.word;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.word;
  }
}

TEST_F(GitRunnerFake, ArgumentsInOrderAfterTheFolder) {
  auto plain = run_git("/some where", {"args", "-m", "", "é x"});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, "-C|/some where|args|-m||é x|");
  // Options of git's own come before "-C".
  auto global = run_git("/w", {"add", "--", "-x"}, {"-c", "a.b=", "--literal-pathspecs"});
  ASSERT_TRUE(global.ok()) << global.error();
  EXPECT_EQ(*global, "-c|a.b=|--literal-pathspecs|-C|/w|add|--|-x|");
}

TEST_F(GitRunnerFake, NulRefusedBeforeAnythingStarts) {
  std::string log = fake_ + "/starts.log";
  std::remove(log.c_str());
  for (auto args : {std::vector<std::string>{"commit", "-m", std::string("a\0b", 3)}}) {
    auto r = run_git(home_.path(), args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "nul byte found in provided data");
  }
  EXPECT_EQ(run_git(home_.path(), {"x"}, {std::string("-c\0", 3)}).error(), "nul byte found in provided data");
  EXPECT_EQ(run_git(std::string("/a\0b", 4), {"x"}).error(), "nul byte found in provided data");
  EXPECT_FALSE(std::ifstream(log).good()) << "git was started";
}

TEST_F(GitRunnerFake, StartFailureKeepsTheErrorNumber) {
  // An interpreter that does not exist: the system refuses the start itself.
  make_fake(fake_, "#!/nonexistent/interpreter\n");
  EXPECT_EQ(run_git(home_.path(), {"status"}).error(), "No such file or directory (os error 2)");
  // git gone from PATH after a successful probe is a failed start too.
  ScopedEnv empty("PATH", home_.sub("nothing-here").c_str());
  EXPECT_EQ(run_git(home_.path(), {"status"}).error(), "No such file or directory (os error 2)");
}

TEST(GitRunnerReal, GitsOwnComplaintsComeBack) {
  QV_NEED_GIT();
  gittest::GitHome h;
  // A folder that does not exist starts git all the same; its complaint is the text.
  auto missing = run_git(h.sub("no/such"), {"status"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "fatal: cannot change to '" + h.sub("no/such") + "': No such file or directory");
  auto outside = run_git(h.root(), {"status"});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().rfind("fatal: not a git repository", 0), 0u) << outside.error();
  std::string repo = h.init_repo("r");
  auto top = run_git(repo, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(*top, repo + "\n");
}

// The probe is once per process: each case runs in a fresh copy of this test binary.
class GitProbeOnce : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GitProbeOnce, MissingAtTheFirstCallStaysMissing) {
  test::TempHome h;
  std::string empty = h.sub("empty"), fake = make_fake(h.sub("fake"));
  std::filesystem::create_directories(empty);
  EXPECT_EXIT(
      {
        setenv("PATH", empty.c_str(), 1);
        auto first = run_git("/", {"newline"});
        setenv("PATH", fake.c_str(), 1);  // git has appeared since
        auto later = run_git("/", {"newline"});
        bool ok = !first.ok() && first.error() == "git was not found on this computer." && !later.ok() &&
                  later.error() == "git was not found on this computer." &&
                  !std::ifstream(fake + "/starts.log").good();
        std::filesystem::remove_all(h.path());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GitProbeOnce, AFailingProbeMeansMissing) {
  test::TempHome h;
  std::string fake = make_fake(h.sub("fake"), "#!/bin/sh\necho \"$*\" >> \"${0%/*}/starts.log\"\nexit 1\n");
  EXPECT_EXIT(
      {
        setenv("PATH", fake.c_str(), 1);
        auto r = run_git("/", {"status"});
        bool ok = !r.ok() && r.error() == "git was not found on this computer." &&
                  test::read_file(fake + "/starts.log") == "--version\n";
        std::filesystem::remove_all(h.path());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GitProbeOnce, FoundOnceThenNeverProbedAgain) {
  test::TempHome h;
  std::string fake = make_fake(h.sub("fake"));
  EXPECT_EXIT(
      {
        setenv("PATH", fake.c_str(), 1);
        bool ok = run_git("/", {"newline"}).ok() && run_git("/", {"newline"}).ok() &&
                  test::read_file(fake + "/starts.log") == "--version\n-C / newline\n-C / newline\n";
        std::filesystem::remove_all(h.path());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
