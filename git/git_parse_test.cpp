// The porcelain -z readers, the order of entries and the matching of names, on canned
// output; and the name rules of staging.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "git/git_stage.hpp"
#include "git/git_status.hpp"

namespace qv {
namespace {

using namespace std::string_literals;

// Each case pairs raw -z status output with the branch and counts parse_git_summary must give; the
// branch is the first word of the "## " header before any "...", so "No commits yet on main" gives
// "No" and an ideographic space also ends the word.
TEST(GitSummaryParse, HeadersAndCounts) {
  struct Case {
    const char* what;
    std::string out;
    std::string branch;
    std::uint64_t changed, untracked;
  };
  const Case cases[] = {
      {"header with upstream and note", "## main...origin/main [ahead 1]\0"s, "main", 0, 0},
      {"header only", "## main...origin/main\0"s, "main", 0, 0},
      {"unborn branch", "## No commits yet on main\0"s, "No", 0, 0},
      {"detached", "## HEAD (no branch)\0"s, "HEAD", 0, 0},
      {"empty header", "## \0"s, "", 0, 0},
      {"blank header", "##  \t \0"s, "", 0, 0},
      {"no header", " M a\0"s, "", 1, 0},
      {"empty output", "", "", 0, 0},
      {"non-ASCII branch and an ideographic space", "## zweig\xE3\x80\x80x...o/zweig\0"s, "zweig", 0, 0},
      {"a later header wins", "## one\0## two\0"s, "two", 0, 0},
      {"three changed, two untracked", "## main\0 M a\0M  b\0D  c\0?? d\0?? e f\0"s, "main", 3, 2},
      {"two spaces count nowhere", "##  x\0   a\0"s, "x", 0, 0},
      {"short records skipped", "M\0## m\0"s, "m", 0, 0},
      // A rename's original path is no entry: "?? x" as an original counts nothing.
      {"rename origin not counted", "## main\0R  new\0?? x\0 M y\0"s, "main", 2, 0},
      {"copy in the work tree", "## main\0 C new\0old\0"s, "main", 1, 0},
      {"ignored counts as changed", "## m\0!! build/\0"s, "m", 1, 0},
      {"no trailing NUL", "## main\0?? x"s, "main", 0, 1},
  };
  for (const auto& c : cases) {
    GitSummary s = parse_git_summary(c.out);
    EXPECT_EQ(s.branch, c.branch) << c.what;
    EXPECT_EQ(s.changed, c.changed) << c.what;
    EXPECT_EQ(s.untracked, c.untracked) << c.what;
  }
  // to_json writes the fields as branch, changed, untracked in that order, compared here as exact
  // text.
  EXPECT_EQ(to_json(parse_git_summary("## main\0 M a\0?? b\0"s)), R"({"branch":"main","changed":1,"untracked":1})");
}

// Names come back byte for byte: blanks at both ends, quotes, backslashes, non-ASCII and even a
// newline stay as they are.
TEST(GitEntriesParse, NamesAsTheyAreAndRenames) {
  std::string out = "## main\0"
                    " M  lead and trail  \0"
                    "R  new name\0old name\0"
                    "?? q\"uote\\d \xC3\xA9t\xC3\xA9.txt\0"
                    "RM a -> b\0c\0"
                    "?? \0"
                    "A  x\n y\0"s;
  // With true, "## " records are read as the branch header; with false they are entries like any
  // other, as the checks at the end show.
  auto e = parse_git_entries(out, true);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& x : e) got.emplace_back(x.status, x.name);
  std::vector<std::pair<std::string, std::string>> want = {
      {" M", " lead and trail  "},
      {"R ", "new name"},
      {"??", "q\"uote\\d \xC3\xA9t\xC3\xA9.txt"},
      {"RM", "a -> b"},  // no arrow split: with -z the arrow can only be part of a name
      {"A ", "x\n y"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(to_json(GitStatus{"main", {{"a b", "??"}}}), R"({"branch":"main","entries":[{"name":"a b","status":"??"}]})");
  // An empty entry list is still written as "entries":[] rather than left out.
  EXPECT_EQ(to_json(GitStatus{"", {}}), R"({"branch":"","entries":[]})");
  // Without a header, a record starting "## " is an entry like any other.
  ASSERT_EQ(parse_git_entries("## x\0"s, false).size(), 1u);
  EXPECT_TRUE(parse_git_entries("## x\0"s, true).empty());
}

TEST(GitEntryOrder, RankThenBytes) {
  EXPECT_EQ(git_status_rank("!!"), 2);
  EXPECT_EQ(git_status_rank("??"), 1);
  for (const char* s : {" M", "M ", "A ", "UU", "R ", "  ", "?!", "!?"}) EXPECT_EQ(git_status_rank(s), 0) << s;
  // Worked order: rank 0 holds a, a/b, ab and é, sorted as unsigned bytes, '/' (0x2F) falling
  // before 'b' so a/b comes before ab; then rank 1 a and z; then rank 2 b.
  std::vector<GitStatusEntry> v = {{"b", "!!"}, {"z", "??"}, {"\xC3\xA9", " M"}, {"ab", " M"}, {"a", "??"}, {"a/b", "M "}, {"a", " D"}};
  std::sort(v.begin(), v.end(), git_entry_order);
  std::vector<std::string> order;
  for (auto& e : v) order.push_back(e.status + e.name);
  // Bytes compare unsigned: "é" (0xC3...) after every ASCII name; a prefix first.
  EXPECT_EQ(order, (std::vector<std::string>{" Da", "M a/b", " Mab", " M\xC3\xA9", "??a", "??z", "!!b"}));
}

// Flattens match_git_files to "[name=status]" in the order the names were asked, an empty status
// meaning no entry matched.
std::string statuses(const std::vector<GitStatusEntry>& pairs, std::string_view prefix, const std::vector<std::string>& names) {
  std::string s;
  for (auto& e : match_git_files(pairs, prefix, names)) s += "[" + e.name + "=" + e.status + "]";
  return s;
}

// The cases expect three rules, each tried over all entries in git_entry_order before the next: an
// entry equal to prefix plus name; then a whole-folder entry ending in "/" that the name plus "/"
// begins with; then the first entry inside the folder of that name. Entries outside the prefix,
// and the prefix folder itself, match no name.
TEST(GitFilesMatch, TheThreeRulesAndTheirOrder) {
  struct Case {
    const char* what;
    std::vector<GitStatusEntry> pairs;
    std::string prefix;
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {"tracked change before untracked in a folder", {{"src/new.c", "??"}, {"src/a.c", " M"}}, "", {"src"}, "[src= M]"},
      {"ignored folder by name-slash, and a path inside it", {{"build/", "!!"}}, "", {"build", "build/x", "buildx"},
       "[build=!!][build/x=!!][buildx=]"},
      {"sub-folder prefix", {{"sub/f", " M"}, {"f", "??"}, {"other/g", "M "}}, "sub/", {"f", "g"}, "[f= M][g=]"},
      {"the folder itself untracked", {{"sub/", "??"}}, "sub/", {"x"}, "[x=]"},
      {"first record of a path wins", {{"a", "M "}, {"a", "??"}}, "", {"a"}, "[a=M ]"},
      {"exact name before a name-slash of a lower rank", {{"d/", "!!"}, {"d", "??"}}, "", {"d"}, "[d=??]"},
      {"rule 1 in a later rank before rule 2 in an earlier one", {{"d/x", " M"}, {"d", "??"}}, "", {"d"}, "[d=??]"},
      {"contents: first in order", {{"d/z", " M"}, {"d/b", "A "}, {"d/a", "??"}}, "", {"d"}, "[d=A ]"},
      {"the first whole folder in order", {{"a/b/", "??"}, {"a/", "!!"}}, "", {"a/b/c"}, "[a/b/c=??]"},
      {"a whole folder is no name prefix", {{"a/", "??"}}, "", {"ab/c", "a/c", "a/"}, "[ab/c=][a/c=??][a/=??]"},
      {"no case folding", {{"Readme", " M"}}, "", {"readme", "Readme"}, "[readme=][Readme= M]"},
      {"asked twice, answered twice", {{"x", "D "}}, "", {"x", "x"}, "[x=D ][x=D ]"},
      {"no names", {{"x", "D "}}, "", {}, ""},
      {"non-ASCII and blanks exactly", {{" \xC3\xA9 ", " M"}}, "", {"\xC3\xA9", " \xC3\xA9 "}, "[\xC3\xA9=][ \xC3\xA9 = M]"},
      {"prefix with blanks", {{" lead/ x", "??"}}, " lead/", {" x"}, "[ x=??]"},
  };
  for (const auto& c : cases) EXPECT_EQ(statuses(c.pairs, c.prefix, c.names), c.want) << c.what;
  // to_json writes one object per name asked, name then status, with an empty status for a name
  // that matched nothing.
  EXPECT_EQ(to_json(match_git_files({{"a", "??"}}, "", {"a", "b"})), R"([{"name":"a","status":"??"},{"name":"b","status":""}])");
}

// Per these cases valid_stage_name refuses an empty name, a leading slash or backslash, a drive
// prefix such as "c:", empty or trailing segments, "." and ".." segments, and CR, LF or NUL; inner
// backslashes, a leading ":/", longer dot names and non-ASCII pass.
TEST(GitStageNames, TheFiveRules) {
  for (const char* ok : {"a/b", ".hidden", "...", "1:x", "a\\b", "dir/file name", ":/x.c", "\xC3\xA9"})
    EXPECT_TRUE(valid_stage_name(ok)) << ok;
  for (std::string bad : {""s, "/a"s, "\\a"s, "c:x"s, "C:"s, "a//b"s, "a/"s, "./a"s, "a/../b"s, ".."s, "."s, "a/."s,
                          "a\nb"s, "a\rb"s, "a\0b"s})
    EXPECT_FALSE(valid_stage_name(bad)) << bad;
}

}  // namespace
}  // namespace qv
