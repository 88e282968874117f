/*
 * Checks the content matcher from several sides. A seeded text tree is searched, and its hits must
 * equal the file lists of ripgrep or grep. A table of single files covers each encoding and
 * option. Further tests cover the read limit and files that are never read, and office documents
 * built by a Python script. Hand-made ZIP bytes and an oversized part are passed straight to
 * office_parts_match, and office_xml_to_text is checked on short inputs. Most tests write under a
 * TempHome, run test::run_fs_find and compare the relative paths of the hits.
 */
#include "search/content_match.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

#include "search/find_test_helpers.hpp"
#include "search/office_text.hpp"

namespace qv {
namespace {

namespace fsys = std::filesystem;

// Text files whose lines mix the needle in several cases, glued to word characters or
// not, with a sprinkle of non-ASCII text that no case rule of the needle touches.
void make_text_tree(const std::string& base, unsigned seed) {
  // The fixed seed gives the same tree on every run, so both the peer tool and the search read
  // identical files.
  std::mt19937 rng(seed);
  const char* words[] = {"alpha", "beta", "gamma", "needle", "Needle", "NEEDLE", "needles", "_needle", "needle_",
                         "haystack", "neeedle7", "nedle", "née", "straße", "日本", "ne-edle", "(needle)", "needle9",
                         "x"};
  // 160 files spread over nine folders by i % 9; file 20, for example, becomes d2/f20.txt.
  for (int i = 0; i < 160; ++i) {
    std::string text;
    // n may be 0, giving empty files, which contain no needle and so count only under negate.
    int n = static_cast<int>(rng() % 60);
    // A third of the files hold no needle-like word at all.
    bool plain = rng() % 3 == 0;
    for (int k = 0; k < n; ++k) {
      text += plain ? "alpha" : words[rng() % std::size(words)];
      // About one separator in seven is a line break, so needles also sit at line starts and ends.
      text += (rng() % 7 == 0) ? "\n" : " ";
    }
    test::write_file(base + "/d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt", text);
  }
}

// One peer check: the search criteria and the shell command whose listed files must equal its
// hits.
struct PeerCase {
  const char* what;
  Json criteria;
  std::string peer;  // %R: the tree
};

TEST(FindContent, HitsAgreeWithRipgrepAndGrep) {
  test::TempHome home;
  const std::string tree = home.sub("tree");
  make_text_tree(tree, 3);
  // -uuu and -a make ripgrep read hidden, ignored and binary files, and --encoding none keeps it
  // on raw bytes like the search.
  const std::string rg = "rg -uuu -a --encoding none -l ";
  PeerCase cases[] = {
      {"plain, any case", {{"text", "needle"}}, rg + "-F -i needle %R"},
      {"plain, any case (grep)", {{"text", "NeEdLe"}}, "LC_ALL=C grep -r -l -a -i -F NeEdLe %R"},
      {"case-sensitive", {{"text", "Needle"}, {"textOpts", {{"caseSensitive", true}}}}, rg + "-F -s Needle %R"},
      {"whole words", {{"text", "needle"}, {"textOpts", {{"wholeWords", true}}}}, rg + "-F -i -w needle %R"},
      {"whole words (grep)", {{"text", "NEEDLE"}, {"textOpts", {{"wholeWords", true}, {"caseSensitive", true}}}},
       "LC_ALL=C grep -r -l -a -w -F NEEDLE %R"},
      {"regex", {{"text", "ne+dle[0-9]"}, {"textOpts", {{"regex", true}}}}, rg + "-i -e 'ne+dle[0-9]' %R"},
      {"regex, case-sensitive", {{"text", "(Nee|NEE)DLE?"}, {"textOpts", {{"regex", true}, {"caseSensitive", true}}}},
       rg + "-s -e '(Nee|NEE)DLE?' %R"},
      {"negate", {{"text", "needle"}, {"textOpts", {{"negate", true}}}, {"name", "*.txt"}},
       rg + "-F -i --files-without-match needle %R"},
      {"hex", {{"text", "4E 65-65,64"}, {"textOpts", {{"hex", true}}}}, rg + "-F -s Need %R"},
      {"leading space is kept", {{"text", " needle"}}, rg + "-F -i ' needle' %R"},
  };
  for (const auto& c : cases) {
    std::string cmd = c.peer;
    // %R becomes the single-quoted tree path; only the first occurrence is replaced, and each
    // command holds one.
    cmd.replace(cmd.find("%R"), 2, "'" + tree + "'");
    auto want = test::peer_lines(cmd, tree);
    // A peer that failed or listed nothing would make the comparison prove nothing.
    ASSERT_FALSE(want.empty()) << cmd;
    auto r = test::run_fs_find(Json::array({test::root_of(tree)}), c.criteria);
    ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
    auto got = r.rels();
    // Only the negate case has a name filter, *.txt, which keeps folders out of its hits so they
    // can equal the peer's file list.
    if (!c.criteria.contains("name")) {
      // Folders are never content hits without negate.
      for (const auto& h : r.hits()) EXPECT_FALSE(h["isDir"].get<bool>()) << c.what;
    }
    EXPECT_EQ(got, want) << c.what << " / " << cmd;
  }
}

// Builds TextOpts the way a request would, through read_criteria. On failure it records a test
// failure and returns null, which the caller's ASSERT_TRUE turns into a stop.
std::unique_ptr<TextMatcher> matcher(const std::string& text, Json opts) {
  auto o = read_criteria(Json{{"textOpts", opts}});
  EXPECT_TRUE(o.ok());
  auto m = prepare_text_matcher(text, o->textOpts);
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? std::move(m).value() : nullptr;
}

// No byte order mark is added; u'A' (0x0041) gives bytes 41 00 little-endian and 00 41 big-endian.
std::string utf16(const std::u16string& s, bool be) {
  std::string out;
  for (char16_t c : s) {
    char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    out.push_back(be ? hi : lo);
    out.push_back(be ? lo : hi);
  }
  return out;
}

TEST(FindContent, ReadingsTable) {
  test::TempHome home;
  // Each case writes one file, builds a matcher from text and opts, and expects
  // file_content_matches to return want.
  struct Case {
    const char* what;
    std::string text;
    Json opts;
    std::string file_name;
    std::string content;
    bool want;
  } cases[] = {
      {"utf16le, no switch", "hello", Json::object(), "a.txt", utf16(u"\uFEFFHeLLo there", false), true},
      {"utf16be, no switch", "hello", Json::object(), "a.txt", utf16(u"Say HELLO", true), true},
      {"utf16 switch", "ΣΑΣ", {{"utf16", true}}, "a.txt", utf16(u"οδος σας", false), true},
      {"utf16 unpaired surrogate is U+FFFD", "a\uFFFDb", {{"utf16", true}}, "a.txt",
       utf16(std::u16string{u'a', 0xD800, u'b'}, false), true},
      {"utf16 without any NUL byte", "日本", Json::object(), "a.txt", utf16(u"日本", false), true},
      {"utf16 Kelvin sign lower-cases to k", "k", Json::object(), "a.txt", utf16(u"\u212A", true), true},
      {"utf16 not tried with utf8 only", "hello", {{"utf8", true}}, "a.txt", utf16(u"hello", false), false},
      {"utf8 replacement keeps ASCII around", "ab cd", Json::object(), "a.txt", "xx AB\xFF" "ab Cd", true},
      {"latin-1 with ansi", "é", {{"ansi", true}}, "a.txt", "caf\xE9", true},
      {"latin-1 byte is not utf-8", "é", {{"utf8", true}}, "a.txt", "caf\xE9", false},
      {"latin-1 0x80 is a control, not the euro sign", "\u20AC", {{"ansi", true}}, "a.txt", "\x80", false},
      {"ascii: lower-case needle bytes only", "Hello", {{"ascii", true}}, "a.txt", "say Hello", false},
      {"ascii: lower-case occurrence", "Hello", {{"ascii", true}}, "a.txt", "say hello", true},
      {"ascii skips a non-ASCII needle", "héllo", {{"ascii", true}}, "a.txt", "héllo", false},
      {"office alone skips other files", "hello", {{"office", true}}, "a.txt", "hello", false},
      {"hex anywhere", "48 65 6C 6C 6F", {{"hex", true}}, "a.bin", std::string("\0\x01Hello", 7), true},
      {"hex exact bytes", "48 65 6C 6C 6F", {{"hex", true}}, "a.bin", "hello", false},
      {"whole words: cat.", "cat", {{"wholeWords", true}}, "a.txt", "a cat.", true},
      {"whole words: cats", "cat", {{"wholeWords", true}}, "a.txt", "cats cat_ _cat", false},
      {"whole words: second occurrence", "cat", {{"wholeWords", true}}, "a.txt", "concat cat", true},
      {"whole words: é is a letter", "cat", {{"wholeWords", true}}, "a.txt", "écat", false},
      {"whole words: digits of other scripts", "cat", {{"wholeWords", true}}, "a.txt", "cat\u0663", false},
      {"regex ^ is the text start", "^abc", {{"regex", true}}, "a.txt", "x\nabc", false},
      {"regex ^ at start", "^abc", {{"regex", true}}, "a.txt", "ABC\nx", true},
      {"regex . is no line break", "a.c", {{"regex", true}}, "a.txt", "a\nc", false},
      {"unicode lower-casing", "été", Json::object(), "a.txt", "L'ÉTÉ", true},
      {"capital I with dot", "i\u0307", Json::object(), "a.txt", "\u0130", true},
      {"sharp s is not ss", "strasse", Json::object(), "a.txt", "STRAßE", false},
  };
  for (const auto& c : cases) {
    auto m = matcher(c.text, c.opts);
    ASSERT_TRUE(m);
    // Cases share names such as a.txt; each write replaces the previous case's content.
    const std::string p = home.sub(c.file_name);
    test::write_file(p, c.content);
    // The written length is passed as the size the walk saw.
    EXPECT_EQ(file_content_matches(*m, p, c.file_name, c.content.size()), c.want) << c.what;
  }
}

TEST(FindContent, ReadLimitAndFilesThatAreNotRead) {
  test::TempHome home;
  const std::string t = home.sub("t");
  fsys::create_directories(t);
  // Sparse files: the needle at the very end of each.
  for (auto [name, size] : {std::pair{"at_limit", kContentReadLimit}, std::pair{"over_limit", kContentReadLimit + 1}}) {
    const std::string p = t + "/" + name;
    test::write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size - 6)), 0);
    FILE* f = std::fopen(p.c_str(), "ab");
    std::fputs("needle", f);
    std::fclose(f);
  }
  // A FIFO and a link to /dev/zero are never hits for the text, and both pass under negate.
  ASSERT_EQ(::mkfifo((t + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (t + "/zero-link").c_str()), 0);
  test::write_file(t + "/small.txt", "needle");
  // A link to a small regular file matches like its target.
  ASSERT_EQ(::symlink((t + "/small.txt").c_str(), (t + "/small-link").c_str()), 0);
  auto r = test::run_fs_find(Json::array({test::root_of(t)}), {{"text", "NEEDLE"}});
  EXPECT_EQ(r.rels(), (std::set<std::string>{"at_limit", "small.txt", "small-link"}));
  r = test::run_fs_find(Json::array({test::root_of(t)}), {{"text", "NEEDLE"}, {"textOpts", {{"negate", true}}}});
  EXPECT_EQ(r.rels(), (std::set<std::string>{"over_limit", "pipe", "zero-link"}));
  // A text of spaces only is no content test; folders then pass like everything else.
  fsys::create_directories(t + "/sub");
  // With depth 0 the seven entries are at_limit, over_limit, pipe, zero-link, small.txt,
  // small-link and sub.
  r = test::run_fs_find(Json::array({test::root_of(t)}), {{"text", "   "}, {"depth", 0}});
  EXPECT_EQ(r.rels().size(), 7u);
  // Under negate a folder holds no content hit, so sub passes the name filter and the negated
  // test.
  r = test::run_fs_find(Json::array({test::root_of(t)}),
                        {{"text", "NEEDLE"}, {"textOpts", {{"negate", true}}}, {"name", "sub"}});
  EXPECT_EQ(r.rels(), (std::set<std::string>{"sub"}));
}

