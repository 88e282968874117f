// Terminals and the external editor against fake programs on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/test_support.hpp"
#include "desktop/editor.hpp"
#include "desktop/fake_programs_test_support.hpp"
#include "desktop/terminal.hpp"

namespace qv {
namespace {

using test::FakePrograms;

// Must match sys_terminal_blocking's error text exactly.
const char* kNoTerminal = "No terminal program found (tried x-terminal-emulator, gnome-terminal, konsole, xterm ...).";
// Must equal terminal.cpp's script byte for byte, because the recorded arguments are compared with
// it.
const char* kRootScript = "cd -- \"$1\" && exec sudo -s";

Json terminal_args(const std::string& folder, const Json& kind) {
  Json j{{"drive", "C"}, {"path", test::components(folder)}};
  // A discarded kind leaves the key out, so a missing kind is tested alongside null, texts and
  // numbers.
  if (!kind.is_discarded()) j["kind"] = kind;
  return j;
}

// Each program alone on PATH is started once per kind, and only the "root" kind passes arguments.
TEST(Terminal, EachProgramAloneWithEachKind) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  std::string dir = home.sub("here");
  std::filesystem::create_directories(dir);
  struct Row {
    const char* program;
    std::vector<std::string> root_args;
  };
  const Row rows[] = {
      {"x-terminal-emulator", {"-e", "sh", "-c", kRootScript, "sh", dir}},
      {"gnome-terminal", {"--", "sh", "-c", kRootScript, "sh", dir}},
      {"konsole", {"-e", "sh", "-c", kRootScript, "sh", dir}},
      {"xfce4-terminal", {"-x", "sh", "-c", kRootScript, "sh", dir}},
      {"kitty", {"sh", "-c", kRootScript, "sh", dir}},
      {"alacritty", {"-e", "sh", "-c", kRootScript, "sh", dir}},
      {"xterm", {"-e", "sh", "-c", kRootScript, "sh", dir}},
  };
  // Plain for everything but the exact text "root".
  const std::pair<Json, bool> kinds[] = {{Json(Json::value_t::discarded), false},
                                         {Json(nullptr), false},
                                         {Json(""), false},
                                         {Json("cmd"), false},
                                         {Json("admin-ps"), false},
                                         {Json("Root"), false},
                                         {Json(" root"), false},
                                         {Json("root"), true}};
  for (const auto& row : rows) {
    FakePrograms fake(home);
    // Empties the bin folder and removes the call record, so only this row's program is found and
    // counted.
    std::filesystem::remove_all(fake.bin());
    std::filesystem::create_directories(fake.bin());
    std::filesystem::remove(home.sub("fake/order"));
    fake.add(row.program);
    for (const auto& [kind, root] : kinds) {
      auto a = test::call(st, "sys_terminal", terminal_args(dir, kind));
      EXPECT_EQ(a.text, "null") << row.program;
    }
    auto calls = fake.wait_calls(std::size(kinds));
    ASSERT_EQ(calls.size(), std::size(kinds)) << row.program;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name, row.program);
      EXPECT_EQ(calls[i].cwd, dir);
      // pgid equal to pid shows each terminal got its own process group, and the equal sid shows
      // there is no new session.
      EXPECT_EQ(calls[i].pgid, calls[i].pid) << row.program;
      EXPECT_EQ(calls[i].sid, static_cast<long>(getsid(0)));
      // Calls run concurrently with nothing between them; their order follows the kinds.
    }
    size_t roots = 0;
    for (auto& c : calls) {
      // A plain launch has no arguments, so the only launch with arguments is the root one.
      if (c.args.empty()) continue;
      ++roots;
      EXPECT_EQ(c.args, row.root_args) << row.program;
    }
    EXPECT_EQ(roots, 1u) << row.program;
  }
}

