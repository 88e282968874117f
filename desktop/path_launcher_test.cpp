// The PATH launcher in temporary HOME, PATH and bin folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/test_support.hpp"
#include "desktop/path_launcher.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Builds a temporary home folder, a system-like bin folder and a bin folder under home, plus an
// executable program file; env() tries the system folder before the home one and keeps both off
// PATH, so the launcher always has something to do.
struct Tree {
  test::TempHome tmp;
  std::string home = tmp.sub("home");
  std::string sys_bin = tmp.sub("usr/local/bin");
  std::string home_bin = tmp.sub("home/.local/bin");
  std::string program = tmp.sub("build/quorvantile-bin");

  Tree() {
    test::write_file(program, "");
    ::chmod(program.c_str(), 0755);
  }
  // PATH holds only /usr/bin and /bin, so no candidate folder is already on it.
  LauncherEnv env() const {
    LauncherEnv e;
    e.program = program;
    e.path_var = "/usr/bin:/bin";
    e.home = home;
    e.candidates = {sys_bin, home_bin};
    return e;
  }
  // Gives the link's target as written, not resolved, or empty when there is no link; tests can
  // therefore tell a doubled slash from a plain one.
  std::string link_in(const std::string& dir) const {
    std::error_code ec;
    auto t = fs::read_symlink(dir + "/quorvantile", ec);
    return ec ? std::string() : t.string();
  }
  std::string rc(const char* name) const {
    std::error_code ec;
    return fs::exists(home + "/" + name, ec) ? test::read_file(home + "/" + name) : "<none>";
  }
};

// A bin folder that cannot be made: a file is in its way.
void block(const std::string& dir) {
  // The parent is made first so the file can be written; a file at the folder's own path then
  // makes creating the folder fail.
  fs::create_directories(fs::path(dir).parent_path());
  test::write_file(dir, "in the way");
}

// A program named quorvantile whose folder is already on PATH is left alone; the plain spelling,
// the trailing slash and the doubled slash all match through same_path, so no folder is made.
TEST(PathLauncher, InstalledCopyOnPathChangesNothing) {
  Tree t;
  std::string installed = t.tmp.sub("opt/bin/quorvantile");
  test::write_file(installed, "");
  for (std::string path_entry : {t.tmp.sub("opt/bin"), t.tmp.sub("opt/bin/"), t.tmp.sub("opt//bin")}) {
    auto e = t.env();
    e.program = installed;
    e.path_var = "/usr/bin:" + path_entry + ":/bin";
    EXPECT_TRUE(install_path_launcher(e).ok());
    EXPECT_FALSE(fs::exists(t.sys_bin)) << path_entry;
    EXPECT_FALSE(fs::exists(t.home_bin)) << path_entry;
  }
  // Not on PATH, or not named quorvantile: linked.
  auto e = t.env();
  e.program = installed;
  // Without its folder on PATH, the same program is linked into the first candidate.
  EXPECT_TRUE(install_path_launcher(e).ok());
  EXPECT_EQ(t.link_in(t.sys_bin), installed);
}

// The system folder wins and lies outside home, so no start-up file is written.
TEST(PathLauncher, SystemFolderFirstAndNoStartupFiles) {
  Tree t;
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_EQ(t.link_in(t.sys_bin), t.program);
  EXPECT_FALSE(fs::exists(t.home_bin));
  EXPECT_EQ(t.rc(".profile"), "<none>");
  EXPECT_EQ(t.rc(".bashrc"), "<none>");
}

// APPIMAGE is the link target only when it names an existing file and is UTF-8; a folder, a
// missing file, bytes that are not UTF-8 or no value all fall back to the program.
TEST(PathLauncher, AppImageTarget) {
  Tree t;
  std::string image = t.tmp.sub("apps/Q.AppImage");
  test::write_file(image, "");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {image, image},
      {t.tmp.sub("apps"), t.program},           // a folder
      {t.tmp.sub("apps/missing"), t.program},   // a missing file
      {std::string("/x/\xff.AppImage"), t.program},  // not UTF-8
      {std::nullopt, t.program},
  };
  for (const auto& [appimage, target] : cases) {
    // Clears the previous case's link so each case installs its own.
    fs::remove_all(t.sys_bin);
    auto e = t.env();
    e.appimage = appimage;
    EXPECT_TRUE(install_path_launcher(e).ok());
    EXPECT_EQ(t.link_in(t.sys_bin), target) << appimage.value_or("(unset)");
  }
}

TEST(PathLauncher, HomeFolderAndStartupFiles) {
  Tree t;
  block(t.sys_bin);
  const std::string line = "export PATH=\"" + t.home_bin + ":$PATH\"";
  // Surrounding spaces and a CR LF ending still count as the line being present, so .zshrc is left
  // unchanged.
  test::write_file(t.home + "/.zshrc", "  " + line + "  \r\n");
  test::write_file(t.home + "/.bashrc", "alias ll='ls -l'");  // no final line feed
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_EQ(t.link_in(t.home_bin), t.program);
  EXPECT_EQ(t.rc(".zshrc"), "  " + line + "  \r\n");
  EXPECT_EQ(t.rc(".bashrc"), "alias ll='ls -l'\n" + line + "\n");
  EXPECT_EQ(t.rc(".profile"), "<none>");  // another file holds the line

  // Every start: a right link stays, the step on start-up files still runs.
  test::write_file(t.home + "/.zshrc", "# emptied\n");
  // The second run finds the link already right and keeps it, but still re-adds the line to the
  // emptied .zshrc.
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_EQ(t.rc(".zshrc"), "# emptied\n" + line + "\n");
  EXPECT_EQ(t.rc(".bashrc"), "alias ll='ls -l'\n" + line + "\n");
}

