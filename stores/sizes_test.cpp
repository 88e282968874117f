/*
 * Checks the folder-size commands `fs_du` and `fs_sizes` end to end through `test::call`. Each
 * test builds a small tree under a temporary home, steers the store clock through the atomic
 * `now`, and reads the sizes database directly with the sqlite3 program. The tests cover totals
 * compared with `find`, items that are not folders, cache reuse and expiry, cancellation, and the
 * batch lookup of stored rows.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "app/test_support.hpp"
#include "fs/du.hpp"
#include "stores/sizes.hpp"
#include "stores/store.hpp"
#include "stores/test_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

class SizesTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    root = home.sub("tree");
    fs::create_directories(root);
    // Every store timestamp comes from `now`, so a test can move time by assigning to it instead
    // of waiting; TearDown in the fixture removes the hook.
    set_store_clock([this] { return now.load(); });
  }
  Json loc(const std::string& p) { return test::components(p); }
  // Op id 7 is the default cancel id; `fresh` is only sent when given, so the command's own
  // default applies otherwise.
  Answer du(const std::string& p, std::uint32_t op = 7, Json fresh = nullptr) {
    Json args = {{"drive", "C"}, {"path", loc(p)}, {"op", op}};
    if (!fresh.is_null()) args["fresh"] = fresh;
    return test::call(st, "fs_du", args);
  }
  Answer sizes(const std::string& folder, const Json& names) {
    return test::call(st, "fs_sizes", {{"drive", "C"}, {"path", loc(folder)}, {"names", names}});
  }
  // Touches a folder's modification time forward so the change is always seen.
  void bump(const std::string& p) {
    struct stat sb{};
    ::stat(p.c_str(), &sb);
    // `utimensat` takes access time then modification time; keeping the access time and adding ten
    // seconds to the modification time guarantees a differing value even on coarse timestamp
    // filesystems.
    timespec ts[2] = {sb.st_atim, sb.st_mtim};
    ts[1].tv_sec += 10;
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }

  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::string root;
  std::atomic<std::int64_t> now{1'700'000'000};
};

// The tree mixes a hidden file, empty folders, a symlink to a folder, a symlink to a file, a hard
// link and a fifo, so the comparison covers every non-folder kind find counts.
TEST_F(SizesTest, TotalsMatchGnuFind) {
  test::write_file(root + "/a.txt", std::string(1234, 'a'));
  test::write_file(root + "/sub/b.bin", std::string(70000, 'b'));
  test::write_file(root + "/sub/deep/er/c", "ccc");
  test::write_file(root + "/sub/.hidden", "h");
  fs::create_directories(root + "/empty/inner");
  fs::create_symlink(root + "/sub", root + "/link-to-dir");
  fs::create_symlink("a.txt", root + "/sub/link-to-file");
  fs::create_hard_link(root + "/a.txt", root + "/sub/hard");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);

  auto a = du(root);
  ASSERT_FALSE(a.is_error()) << a.text;
  std::string q = "'" + root + "'";
  // `! -type d` with `-mindepth 1` counts every non-folder entry below root by its own size:
  // symlinks by their target text length and the hard link a second time, and the root itself is
  // excluded.
  std::string size = test::run_capture("find " + q + " -mindepth 1 ! -type d -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
  std::string files = test::run_capture("find " + q + " -mindepth 1 ! -type d | wc -l");
  std::string dirs = test::run_capture("find " + q + " -mindepth 1 -type d | wc -l");
  Json want = {{"size", std::stoull(size)}, {"files", std::stoull(files)}, {"dirs", std::stoull(dirs)}};
  EXPECT_EQ(Json::parse(a.text), want);
  // Checks the key order as well as the values, since comparing parsed JSON ignores order.
  EXPECT_EQ(a.text.substr(0, 8), "{\"size\":");
  EXPECT_EQ(st->cancel_flags.count(7), 0u);  // the id is forgotten
}

TEST_F(SizesTest, ItemsThatAreNotFoldersAndMissingOnes) {
  test::write_file(root + "/f", std::string(5, 'x'));
  fs::create_directories(root + "/d");
  fs::create_symlink(root + "/d", root + "/ld");
  EXPECT_EQ(du(root + "/f").text, R"({"size":5,"files":1,"dirs":0})");
  // A symlink is measured as the link itself, not followed: its size is the length of the target
  // text `root + "/d"`, and it counts as one file.
  EXPECT_EQ(du(root + "/ld").text, R"({"size":)" + std::to_string((root + "/d").size()) + R"(,"files":1,"dirs":0})");
  EXPECT_EQ(du(root + "/d").text, R"({"size":0,"files":0,"dirs":0})");
  EXPECT_EQ(du(root + "/missing").text, "Not found");
  EXPECT_EQ(test::call(st, "fs_du", {{"drive", "C"}, {"path", {"..", "x"}}, {"op", 9}}).text, "Invalid name: ..");
  EXPECT_EQ(st->cancel_flags.size(), 0u);
  // `fresh` is type-checked before any work, so an integer is rejected with the argument error
  // text.
  EXPECT_EQ(test::call(st, "fs_du", {{"drive", "C"}, {"path", loc(root)}, {"op", 1}, {"fresh", 1}}).text,
            "invalid args `fresh` for command `fs_du`: invalid type: integer `1`, expected a boolean");
  // Measuring a plain file still stores a row under its own path.
  EXPECT_EQ(query(sizes_file, "SELECT count(*) FROM sizes WHERE path = '" + root + "/f'"), "1");
}

TEST_F(SizesTest, CacheIsReusedUntilTheFolderChangesOrSevenDaysPass) {
  test::write_file(root + "/m/x/a", "1234");
  const std::string m = root + "/m";
  // `dirs` counts folders below `m` but not `m` itself: only `x` here.
  EXPECT_EQ(du(m).text, R"({"size":4,"files":1,"dirs":1})");
  // A change two levels down leaves the folder's own time alone: the row still answers.
  test::write_file(m + "/x/b", "56");
  EXPECT_EQ(du(m).text, R"({"size":4,"files":1,"dirs":1})");
  EXPECT_EQ(sizes(root, {"m"}).text, R"([{"name":"m","size":4,"files":1,"dirs":1}])");
  // `fresh` true skips the cached row and measures again, picking up `b` for 4 + 2 = 6 bytes.
  EXPECT_EQ(du(m, 7, true).text, R"({"size":6,"files":2,"dirs":1})");

  // One second short of the lifetime the row still answers; at exactly `kSizeRowLifetime` seconds
  // `fs_sizes` drops it.
  now += kSizeRowLifetime - 1;
  EXPECT_EQ(sizes(root, {"m"}).text, R"([{"name":"m","size":6,"files":2,"dirs":1}])");
  now += 1;
  EXPECT_EQ(sizes(root, {"m"}).text, "[]");
  test::write_file(m + "/x/c", "7");
  // The expired row is ignored and the walk sees `a`, `b` and `c`: 4 + 2 + 1 = 7 bytes in 3 files.
  EXPECT_EQ(du(m).text, R"({"size":7,"files":3,"dirs":1})");

  // An entry added directly in the folder changes its time and invalidates the row.
  test::write_file(m + "/top", "8");
  bump(m);
  EXPECT_EQ(sizes(root, {"m"}).text, "[]");
  EXPECT_EQ(du(m).text, R"({"size":8,"files":4,"dirs":1})");

  // A row stored in the future passes the age test; a clock before 1970 passes it too.
  now = 1'000;
  EXPECT_EQ(sizes(root, {"m"}).text, R"([{"name":"m","size":8,"files":4,"dirs":1}])");
  now = -50;
  EXPECT_EQ(du(m, 7, true).text, R"({"size":8,"files":4,"dirs":1})");
  // The row written with a clock of -50 reads back with `at` 0.
  EXPECT_EQ(query(sizes_file, "SELECT at FROM sizes WHERE path = '" + m + "'"), "0");
}

TEST_F(SizesTest, CancelAnswersPartialTotalsAndStoresNothing) {
  test::write_file(root + "/c/a", "12");
  test::write_file(root + "/f", "123");
  op_cancel_flag(*st, 5)->set(true);
  // The flag for id 5 is set before the call, so the folder walk stops at once, answering zeros
  // and storing no row.
  EXPECT_EQ(du(root + "/c", 5).text, R"({"size":0,"files":0,"dirs":0})");
  EXPECT_EQ(query(sizes_file, "SELECT count(*) FROM sizes"), "0");
  // A cancelled id does not stop a non-folder item: it is measured and stored.
  op_cancel_flag(*st, 6)->set(true);
  EXPECT_EQ(du(root + "/f", 6).text, R"({"size":3,"files":1,"dirs":0})");
  EXPECT_EQ(query(sizes_file, "SELECT count(*) FROM sizes"), "1");

  // The walk stops before the next folder once the flag is set.
  OpFlag flag;
  bool cancelled = false;
  flag.set(true);
  // `measure_folder` checks the flag before entering a folder, so even the root is not read and
  // the result equals a default `FolderSize`.
  EXPECT_EQ(measure_folder(root, flag, &cancelled), FolderSize{});
  EXPECT_TRUE(cancelled);
}

TEST_F(SizesTest, SizesAnswersValidRowsOfSafeNamesInOrder) {
  for (const char* n : {"a", "b", "c"}) test::write_file(root + "/" + n + "/f", "xy");
  for (const char* n : {"a", "b", "c"}) ASSERT_FALSE(du(root + "/" + n).is_error());
  // A negative size makes `b`'s row unusable, so `fs_sizes` leaves `b` out of its answer.
  sql(sizes_file, "UPDATE sizes SET size = -1 WHERE path = '" + root + "/b'");
  // A row stored for the parent of the folder, reachable only with "..".
  sql(sizes_file, "INSERT INTO sizes VALUES('" + root + "/a/..', 9, 9, 9, 0, 0)");
  // The answer keeps the request's order and repeats the duplicate `a`; `..`, `a/..`, the empty
  // name and a name with no row yield nothing.
  auto a = sizes(root, {"c", "b", "a", "a", "..", "a/..", "", "missing"});
  EXPECT_EQ(a.text, R"([{"name":"c","size":2,"files":1,"dirs":0},{"name":"a","size":2,"files":1,"dirs":0},)"
                    R"({"name":"a","size":2,"files":1,"dirs":0}])");
  EXPECT_EQ(sizes(root, Json::array()).text, "[]");
  EXPECT_EQ(test::call(st, "fs_sizes", {{"drive", "Q"}, {"path", loc(root)}, {"names", {"a"}}}).text,
            "The system cannot find the drive specified (Q:).");
  // A store that cannot be opened answers an empty list.
  reset_stores_for_tests();
  setenv("QUORVANTILE_SIZES_DB", home.sub("none/s.db").c_str(), 1);
  // With the store unopenable, `fs_sizes` answers an empty list while `fs_du` still measures and
  // answers its totals.
  EXPECT_EQ(sizes(root, {"a"}).text, "[]");
  EXPECT_EQ(du(root + "/a").text, R"({"size":2,"files":1,"dirs":0})");
}

}  // namespace
}  // namespace qv
