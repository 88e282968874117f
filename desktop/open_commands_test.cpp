// Opening files and links, revealing, running a command line: the real commands against
// fake launchers that record how they were started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/test_support.hpp"
#include "desktop/fake_programs_test_support.hpp"
#include "desktop/open_commands.hpp"
#include "desktop/opener.hpp"

namespace qv {
namespace {

using test::FakePrograms;

// Builds the location argument: drive "C" with the absolute path split into components, as the
// commands expect.
Json at(const std::string& abs) { return Json{{"drive", "C"}, {"path", test::components(abs)}}; }

const char* kAllLaunchers[] = {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"};

TEST(Opener, LauncherListAndArguments) {
  struct Case {
    std::string target;
    std::vector<std::vector<std::string>> argv;  // program first
  };
  const Case cases[] = {
      {"/tmp/a b.txt",
       {{"xdg-open", "/tmp/a b.txt"}, {"gio", "open", "/tmp/a b.txt"}, {"gnome-open", "/tmp/a b.txt"},
        {"kde-open6", "--", "/tmp/a b.txt"}, {"kde-open5", "--", "/tmp/a b.txt"}, {"kde-open", "--", "/tmp/a b.txt"}}},
      {"-rf",
       {{"xdg-open", "./-rf"}, {"gio", "open", "./-rf"}, {"gnome-open", "./-rf"}, {"kde-open6", "--", "-rf"},
        {"kde-open5", "--", "-rf"}, {"kde-open", "--", "-rf"}}},
  };
  for (const auto& c : cases) {
    // Off WSL the list is the same six launchers every time. The "-rf" row shows the dash
    // protection: "./-rf" for the first three, "--" and then the raw target for the KDE ones.
    auto list = default_launchers(c.target, false);
    ASSERT_EQ(list.size(), c.argv.size());
    for (size_t i = 0; i < list.size(); ++i) {
      std::vector<std::string> argv{list[i].program};
      argv.insert(argv.end(), list[i].args.begin(), list[i].args.end());
      EXPECT_EQ(argv, c.argv[i]) << c.target << " row " << i;
    }
  }
}

TEST(Opener, WslLauncherComesFirstAndCarriesTheTargetOutsideTheScript) {
  // The target holds a quote and "$(x)". Checking args[3] shows the target never enters the
  // PowerShell script, which takes it from the environment.
  auto list = default_launchers("/mnt/c/Users/Ann/it's $(x).txt", true);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].program, "powershell.exe");
  ASSERT_EQ(list[0].args.size(), 4u);
  EXPECT_EQ(list[0].args[0], "-NoProfile");
  EXPECT_EQ(list[0].args[1], "-NonInteractive");
  EXPECT_EQ(list[0].args[2], "-Command");
  EXPECT_EQ(list[0].args[3].find("it's"), std::string::npos);
  EXPECT_EQ(list[1].program, "xdg-open");