TEST(Terminal, FirstThatStartsWinsAndNoneFails) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  std::string dir = home.sub("here");
  std::filesystem::create_directories(dir);
  FakePrograms fake(home);
  fake.add("xterm");
  fake.add("kitty");
  fake.add("x-terminal-emulator");
  // x-terminal-emulator comes first in the list, so it alone starts even though xterm and kitty
  // are present.
  EXPECT_EQ(test::call(st, "sys_terminal", terminal_args(dir, "")).text, "null");
  auto calls = fake.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "x-terminal-emulator");

  // A folder that is gone: every start fails.
  EXPECT_EQ(test::call(st, "sys_terminal", terminal_args(home.sub("gone"), "")).text, kNoTerminal);
  std::filesystem::remove_all(fake.bin());
  std::filesystem::create_directories(fake.bin());
  // With no programs on PATH, the root kind fails with the same text.
  EXPECT_EQ(test::call(st, "sys_terminal", terminal_args(dir, "root")).text, kNoTerminal);
  EXPECT_EQ(test::call(st, "sys_terminal", Json{{"drive", "C"}, {"path", {"a", ".."}}}).text, "Invalid name: ..");
  // A number for kind is an argument error, not a plain launch.
  auto bad = test::call(st, "sys_terminal", terminal_args(dir, 5));
  EXPECT_NE(bad.text.find("invalid args `kind` for command `sys_terminal`"), std::string::npos) << bad.text;
}

// The root script run as the terminal would run it, with a fake sudo that records where it
// started: a folder name with quotes, a "$" and bytes that are not UTF-8 reaches the root
// shell exactly.
TEST(Terminal, RootScriptChangesToTheExactFolder) {
  test::TempHome home;
  std::string dir = home.sub("it's \"$(x)\" \xff\xfe dir");
  std::filesystem::create_directories(dir);
  FakePrograms fake(home);
  fake.add("sudo");
  auto launches = terminal_launches(dir, true);
  // xterm is last in the list; its six arguments are "-e" followed by the five of the script call.
  const auto& xterm = launches.back();
  ASSERT_EQ(xterm.program, "xterm");
  ASSERT_EQ(xterm.args.size(), 6u);
  // Runs the script as sh -c would, passing the folder through an environment variable so the
  // shell hands over its bytes unchanged as $1.
  std::string cmd = "/bin/sh -c '" + std::string(kRootScript) + "' sh \"$QV_DIR\"";
  setenv("QV_DIR", dir.c_str(), 1);
  int status = 0;
  test::run_capture(cmd, &status);
  unsetenv("QV_DIR");
  auto calls = fake.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "sudo");
  // sudo got only "-s" and started in the exact folder, so the quote and "$(x)" were never run.
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"-s"});
  EXPECT_EQ(calls[0].cwd, dir);
}

TEST(Editor, UsabilityAndCandidates) {
  test::TempHome home;
  std::string exe_dir = home.sub("app/bin"), file = home.sub("f.txt");
  std::filesystem::create_directories(exe_dir);
  test::write_file(file, "x");
  // An existing file or folder, a bare name and empty text count as usable; a path with a slash
  // that names nothing does not.
  EXPECT_TRUE(editor_program_usable(file));
  EXPECT_TRUE(editor_program_usable(exe_dir));
  EXPECT_TRUE(editor_program_usable("gedit"));
  EXPECT_TRUE(editor_program_usable(""));
  EXPECT_FALSE(editor_program_usable(home.sub("none")));
  EXPECT_FALSE(editor_program_usable("./none"));

  std::string exe = exe_dir + "/quorvantile";
  auto c = default_editor_candidates(exe);
  // Four candidates come from the tree around the program and seven from the system, matching the
  // seven given with no program.
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(c[0], exe_dir + "/Zembra.exe");
  EXPECT_EQ(c[1], exe_dir + "/zembra.exe");
  EXPECT_EQ(c[2], exe_dir + "/ZemBRA.exe");
  EXPECT_EQ(c[3], home.sub("app/Zembra/Zembra.exe"));
  EXPECT_EQ(c[4], "/usr/bin/zembra");
  EXPECT_EQ(c[10], "/usr/bin/nano");
  EXPECT_EQ(default_editor_candidates(std::nullopt).size(), 7u);
  EXPECT_EQ(default_editor_candidates(std::string("/x\xff/bin/q"))[0], "/x\xef\xbf\xbd/bin/Zembra.exe");

  // The system's own candidates decide when the tree has none.
  std::optional<std::string> system_choice;
  for (auto& s : default_editor_candidates(std::nullopt))
    if (editor_program_usable(s) && !system_choice) system_choice = s;
  // With no tree candidate present, the first usable system candidate decides.
  EXPECT_EQ(default_editor(exe), system_choice);
  test::write_file(home.sub("app/Zembra/Zembra.exe"), "");
  EXPECT_EQ(default_editor(exe), home.sub("app/Zembra/Zembra.exe"));
  test::write_file(exe_dir + "/ZemBRA.exe", "");
  EXPECT_EQ(default_editor(exe), exe_dir + "/ZemBRA.exe");
}

