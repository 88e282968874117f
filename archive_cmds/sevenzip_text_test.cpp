// The pure pieces of the 7-Zip runner: its error texts, the listing parser, the item and
// password checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "archive_cmds/sevenzip.hpp"

namespace qv {
namespace {

// The text sz_error_text returns, in place of the chosen line, whenever that line mentions a wrong
// password anywhere, as the cases below show.
constexpr const char* kPw = "This archive is password-protected.";

// Each case runs 7-Zip output through sz_error_text. Empty or blank-only output gives the
// fallback, and with no ERROR line the last non-blank line is taken, trimmed. Back-to-back
// "ERROR:" prefixes are all stripped and the rest is trimmed, but a prefix after a blank survives.
// A later "Can not open" or "Cannot open" line beats an earlier ERROR line, and the "ERRORS:"
// heading is never the chosen line.
TEST(SzErrorText, PicksTheLineThePageShows) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  } cases[] = {
      {"nothing", "", "FB"},
      {"blank lines only", "\n  \r\n\t\n\xE3\x80\x80\n", "FB"},
      {"last line when none qualifies", "one\ntwo  \n", "two"},
      {"ERROR: prefix removed and trimmed", "x\nERROR:   disk gone  \nafter\n", "disk gone"},
      {"repeated prefixes", "ERROR:ERROR:ERROR: twice", "twice"},
      {"a prefix after a blank stays", "ERROR:ERROR: ERROR: twice", "ERROR: twice"},
      {"exactly ERROR: gives empty", "ERROR:\n", ""},
      {"ERROR without colon kept whole", "ERRORneous thing\n", "ERRORneous thing"},
      {"a later Can not open line wins", "ERROR: a.7z\nCan not open the file as archive\n",
       "Can not open the file as archive"},
      {"current wording Cannot open wins too", "ERROR: a.txt\nCannot open the file as archive\n",
       "Cannot open the file as archive"},
      {"wrong password anywhere in the taken line", "ERROR: Data Error in encrypted file. Wrong password? : a.txt\n", kPw},
      {"cannot open encrypted", "ERROR: h.7z : Cannot open encrypted archive. Wrong password?\n", kPw},
      // 7-Zip 26 prints this for a header-encrypted archive without its password: the
      // "ERRORS:" heading below the message must not hide it.
      {"ERRORS heading skipped", "\nERROR: h.7z : Cannot open encrypted archive. Wrong password?\n\nERRORS:\nHeaders Error\n\n",
       kPw},
      {"ERRORS heading with a listed error", "ERROR: cut.7z : cut.7z\nOpen ERROR: Cannot open the file as [7z] archive\n\n"
                                             "ERRORS:\nUnexpected end of archive\n",
       "Open ERROR: Cannot open the file as [7z] archive"},
      {"lower case error does not qualify", "ERROR: first\nerror: second\n", "first"},
      {"CR LF line ends", "ERROR: bad thing\r\nnext\r\n", "bad thing"},
      {"invalid UTF-8 replaced", "ERROR: name \xFF here", "name \xEF\xBF\xBD here"},
  };
  // "FB" is the fallback text, so the two fallback cases expect exactly that string. The case name
  // is streamed so a failure says which case broke.
  for (const auto& c : cases) EXPECT_EQ(sz_error_text(c.output, "FB"), c.expected) << c.name;
}

// Wraps a body in a listing whose archive block ("Path = a.7z", "Type = 7z") sits before the
// ten-dash line, so the parser must not count that block as an entry.
std::string listing(const std::string& body) {
  return "\n7-Zip banner\n\nListing archive: a.7z\n\n--\nPath = a.7z\nType = 7z\n\n----------\n" + body;
}

// One parser case: raw 7-Zip listing text and the exact serialized answer expected for it.
struct ListingCase {
  const char* name;
  std::string text;
  std::string expected;  // the JSON answer
};

