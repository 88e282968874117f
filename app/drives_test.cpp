/*
 * Tests drive resolution, path location, volume scanning and drive JSON, as well as the fs_locate,
 * fs_info and sys_env_vars commands and the path helpers. Most tests are tables of cases run
 * through the function under test. Each test uses a fresh AppState, and a TempHome wherever the
 * home folder or real files matter.
 */
#include "app/drives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/shares.hpp"
#include "app/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(Resolver, DrivesAndComponents) {
  auto st = std::make_shared<AppState>();
  struct Case {
    const char* drive;
    std::vector<std::string> path;
    const char* out;  // a path, or the error text
    bool ok;
  } cases[] = {
      {"C", {"etc", "hosts"}, "/etc/hosts", true},
      {"c", {}, "/", true},
      {"C", {".", "x"}, "/x", true},
      {"C", {"a\\b"}, "/a\\b", true},
      {"", {}, "Bad drive", false},
      {"DD", {}, "Bad drive", false},
      {"1", {}, "Bad drive", false},
      {"\xC3\x89", {}, "Bad drive", false},
      {"Q", {}, "The system cannot find the drive specified (Q:).", false},
      {"q", {}, "The system cannot find the drive specified (Q:).", false},
      {"C", {"..", "etc"}, "Invalid name: ..", false},
      {"C", {""}, "Invalid name: ", false},
      {"C", {"a/b"}, "Invalid name: a/b", false},
      {"C", {std::string("a\0b", 3)}, "Invalid name: a", false},
  };
  // An error is compared only over the length of the expected text. "Invalid name: a" therefore
  // passes although the message goes on past the embedded null byte.
  for (const auto& c : cases) {
    auto r = resolve_drive_path(*st, c.drive, c.path);
    ASSERT_EQ(r.ok(), c.ok) << c.drive;
    if (c.ok) EXPECT_EQ(*r, c.out);
    else EXPECT_EQ(r.error().substr(0, std::strlen(c.out)), c.out);
  }
}

TEST(Resolver, ShareRootIsRefusedNotResolvedRelative) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  auto d = add_share(*st, "\\\\nas\\media");
  ASSERT_TRUE(d.ok()) << d.error();
  // The share's letter must give a refusal that names the share, not a path under the working
  // folder.
  auto r = resolve_drive_path(*st, d->id, {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("\\\\nas\\media"), std::string::npos);
}

TEST(Locate, LongestRootWinsAndComponentsAreNormalised) {
  auto st = std::make_shared<AppState>();
  {
    std::lock_guard l(st->drive_roots_mu);
    // Filling the map directly means locate_path sees it non-empty and lists no drives. The
    // /mnt/abc case checks that /mnt/ab does not match by text prefix.
    st->drive_roots = {{"C", "/"}, {"D", "/mnt/a"}, {"E", "/mnt/ab"}};
  }
  struct Case {
    const char* path;
    const char* drive;
    std::vector<std::string> comps;
  } cases[] = {
      {"/", "C", {}},
      {"/etc/hosts", "C", {"etc", "hosts"}},
      {"/mnt/a/x", "D", {"x"}},
      {"/mnt/ab", "E", {}},
      {"/mnt/abc", "C", {"mnt", "abc"}},
      {"/home/u/../x//y/.", "C", {"home", "u", "x", "y"}},
  };
  for (const auto& c : cases) {
    auto r = locate_path(*st, c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->drive, c.drive) << c.path;
    EXPECT_EQ(r->path, c.comps) << c.path;
  }
  // A relative path matches no root, since every root here is absolute.
  auto rel = locate_path(*st, "relative");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error(), "relative is not on a known drive.");
}

TEST(Locate, CommandAnswersNullForFailures) {
  auto st = std::make_shared<AppState>();
  // A failure comes back as null in its place, so the answer keeps one element per path.
  auto a = test::call(st, "fs_locate", Json{{"paths", {"/", "/etc/hosts", "relative"}}});
  EXPECT_EQ(a.text, R"([{"drive":"C","path":[]},{"drive":"C","path":["etc","hosts"]},null])");
  EXPECT_EQ(test::call(st, "fs_locate", Json{{"paths", Json::array()}}).text, "[]");
}