TEST(Editor, ChecksAndStart) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  std::string file = home.sub("notes.txt"), dir = home.sub("dir");
  test::write_file(file, "x");
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(file, home.sub("link.txt"));
  FakePrograms fake(home);
  fake.add("gedit");
  auto open = [&](const std::string& p, const std::string& f) {
    return test::call(st, "sys_open_editor", Json{{"program", p}, {"file", f}}).text;
  };
  struct Case {
    std::string program, file, answer;
  };
  // A program of only blank text is reported before the missing file; a folder given as the file
  // counts as gone; a missing editor path is checked before start; a folder as program fails at
  // exec; a bare name not on PATH gives ENOENT.
  const Case cases[] = {
      {" \t\xe3\x80\x80", home.sub("missing"), "No external editor is set. Choose one in Config > External editor."},
      {"gedit", dir, dir + " no longer exists."},
      {"gedit", home.sub("missing"), home.sub("missing") + " no longer exists."},
      {"/opt/none/editor", file, "The editor /opt/none/editor was not found. Choose another one in Config > External editor."},
      {dir, file, "Cannot start " + dir + ": Permission denied (os error 13)"},
      {"no-such-editor", file, "Cannot start no-such-editor: No such file or directory (os error 2)"},
      {"  gedit \xc2\xa0", file, "null"},
      {"gedit", home.sub("link.txt"), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.program, c.file), c.answer) << c.program;
  // Two starts succeed, the trimmed gedit and the symlinked file; both stay in the test's own
  // session and process group, unlike the terminals.
  auto calls = fake.wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  for (auto& call : calls) {
    EXPECT_EQ(call.name, "gedit");
    EXPECT_EQ(call.sid, static_cast<long>(getsid(0)));
    EXPECT_EQ(call.pgid, static_cast<long>(getpgid(0)));
  }
  // A set, because the two starts may be recorded in either order.
  std::set<std::vector<std::string>> args{calls[0].args, calls[1].args};
  // The file is passed as given, so the link's path reaches the editor unresolved.
  EXPECT_TRUE(args.count({file}));
  EXPECT_TRUE(args.count({home.sub("link.txt")}));

  // Nothing in the working folder is ever started for a bare name.
  std::filesystem::remove(fake.bin() + "/gedit");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  test::write_file(home.sub("gedit"), "#!/bin/sh\ntouch ran\n");
  ::chmod(home.sub("gedit").c_str(), 0755);
  ASSERT_EQ(chdir(home.path().c_str()), 0);
  // PATH holds an empty entry and ".", and the working folder holds an executable gedit, yet the
  // bare name is still not found there.
  setenv("PATH", (fake.bin() + "::.").c_str(), 1);
  EXPECT_EQ(open("gedit", file), "Cannot start gedit: No such file or directory (os error 2)");
  ASSERT_EQ(chdir(old), 0);

  // sys_default_editor answers without an error whatever editor this system offers.
  auto a = test::call(st, "sys_default_editor", Json::object());
  EXPECT_FALSE(a.is_error());
}

}  // namespace
}  // namespace qv
