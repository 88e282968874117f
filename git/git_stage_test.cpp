// git_add and git_commit on real repositories; git's own index and log are the oracles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "git/git_runner.hpp"
#include "git/git_test_repo.hpp"

namespace qv {
namespace {

using gittest::call;
using gittest::loc;

Json with(Json args, const char* key, Json value) {
  args[key] = std::move(value);
  return args;
}

class GitStage : public ::testing::Test {
 protected:
  void SetUp() override { QV_NEED_GIT(); }
  // The staged names, NUL-separated as git lists them.
  std::string staged(const std::string& repo) { return h.git(repo, {"diff", "--cached", "--name-only", "-z"}); }
  std::string log_count(const std::string& repo) { return h.git(repo, {"rev-list", "--count", "HEAD"}); }
  gittest::GitHome h;
};

TEST_F(GitStage, AddStagesExactlyTheNamesGiven) {
  std::string r = h.init_repo("r");
  for (const char* f : {"a b.txt", "\xC3\xA9t\xC3\xA9 .txt", "sub/in sub", "sub/other", "-dash", "x.c", "sub/:/x.c"})
    test::write_file(r + "/" + f, "data\n");
  auto a = call("git_add", with(loc(r), "names", {"a b.txt", "\xC3\xA9t\xC3\xA9 .txt", "-dash"}));
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(a.text, "null");
  const char nul = 0;
  EXPECT_EQ(staged(r), std::string("-dash") + nul + "a b.txt" + nul + "\xC3\xA9t\xC3\xA9 .txt" + nul);
  // From a sub-folder the names are relative to it.
  ASSERT_EQ(call("git_add", with(loc(r + "/sub"), "names", {"in sub"})).text, "null");
  EXPECT_NE(staged(r).find(std::string("sub/in sub") + nul), std::string::npos);
}

TEST_F(GitStage, PathspecMagicIsOnlyAName) {
  std::string r = h.init_repo("r");
  test::write_file(r + "/x.c", "top\n");
  std::filesystem::create_directories(r + "/sub");
  test::write_file(r + "/sub/keep", "k\n");
  // ":/x.c" passes every name rule; read as magic it would stage the top-level x.c.
  auto a = call("git_add", with(loc(r + "/sub"), "names", {":/x.c"}));
  EXPECT_TRUE(a.is_error());
  // git may warn first that it looked for a folder named ":" beside the name.
  EXPECT_NE(a.text.find("fatal: pathspec ':/x.c' did not match any files"), std::string::npos) << a.text;
  EXPECT_EQ(call("git_add", with(loc(r), "names", {":(glob)*.c"})).text, "fatal: pathspec ':(glob)*.c' did not match any files");
  EXPECT_EQ(staged(r), "");
}

TEST_F(GitStage, ABadNameStagesNothing) {
  std::string r = h.init_repo("r");
  test::write_file(r + "/good", "g\n");
  for (const char* bad : {"/etc/passwd", "good/", "a/../good", "C:good", "line\nfeed"}) {
    auto a = call("git_add", with(loc(r), "names", {"good", bad}));
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, std::string("Invalid path: ") + bad);
  }
  EXPECT_EQ(staged(r), "");
  // git's own complaint for a name it cannot find.
  EXPECT_EQ(call("git_add", with(loc(r), "names", {"missing"})).text, "fatal: pathspec 'missing' did not match any files");
}

TEST_F(GitStage, EmptyListStartsNoGit) {
  // The fake logs every start; the probe has been made before it takes git's place.
  ASSERT_TRUE(run_git("/", {"--version"}).ok());
  std::string fake = h.sub("fake");
  test::write_file(fake + "/git", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/starts.log\"\nexit 0\n");
  std::filesystem::permissions(fake + "/git", std::filesystem::perms::owner_all);
  gittest::ScopedEnv path("PATH", fake.c_str());
  EXPECT_EQ(call("git_add", with(loc(h.root()), "names", Json::array())).text, "null");
  EXPECT_EQ(call("git_commit", with(loc(h.root()), "message", " \n\t\xE3\x80\x80\n")).text, "Commit message is empty.");
  EXPECT_FALSE(std::ifstream(fake + "/starts.log").good());
}

TEST_F(GitStage, CommitRecordsTheTrimmedMessage) {
  std::string r = h.init_repo("r");
  test::write_file(r + "/f", "1\n");
  h.git(r, {"add", "f"});
  auto c = call("git_commit", with(loc(r), "message", "\n\n  First line\n\n  indented body \n\n\xC2\xA0"));
  ASSERT_EQ(c.text, "null");
  EXPECT_EQ(h.git(r, {"log", "-1", "--format=%B"}), "First line\n\n  indented body\n\n");
  test::write_file(r + "/f", "2\n");
  h.git(r, {"add", "f"});
  ASSERT_EQ(call("git_commit", with(loc(r), "message", "-n is the message")).text, "null");
  EXPECT_EQ(h.git(r, {"log", "-1", "--format=%s"}), "-n is the message\n");
  EXPECT_EQ(log_count(r), "3\n");
}

TEST_F(GitStage, CommitFailuresAndNothingCommitted) {
  std::string r = h.init_repo("r");
  test::write_file(r + "/f", "1\n");
  h.git(r, {"add", "f"});
  auto nul = call("git_commit", with(loc(r), "message", std::string("a\0b", 3)));
  EXPECT_EQ(nul.text, "nul byte found in provided data");
  EXPECT_EQ(log_count(r), "1\n");
  // Nothing staged: git says so on its standard output only.
  std::string clean = h.init_repo("clean");
  EXPECT_EQ(call("git_commit", with(loc(clean), "message", "m")).text, "git failed.");
  auto outside = call("git_commit", with(loc(h.root()), "message", "m"));
  EXPECT_TRUE(outside.is_error());
  EXPECT_EQ(outside.text.rfind("fatal: not a git repository", 0), 0u) << outside.text;
  // A failed commit leaves the paths staged.
  test::write_file(r + "/.git/hooks/pre-commit", "#!/bin/sh\necho 'refused by the hook' >&2\nexit 1\n");
  std::filesystem::permissions(r + "/.git/hooks/pre-commit", std::filesystem::perms::owner_all);
  EXPECT_EQ(call("git_commit", with(loc(r), "message", "m")).text, "refused by the hook");
  EXPECT_EQ(h.git(r, {"diff", "--cached", "--name-only"}), "f\n");
}

}  // namespace
}  // namespace qv
