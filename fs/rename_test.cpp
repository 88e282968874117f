/*
 * Exercises fs_rename and fs_mkdir through the command runner: renames and moves on one drive, the
 * false answer when the target lies on another file system, failure texts, refusals for access and
 * for a read-only drive, and folder creation with its modes.
 */
#include "fs/rename.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "fs/ops_testing.hpp"

namespace qv {
namespace {

using opstest::exists;
namespace fs = std::filesystem;

class RenameTest : public opstest::OpsTest {
 protected:
  // The source and the target each take a drive letter and a path of components; the rename helper
  // below puts both on drive C.
  Json args(const Json& from, const Json& to) { return Json{{"fd", "C"}, {"fp", from}, {"td", "C"}, {"tp", to}}; }
  Answer rename(const std::string& from, const std::string& to) { return run("fs_rename", args(loc(from), loc(to))); }
};

TEST_F(RenameTest, RenamesAndMovesWithinOneDrive) {
  opstest::write_file(p("a.txt"), "a");
  opstest::write_file(p("dir/inner/x"), "x");
  opstest::write_file(p("old"), "old contents");
  opstest::write_file(p("new"), "replaced");
  fs::create_directory(p("empty"));
  // The cases run in order and build on each other: b.txt exists only after the first case, dir2
  // only after the second, and new holds old's contents after the fourth.
  struct Case {
    const char* from;
    const char* to;
    const char* check;  // holds the item afterwards
  } cases[] = {
      {"a.txt", "b.txt", "b.txt"},
      {"dir", "dir2", "dir2/inner/x"},
      {"b.txt", "deep/er/c.txt", "deep/er/c.txt"},
      {"old", "new", "new"},
      {"dir2", "empty", "empty/inner/x"},
      {"new", "new", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto a = rename(c.from, c.to);
    EXPECT_EQ(a.text, "true");
    EXPECT_TRUE(exists(p(c.check)));
    // A rename onto itself keeps the item, so only a real move must leave the source gone.
    if (std::string(c.from) != c.to) {
      EXPECT_FALSE(exists(p(c.from)));
    }
  }
  // The fourth case replaced new with old's file, and renaming new onto itself afterwards changed
  // nothing.
  EXPECT_EQ(opstest::read_file(p("new")), "old contents");
}

// Another file system answers false: the page copies and deletes instead. The target's
// missing folders are made all the same.
TEST_F(RenameTest, AnotherFileSystemAnswersFalse) {
  // The folder under /dev/shm lies on another file system than the test folder, so this rename
  // crosses file systems.
  char tmpl[] = "/dev/shm/qvrename-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string shm = tmpl;
  opstest::write_file(p("file"), "stays");
  auto a = run("fs_rename", args(loc("file"), Json(opstest::components(shm + "/made/file"))));
  EXPECT_EQ(a.text, "false");
  EXPECT_EQ(opstest::read_file(p("file")), "stays");
  EXPECT_TRUE(fs::is_directory(shm + "/made"));
  EXPECT_FALSE(exists(shm + "/made/file"));
  opstest::write_file(shm + "/back", "b");
  // The reverse direction also answers false; the test removes its folder afterwards.
  EXPECT_EQ(run("fs_rename", args(Json(opstest::components(shm + "/back")), loc("back"))).text, "false");
  fs::remove_all(shm);
}

TEST_F(RenameTest, Failures) {
  opstest::write_file(p("file"), "f");
  opstest::write_file(p("full/x"), "x");
  fs::create_directory(p("folder"));
  struct Case {
    const char* what;
    Json args;
    // A case passes when the error text equals any entry of this list.
    std::vector<std::string> expected;  // any of these
  } cases[] = {
      {"empty source", Json{{"fd", "Q"}, {"fp", Json::array()}, {"td", "Q"}, {"tp", loc("x")}}, {"Invalid path"}},
      {"empty target", Json{{"fd", "C"}, {"fp", loc("file")}, {"td", "C"}, {"tp", Json::array()}}, {"Invalid path"}},
      {"bad drive", Json{{"fd", "1"}, {"fp", loc("file")}, {"td", "C"}, {"tp", loc("x")}}, {"Bad drive"}},
      {"missing source", args(loc("nothing"), loc("made/x")), {"Not found"}},
      {"folder not empty", args(loc("folder"), loc("full")), {"The folder is not empty"}},
      {"folder onto a file", args(loc("folder"), loc("file")), {"Not a directory"}},
      {"file onto a folder", args(loc("file"), loc("folder")), {"Is a directory"}},
      {"folder into itself", args(loc("folder"), loc("folder/inside")), {"Invalid argument"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = run("fs_rename", c.args);
    ASSERT_TRUE(a.is_error()) << a.text;
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), a.text), c.expected.end()) << a.text;
  }
  // The target's folders are made before the rename is tried.
  EXPECT_TRUE(fs::is_directory(p("made")));
  // No case created the target x, and the sources of the refused renames stay in place.
  EXPECT_FALSE(exists(p("x")));
  EXPECT_TRUE(exists(p("file")));
  EXPECT_TRUE(exists(p("folder")));
}

TEST_F(RenameTest, AccessDeniedAndReadOnlyDrive) {
  fs::create_directory(p("locked"));
  opstest::write_file(p("locked/file"), "f");
  // As nobody, the rename inside the test's folder is refused with Access denied, and the file
  // stays.
  auto r = opstest::call_as_nobody("fs_rename", args(loc("locked/file"), loc("locked/other")));
  EXPECT_EQ(opstest::last_line(r.err), "Access denied");
  EXPECT_TRUE(exists(p("locked/file")));

  fs::create_directory(p("mnt"));
  const std::string m = p("mnt");
  // In a mount namespace of its own, a tmpfs holding one file is remounted read-only before the
  // rename is tried, so the refusal names the read-only drive.
  r = opstest::run_shell("unshare -m sh -c " +
                      opstest::shell_quote("mount -t tmpfs -o size=1m tmpfs " + m + " && echo x > " + m + "/f && " +
                                        "mount -o remount,ro " + m + " && " +
                                        opstest::qvcall_line("fs_rename", args(loc("mnt/f"), loc("mnt/g")))));
  EXPECT_EQ(opstest::last_line(r.err), "The drive is read-only");
}

TEST_F(RenameTest, MakeFolders) {
  opstest::write_file(p("file"), "f");
  fs::create_directory(p("there"));
  ::umask(022);
  // With the mask set to 022 above, the folders made here come out 0755, which the mode check
  // below relies on.
  struct Case {
    const char* what;
    Json path;
    const char* expected;
  } cases[] = {
      {"existing folder", loc("there"), "null"},
      {"drive root", Json::array(), "null"},
      {"three levels", loc("a/b/c"), "null"},
      {"a file in the way", loc("file"), "Already exists"},
      {"a file above", loc("file/sub"), "Not a directory"},
      {"bad component", Json{"tmp", ""}, "Invalid name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each path goes to fs_mkdir on drive C; an empty path is the drive root, which already exists
    // and answers null.
    EXPECT_EQ(run("fs_mkdir", Json{{"drive", "C"}, {"path", c.path}}).text, c.expected);
  }
  EXPECT_TRUE(fs::is_directory(p("a/b/c")));
  EXPECT_EQ(opstest::lstat_of(p("a/b")).st_mode & 07777, 0755u);
  // As nobody, making a folder inside there, which the test created, is refused.
  auto r = opstest::call_as_nobody("fs_mkdir", Json{{"drive", "C"}, {"path", loc("there/no")}});
  EXPECT_EQ(opstest::last_line(r.err), "Access denied");
}

}  // namespace
}  // namespace qv
