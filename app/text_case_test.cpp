/*
 * Checks the lowering against Python's str.lower(), which runs as a generated script over every
 * assigned code point and a few words. Then checks invalid-byte replacement, the white-space and
 * word properties, and trimming.
 */
#include "app/text_case.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/test_support.hpp"

namespace qv {
namespace {

// Every assigned code point lower-cased alone, and a few words in context, against
// Python's str.lower() (same full mapping; Python's Unicode tables may be older, so
// only code points Python knows are compared).
TEST(TextCase, LowerMatchesPython) {
  test::TempHome home;
  const std::string script = home.sub("lower.py");
  // Each output line is a code point and its lower form in hex, or "w" with a word and its lowered
  // form as hex UTF-8; surrogates and unassigned code points are skipped.
  test::write_file(script,
                   "import sys, unicodedata\n"
                   "out = sys.stdout.buffer\n"
                   "for c in range(0x110000):\n"
                   "    if 0xD800 <= c <= 0xDFFF: continue\n"
                   "    ch = chr(c)\n"
                   "    if unicodedata.category(ch) == 'Cn': continue\n"
                   "    out.write(b'%x ' % c + ' '.join('%x' % ord(x) for x in ch.lower()).encode() + b'\\n')\n"
                   "for w in ['ΟΔΟΣ', 'ΣΑΣ ΣΑΣ', 'İSTANBUL', 'ǅUNGLA', 'ΆΣ.Σ']:\n"
                   "    out.write(b'w ' + w.encode().hex().encode() + b' ' + w.lower().encode().hex().encode() + b'\\n')\n");
  int status = 0;
  std::string text = test::run_capture("/usr/bin/python3 " + script, &status);
  // A failed script stops the test instead of comparing an empty list.
  ASSERT_EQ(status, 0);
  std::istringstream in(text);
  std::string line;
  size_t compared = 0, words = 0;
  // Turns pairs of hex digits back into bytes; a trailing odd digit is ignored.
  auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
  };
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string first;
    ls >> first;
    if (first == "w") {
      std::string src, want;
      ls >> src >> want;
      EXPECT_EQ(lower_utf8(unhex(src)), unhex(want)) << src;
      ++words;
      continue;
    }
    char32_t c = static_cast<char32_t>(std::stoul(first, nullptr, 16));
    std::u32string want;
    std::string h;
    while (ls >> h) want.push_back(static_cast<char32_t>(std::stoul(h, nullptr, 16)));
    std::u32string got;
    // Each code point goes through the public UTF-8 path on its own, so no neighbour affects its
    // mapping.
    utf8_to_chars(lower_utf8(chars_to_utf8(std::u32string(1, c))), got);
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(got, want) << std::hex << static_cast<unsigned>(c);
    ++compared;
  }
  // The count guards against a script that printed little or nothing.
  EXPECT_GT(compared, 100000u);
  EXPECT_EQ(words, 5u);
}

TEST(TextCase, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(lower_utf8("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lower_utf8("\xC3\x89\xE2\x82"), "\xC3\xA9\xEF\xBF\xBD");
  std::u32string c;
  // Per the expectation, a four-byte sequence gives one code point, while the last three bytes
  // give one U+FFFD each.
  utf8_to_chars("\xF0\x9F\x98\x80x\xED\xA0\x80", c);
  EXPECT_EQ(c, (std::u32string{0x1F600, U'x', 0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST(TextCase, PropertiesAndTrim) {
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_word_char(U'é'));
  EXPECT_TRUE(is_word_char(0x0663));  // Arabic-Indic digit three
  EXPECT_TRUE(is_word_char(0x2167));  // Roman numeral eight (Nl)
  EXPECT_TRUE(is_word_char(0x00BD));  // vulgar fraction one half (No)
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_FALSE(is_word_char(U'-'));
  EXPECT_EQ(trim_white_space("\u3000 a b\t\u00A0"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  // An invalid last byte is not white space, so it stays.
  EXPECT_EQ(trim_white_space("x\xFF"), "x\xFF");
}

}  // namespace
}  // namespace qv
