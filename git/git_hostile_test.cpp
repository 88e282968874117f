// Opening a folder never runs a program that the repository names: a fsmonitor hook, clean
// filters of the repository's own configuration and a submodule's filter each leave a
// marker when they run. A plain `git status` on the same fixture shows that they would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <string>

#include "git/git_test_repo.hpp"

namespace qv {
namespace {

using gittest::call;
using gittest::loc;
namespace fs = std::filesystem;

class GitHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEED_GIT();
    markers = h.sub("markers");
    fs::create_directories(markers);
  }
  std::string touching(const std::string& name) { return "sh -c 'touch " + markers + "/" + name + "; cat'"; }
  std::vector<std::string> left() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(markers)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void clear() {
    fs::remove_all(markers);
    fs::create_directories(markers);
  }
  // Changes the stat data git keeps, so the next status hashes the file again (through
  // its clean filter).
  void restat(const std::string& file) { fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(48)); }
  Json files_args(const std::string& dir, std::vector<std::string> names) {
    Json a = loc(dir);
    a["names"] = std::move(names);
    return a;
  }
  gittest::GitHome h;
  std::string markers;
};

TEST_F(GitHostile, TheQueriesRunNothingTheRepositoryNames) {
  std::string sub = h.init_repo("subsrc", "s.txt");
  std::string r = h.init_repo("hostile");
  test::write_file(r + "/.gitattributes", "*.txt filter=evil\n*.dat filter=strict\n");
  h.git(r, {"config", "filter.evil.clean", touching("clean")});
  // A required driver: switched off without more, git would refuse the file.
  h.git(r, {"config", "filter.strict.clean", touching("strict")});
  h.git(r, {"config", "filter.strict.required", "true"});
  test::write_file(r + "/data.txt", "data\n");
  test::write_file(r + "/a.dat", "dat\n");
  h.git(r, {"submodule", "add", "-q", sub, "mod"});
  h.git(r, {"add", "-A"});
  h.git(r, {"commit", "-q", "-m", "fixture"});
  h.git(r + "/mod", {"config", "filter.subevil.clean", touching("submodule")});
  test::write_file(r + "/mod/.gitattributes", "*.txt filter=subevil\n");
  test::write_file(h.sub("fsmonitor.sh"), "#!/bin/sh\ntouch " + markers + "/fsmonitor\nexit 1\n");
  fs::permissions(h.sub("fsmonitor.sh"), fs::perms::owner_all);
  h.git(r, {"config", "core.fsmonitor", h.sub("fsmonitor.sh")});
  // The user's own global driver stays in force.
  h.git(h.root(), {"config", "--global", "filter.mine.clean", touching("global")});
  test::write_file(r + "/mine.glob", "g\n");
  test::write_file(r + "/.gitattributes", "*.txt filter=evil\n*.dat filter=strict\n*.glob filter=mine\n");
  h.git(r, {"add", "-A"});
  h.git(r, {"commit", "-q", "-m", "global"});
  for (const char* f : {"/data.txt", "/a.dat", "/mod/s.txt", "/mine.glob"}) restat(r + f);
  clear();
  const std::string index_before = test::read_file(r + "/.git/index");

  auto dir = call("git_dir", loc(r));
  auto status = call("git_status", loc(r));
  auto files = call("git_files", files_args(r, {"data.txt", "a.dat", "mod"}));
  EXPECT_EQ(dir.text.rfind(R"({"branch":"main",)", 0), 0u) << dir.text;
  EXPECT_EQ(status.text.rfind(R"({"branch":"main",)", 0), 0u) << status.text;
  EXPECT_FALSE(files.is_error()) << files.text;
  EXPECT_EQ(left(), std::vector<std::string>{"global"});
  // No optional lock taken, so the index was not rewritten either.
  EXPECT_EQ(test::read_file(r + "/.git/index"), index_before);

  clear();
  h.git(r, {"status"});
  EXPECT_EQ(left(), (std::vector<std::string>{"clean", "fsmonitor", "global", "strict", "submodule"}))
      << "the fixture no longer shows what a plain status runs";
}

TEST_F(GitHostile, ADriverThatCannotBeSwitchedOffStopsTheQuery) {
  std::string r = h.init_repo("eq");
  // "-c" would cut "filter.a=b.clean=" at its first "=".
  h.git(r, {"config", "filter.a=b.clean", touching("eq")});
  test::write_file(r + "/.gitattributes", "*.md filter=a=b\n");
  test::write_file(r + "/x.md", "x\n");
  h.git(r, {"add", "-A"});
  h.git(r, {"commit", "-q", "-m", "eq"});
  restat(r + "/x.md");
  clear();
  EXPECT_EQ(call("git_dir", loc(r)).text, "null");
  EXPECT_EQ(call("git_status", loc(r)).text, "null");
  EXPECT_EQ(call("git_files", files_args(r, {"x.md"})).text, "Not a git repository");
  EXPECT_TRUE(left().empty());
  h.git(r, {"status"});
  EXPECT_EQ(left(), std::vector<std::string>{"eq"});
}

}  // namespace
}  // namespace qv
