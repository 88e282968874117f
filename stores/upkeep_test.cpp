/*
 * Checks the path rules the upkeep code relies on, then moves and removals of tags and folder-size
 * rows against the fixture's store files. path_is_within and moved_path are tested directly from
 * tables of cases. The other tests seed rows with raw SQL, call the upkeep functions or the
 * tags_move command, and compare the returned count with the rows left in the table. Triggers that
 * raise inside a transaction show that a failure part way changes no row.
 */
#include <gtest/gtest.h>

#include "app/test_support.hpp"
#include "stores/path_text.hpp"
#include "stores/store.hpp"
#include "stores/tags.hpp"
#include "stores/test_fixture.hpp"
#include "stores/upkeep.hpp"

namespace qv {
namespace {

using test::StoreFixture;

// Trailing separators on the folder are ignored ("/p/a//" acts as "/p/a"), matching is
// case-sensitive, and a backslash is an ordinary character, so "/p/a\\x" is not below "/p/a".
TEST(PathText, WithinAndMovedFollowOnlyForwardSlashes) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/p/a", "/p/a", true},     {"/p/a/x", "/p/a", true},   {"/p/a/x/y", "/p/a//", true},
      {"/p/a//", "/p/a", true},   {"/p/a/", "/p/a", false},   {"/p/ab", "/p/a", false},
      {"/p/", "/p/a", false},     {"/P/a", "/p/a", false},    {"/p/a\\x", "/p/a", false},
      {"/a", "/", true},          {"/a", "///", true},        {"", "/", false},
      {"/x/a\xC3\xA9.txt", "/x/ab", false},
  };
  for (auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;

  struct Move {
    const char *path, *from, *to;
    // An empty optional means the path is not within `from`. Moving "/p/a" itself onto "/" yields
    // the empty string, not "/".
    std::optional<std::string> out;
  } moves[] = {
      {"/p/a", "/p/a", "/q/b/", "/q/b"},  {"/p/a/x/y", "/p/a", "/q/b/", "/q/b/x/y"},
      {"/a", "/", "/mnt/x", "/mnt/x/a"},  {"/p/a/x", "/p/a", "/", "/x"},
      {"/p/a", "/p/a", "/", ""},          {"/p/ab", "/p/a", "/q", std::nullopt},
  };
  for (auto& m : moves) EXPECT_EQ(moved_path(m.path, m.from, m.to), m.out) << m.path;
  EXPECT_EQ(child_key("/", "home"), "/home");
  EXPECT_EQ(child_key("/data", "a"), "/data/a");
  EXPECT_EQ(child_key("/d\\x", "a"), "/d\\x/a");
}

class UpkeepTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The table is created here, so the tests below can insert into it with raw SQL.
    ASSERT_TRUE(all_tags().ok());  // creates the table
  }
  // Rows are sorted by SQLite's text order, so "/p/a/" sorts before "/p/a\\y", which sorts before
  // "/p/ab".
  std::string rows() { return query(tags_file, "SELECT path || '=' || tags FROM tags ORDER BY path"); }
};

TEST_F(UpkeepTest, MoveRewritesTheFolderAndEverythingBelowIt) {
  sql(tags_file,
      "INSERT INTO tags VALUES('/p/a','1'),('/p/a/x','2'),('/p/a/y/z','3'),('/p/a\\y','4'),('/p/ab','5'),"
      "('/p/a/','6'),('/q/x','old')");
  auto n = move_tag_rows("/p/a", "/q");
  ASSERT_TRUE(n.ok()) << n.error();
  // Only "/p/a", "/p/a/x" and "/p/a/y/z" count. The existing "/q/x" row ('old') is replaced by the
  // tags of "/p/a/x".
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(rows(), "/p/a/=6\n/p/a\\y=4\n/p/ab=5\n/q=1\n/q/x=2\n/q/y/z=3");
}

TEST_F(UpkeepTest, MoveOntoItselfWritesNothing) {
  sql(tags_file, "INSERT INTO tags VALUES('/p/a','1'),('/p/a/x','2')");
  // Both sides trim to "/p/a", so every new key equals its old key and no row is counted.
  EXPECT_EQ(*move_tag_rows("/p/a/", "/p/a"), 0u);
  EXPECT_EQ(*move_tag_rows("/nothing", "/else"), 0u);
  EXPECT_EQ(rows(), "/p/a=1\n/p/a/x=2");
}

// An empty or root folder holds every stored path: the command refuses to move it and
// every row stays as it was.
TEST_F(UpkeepTest, MovingTheRootIsRefused) {
  sql(tags_file, "INSERT INTO tags VALUES('/p/a','1'),('\\w','2')");
  // Each of these `from` texts is refused, including ones made only of backslashes or mixed
  // separators.
  for (const char* from : {"", "/", "//", "\\", "/\\/"}) {
    SCOPED_TRACE(from);
    auto a = test::call(std::make_shared<AppState>(), "tags_move", {{"from", from}, {"to", "/q"}});
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "The tags of the root folder cannot be moved: name the folder that was renamed or moved.");
  }
  EXPECT_EQ(rows(), "/p/a=1\n\\w=2");
}

