/*
 * Checks share handling under a temporary home: name parsing against a table, letters given from Z
 * downwards with shares.json rewritten, loading of that file by a fresh state, an unwritable data
 * folder, and locate_path adding a share. Each test builds its own AppState, so shares pass from
 * one state to the next only through shares.json.
 */
#include "app/shares.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/drives.hpp"
#include "app/test_support.hpp"

namespace qv {
namespace {

TEST(ShareNames, ParseTable) {
  struct Case {
    std::string in;
    std::string out;  // canonical name or error text
  } cases[] = {
      {"//server/share", "\\\\server\\share"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\/server/share", "\\\\server\\share"},
      {"\\\\\\server\\\\share\\\\", "\\\\server\\share"},
      {" \t\\\\server\\share \xE3\x80\x80", "\\\\server\\share"},
      {"\\\\server\\share\\docs\\reports", "\\\\server\\share"},
      {"\\\\server\\share\\a:b", "\\\\server\\share"},
      {"server\\share", "A share starts with \\\\server\\share."},
      {"", "A share starts with \\\\server\\share."},
      {"\\\\server", "A share is \\\\server\\share."},
      {"\\\\server\\", "A share is \\\\server\\share."},
      {"\\\\ser:ver\\share", "That is not a share name."},
      {"\\\\server\\sh*re", "That is not a share name."},
  };
  for (const auto& c : cases) {
    auto r = parse_share_name(c.in);
    // Success and failure print into one column, so each row gives either the canonical name or
    // the exact error text.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
  }
}

TEST(Shares, LettersFromZDownAndFileWritten) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  auto a = test::call(st, "fs_add_share", Json{{"unc", "\\\\nas\\media"}});
  EXPECT_EQ(a.text, R"({"id":"Z","root":"\\\\nas\\media","label":"nas\\media","kind":"network"})");
  // The same share in other case returns the held entry, with its first root spelling, instead of
  // taking a second letter.
  auto again = add_share(*st, "\\\\NAS\\Media");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, "Z");
  EXPECT_EQ(again->root, "\\\\nas\\media");
  std::vector<std::string> letters;
  // Twelve new shares take Y down to N, one letter each; with Z that makes thirteen.
  for (int i = 0; i < 12; ++i) letters.push_back(add_share(*st, "\\\\h" + std::to_string(i) + "\\s")->id);
  EXPECT_EQ(letters.front(), "Y");
  EXPECT_EQ(letters.back(), "N");
  // With Z through N held, the next share is refused with this text.
  auto full = add_share(*st, "\\\\one\\more");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "No free drive letter for the share.");

  const std::string text = test::read_file(shares_file_path());
  EXPECT_EQ(text.substr(0, 2), "[\n");
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("  {\n    \"id\": \"Z\",\n    \"root\": \"\\\\\\\\nas\\\\media\",\n"), std::string::npos);

  // The next run loads them back, in order, ahead of any new share.
  auto st2 = std::make_shared<AppState>();
  // The first list_drives of a new state reads the file; the thirteen shares come last, Z first
  // among them.
  auto drives = list_drives(*st2);
  ASSERT_GE(drives.size(), 14u);
  EXPECT_EQ(drives[drives.size() - 13].id, "Z");
}

TEST(Shares, LoadingRules) {
  test::TempHome home;
  const std::string path = shares_file_path();
  // One entry is an object with an extra key and the others are arrays; W repeats X's root in
  // other case.
  test::write_file(path, R"([{"kind":"network","id":"X","root":"\\\\a\\b","label":"a\\b","extra":1},
                             ["W","\\\\A\\B","A\\B","network"], ["V","\\\\c\\d","c\\d","network"]] )");
  auto st = std::make_shared<AppState>();
  list_drives(*st);
  ASSERT_EQ(st->shares.size(), 2u);  // same root in other case: the first wins
  EXPECT_EQ(st->shares[0].id, "X");
  EXPECT_EQ(st->shares[1].id, "V");

  test::write_file(path, "[not json");
  auto st2 = std::make_shared<AppState>();
  list_drives(*st2);
  EXPECT_TRUE(st2->shares.empty());
  // A file that failed to parse is overwritten by the next add, not kept.
  add_share(*st2, "\\\\new\\one");
  EXPECT_EQ(test::read_file(path).find("not json"), std::string::npos);
}

TEST(Shares, ReadOnlyDataFolderStillAdds) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  list_drives(*st);
  const std::string folder = home.sub("home/.local/share/Quorvantile");
  mkdir(folder.c_str(), 0555);
  // Root ignores permission bits; point the data folder at a file instead so writing fails.
  setenv("XDG_DATA_HOME", (home.sub("blocker")).c_str(), 1);
  test::write_file(home.sub("blocker"), "x");
  // The share is still added and held in memory, so adding it again gives the same letter even
  // though shares.json could not be written.
  auto d = add_share(*st, "\\\\ro\\share");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(add_share(*st, "\\\\ro\\share")->id, d->id);
}

TEST(Shares, LocateAddsShareAndSplitsBelowIt) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  // No drive has this root yet, so locating the path adds the share as Z, and the rest of the path
  // becomes components below it.
  auto loc = locate_path(*st, "\\\\srv\\pub\\docs\\a.txt");
  ASSERT_TRUE(loc.ok()) << loc.error();
  EXPECT_EQ(loc->drive, "Z");
  EXPECT_EQ(loc->path, (std::vector<std::string>{"docs", "a.txt"}));
}

}  // namespace
}  // namespace qv