// Office documents written by Python's zipfile.
TEST(FindContent, OfficeDocumentsFromPython) {
  test::TempHome home;
  const std::string t = home.sub("docs");
  fsys::create_directories(t);
  const std::string script = home.sub("mk.py");
  // The script builds a deflated docx and a stored one with an upper-case name, and an xlsx with
  // an extra rels part. It also builds a plain .zip with the same parts, an odp with content.xml
  // and Content.XML, and a docx with its last 30 bytes cut off.
  test::write_file(script, R"PY(
import sys, zipfile
t = sys.argv[1]
doc = ('<?xml version="1.0"?><w:document><w:body>'
       '<w:p><w:r><w:t>Quar</w:t></w:r><w:r><w:t>terly</w:t></w:r> rep&amp;ort</w:p>'
       '<w:p><w:r><w:t>Second</w:t></w:r></w:p></w:body></w:document>')
def make(name, method, extra=None):
    with zipfile.ZipFile(t + '/' + name, 'w', method) as z:
        z.writestr('[Content_Types].xml', '<Types/>')
        z.writestr('word/media/image1.png', 'Quarterly-in-a-picture')
        z.writestr('word/document.xml', doc)
        if extra: z.writestr(*extra)
make('report.docx', zipfile.ZIP_DEFLATED)
make('REPORT2.DOCX', zipfile.ZIP_STORED)
make('sheet.xlsx', zipfile.ZIP_DEFLATED, ('xl/_rels/workbook.xml.rels', '<r>Relational</r>'))
make('report.zip', zipfile.ZIP_STORED)
with zipfile.ZipFile(t + '/slides.odp', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('content.xml', '<text:p>Line one</text:p><text:p>two</text:p><a:p>three<br/>four</br>five</a:p>')
    z.writestr('Content.XML', 'Uppercase-suffix')
open(t + '/broken.docx', 'wb').write(open(t + '/report.docx', 'rb').read()[:-30])
)PY");
  int status = 0;
  test::run_capture("/usr/bin/python3 " + script + " " + t, &status);
  ASSERT_EQ(status, 0);
  // The cases show several rules. Text runs are joined with no gap, so Quar and terly become
  // quarterly. Entities such as &amp; stay as written. A closed paragraph adds a line break. A
  // self-closed <br/> adds nothing, while </br> does. The media part, the part named Content.XML
  // and the truncated docx are never hits. A regex ^ matches where a part's text begins.
  struct Case {
    const char* text;
    Json opts;
    std::set<std::string> want;
  } cases[] = {
      {"quarterly", {{"office", true}}, {"report.docx", "REPORT2.DOCX", "sheet.xlsx"}},
      {"terly rep&amp;ort", {{"office", true}}, {"report.docx", "REPORT2.DOCX", "sheet.xlsx"}},
      {"amp;ortsecond", {{"office", true}}, {}},
      {"amp;ort\nsecond", {{"office", true}}, {"report.docx", "REPORT2.DOCX", "sheet.xlsx"}},
      {"relational", {{"office", true}}, {"sheet.xlsx"}},
      {"one\ntwo", {{"office", true}}, {"slides.odp"}},
      {"three\nfour", {{"office", true}}, {}},
      {"threefour\nfive", {{"office", true}}, {"slides.odp"}},
      {"uppercase-suffix", {{"office", true}}, {}},
      {"in-a-picture", {{"office", true}}, {}},
      // With plain reading as well, stored entries of other files are found as raw text.
      {"quarterly-in-a-picture", {{"office", true}, {"utf8", true}}, {"report.zip"}},
      {"^quarterly", {{"office", true}, {"regex", true}}, {"report.docx", "REPORT2.DOCX", "sheet.xlsx"}},
  };
  for (const auto& c : cases) {
    auto r = test::run_fs_find(Json::array({test::root_of(t)}), {{"text", c.text}, {"textOpts", c.opts}});
    ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
    EXPECT_EQ(r.rels(), c.want) << c.text;
  }
}

TEST(FindContent, OfficeReaderBoundsOnHostileArchives) {
  // Appends v as two bytes, low byte first, as ZIP fields are stored.
  auto le16 = [](std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto le32 = [&](std::string& s, std::uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
  };
  // One central entry claiming data far past the end, offsets near 2^32, and a count
  // larger than the directory: nothing is read out of bounds and nothing matches.
  std::string z = "PK\x03\x04";
  // A local header signature plus 26 zero bytes fill a 30-byte local header.
  z += std::string(26, '\0');
  // cd is where the central directory begins; the end record points back to it.
  size_t cd = z.size();
  // Two central entries: one points at offset 0, the other at an offset near 2^32.
  for (std::uint32_t lho : {0u, 0xFFFFFFF0u}) {
    z += "PK\x01\x02";
    z += std::string(6, '\0');
    // Method 8 is deflate, so any read of this entry would try to inflate it.
    le16(z, 8);            // method
    z += std::string(8, '\0');
    le32(z, 0xFFFFFFFFu);  // compressed size
    le32(z, 0xFFFFFFFFu);
    le16(z, 5);            // name length
    // The extra field claims 0xFFFF bytes, more than the buffer still holds.
    le16(z, 0xFFFF);       // extra length past the end
    le16(z, 0);
    z += std::string(8, '\0');
    le32(z, lho);
    z += "a.xml";
  }
  // The end record gives 0xFFFF as the entry count, 0 as the directory size and cd as its offset.
  std::string eocd = "PK\x05\x06";
  eocd += std::string(6, '\0');
  le16(eocd, 0xFFFF);
  le32(eocd, 0);
  le32(eocd, static_cast<std::uint32_t>(cd));
  le16(eocd, 0);
  int calls = 0;
  // calls must stay 0: the visitor is never handed a part of this archive.
  EXPECT_FALSE(office_parts_match(z + eocd, [&](std::string_view) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
  // A bare end signature and an empty buffer are also no match.
  EXPECT_FALSE(office_parts_match("PK\x05\x06", [](std::string_view) { return true; }));
  EXPECT_FALSE(office_parts_match("", [](std::string_view) { return true; }));
}

TEST(FindContent, OfficeInflationIsCapped) {
  test::TempHome home;
  const std::string p = home.sub("bomb.docx");
  int status = 0;
  // a.xml inflates to 3 << 20 = 3145728 bytes of 'x' followed by needle, and b.xml is short.
  test::run_capture("/usr/bin/python3 -c \"import zipfile; z=zipfile.ZipFile('" + p +
                        "','w',zipfile.ZIP_DEFLATED); z.writestr('a.xml', 'x'*(3<<20) + 'needle'); "
                        "z.writestr('b.xml','needle two'); z.close()\"",
                    &status);
  ASSERT_EQ(status, 0);
  std::string bytes = test::read_file(p);
  std::vector<std::string> seen;
  OfficeLimits small;
  small.max_entry = 1 << 20;
  // The visitor returns false, meaning no match yet, so every part is offered to it.
  office_parts_match(bytes, [&](std::string_view t) { return seen.emplace_back(t), false; }, small);
  // With max_entry at 1 MiB, a.xml is skipped whole rather than cut short, and b.xml is still
  // read.
  ASSERT_EQ(seen.size(), 1u) << "the oversized part is skipped, the next one read";
  EXPECT_EQ(seen[0], "needle two");
  seen.clear();
  // The default limits admit the 3 MiB part, so both parts reach the visitor.
  office_parts_match(bytes, [&](std::string_view t) { return seen.emplace_back(t), false; });
  EXPECT_EQ(seen.size(), 2u);
}

TEST(FindContent, XmlToText) {
  // Tags are dropped and a closing paragraph tag ends a line.
  EXPECT_EQ(office_xml_to_text("<w:p>a<b>c</b></w:p><w:p>d</w:p>"), "ac\nd\n");
  // A lone > stays as text, and a < with no > of its own runs to the next >, so <a<b> is removed
  // whole.
  EXPECT_EQ(office_xml_to_text("x > y <br/> <a<b>c"), "x > y  c");
  EXPECT_EQ(office_xml_to_text("<text:p>1</text:p><a:p>2</a:p><br>3"), "1\n2\n3");
  // Entities stay as written, and a byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(office_xml_to_text("&amp;\xFF"), "&amp;\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qv
