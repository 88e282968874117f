// The runner: run_child's input, limits, working folder and cancel, and the launch side:
// detached children start with the asked settings and are always reaped by their waiter.
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/child_runner.hpp"

#include <fmt/format.h>
#include "app/errors.hpp"
#include "app/fd.hpp"
#include "app/test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using End = ChildRun::End;

class ChildRunnerTest : public ::testing::Test {
 protected:
  // A shell script with the given body, executable.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = home.sub(name);
    test::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // True when the process is gone or only a zombie of someone else (the test's own
  // children are always reaped by the runner).
  static bool gone(const std::string& pid_text) {
    std::string stat = test::read_file("/proc/" + pid_text + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }
  test::TempHome home;
};

TEST_F(ChildRunnerTest, InputReachesTheChildAndAChildThatNeverReadsItCostsNothing) {
  ChildOptions o;
  o.input = std::string("secret\n");
  auto r = run_child({"/bin/cat", {}}, o);
  ASSERT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.output.out, "secret\n");
  EXPECT_EQ(r.output.exit_code, 0);

  // The child ends at once without reading: our process must not get SIGPIPE (the test
  // binary would die of it).
  std::string quick = script("quick", "exit 3");
  o.input = std::string(60000, 'x');
  auto q = run_child({quick, {}}, o);
  ASSERT_EQ(q.end, End::Exited);
  EXPECT_EQ(q.output.exit_code, 3);

  // Without input the child reads the null device's end.
  auto n = run_child({"/bin/cat", {}}, ChildOptions{});
  EXPECT_EQ(n.end, End::Exited);
  EXPECT_EQ(n.output.out, "");
}

TEST_F(ChildRunnerTest, OutputLimitStopsTheChildAndIgnoresAFloodOnStandardError) {
  std::string pidfile = home.sub("pid");
  // 1 MiB on standard error before any output: with a limit standard error is the null
  // device, so the child never stalls on a full pipe.
  std::string flood = script("flood", "echo $$ > '" + pidfile +
                                          "'\nhead -c 1048576 /dev/zero >&2\nwhile :; do printf 'abcdefgh'; done");
  struct Case {
    std::uint64_t limit;
    size_t expected;
  } cases[] = {{0, 0}, {1, 1}, {100000, 100000}, {3 << 20, 3 << 20}};
  for (const auto& c : cases) {
    ChildOptions o;
    o.out_limit = c.limit;
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_child({flood, {}}, o);
    EXPECT_EQ(r.end, End::Stopped) << c.limit;
    EXPECT_EQ(r.output.out.size(), c.expected) << c.limit;
    EXPECT_FALSE(r.output.exit_code.has_value());
    EXPECT_EQ(r.output.err_bytes, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(gone(test::read_file(pidfile).substr(0, test::read_file(pidfile).find('\n')))) << c.limit;
  }
  // A limit above what the child writes answers everything it wrote.
  ChildOptions o;
  o.out_limit = 1000;
  auto r = run_child({"/bin/echo", {"short"}}, o);
  EXPECT_EQ(r.end, End::Stopped);
  EXPECT_EQ(r.output.out, "short\n");
}

TEST_F(ChildRunnerTest, BothChannelsDrainTogetherWithoutALimit) {
  std::string both = script("both", "head -c 2000000 /dev/zero >&2\nhead -c 3000000 /dev/zero\nexit 5");
  std::string sunk;
  ChildOptions o;
  o.on_out = [&](std::string_view b) { sunk.append(b); };
  auto r = run_child({both, {}}, o);
  ASSERT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.output.exit_code, 5);
  EXPECT_EQ(sunk.size(), 3000000u);
  EXPECT_EQ(r.output.out, "");  // it went to the sink
  EXPECT_EQ(r.output.err_bytes.size(), 2000000u);
}

// Output moved into a file: a memory file takes it by splice, an appending file refuses
// splice and gets it read and written on, a file given to the child as its own standard
// output is written by the child itself (through a pipe still under a limit); every way
// every byte arrives in order, a limit stops at exactly that many, and standard error is
// still collected and the exit judged.
TEST_F(ChildRunnerTest, OutputIntoAFileArrivesWholeWhicheverWayItMoves) {
  std::string data((3u << 20) + 5, '\0');
  unsigned x = 7;
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
  test::write_file(home.sub("data"), data);
  const std::string both = script("both", "head -c 200000 /dev/zero >&2\ncat '" + home.sub("data") + "'\nexit 4");
  struct Case {
    const char* what;
    bool memory;
    std::optional<std::uint64_t> limit;
    bool direct = false;
  } cases[] = {{"memory file", true, std::nullopt},
               {"memory file, limit", true, (1u << 20) + 3},
               {"appending file", false, std::nullopt},
               {"appending file, limit", false, (2u << 20) - 1},
               {"memory file, the child's own", true, std::nullopt, true},
               {"memory file, the child's own, limit", true, (2u << 20) + 1, true},
               {"appending file, the child's own", false, std::nullopt, true}};
  for (const auto& c : cases) {
    const std::string path = home.sub("out");
    std::filesystem::remove(path);
    UniqueFd to(c.memory ? ::memfd_create("out", MFD_CLOEXEC)
                         : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(to) << c.what;
    ChildOptions o;
    o.out_fd = to.get();
    o.out_limit = c.limit;
    o.out_direct = c.direct;
    auto r = run_child({both, {}}, o);
    const std::size_t want = c.limit ? static_cast<std::size_t>(*c.limit) : data.size();
    std::string got = c.memory ? std::string(want + 10, '\0') : test::read_file(path);
    if (c.memory) got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread_full(to.get(), got.data(), got.size(), 0))));
    EXPECT_TRUE(got == data.substr(0, want)) << c.what << ": " << got.size() << " bytes";
    EXPECT_EQ(r.output.out, "") << c.what;
    if (c.limit) {
      EXPECT_EQ(r.end, End::Stopped) << c.what;
    } else {
      EXPECT_EQ(r.end, End::Exited) << c.what;
      EXPECT_EQ(r.output.exit_code, 4) << c.what;
      EXPECT_EQ(r.output.err_bytes.size(), 200000u) << c.what;
    }
  }
  // A file that takes nothing fails the run with the write's own error rather than
  // passing for an empty output.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  ChildOptions o;
  o.out_fd = full.get();
  auto r = run_child({both, {}}, o);
  EXPECT_EQ(r.end, End::Failed);
  EXPECT_EQ(r.error, ENOSPC);
  // Given to the child itself, the failed write is the child's to report, and its report
  // reaches the caller: its exit and its standard error.
  const std::string own = script("own", "cat '" + home.sub("data") + "'");
  o.out_direct = true;
  auto d = run_child({own, {}}, o);
  EXPECT_EQ(d.end, End::Exited);
  EXPECT_NE(d.output.exit_code, std::optional<int>(0));
  EXPECT_NE(d.output.err.find("No space left"), std::string::npos) << d.output.err;
}

