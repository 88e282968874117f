/*
 * Checks the tag commands and the store layer they share, through `test::call` and direct reads of
 * the database files. The tests cover the exact table schemas, where the default file lives, open
 * failures and retries, URI and temporary databases, and how tags are stored, split and listed.
 * They also cover strict column reading, store poisoning, busy timeouts and prepare errors with
 * their offset. Each test starts from fresh files set up by `StoreFixture`.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "app/test_support.hpp"
#include "stores/store.hpp"
#include "stores/tags.hpp"
#include "stores/test_fixture.hpp"
#include "stores/upkeep.hpp"

namespace qv {
namespace {

using test::StoreFixture;

class TagsTest : public StoreFixture {
 protected:
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  Answer call(const char* name, const Json& args) { return test::call(st, name, args); }
};

TEST_F(TagsTest, TablesAreCreatedWithTheirExactStatements) {
  ASSERT_FALSE(call("tags_all", Json::object()).is_error());
  // One call per store makes both files exist before their schemas are read.
  ASSERT_FALSE(call("fs_sizes", {{"drive", "C"}, {"path", Json::array()}, {"names", {"x"}}}).is_error());
  // SQLite keeps the schema text without the IF NOT EXISTS clause, so the stored statement differs
  // from the constant by just those words.
  EXPECT_EQ(query(tags_file, ".schema"), "CREATE TABLE tags (path TEXT PRIMARY KEY, tags TEXT NOT NULL);");
  EXPECT_EQ(query(sizes_file, ".schema"),
            "CREATE TABLE sizes (\n"
            "            path TEXT PRIMARY KEY,\n"
            "            size INTEGER NOT NULL,\n"
            "            files INTEGER NOT NULL,\n"
            "            dirs INTEGER NOT NULL,\n"
            "            mtime INTEGER NOT NULL,\n"
            "            at INTEGER NOT NULL\n"
            "        );");
  // No PRAGMA was issued: the journal stays SQLite's default.
  EXPECT_EQ(query(tags_file, "PRAGMA journal_mode"), "delete");
}

TEST_F(TagsTest, DefaultFileLiesInTheDataFolderWhichIsCreated) {
  unsetenv("QUORVANTILE_TAGS_DB");
  std::string data = home.sub("xdg/deeper");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  ASSERT_FALSE(call("tags_set", {{"path", "/f"}, {"tags", {"red"}}}).is_error());
  // With the tags variable unset, the file goes under XDG_DATA_HOME in a "Quorvantile" folder that
  // is created along with its missing parents.
  EXPECT_EQ(query(data + "/Quorvantile/tags.db", "SELECT tags FROM tags WHERE path='/f'"), "red");
}

TEST_F(TagsTest, OpenFailuresAreReportedAndRetried) {
  std::string missing = home.sub("nofolder/tags.db");
  setenv("QUORVANTILE_TAGS_DB", missing.c_str(), 1);
  // A failed open leaves the store empty, so each call tries again and gives the same text; once
  // the folder exists the next call succeeds.
  for (int i = 0; i < 2; ++i) {
    auto a = call("tags_all", Json::object());
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "unable to open database file: " + missing);
  }
  std::filesystem::create_directories(home.sub("nofolder"));
  EXPECT_FALSE(call("tags_all", Json::object()).is_error());

  reset_stores_for_tests();
  test::write_file(home.sub("junk.db"), std::string(4096, 'x'));
  setenv("QUORVANTILE_TAGS_DB", home.sub("junk.db").c_str(), 1);
  // Opening the file succeeds, and the table creation on the first statement reports that it is
  // not a database.
  EXPECT_EQ(call("tags_set", {{"path", "/f"}, {"tags", {"a"}}}).text, "file is not a database");
  EXPECT_TRUE(lookup_tags("/f").empty());
}

TEST_F(TagsTest, EnvironmentNamesUriAndTemporaryDatabases) {
  ASSERT_FALSE(call("tags_set", {{"path", "/f"}, {"tags", {"a"}}}).is_error());
  reset_stores_for_tests();
  setenv("QUORVANTILE_TAGS_DB", ("file:" + tags_file + "?mode=ro").c_str(), 1);
  EXPECT_EQ(lookup_tags("/f"), std::vector<std::string>{"a"});
  // Reading through the read-only URI works, while writing gives SQLite's read-only text.
  EXPECT_EQ(call("tags_set", {{"path", "/f"}, {"tags", {"b"}}}).text, "attempt to write a readonly database");

  // Set but empty: a private temporary database that lives as long as the connection.
  reset_stores_for_tests();
  setenv("QUORVANTILE_TAGS_DB", "", 1);
  ASSERT_FALSE(call("tags_set", {{"path", "/t"}, {"tags", {"temp"}}}).is_error());
  EXPECT_EQ(call("tags_all", Json::object()).text, R"(["temp"])");
  // The temporary database is private, so nothing reaches the fixture's file.
  EXPECT_EQ(query(tags_file, "SELECT count(*) FROM tags WHERE path = '/t'"), "0");
}

TEST_F(TagsTest, SetStoresInOrderAndAllAnswersDistinctTagsInByteOrder) {
  struct Case {
    const char* path;
    Json tags;
    const char* stored;  // nullptr: no row
  } cases[] = {
      {"/a", {"b", "a", "b"}, "b\na\nb"},
      {"/b", {" spaced ", "Zeta", "zeta", "ze"}, " spaced \nZeta\nzeta\nze"},
      {"/c", Json::array(), nullptr},
      {"/d", {""}, nullptr},
      {"/e", {"", ""}, "\n"},
      {"", {"empty key"}, "empty key"},
      {"/a//", {"doubled"}, "doubled"},
  };
  for (auto& c : cases) {
    auto a = call("tags_set", {{"path", c.path}, {"tags", c.tags}});
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "null");
    std::string got = query(tags_file, std::string("SELECT count(*) || ':' || coalesce(max(hex(tags)),'') FROM tags WHERE path='") + c.path + "'");
    // Hex comparison checks the stored bytes exactly, including the lone line feed stored for
    // `{"", ""}`.
    EXPECT_EQ(got, c.stored ? "1:" + query(tags_file, std::string("SELECT hex('") + c.stored + "')") : "0:") << c.path;
  }
  EXPECT_EQ(lookup_tags("/a"), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(lookup_tags("/e").empty());
  auto all = call("tags_all", Json::object());
  // Byte order puts the space before capitals and capitals before lower case, and the prefix "ze"
  // comes before "zeta".
  EXPECT_EQ(all.text, R"([" spaced ","Zeta","a","b","doubled","empty key","ze","zeta"])");

  // Setting again replaces; an empty list removes.
  call("tags_set", {{"path", "/a"}, {"tags", {"x\ny"}}});
  EXPECT_EQ(lookup_tags("/a"), (std::vector<std::string>{"x", "y"}));
  call("tags_set", {{"path", "/a"}, {"tags", Json::array()}});
  EXPECT_TRUE(lookup_tags("/a").empty());
}

TEST_F(TagsTest, ArgumentErrorsComeBeforeAnyStoreWork) {
  EXPECT_EQ(call("tags_set", {{"tags", {"a"}}}).text,
            "invalid args `path` for command `tags_set`: command tags_set missing required key path");
  EXPECT_EQ(call("tags_set", {{"path", "/a"}, {"tags", "a"}}).text,
            "invalid args `tags` for command `tags_set`: invalid type: string \"a\", expected a sequence");
  // No file was created, so neither argument error opened the store.
  EXPECT_FALSE(std::filesystem::exists(tags_file));
}

TEST_F(TagsTest, SplitDropsEmptyPiecesAndTrimsNothing) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {{"", {}}, {"\n", {}}, {"a\nb", {"a", "b"}}, {"\n\na\n\nb\n", {"a", "b"}}, {" a\r\nb", {" a\r", "b"}}};
  for (auto& c : cases) EXPECT_EQ(split_tags(c.in), c.out) << c.in;
}

TEST_F(TagsTest, BlobTagsFailWithTheColumnTypeText) {
  ASSERT_FALSE(call("tags_all", Json::object()).is_error());
  sql(tags_file, "INSERT INTO tags VALUES('/blob', x'6869')");
  // Both readers reject a non-text value by its column type instead of converting it.
  EXPECT_EQ(call("tags_all", Json::object()).text, "Invalid column type Blob at index: 0, name: tags");
  auto r = find_tags("/blob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid column type Blob at index: 0, name: tags");
  EXPECT_TRUE(lookup_tags("/blob").empty());
}

TEST_F(TagsTest, NonUtf8TagsFailWithTheConversionText) {
  ASSERT_FALSE(call("tags_all", Json::object()).is_error());
  sql(tags_file, "INSERT INTO tags VALUES('/bad', CAST(x'61ff62' AS TEXT))");
  EXPECT_EQ(call("tags_all", Json::object()).text,
            "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1");
}

TEST_F(TagsTest, ExceptionInsideWorkPoisonsOnlyThatStore) {
  // The exception escapes `work`, so `with_store` marks the tags store poisoned until
  // `reset_stores_for_tests`.
  auto r = with_store<int>(tags_db(), [](sqlite3*) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(call("tags_set", {{"path", "/a"}, {"tags", {"x"}}}).text, kPoisonedText);
  EXPECT_EQ(call("tags_all", Json::object()).text, kPoisonedText);
  EXPECT_EQ(call("tags_move", {{"from", "/a"}, {"to", "/b"}}).text, kPoisonedText);
  EXPECT_TRUE(lookup_tags("/a").empty());
  // The sizes store has its own lock and flag, so it still works and stores its row.
  EXPECT_FALSE(call("fs_du", {{"drive", "C"}, {"path", test::components(home.path())}, {"op", 1}}).is_error());
  EXPECT_EQ(query(sizes_file, "SELECT count(*) FROM sizes"), "1");
}

TEST_F(TagsTest, LockedDatabaseGivesSqlitesText) {
  // A 100 ms busy wait makes the locked calls fail quickly instead of waiting the default 5000 ms.
  set_store_busy_timeout_for_tests(100);
  ASSERT_FALSE(call("tags_set", {{"path", "/a"}, {"tags", {"x"}}}).is_error());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(tags_file.c_str(), &other), SQLITE_OK);
  // BEGIN EXCLUSIVE on a second connection blocks every other connection, including reads, until
  // it ends.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(call("tags_set", {{"path", "/b"}, {"tags", {"y"}}}).text, "database is locked");
  EXPECT_EQ(call("tags_move", {{"from", "/a"}, {"to", "/c"}}).text, "database is locked");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Once the other connection rolls back, the same move succeeds and answers the count 1.
  EXPECT_EQ(call("tags_move", {{"from", "/a"}, {"to", "/c"}}).text, "1");
  EXPECT_EQ(lookup_tags("/c"), std::vector<std::string>{"x"});
}

TEST_F(TagsTest, MissingTableGivesStatementAndOffset) {
  ASSERT_FALSE(call("tags_all", Json::object()).is_error());
  // Another program replaced the table by one without the tags column.
  sql(tags_file, "DROP TABLE tags; CREATE TABLE tags (path TEXT PRIMARY KEY, other TEXT);");
  // The reset forces a new connection, so the statement is prepared against the replaced table.
  // CREATE TABLE IF NOT EXISTS leaves that table alone.
  reset_stores_for_tests();
  EXPECT_EQ(call("tags_all", Json::object()).text, "no such column: tags in SELECT tags FROM tags at offset 7");
}

}  // namespace
}  // namespace qv