TEST(Volumes, ScanRulesAndOrder) {
  test::TempHome home;
  const std::string media = home.sub("media/u"), run = home.sub("run/media/u"), mnt = home.sub("mnt");
  for (const auto& d : {media + "/b", media + "/stick", run + "/a", mnt + "/Zeta", mnt + "/alpha", mnt + "/empty"})
    fs::create_directories(d);
  test::write_file(mnt + "/Zeta/f", "x");
  test::write_file(mnt + "/alpha/f", "x");
  test::write_file(mnt + "/notadir", "x");
  // The link to / resolves to the root and is dropped. The link to alpha is kept because stat
  // follows it to a folder with entries.
  fs::create_directory_symlink("/", mnt + "/rootlink");
  fs::create_directory_symlink(mnt + "/alpha", mnt + "/link");
  // Only the mnt candidate must hold entries, so the empty folders under media and run stay, while
  // mnt/empty and the plain file notadir are left out.
  auto got = scan_volume_paths({{media, false}, {run, false}, {mnt, true}});
  // Component-wise order across candidates; the empty /mnt folder and the link to / are dropped.
  std::vector<std::string> want{media + "/b", media + "/stick", mnt + "/Zeta", mnt + "/alpha", mnt + "/link",
                                run + "/a"};
  // Sorting the expected list by components mirrors path_less.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return test::components(a) < test::components(b);
  });
  EXPECT_EQ(got, want);
}

TEST(Drives, DriveJsonAndFsInfo) {
  std::string out;
  serialize_drive({"Z", "\\\\nas\\media", "nas\\media", "network"}, out);
  EXPECT_EQ(out, R"({"id":"Z","root":"\\\\nas\\media","label":"nas\\media","kind":"network"})");

  test::TempHome home;
  // With USERNAME set but empty, the reported user is empty; once USERNAME is unset, USER is
  // reported.
  setenv("USERNAME", "", 1);
  setenv("USER", "someone", 1);
  auto st = std::make_shared<AppState>();
  auto info = Json::parse(test::call(st, "fs_info", Json::object()).text);
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["drives"][0], Json::parse(R"({"id":"C","root":"/","label":"","kind":"root"})"));
  EXPECT_EQ(info["home"]["drive"], "C");
  EXPECT_EQ(info["home"]["path"], Json(test::components(home.sub("home"))));
  EXPECT_EQ(info["user"], "");
  EXPECT_EQ(info["version"], "2.9.51");
  unsetenv("USERNAME");
  // A relative HOME gives no home location at all.
  setenv("HOME", "relative", 1);
  info = Json::parse(test::call(st, "fs_info", Json::object()).text);
  EXPECT_TRUE(info["home"].is_null());
  EXPECT_EQ(info["user"], "someone");
}

TEST(EnvVars, NamesAndValues) {
  auto st = std::make_shared<AppState>();
  setenv("QV_EMPTY_VAR", "", 1);
  unsetenv("QV_UNSET_VAR");
  // An empty name, a name holding '=', an unset name and the lowercase spelling of a set name each
  // give null. The variable that is set but empty gives an empty string.
  auto a = test::call(st, "sys_env_vars", Json{{"names", {"PATH", "", "A=B", "QV_UNSET_VAR", "QV_EMPTY_VAR", "qv_empty_var"}}});
  auto j = Json::parse(a.text);
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[0], std::getenv("PATH"));
  EXPECT_TRUE(j[1].is_null() && j[2].is_null() && j[3].is_null() && j[5].is_null());
  EXPECT_EQ(j[4], "");
}

TEST(PathHelpers, PartFileAndLossyText) {
  EXPECT_EQ(part_file_path("/a/b.txt", "x1"), "/a/b.txt.tb-part-x1");
  EXPECT_EQ(part_file_path("/", "x1"), "/.tb-part-x1");
  EXPECT_EQ(part_file_path("/a/..", "x1"), "/a/../.tb-part-x1");
  EXPECT_EQ(lossy_utf8("ok\xC3\xA9"), "ok\xC3\xA9");
  // Each invalid byte, and each cut-off sequence, becomes one replacement character, the three
  // bytes EF BF BD.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qv