// Built once and shared by the parser test and the writer test, so the streaming writer is checked
// against every parser case. Among them: blocks end at blank lines and need a non-empty Path. The
// first Path wins, and backslashes become '/'. Size takes an optional '+'. "Folder = +" or
// Attributes starting with D makes a folder. Modified drops the fraction ("03:04:05.1234567" gives
// "03:04:05"). Encrypted must be exactly "+", a value runs from the first " = ", and lines without
// one are ignored.
const std::vector<ListingCase>& listing_cases() {
  static const std::vector<ListingCase> cases = {
      {"no dashes line", "Path = a.txt\nSize = 3\n", "[]"},
      {"archive block before the dashes never counts", listing(""), "[]"},
      {"one file", listing("Path = a.txt\nSize = 3\nModified = 2024-01-02 03:04:05.1234567\nAttributes = A\nEncrypted = -\n"),
       R"([{"path":"a.txt","isDir":false,"size":3,"modified":"2024-01-02 03:04:05","encrypted":false}])"},
      {"folder by Folder +", listing("Path = d\nFolder = +\nSize = \n"),
       R"([{"path":"d","isDir":true,"size":0,"modified":"","encrypted":false}])"},
      {"folder by attributes D though Folder -", listing("Path = d\nFolder = -\nAttributes = D_ drwxr-xr-x\n"),
       R"([{"path":"d","isDir":true,"size":0,"modified":"","encrypted":false}])"},
      {"no Path, empty Path, then a normal block",
       listing("Size = 1\n\nPath = \nSize = 2\n\nPath = b\\c\\d.txt\nSize = +12\nEncrypted = +\n"),
       R"([{"path":"b/c/d.txt","isDir":false,"size":12,"modified":"","encrypted":true}])"},
      {"CR LF", listing("Path = a\r\nSize = 5\r\nModified = 2020-01-01 00:00:00\r\r\n\r\nPath = b\r\n"),
       R"([{"path":"a","isDir":false,"size":5,"modified":"2020-01-01 00:00:00","encrypted":false},)"
       R"({"path":"b","isDir":false,"size":0,"modified":"","encrypted":false}])"},
      {"a warning line neither adds nor ends", listing("Path = a\nWARNING: odd\nSize = 7\n"),
       R"([{"path":"a","isDir":false,"size":7,"modified":"","encrypted":false}])"},
      {"key line ending in ' =' is an empty value", listing("Path = a\nModified =\nSize = 1\n"),
       R"([{"path":"a","isDir":false,"size":1,"modified":"","encrypted":false}])"},
      {"value keeps leading blanks, first Path counts", listing("Path =  lead\nPath = second\n"),
       R"([{"path":" lead","isDir":false,"size":0,"modified":"","encrypted":false}])"},
      {"value with ' = ' inside", listing("Path = a = b\n"),
       R"([{"path":"a = b","isDir":false,"size":0,"modified":"","encrypted":false}])"},
      {"Encrypted only exactly +", listing("Path = a\nEncrypted = + \n"),
       R"([{"path":"a","isDir":false,"size":0,"modified":"","encrypted":false}])"},
      {"non-UTF-8 name replaced", listing("Path = bad\xFF.bin\n"),
       R"([{"path":"bad\uFFFD.bin","isDir":false,"size":0,"modified":"","encrypted":false}])"},
  };
  return cases;
}

TEST(SzListingParser, BlocksBecomeEntries) {
  for (const auto& c : listing_cases()) {
    std::string got = serialize_sz_entries(parse_sz_listing(c.text));
    if (std::string(c.name) == "non-UTF-8 name replaced")
      EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(c.expected)) << c.name;
    else
      EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The whole text cut into pieces of `piece` bytes (0: one piece) and fed to the writer.
std::string written(std::string_view text, size_t piece) {
  // Example: a 10-byte text with piece 3 is fed as pieces of 3, 3, 3 and 1 bytes, since substr
  // clamps the last one.
  SzListingWriter w;
  // Piece 0 means one feed: a step of size+1 stops the loop after the first pass. An empty text is
  // never fed at all, and only finish runs.
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece) w.feed(text.substr(at, piece));
  return w.finish();
}

