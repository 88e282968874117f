// The runner's launch side: detached children start with the asked settings and are
// always reaped by their waiter.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/child_runner.hpp"
#include "app/errors.hpp"
#include "app/test_support.hpp"

namespace qv {
namespace {

// A zombie still has its /proc entry; a reaped child has none (its pid is not reused this fast).
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    struct stat sb{};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &sb) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ChildRunnerLaunch, ErrorTextsInTheCLocale) {
  const char* old = setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  setlocale(LC_ALL, saved.c_str());
}

TEST(ChildRunnerLaunch, StartFailures) {
  test::TempHome home;
  struct Case {
    LaunchSpec spec;
    std::string text;
  };
  LaunchSpec missing{"qv-no-such-program-anywhere", {}};
  LaunchSpec folder_program{home.path(), {}};
  LaunchSpec gone_cwd{"/bin/true", {}, home.sub("gone")};
  LaunchSpec empty{"", {}};
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)"},
      {folder_program, "Permission denied (os error 13)"},
      {gone_cwd, "No such file or directory (os error 2)"},
      {empty, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = launch_detached(c.spec);
    EXPECT_EQ(r ? "" : r.error(), c.text) << c.spec.program;
    auto w = launch_watched(c.spec, std::chrono::milliseconds(50));
    EXPECT_EQ(w ? "" : w.error(), c.text) << c.spec.program;
  }
}

TEST(ChildRunnerLaunch, BareNamesOnlyFromAbsolutePathEntries) {
  test::TempHome home;
  test::write_file(home.sub("tool"), "#!/bin/sh\nexit 0\n");
  ::chmod(home.sub("tool").c_str(), 0755);
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(chdir(home.path().c_str()), 0);
  setenv("PATH", ":.:tool-dir:/usr/bin", 1);
  auto r = resolve_launch_program("tool");
  EXPECT_FALSE(r.ok());
  setenv("PATH", (home.path() + ":/usr/bin").c_str(), 1);
  r = resolve_launch_program("tool");
  EXPECT_EQ(r ? *r : r.error(), home.sub("tool"));
  ASSERT_EQ(chdir(old), 0);
  setenv("PATH", saved_path.c_str(), 1);
}

TEST(ChildRunnerLaunch, EveryChildIsReaped) {
  auto quick = launch_detached({"/bin/true", {}});
  ASSERT_TRUE(quick.ok());
  EXPECT_TRUE(reaped_within(*quick, std::chrono::milliseconds(3000)));

  // Ends within the watch: reaped by the watch, with its raw status.
  auto t0 = std::chrono::steady_clock::now();
  auto w = launch_watched({"/bin/sh", {"-c", "exit 3"}}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->ended);
  EXPECT_EQ(w->status, 3 << 8);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));  // the watch ends with it

  // Outlives the watch: handed to its waiter, reaped when it ends.
  LaunchSpec slow{"/bin/sh", {"-c", "echo $$ > \"$0\"; exec /bin/sleep 0.3"}};
  test::TempHome home;
  slow.args.push_back(home.sub("pid"));
  auto s = launch_watched(slow, std::chrono::milliseconds(50));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->ended);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t pid = std::stoi(test::read_file(home.sub("pid")));
  EXPECT_TRUE(reaped_within(pid, std::chrono::milliseconds(3000)));
}

TEST(ChildRunnerLaunch, StdioAndEnvironment) {
  test::TempHome home;
  LaunchSpec spec{"/bin/sh", {"-c", "printf '%s' \"$QV_X\" > \"$0\"", home.sub("env")}};
  spec.extra_env = {{"QV_X", "given"}};
  setenv("QV_X", "ours", 1);
  auto w = launch_watched(spec, std::chrono::milliseconds(3000));
  unsetenv("QV_X");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->ended);
  EXPECT_EQ(test::read_file(home.sub("env")), "given");

  // The three standard descriptors on the null device, and nothing else of ours.
  auto sleeper = launch_detached({"/bin/sleep", {"1"}});
  ASSERT_TRUE(sleeper.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string dir = "/proc/" + std::to_string(*sleeper) + "/fd";
  std::vector<std::string> fds;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    fds.push_back(e.path().filename().string());
    EXPECT_EQ(std::filesystem::read_symlink(e.path()).string(), "/dev/null") << e.path();
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace qv