TEST_F(ChildRunnerTest, WorkingFolderNullOutputAndSignalEnd) {
  std::string dir = home.sub("work dir");
  std::filesystem::create_directories(dir);
  ChildOptions o;
  o.cwd = dir;
  auto r = run_child({"/bin/pwd", {}}, o);
  ASSERT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.output.out, dir + "\n");

  ChildOptions null_out;
  null_out.discard_out = true;
  auto d = run_child({"/bin/sh", {"-c", "echo visible; echo err >&2"}}, null_out);
  ASSERT_EQ(d.end, End::Exited);
  EXPECT_EQ(d.output.out, "");
  EXPECT_EQ(d.output.err, "err");

  auto k = run_child({"/bin/sh", {"-c", "kill -TERM $$"}}, ChildOptions{});
  ASSERT_EQ(k.end, End::Exited);
  EXPECT_FALSE(k.output.exit_code.has_value());

  ChildOptions missing;
  missing.cwd = home.sub("no such folder");
  auto m = run_child({"/bin/pwd", {}}, missing);
  EXPECT_EQ(m.end, End::NotStarted);
  EXPECT_EQ(m.error, ENOENT);
  EXPECT_EQ(m.error_text(), "No such file or directory (os error 2)");

  std::string plain = home.sub("not-executable");
  test::write_file(plain, "#!/bin/sh\n");
  auto p = run_child({plain, {}}, ChildOptions{});
  EXPECT_EQ(p.end, End::NotStarted);
  EXPECT_EQ(p.error, EACCES);
}

TEST_F(ChildRunnerTest, CancelIsSeenWithinThePollIntervalAndNoDeadlineMeansWaiting) {
  std::string pidfile = home.sub("pid");
  std::string slow = script("slow", "echo $$ > '" + pidfile + "'\n/bin/sleep 30 &\nwait");
  OpFlag cancel;
  ChildOptions o;
  o.cancel = &cancel;
  o.poll = 60ms;
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    cancel.set(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_child({slow, {}}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  setter.join();
  EXPECT_EQ(r.end, End::Cancelled);
  EXPECT_LT(took, 200ms + 200ms);
  std::string pid = test::read_file(pidfile);
  EXPECT_TRUE(gone(pid.substr(0, pid.find('\n'))));

  // No deadline: a child slower than the old default poll is waited for.
  ChildOptions none;
  auto w = run_child({"/bin/sleep", {"0.3"}}, none);
  EXPECT_EQ(w.end, End::Exited);
  EXPECT_EQ(w.output.exit_code, 0);

  ChildOptions short_deadline;
  short_deadline.deadline = 100ms;
  auto d = run_child({"/bin/sleep", {"5"}}, short_deadline);
  EXPECT_EQ(d.end, End::TimedOut);
}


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

  // Many at once, ending in another order than they started, some handed over while
  // others are still being waited for: none is left a zombie.
  std::vector<pid_t> many;
  for (int i = 0; i < 24; ++i) {
    const std::string pause = fmt::format("0.{:02}", (24 - i) * 2);
    if (i % 3 == 0) {
      auto d = launch_detached({"/bin/sleep", {pause}});
      ASSERT_TRUE(d.ok());
      many.push_back(*d);
    } else {
      LaunchSpec l{"/bin/sh", {"-c", "echo $$ > \"$0\"; exec /bin/sleep " + pause}};
      l.args.push_back(home.sub(fmt::format("p{}", i)));
      auto r = launch_watched(l, std::chrono::milliseconds(i % 3 == 1 ? 1 : 5));
      ASSERT_TRUE(r.ok());
      const auto file = home.sub(fmt::format("p{}", i));
      for (int tries = 0; tries < 400 && test::read_file(file).find('\n') == std::string::npos; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      many.push_back(std::stoi(test::read_file(file)));
    }
  }
  for (pid_t p : many) EXPECT_TRUE(reaped_within(p, std::chrono::milliseconds(3000))) << p;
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