// With no start-up file at all, .profile is created holding just the line.
TEST(PathLauncher, NoStartupFileMakesProfile) {
  Tree t;
  block(t.sys_bin);
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_EQ(t.rc(".profile"), "export PATH=\"" + t.home_bin + ":$PATH\"\n");
}

// The text is appended to the link's target; the dotfile itself stays a symlink.
TEST(PathLauncher, LinkedDotfileStaysALink) {
  Tree t;
  block(t.sys_bin);
  std::string real = t.tmp.sub("dotfiles/bashrc");
  test::write_file(real, "x\n");
  fs::create_symlink(real, t.home + "/.bashrc");
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_TRUE(fs::is_symlink(t.home + "/.bashrc"));
  EXPECT_EQ(test::read_file(real), "x\nexport PATH=\"" + t.home_bin + ":$PATH\"\n");
}

TEST(PathLauncher, LinkCases) {
  Tree t;
  // Points elsewhere: replaced.
  fs::create_directories(t.sys_bin);
  fs::create_symlink("/nowhere", t.sys_bin + "/quorvantile");
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_EQ(t.link_in(t.sys_bin), t.program);
  // Already right (written with a doubled slash): left alone.
  fs::remove(t.sys_bin + "/quorvantile");
  std::string doubled = t.program;
  doubled.insert(doubled.rfind('/'), "/");
  fs::create_symlink(doubled, t.sys_bin + "/quorvantile");
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_EQ(t.link_in(t.sys_bin), doubled);
  // A regular file in the way is never removed: the next folder is used.
  fs::remove(t.sys_bin + "/quorvantile");
  // The user's regular file keeps its contents, and the home folder gets the link.
  test::write_file(t.sys_bin + "/quorvantile", "mine");
  EXPECT_TRUE(install_path_launcher(t.env()).ok());
  EXPECT_EQ(test::read_file(t.sys_bin + "/quorvantile"), "mine");
  EXPECT_EQ(t.link_in(t.home_bin), t.program);
}

TEST(PathLauncher, Failures) {
  Tree t;
  auto e = t.env();
  // HOME unset: only the system folder; nothing under the home folder is touched.
  block(t.sys_bin);
  // With home unset, the blocked system folder is the only candidate, so the call fails and no
  // .profile appears.
  e.home.reset();
  e.candidates = {t.sys_bin};
  auto r = install_path_launcher(e);
  EXPECT_EQ(r ? "" : r.error(), "could not add `quorvantile` to PATH (no writable bin directory)");
  EXPECT_EQ(t.rc(".profile"), "<none>");

  fs::remove(t.sys_bin);
  fs::create_directories(t.sys_bin);
  fs::create_directories(t.home_bin);
  // Both folders now hold a regular file, so the error names the last folder tried and gives the
  // OS error text.
  test::write_file(t.sys_bin + "/quorvantile", "");
  test::write_file(t.home_bin + "/quorvantile", "");
  e = t.env();
  r = install_path_launcher(e);
  EXPECT_EQ(r ? "" : r.error(),
            "could not add `quorvantile` to PATH (" + t.home_bin + "/quorvantile: File exists (os error 17))");

  // With no program path, program_error is passed back as the whole error.
  e.program.reset();
  e.program_error = "No such file or directory (os error 2)";
  r = install_path_launcher(e);
  EXPECT_EQ(r ? "" : r.error(), "No such file or directory (os error 2)");
}

TEST(PathLauncher, ExportLineEscapes) {
  EXPECT_EQ(export_line("/home/a/.local/bin"), "export PATH=\"/home/a/.local/bin:$PATH\"");
  EXPECT_EQ(export_line("/h/a\"b$c`d\\e/bin"), "export PATH=\"/h/a\\\"b\\$c\\`d\\\\e/bin:$PATH\"");
  EXPECT_EQ(export_line("/h/\xff"), "export PATH=\"/h/\xef\xbf\xbd:$PATH\"");

  // The shell reads the escaped line back as the folder itself.
  test::TempHome tmp;
  std::string odd = "/h/a\"b$HOME`id`\\e";
  // /bin/sh runs the line and then prints the first PATH entry through ${PATH%%:*}; $HOME and `id`
  // must come back literally, not expanded.
  test::write_file(tmp.sub("rc"), export_line(odd) + "\nprintf '%s' \"${PATH%%:*}\"\n");
  EXPECT_EQ(test::run_capture("/bin/sh " + tmp.sub("rc")), odd);

  // Already there means the escaped line.
  Tree t;
  std::string home_bin = t.home + "/$x/.local/bin";
  test::write_file(t.home + "/.profile", "export PATH=\"" + t.home + "/$x/.local/bin:$PATH\"\n");
  // An unescaped "$x" line is not the escaped one, so the escaped line is appended after it.
  EXPECT_TRUE(add_bin_dir_to_shell_rc(home_bin, t.home).ok());
  EXPECT_EQ(t.rc(".profile"), "export PATH=\"" + t.home + "/$x/.local/bin:$PATH\"\n" + export_line(home_bin) + "\n");
}

TEST(PathLauncher, SwitchedOffByTheEnvironment) {
  // Only the exact text "1" switches the launcher off; a null value, the empty text, "0", "yes"
  // and "1 " with a trailing space do not.
  EXPECT_TRUE(path_launcher_switched_off("1"));
  for (const char* v : {static_cast<const char*>(nullptr), "", "0", "yes", "1 "})
    EXPECT_FALSE(path_launcher_switched_off(v)) << (v ? v : "(unset)");
}

}  // namespace
}  // namespace qv
