#include "fs/remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fs/ops_testing.hpp"

namespace qv {
namespace {

using opstest::exists;
using opstest::lstat_of;
namespace fs = std::filesystem;

// The trash as `gio` lists it: one "trash:///name<TAB>original path" line per item.
std::string trash_list() { return opstest::run_shell("dbus-run-session -- gio trash --list").out; }

class RemoveTest : public opstest::OpsTest {
 protected:
  Json args(const std::string& rel, bool trash) { return Json{{"drive", "C"}, {"path", loc(rel)}, {"trash", trash}}; }
  Answer remove(const std::string& rel, bool trash = false) { return run("fs_remove", args(rel, trash)); }
  // The trash lives under the temporary home; GLib reads the data folder once per
  // process, so trash moves run in a process of their own.
  opstest::ShellResult remove_in_child(const std::string& rel, bool trash) {
    return opstest::run_shell(opstest::qvcall_line("fs_remove", args(rel, trash)));
  }
};

TEST_F(RemoveTest, DriveRootsAreRefused) {
  struct Case {
    Json path;
    const char* drive;
  } cases[] = {{Json::array(), "Q"}, {Json::array(), "1"}, {Json{"."}, "C"}, {Json{".", "."}, "C"}};
  for (const auto& c : cases) {
    for (bool trash : {false, true}) {
      auto a = run("fs_remove", Json{{"drive", c.drive}, {"path", c.path}, {"trash", trash}});
      EXPECT_EQ(a.text, kRootRefusalText) << c.path.dump();
    }
  }
  for (const char* path : {"/", "", "//", "/./", "/././/"}) {
    EXPECT_FALSE(path_has_parent(path)) << path;
    EXPECT_EQ(remove_path(path, false).error(), kRootRefusalText);
    EXPECT_EQ(remove_path(path, true).error(), kRootRefusalText);
  }
  // A volume's mount folder is a drive root only to the callers, not to remove_path.
  EXPECT_TRUE(path_has_parent("/mnt/usb"));
  EXPECT_TRUE(path_has_parent("/mnt/usb/."));
}

// Permanent removal never follows a link: links go, what they point to stays.
TEST_F(RemoveTest, LinksAreRemovedNotFollowed) {
  opstest::write_file(p("outside/keep"), "keep");
  opstest::write_file(p("tree/a/b/file"), "f");
  fs::create_directory_symlink(p("outside"), p("tree/a/to-outside"));
  fs::create_symlink(p("outside/keep"), p("tree/a/b/to-keep"));
  fs::create_directory_symlink(p("outside"), p("folder-link"));
  ASSERT_EQ(::chmod(p("tree/a/b/file").c_str(), 0444), 0);
  EXPECT_EQ(remove("folder-link").text, "null");
  EXPECT_FALSE(exists(p("folder-link")));
  EXPECT_EQ(remove("tree").text, "null");
  EXPECT_FALSE(exists(p("tree")));
  EXPECT_EQ(opstest::read_file(p("outside/keep")), "keep");
  EXPECT_EQ(lstat_of(p("outside")).st_mode & 0777, 0755u);
}

TEST_F(RemoveTest, DeepTreesAndManyEntries) {
  // Deeper than a path may be long, made through descriptors.
  int fd = ::open(p("").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(::mkdirat(fd, "deep-folder-name", 0755), 0);
    int next = ::openat(fd, "deep-folder-name", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    if (i % 50 == 0) ::close(::openat(fd, "f", O_CREAT | O_WRONLY, 0644));
  }
  ::close(fd);
  for (int i = 0; i < 3000; ++i) opstest::write_file(p("wide/" + std::to_string(i)), "");
  EXPECT_EQ(remove("deep-folder-name").text, "null");
  EXPECT_EQ(remove("wide").text, "null");
  EXPECT_FALSE(exists(p("deep-folder-name")));
  EXPECT_FALSE(exists(p("wide")));
}

TEST_F(RemoveTest, Failures) {
  opstest::write_file(p("file"), "f");
  struct Case {
    const char* what;
    Json args;
    const char* expected;
  } cases[] = {
      {"vanished item", args("gone", false), "Not found"},
      {"below a file", args("file/x", false), "Not a directory"},
      {"bad component", Json{{"drive", "C"}, {"path", {"tmp", "a/b"}}, {"trash", false}}, "Invalid name: a/b"},
      {"unknown drive", Json{{"drive", "Y"}, {"path", {"x"}}, {"trash", false}},
       "The system cannot find the drive specified (Y:)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("fs_remove", c.args).text, c.expected);
  }
}

// As nobody: a folder it owns that denies writing is repaired (its owner's write bit
// only, before its contents) and removed; a folder of someone else's stops the removal
// with "Access denied" and keeps its mode.
TEST_F(RemoveTest, PermissionRepairAsNobody) {
  opstest::write_file(p("w/mine/sub/a"), "a");
  opstest::write_file(p("w/mine/sub/b"), "b");
  opstest::write_file(p("w/mixed/ro/theirs/file"), "f");
  opstest::write_file(p("w/single/ro-file"), "r");
  fs::create_directories(p("w"));
  ASSERT_EQ(opstest::run_shell("chown -R 65534:65534 " + p("w")).status, 0);
  ASSERT_EQ(::chown(p("w/mixed/ro/theirs").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(p("w/mine/sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(p("w/mixed/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(p("w/single/ro-file").c_str(), 0444), 0);

  auto r = opstest::call_as_nobody("fs_remove", args("w/mine", false));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(p("w/mine")));

  r = opstest::call_as_nobody("fs_remove", args("w/mixed", false));
  EXPECT_EQ(opstest::last_line(r.err), "Access denied");
  EXPECT_EQ(lstat_of(p("w/mixed/ro")).st_mode & 07777, 0755u);  // never group or others
  EXPECT_EQ(lstat_of(p("w/mixed/ro/theirs")).st_mode & 07777, 0755u);
  EXPECT_TRUE(exists(p("w/mixed/ro/theirs/file")));

  // A read-only file in a writable folder goes at the first try, its mode untouched.
  r = opstest::call_as_nobody("fs_remove", args("w/single/ro-file", false));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(p("w/single/ro-file")));
}

TEST_F(RemoveTest, ToTheTrash) {
  opstest::write_file(p("doc.txt"), "to the trash");
  opstest::write_file(p("folder/inner"), "i");
  for (const char* item : {"doc.txt", "folder"}) {
    auto r = remove_in_child(item, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(p(item)));
  }
  const auto list = trash_list();
  EXPECT_NE(list.find("\t" + p("doc.txt") + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\t" + p("folder") + "\n"), std::string::npos) << list;
  EXPECT_EQ(opstest::read_file(p("home/.local/share/Trash/files/doc.txt")), "to the trash");

  // A failed move says so and deletes nothing for good.
  auto r = remove_in_child("missing", true);
  EXPECT_EQ(opstest::last_line(r.err),
            "Cannot move to the recycle bin: Error trashing file " + p("missing") +
                ": No such file or directory. Use Shift+Delete to delete permanently.");
}

TEST_F(RemoveTest, TrashFailureOnAReadOnlyDriveLeavesTheItem) {
  fs::create_directory(p("mnt"));
  const std::string m = p("mnt");
  auto r = opstest::run_shell("unshare -m sh -c " +
                           opstest::shell_quote("mount -t tmpfs -o size=1m tmpfs " + m + " && echo x > " + m + "/f && " +
                                             "mount -o remount,ro " + m + " && " +
                                             opstest::qvcall_line("fs_remove", args("mnt/f", true)) + "; ls " + m));
  EXPECT_EQ(r.out, "f\n");
  EXPECT_NE(r.err.find("Cannot move to the recycle bin: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(". Use Shift+Delete to delete permanently."), std::string::npos) << r.err;
  r = opstest::run_shell("unshare -m sh -c " +
                      opstest::shell_quote("mount -t tmpfs -o size=1m tmpfs " + m + " && echo x > " + m + "/f && " +
                                        "mount -o remount,ro " + m + " && " +
                                        opstest::qvcall_line("fs_remove", args("mnt/f", false))));
  EXPECT_EQ(opstest::last_line(r.err), "The drive is read-only");
}

}  // namespace
}  // namespace qv