TEST_F(UpkeepTest, MoveIntoItsOwnSubfolderKeepsEveryTag) {
  sql(tags_file, "INSERT INTO tags VALUES('/p','top'),('/p/q','mid'),('/p/q/q','low'),('/p/r','side')");
  // The key grows, so the longest keys move first: /p/q/q goes to /p/q/q/q, then /p/q to /p/q/q
  // and /p/r to /p/q/r, and last /p to /p/q. At each step the target key has already been vacated.
  EXPECT_EQ(test::call(std::make_shared<AppState>(), "tags_move", {{"from", "/p"}, {"to", "/p/q"}}).text, "4");
  EXPECT_EQ(rows(), "/p/q=top\n/p/q/q=mid\n/p/q/q/q=low\n/p/q/r=side");
}

TEST_F(UpkeepTest, FailureMidMoveLeavesEveryRowInPlace) {
  sql(tags_file,
      "INSERT INTO tags VALUES('/p/a','1'),('/p/a/x','2'),('/p/a/y','3');"
      "CREATE TRIGGER refuse BEFORE UPDATE ON tags WHEN NEW.path = '/q/y' BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  auto n = move_tag_rows("/p/a", "/q");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "no room");
  EXPECT_EQ(rows(), "/p/a=1\n/p/a/x=2\n/p/a/y=3");
  // The connection is usable again: the transaction was rolled back.
  EXPECT_TRUE(set_tags("/other", {"t"}).ok());
}

TEST_F(UpkeepTest, ForgetDeletesAtAndBelowInOneTransaction) {
  sql(tags_file, "INSERT INTO tags VALUES('/p/a','1'),('/p/a/x','2'),('/p/a/x/y','3'),('/p/ab','4'),('/p/a/','5')");
  auto n = forget_tag_rows_counted("/p/a");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(rows(), "/p/a/=5\n/p/ab=4");

  // A failure part way deletes nothing: the removal is one transaction.
  sql(tags_file,
      "INSERT INTO tags VALUES('/r','1'),('/r/x','2'),('/r/y','3');"
      "CREATE TRIGGER keep BEFORE DELETE ON tags WHEN OLD.path = '/r/y' BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // The trigger's own message is the error returned, and all three "/r" rows are still there.
  EXPECT_EQ(forget_tag_rows_counted("/r").error(), "kept");
  EXPECT_EQ(query(tags_file, "SELECT count(*) FROM tags WHERE path LIKE '/r%'"), "3");
  EXPECT_FALSE(forget_tag_rows("/r").ok());
}

TEST_F(UpkeepTest, ForgetTheRootForgetsEveryAbsolutePath) {
  sql(tags_file, "INSERT INTO tags VALUES('/a','1'),('/b/c','2'),('rel','3')");
  // "rel" is not absolute, so it is neither counted nor deleted.
  EXPECT_EQ(*forget_tag_rows_counted("/"), 2u);
  EXPECT_EQ(rows(), "rel=3");
}

TEST_F(UpkeepTest, RowsThatDoNotConvertAreNeverMovedOrForgotten) {
  // The first key does not convert to text, so it is skipped by both move and forget.
  sql(tags_file, "INSERT INTO tags VALUES(CAST(x'2f702f612fff' AS TEXT),'bad'),('/p/a/b','good'),('/p/a/c', x'00')");
  // The blob tags of /p/a/c keep it from moving; forgetting reads paths only, so it goes.
  EXPECT_EQ(*move_tag_rows("/p/a", "/q"), 1u);
  // Only "/p/a/c" is removed here: its blob tags are not read when forgetting.
  EXPECT_EQ(*forget_tag_rows_counted("/p"), 1u);
  EXPECT_EQ(query(tags_file, "SELECT hex(path) FROM tags ORDER BY path"), "2F702F612FFF\n2F712F62");
}

TEST_F(UpkeepTest, SizeRowsMoveWithEveryColumnAndSkipUnreadableOnes) {
  // The sizes table is empty at this point, so this move creates the table and renames nothing.
  ASSERT_TRUE(move_size_rows("/x", "/y").ok());  // opens the store and creates the table
  sql(sizes_file,
      "INSERT INTO sizes VALUES('/p/a',10,2,1,-5,100),('/p/a/s',3,1,0,7,200),('/p/a/neg',-1,1,0,7,200),"
      "('/p/a/txt',1,1,0,'x',200)");
  // "/p/a/neg" stays because its size fails the unsigned read, and "/p/a/txt" stays because its
  // mtime 'x' fails the signed read. The other two rows move with every column intact.
  ASSERT_TRUE(move_size_rows("/p/a", "/z").ok());
  EXPECT_EQ(query(sizes_file, "SELECT path||' '||size||' '||files||' '||dirs||' '||mtime||' '||at FROM sizes ORDER BY path"),
            "/p/a/neg -1 1 0 7 200\n/p/a/txt 1 1 0 x 200\n/z 10 2 1 -5 100\n/z/s 3 1 0 7 200");
  ASSERT_TRUE(forget_size_rows("/z").ok());
  EXPECT_EQ(query(sizes_file, "SELECT count(*) FROM sizes"), "2");
}

}  // namespace
}  // namespace qv