// sz_list answers from the writer as 7-Zip's output arrives, in pieces of any size; the
// whole-text parser is the oracle.
TEST(SzListingWriter, GivesTheParsersAnswerHoweverTheTextIsCut) {
  // Every text here is checked only against the whole-text parser, so the extra cases below state
  // no answers of their own.
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& c : listing_cases()) texts.emplace_back(c.name, c.text);
  // These probe the start-line rules: exactly ten dashes ending the line, which can be the very
  // first line, and only the last such line counts. They also cover a missing final line feed,
  // multi-byte characters cut at a line end, stray bytes, Unicode blanks and keys padded with
  // spaces.
  const std::pair<const char*, std::string> more[] = {
      {"empty", ""},
      {"dashes as the very first line", "----------\nPath = a\n"},
      {"dashes first, then the real ones", "----------\nx\n----------\nPath = a\n"},
      {"more after the dashes is a line", "h\n-----------Path = x\nSize = 2\n"},
      {"nine dashes are no start", "h\n---------\nPath = a\n"},
      {"no line feed at the end", listing("Path = a\nSize = 9")},
      {"line feeds only", "\n\n\n----------\n\n\n"},
      {"a character cut by the end of its line", listing("Path = x\xE2\x82\nSize = 1\n\nPath = y\xF0\x9F\x98\n")},
      {"a whole character of three and four bytes", listing("Path = \xE2\x82\xAC.txt\n\nPath = \xF0\x9F\x98\x80\n")},
      {"stray continuation bytes and CR", listing("Path = \x80\x80" "a\r\n\r\nPath = b\xC3\r\n")},
      {"blank lines of Unicode spaces end blocks", listing("Path = a\n\xE3\x80\x80\nPath = b\n \xC2\xA0\nPath = c\n")},
      {"keys with spaces around them", listing(" Path = a\n\xE3\x80\x80Size\xC2\xA0 = 4\n\tFolder = +\n")},
      {"an invalid byte in a key", listing("Pa\xFFth = a\nPath = b\n")},
  };
  for (const auto& [name, text] : more) texts.emplace_back(name, text);
  // Enough entries that the answer outgrows a large page, and names that need escapes.
  std::string many;
  // Each name holds a backslash, a quote and a control byte, so the serializer must escape them.
  // Every third entry (i % 3 == 0) is encrypted, and the whole text runs to megabytes.
  for (int i = 0; i < 30000; ++i)
    many += "Path = d" + std::to_string(i % 97) + "\\f\"" + std::to_string(i) +
            "\x01.txt\nFolder = -\nSize = " + std::to_string(i * 7) + "\nModified = 2024-05-06 07:08:09.5\n"
            "Attributes = A -rw-r--r--\nEncrypted = " + (i % 3 ? "-" : "+") + "\n\n";
  texts.emplace_back("30000 entries", listing(many));

  for (const auto& [name, text] : texts) {
    const std::string expected = serialize_sz_entries(parse_sz_listing(text));
    // Small primes and 4093 put the cuts at shifting offsets, inside multi-byte characters,
    // between CR and LF and inside "Path = ". With 0, the text is fed whole.
    const size_t pieces[] = {0, 1, 2, 3, 5, 7, 11, 64, 4093};
    for (size_t piece : pieces) {
      // Only the 30000-entry text is over 100000 bytes, and it skips pieces under 64 to keep the
      // run short.
      if (text.size() > 100000 && piece < 64) continue;
      EXPECT_EQ(written(text, piece), expected) << name << ", pieces of " << piece;
    }
  }
  // Pieces of changing sizes, cut anywhere.
  std::mt19937 g(7);
  // The 30000-entry listing, since it was added to texts last.
  const std::string& big = texts.back().second;
  SzListingWriter w;
  for (size_t at = 0; at < big.size();) {
    // Sizes run from 0 to 8999, so empty feeds occur and the writer must take them. The min keeps
    // the last piece inside the text.
    const size_t n = std::min<size_t>(big.size() - at, g() % 9000);
    w.feed(std::string_view(big).substr(at, n));
    at += n;
  }
  EXPECT_EQ(w.finish(), serialize_sz_entries(parse_sz_listing(big)));
}

// Size takes an optional '+' then digits making up the whole value and fitting in 64 bits;
// anything else gives 0. For example, "12 " gives 0 because of the trailing blank, and
// 18446744073709551616, one past the largest value, also gives 0.
TEST(SzListingParser, SizeValues) {
  struct Case {
    const char* value;
    std::uint64_t size;
  } cases[] = {{"12", 12},  {"+12", 12}, {"12 ", 0}, {"-1", 0}, {"1a", 0}, {"+", 0}, {"", 0},
               {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
  for (const auto& c : cases) {
    auto e = parse_sz_listing(listing(std::string("Path = a\nSize = ") + c.value + "\n"));
    // ASSERT stops the case before e[0] is read from an empty result.
    ASSERT_EQ(e.size(), 1u) << c.value;
    EXPECT_EQ(e[0].size, c.size) << "'" << c.value << "'";
  }
}

// A name is refused when empty or when any component, split on '/' or '\', is exactly "..". Names
// like "..a", "..." and "a/..b" pass, as do "./a", "/a" and "a//b". Among the passwords, only
// those holding LF or CR make check_sz_password test true; an absent one and one with spaces do
// not.
TEST(SzChecks, ItemsAndPasswords) {
  struct Case {
    const char* item;
    bool ok;
  } items[] = {{"", false},        {"..", false},      {"../a", false},   {"a/..", false}, {"a/../b", false},
               {"a\\..\\b", false}, {"..\\a", false},   {"a/..b", true},   {"..a", true},   {"./a", true},
               {"/a", true},        {"a//b", true},     {"...", true},     {"a\\b", true}};
  for (const auto& c : items) {
    auto r = check_sz_item(c.item);
    // A returned value means the item was refused, and its text must be "Invalid name".
    EXPECT_EQ(!r.has_value(), c.ok) << c.item;
    if (r) {
      EXPECT_EQ(*r, "Invalid name");
    }
  }
  EXPECT_FALSE(check_sz_password(std::nullopt));
  EXPECT_FALSE(check_sz_password(std::string("p a s s")));
  EXPECT_TRUE(check_sz_password(std::string("a\nb")));
  EXPECT_TRUE(check_sz_password(std::string("a\r")));
}

}  // namespace
}  // namespace qv
