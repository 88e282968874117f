#pragma once
// Real repositories for the git tests: made with Debian's git under a temporary HOME whose
// .gitconfig names the user, with the system configuration left out, so nothing of the
// machine's own setup reaches a test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/test_support.hpp"

namespace qv::gittest {

using test::loc;
using test::shell_quote;

#define QV_NEED_GIT() QV_NEED_PROGRAM("/usr/bin/git", "git")
#define QV_NEED_PYTHON() QV_NEED_PROGRAM("/usr/bin/python3", "python3")

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) saved_ = old;
    had_ = old != nullptr;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), saved_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, saved_;
  bool had_ = false;
};

class GitHome {
 public:
  GitHome() {
    test::write_file(home_.path() + "/home/.gitconfig",
                     "[user]\n\tname = Test User\n\temail = test@example.invalid\n"
                     "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n");
  }
  const std::string& root() const { return home_.path(); }
  std::string sub(const std::string& rel) const { return home_.sub(rel); }

  // Runs git in `dir` with the words given (each quoted); fails the test on a non-zero end.
  std::string git(const std::string& dir, const std::vector<std::string>& words, bool check = true) const {
    std::string line = "git -C " + shell_quote(dir);
    for (const auto& w : words) line += " " + shell_quote(w);
    int st = 0;
    std::string out = test::run_capture(line + " 2>/dev/null", &st);
    if (check) {
      EXPECT_EQ(st, 0) << line;
    }
    return out;
  }
  // A new repository with one committed file.
  std::string init_repo(const std::string& rel, const std::string& first_file = "README") const {
    std::string dir = sub(rel);
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q"});
    if (!first_file.empty()) {
      test::write_file(dir + "/" + first_file, "first\n");
      git(dir, {"add", "--", first_file});
      git(dir, {"commit", "-q", "-m", "first"});
    }
    return dir;
  }

 private:
  test::TempHome home_;
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv no_dir_{"GIT_DIR", nullptr};
  ScopedEnv no_tree_{"GIT_WORK_TREE", nullptr};
  ScopedEnv no_index_{"GIT_INDEX_FILE", nullptr};
  ScopedEnv no_global_{"GIT_CONFIG_GLOBAL", nullptr};
};


inline Answer call(const std::string& name, Json args) {
  static auto st = std::make_shared<AppState>();
  return test::call(st, name, args);
}

}  // namespace qv::gittest