  // Drive paths map to drive letters and "/mnt/d" to that drive's root. Other paths go through the
  // distribution's share, links stay as given, and a two-letter name after /mnt/ is not a drive.
  EXPECT_EQ(wsl_windows_target("/mnt/c/Users/Ann/a.txt", "Debian"), "C:\\Users\\Ann\\a.txt");
  EXPECT_EQ(wsl_windows_target("/mnt/d", "Debian"), "D:\\");
  EXPECT_EQ(wsl_windows_target("/home/ann/a.txt", "Debian"), "\\\\wsl.localhost\\Debian\\home\\ann\\a.txt");
  EXPECT_EQ(wsl_windows_target("https://example.org/a/b", "Debian"), "https://example.org/a/b");
  EXPECT_EQ(wsl_windows_target("/mnt/cd/x", "Debian"), "\\\\wsl.localhost\\Debian\\mnt\\cd\\x");
}

TEST(Opener, WatchOutcomes) {
  test::TempHome home;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> installed;  // name, exit status or "stay"
    std::vector<std::string> started;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"first succeeds", {{"xdg-open", "0"}, {"gio", "0"}}, {"xdg-open"}, ""},
      {"failure within the watch goes on", {{"xdg-open", "1"}, {"gio", "0"}}, {"xdg-open", "gio"}, ""},
      {"still running at the end of the watch counts as success", {{"xdg-open", "stay"}, {"gio", "0"}}, {"xdg-open"}, ""},
      {"all fail: the first failure is kept",
       {{"xdg-open", "1"}, {"gio", "2"}, {"gnome-open", "3"}, {"kde-open6", "4"}, {"kde-open5", "5"}, {"kde-open", "6"}},
       {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"},
       "Launcher \"xdg-open\" \"/x\" failed with 256"},
      {"only a KDE launcher", {{"kde-open", "0"}}, {"kde-open"}, ""},
      {"none installed", {}, {}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh fake folder holding only the listed launchers. PATH holds that folder
    // alone, so an unlisted launcher fails to start instead of reaching a real one.
    FakePrograms fake(home);
    std::filesystem::remove_all(fake.bin());
    std::filesystem::create_directories(fake.bin());
    for (auto& [n, s] : c.installed) fake.add(n, s);
    auto t0 = std::chrono::steady_clock::now();
    // The same target is opened in every case, so the expected failure text can name it.
    auto r = open_with_default_program("/x");
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.error.empty()) EXPECT_TRUE(r.ok()) << c.what << ": " << (r ? "" : r.error());
    else EXPECT_EQ(r ? "" : r.error(), c.error) << c.what;
    auto calls = fake.calls();
    std::vector<std::string> names;
    for (auto& call : calls) names.push_back(call.name);
    EXPECT_EQ(names, c.started) << c.what;
    for (auto& call : calls) {
      // A session of its own: no terminal's signals reach it.
      EXPECT_EQ(call.sid, call.pid) << c.what;
      // The launcher also leads its own process group.
      EXPECT_EQ(call.pgid, call.pid) << c.what;
    }
    // The watch ends with the launcher; only a launcher that stays takes the 250 ms.
    EXPECT_LT(took, std::chrono::milliseconds(1200)) << c.what;
    // Removing the order file empties the call list for the next case; old call files are reached
    // only through it.
    std::filesystem::remove(home.sub("fake/order"));
  }
}

TEST(Opener, LinkTest) {
  const std::string accepted[] = {"http://", "https://example.org/a?b=c#d", "http://x/\xc3\xa9"};
  for (const auto& u : accepted) EXPECT_TRUE(is_openable_link(u)) << u;
  std::vector<std::string> refused = {"HTTP://example.org", "Https://x", "http:/x", "ftp://x", "mailto:a@b", "",
                                      "https://a\"b", "javascript:alert(1)"};
  // Every White_Space character, as UTF-8, anywhere in the link.
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002,
                             0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                             0x202F, 0x205F, 0x3000};
  // Each code point is encoded as UTF-8 by hand: one byte below 0x80, two below 0x800, otherwise
  // three. U+00A0, for example, gives 0xC2 0xA0.
  for (char32_t c : spaces) {
    std::string enc;
    if (c < 0x80) enc = std::string(1, static_cast<char>(c));
    else if (c < 0x800) enc = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    else
      enc = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F))};
    // Each space is tried both inside the path and at the very end of the link.
    refused.push_back("https://example.org/a" + enc + "b");
    refused.push_back("https://example.org" + enc);
  }
  for (const auto& u : refused) EXPECT_FALSE(is_openable_link(u)) << u;
  // Not white space: the zero-width space and the byte order mark.
  EXPECT_TRUE(is_openable_link("https://a\xe2\x80\x8b" "b"));
  EXPECT_TRUE(is_openable_link("https://a\xef\xbb\xbf" "b"));
}

TEST(OpenCommands, AnswersAndTexts) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  FakePrograms fake(home);
  std::string file = home.sub("doc.txt");
  test::write_file(file, "x");

  fake.add("xdg-open", "1");
  fake.add("gio", "1");
  // Both launchers exit with 1, so the answer carries the first launcher's message, with the file
  // quoted.
  auto a = test::call(st, "sys_open", at(file));
  EXPECT_EQ(a.text, "Cannot open " + file + ": Launcher \"xdg-open\" \"" + file + "\" failed with 256");

  a = test::call(st, "sys_open_url", {{"url", "HTTP://x"}});
  EXPECT_EQ(a.text, "Only http(s) links can be opened");
  // Both calls so far came from sys_open; the refused link started nothing.
  EXPECT_EQ(fake.calls().size(), 2u);  // nothing started for the refused link

  fake.add("xdg-open", "0");
  a = test::call(st, "sys_open_url", {{"url", "http://"}});
  EXPECT_EQ(a.text, "null");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args, std::vector<std::string>{"http://"});

  // A ".." component is refused while the location is resolved, before any launcher starts.
  a = test::call(st, "sys_open", Json{{"drive", "C"}, {"path", {"..", "x"}}});
  EXPECT_EQ(a.text, "Invalid name: ..");
  // A number where text is expected fails argument parsing and names the argument and the command.
  a = test::call(st, "sys_open_url", Json{{"url", 5}});
  EXPECT_TRUE(a.is_error());
  EXPECT_NE(a.text.find("invalid args `url` for command `sys_open_url`"), std::string::npos) << a.text;
}

