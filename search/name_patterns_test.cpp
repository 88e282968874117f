/*
 * Table tests of pattern parsing and name matching. patterns_of turns parsed patterns back into
 * UTF-8 so whole lists compare at once. The wildcard table runs each pattern list against one name
 * through a fresh NameMatcher. Two further tests cover a long run of stars and names that hold
 * invalid UTF-8.
 */
#include "search/name_patterns.hpp"

#include <gtest/gtest.h>

#include "app/text_case.hpp"

namespace qv {
namespace {

// Each parsed pattern is converted back to UTF-8 text, keeping parse order.
std::vector<std::string> patterns_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& p : parse_name_patterns(text)) out.push_back(chars_to_utf8(p));
  return out;
}

// Empty or separator-only text yields the single pattern "*". Pieces are lower-cased with the full
// mapping, so one capital may grow into several characters.
TEST(NamePatterns, Splitting) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"*"}},
      {"   ", {"*"}},
      {" ,; ;,\t\n", {"*"}},
      {"*.JPG; *.png", {"*.jpg", "*.png"}},
      {"a b", {"a", "b"}},
      {"report?? notes*", {"report??", "notes*"}},
      {"x\u00A0y\u3000z\u2029w", {"x", "y", "z", "w"}},
      {"\u0130X", {"i\u0307x"}},  // one capital becomes two characters
      {"file[1].TXT", {"file[1].txt"}},
      {",,a,,", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(patterns_of(c.text), c.want) << c.text;
}

TEST(NamePatterns, WildcardTable) {
  struct Case {
    const char* patterns;
    const char* name;
    bool want;
  } cases[] = {
      {"", "anything", true},
      {"*", "", true},
      {"**", "", true},
      {"?", "", false},
      {"*.JPG; *.png", "Photo.Jpg", true},
      {"*.JPG; *.png", "a.PNG", true},
      {"*.JPG; *.png", "photo.jpeg", false},
      {"report", "Report", true},
      {"report", "REPORT", true},
      {"report", "report.txt", false},
      {"?", "x", true},
      {"?", "é", true},
      {"?", ".", true},
      {"?", "xy", false},
      {"??", "xy", true},
      {"*a*b", "xxaybb", true},
      {"*a*b", "xxba", false},
      {"file[1].txt", "file[1].txt", true},
      {"file[1].txt", "file1.txt", false},
      {"été.txt", "ÉTÉ.TXT", true},
      {"strasse", "STRASSE", true},
      {"strasse", "straße", false},
      {"a*", "A", true},
      {"*x*y*z*", "..x..y..z..", true},
      {"*x*y*z*", "..x..z..y..", false},
      {"a\\b", "A\\B", true},
  };
  for (const auto& c : cases) {
    NameMatcher m(parse_name_patterns(c.patterns));
    EXPECT_EQ(m.matches(c.name), c.want) << c.patterns << " vs " << c.name;
  }
}

// 2000 stars then "b" are tried against 20000 letters. The name first lacks the final "b" and must
// fail, then ends with it and must match; both calls must also finish quickly.
TEST(NamePatterns, ManyStarsStayLinear) {
  std::u32string pat(2000, U'*');
  pat += U"b";
  std::u32string name(20000, U'a');
  EXPECT_FALSE(wildcard_match(pat, name));
  name.back() = U'b';
  EXPECT_TRUE(wildcard_match(pat, name));
}

// A byte that is not valid UTF-8 becomes one replacement character. "?" matches it, and so does a
// literal replacement character in the pattern.
TEST(NamePatterns, InvalidUtf8NameUsesReplacement) {
  NameMatcher m(parse_name_patterns("a?b"));
  EXPECT_TRUE(m.matches("a\xFF" "b"));
  NameMatcher m2(parse_name_patterns("a\xEF\xBF\xBD" "b"));
  EXPECT_TRUE(m2.matches("A\xC3" "B"));
}

}  // namespace
}  // namespace qv
