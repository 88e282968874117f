// Renames and removals keep the tags and folder-size stores in step.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/test_support.hpp"
#include "stores/test_fixture.hpp"
#include "stores/upkeep.hpp"

namespace qv {
namespace {

// Each test gets its own AppState, and run passes it to every command; loc turns a path into the
// component list that the fs_ commands take as "path" or "fp"/"tp".
class FileUpkeep : public test::StoreFixture {
 protected:
  Json loc(const std::string& p) { return Json(test::components(p)); }
  Answer run(const std::string& cmd, const Json& args) { return test::call(st, cmd, args); }
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

TEST_F(FileUpkeep, RenameMovesTagsAndSizesOfTheWholeTree) {
  const std::string a = home.sub("w/a"), b = home.sub("w/b");
  test::write_file(a + "/x/f.txt", "1");
  ASSERT_EQ(run("tags_set", Json{{"path", a + "/x/f.txt"}, {"tags", {"red", "blue"}}}).text, "null");
  ASSERT_EQ(run("tags_set", Json{{"path", a}, {"tags", {"top"}}}).text, "null");
  // fs_du runs before the rename so that the sizes store already holds a row for `a`; the last two
  // checks then see that row moved to `b`.
  ASSERT_EQ(run("fs_du", Json{{"drive", "C"}, {"path", loc(a)}, {"op", 1}}).is_error(), false);

  auto r = run("fs_rename", Json{{"fd", "C"}, {"fp", loc(a)}, {"td", "C"}, {"tp", loc(b)}});
  ASSERT_EQ(r.text, "true");
  // The tags of a file two levels below the renamed folder must follow it, not just the folder's
  // own tags.
  EXPECT_EQ(lookup_tags(b + "/x/f.txt"), (std::vector<std::string>{"red", "blue"}));
  EXPECT_EQ(lookup_tags(b), (std::vector<std::string>{"top"}));
  EXPECT_TRUE(lookup_tags(a + "/x/f.txt").empty());
  EXPECT_EQ(query(sizes_file, "SELECT count(*) FROM sizes WHERE path = '" + b + "'"), "1");
  EXPECT_EQ(query(sizes_file, "SELECT count(*) FROM sizes WHERE path = '" + a + "'"), "0");
}

// "gone2" shares the prefix "gone", so removing "gone" must match whole path components and not
// bare string prefixes.
TEST_F(FileUpkeep, RemovalForgetsRowsAtAndBelowOnly) {
  const std::string dir = home.sub("w");
  test::write_file(dir + "/gone/f", "1");
  test::write_file(dir + "/gone2/f", "1");
  run("tags_set", Json{{"path", dir + "/gone/f"}, {"tags", {"t"}}});
  run("tags_set", Json{{"path", dir + "/gone2/f"}, {"tags", {"kept"}}});
  // With trash false the folder is deleted outright rather than moved to the trash.
  ASSERT_EQ(run("fs_remove", Json{{"drive", "C"}, {"path", loc(dir + "/gone")}, {"trash", false}}).text, "null");
  EXPECT_TRUE(lookup_tags(dir + "/gone/f").empty());
  // A sibling that only shares the name's prefix keeps its tags.
  EXPECT_EQ(lookup_tags(dir + "/gone2/f"), (std::vector<std::string>{"kept"}));

}

TEST_F(FileUpkeep, RemoveManyForgetsTags) {
  const std::string dir = home.sub("w");
  test::write_file(dir + "/a/f", "1");
  run("tags_set", Json{{"path", dir + "/a/f"}, {"tags", {"t"}}});
  auto caller = std::make_shared<test::TestCaller>();
  // The channel id must match the "__CHANNEL__:5" given as "progress" below, or the command has
  // nowhere to send its progress.
  caller->make_channel(5);
  test::CallOptions o;
  o.caller = caller;
  // fs_remove_many takes a folder and the names inside it, so removing "a" must also drop the tags
  // of files below it.
  auto r = test::call(st, "fs_remove_many",
                      Json{{"drive", "C"}, {"path", loc(dir)}, {"names", {"a"}}, {"trash", false}, {"op", 3},
                           {"progress", "__CHANNEL__:5"}},
                      o);
  ASSERT_FALSE(r.is_error()) << r.text;
  EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
  EXPECT_TRUE(lookup_tags(dir + "/a/f").empty());
}

}  // namespace
}  // namespace qv