TEST(Reveal, FolderChoice) {
  test::TempHome home;
  std::string dir = home.sub("d"), file = home.sub("d/f.txt"), link = home.sub("l");
  std::filesystem::create_directories(dir);
  test::write_file(file, "x");
  std::filesystem::create_directory_symlink(dir, link);
  EXPECT_EQ(reveal_folder(dir), dir);
  EXPECT_EQ(reveal_folder(file), dir);
  EXPECT_EQ(reveal_folder(home.sub("d/gone/x")), home.sub("d/gone"));
  // stat follows the link, so a symlink to a folder counts as a folder and is returned as given.
  EXPECT_EQ(reveal_folder(link), link);
  EXPECT_EQ(reveal_folder("/"), "/");
  EXPECT_EQ(reveal_folder("/etc"), "/etc");

  auto st = std::make_shared<AppState>();
  FakePrograms fake(home);
  fake.add("xdg-open", "0");
  EXPECT_EQ(test::call(st, "sys_reveal", at(file)).text, "null");
  // Nothing waits for a revealing launcher: the second must not overtake the first.
  fake.wait_calls(1);
  // An empty component list resolves to "/", which becomes the second call's argument.
  EXPECT_EQ(test::call(st, "sys_reveal", Json{{"drive", "C"}, {"path", Json::array()}}).text, "null");
  auto calls = fake.wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{dir});
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"/"});
  // Revealing does not detach, so xdg-open stays in the test's own session, unlike the opener's
  // launchers.
  EXPECT_EQ(calls[0].sid, static_cast<long>(getsid(0)));  // not detached

  std::filesystem::remove(fake.bin() + "/xdg-open");
  // With no xdg-open on PATH, the start error itself becomes the answer text.
  EXPECT_EQ(test::call(st, "sys_reveal", at(file)).text, "No such file or directory (os error 2)");
}

TEST(Run, ShellInTheFolderInAGroupOfItsOwn) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  std::string dir = home.sub("work dir");
  std::filesystem::create_directories(dir);
  auto run = [&](const std::string& folder, const std::string& line) {
    return test::call(st, "sys_run", Json{{"drive", "C"}, {"path", test::components(folder)}, {"line", line}});
  };
  // The line writes its own stat line and working folder into files in the folder. The folder's
  // name holds a space, to check it reaches the shell as one path.
  EXPECT_EQ(run(dir, "read -r st < /proc/$$/stat; printf '%s\\n' \"$st\" > stat.txt; pwd > where.txt").text, "null");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(dir + "/where.txt") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // where.txt can appear before pwd has finished writing it; the pause lets the write complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::read_file(dir + "/where.txt"), dir + "\n");
  std::istringstream stat(test::read_file(dir + "/stat.txt"));
  long pid, ppid, pgid, sid;
  std::string comm, state;
  stat >> pid >> comm >> state >> ppid >> pgid >> sid;
  EXPECT_EQ(pgid, pid);
  // The shell leads a group of its own but shares the test's session.
  EXPECT_EQ(sid, static_cast<long>(getsid(0)));

  EXPECT_EQ(run(dir, "").text, "null");
  // An empty line and an unknown command both answer null, because the shell's exit is never
  // awaited.
  EXPECT_EQ(run(dir, "no-such-command-anywhere").text, "null");
  // A missing folder, or a plain file given as the folder, fails when the shell starts, and the
  // answer carries the system error text.
  EXPECT_EQ(run(home.sub("gone"), "ls").text, "Cannot run \"ls\": No such file or directory (os error 2)");
  test::write_file(home.sub("plain"), "x");
  EXPECT_EQ(run(home.sub("plain"), "ls").text, "Cannot run \"ls\": Not a directory (os error 20)");
}

}  // namespace
}  // namespace qv
