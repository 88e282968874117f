/*
 * Tests the fs_search command through the test router. A fixture builds a tree under a temporary
 * home, calls the command with a progress channel, and turns the JSON hits into root-relative
 * names. The tests check hit order, the hit cap, progress messages, needle filtering, cancellation
 * and argument errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/test_support.hpp"
#include "search/quick.hpp"
#include "search/bounded_read.hpp"
#include "search/name_patterns.hpp"
#include "app/text_case.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(QuickPatterns, SplitLowerAndMatchWholeNames) {
  auto pats = [](const char* t) {
    std::vector<std::string> out;
    for (auto& p : parse_name_patterns(t)) out.push_back(chars_to_utf8(p));
    return out;
  };
  EXPECT_EQ(pats(""), std::vector<std::string>{"*"});
  EXPECT_EQ(pats(" ,; \xC2\xA0"), std::vector<std::string>{"*"});
  EXPECT_EQ(pats("*.JPG; *.png"), (std::vector<std::string>{"*.jpg", "*.png"}));
  EXPECT_EQ(pats("\xC4\xB0x"), std::vector<std::string>{"i\xCC\x87x"});  // capital dotted I: two characters
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.JPG; *.png", "Photo.Jpg", true}, {"*.jpg", "photo.jpeg", false}, {"report", "REPORT", true},
      {"report", "report.txt", false},     {"??", "ab", true},             {"?", "", false},
      {"*a*b", "xxaybb", true},            {"*a*b", "xxba", false},        {"file[1].txt", "file[1].txt", true},
      {"file[1].txt", "file1.txt", false}, {"\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT", true},
      {"strasse", "STRASSE", true},        {"strasse", "stra\xC3\x9F" "e", false}, {"***", "", true},
  };
  for (auto& c : cases) {
    NameMatcher m(parse_name_patterns(c.pattern));
    EXPECT_EQ(m.matches(c.name), c.match) << c.pattern << " / " << c.name;
  }
}

class QuickSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.sub("q");
    fs::create_directories(root);
    caller = std::make_shared<test::TestCaller>();
    // Channel 3 is the one search passes as "__CHANNEL__:3", so its messages are the search's
    // progress.
    channel = caller->make_channel(3);
  }
  // A null needle is sent as JSON null, meaning no needle; op is the operation id whose cancel
  // flag the search reads.
  Answer search(const std::string& pattern, Json needle = nullptr, std::uint32_t op = 11,
                const std::string& where = "") {
    Json args = {{"drive", "C"}, {"path", test::components(where.empty() ? root : where)}, {"pattern", pattern},
                 {"needle", needle}, {"op", op}, {"progress", "__CHANNEL__:3"}};
    test::CallOptions o;
    o.caller = caller;
    return test::call(st, "fs_search", args, o);
  }
  // The hits as "a/b/c" (relative to the root) with "/" appended to folders.
  std::vector<std::string> names(const Answer& a) {
    std::vector<std::string> out;
    // Components up to and including the root are dropped, so names read relative to it.
    size_t skip = test::components(root).size();
    for (auto& h : Json::parse(a.text)) {
      std::string s;
      for (size_t i = skip; i < h["path"].size(); ++i) s += (i > skip ? "/" : "") + h["path"][i].get<std::string>();
      out.push_back(s + (h["isDir"].get<bool>() ? "/" : ""));
    }
    return out;
  }

  test::TempHome home;
  std::string root;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<test::TestCaller> caller;
  std::shared_ptr<test::RecordingChannel> channel;
};

TEST_F(QuickSearch, DescendingNamesDepthFirstAscendingFolders) {
  for (const char* f : {"b.txt", "a.txt", "Zeta/z1", "Alpha/a1", "Alpha/In/deep", ".hidden"}) test::write_file(root + "/" + f, "x");
  fs::create_symlink(root + "/Alpha", root + "/link");
  auto a = search("*");
  ASSERT_FALSE(a.is_error()) << a.text;
  // Root entries come in descending byte order ('l' > 'b' > 'a' > 'Z' > 'A' > '.'). Alpha, In and
  // Zeta then follow in ascending order as sub-folders leave the stack; the link is listed but not
  // entered.
  EXPECT_EQ(names(a), (std::vector<std::string>{"link", "b.txt", "a.txt", "Zeta/", "Alpha/", ".hidden", "Alpha/a1",
                                                "Alpha/In/", "Alpha/In/deep", "Zeta/z1"}));
  EXPECT_EQ(a.text.substr(0, 10), "[{\"path\":[");
  EXPECT_EQ(names(search("A*")), (std::vector<std::string>{"a.txt", "Alpha/", "Alpha/a1"}));
  // No cancel flag for op 11 is left behind once the command returns.
  EXPECT_EQ(st->cancel_flags.count(11), 0u);
}

TEST_F(QuickSearch, HitCapAndProgressCadence) {
  // 40 folders of 100 files: 40 folder hits, then the cap falls inside the 30th folder.
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 100; ++f) test::write_file(fmt::format("{}/d{:02}/f{:03}", root, d, f), "");
  auto a = search("*");
  auto hits = names(a);
  // 40 root folder hits, then 100 per folder: d00..d28 give 2900, so 60 files of d29, f099 down to
  // f040, reach 3000.
  ASSERT_EQ(hits.size(), kQuickHitCap);
  EXPECT_EQ(hits.front(), "d39/");
  EXPECT_EQ(hits[40], "d00/f099");
  EXPECT_EQ(hits.back(), "d29/f040");
  auto msgs = channel->snapshot();
  // Folders taken: the root, then d00..d29; messages for the 1st and 17th.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], Json({{"dir", test::components(root)}, {"hits", 0}}));
  auto dir15 = test::components(root);
  dir15.push_back("d15");
  EXPECT_EQ(msgs[1], Json({{"dir", dir15}, {"hits", 1540}}));
}

TEST_F(QuickSearch, NeedleSearchesOnlySmallRegularFiles) {
  test::write_file(root + "/hit.txt", "well \xC3\xA9t\xC3\xA9 here");
  test::write_file(root + "/latin1.txt", "\xE9t\xE9");
  test::write_file(root + "/bad-utf8.txt", "ab\xFF needle \xFE");
  test::write_file(root + "/NeedleFolder/inside.txt", "NEEDLE");
  test::write_file(root + "/edge", std::string(kNeedleFileLimit - 6, ' ') + "needle");
  test::write_file(root + "/over", std::string(kNeedleFileLimit + 1 - 6, ' ') + "needle");
  ASSERT_EQ(::mkfifo((root + "/pipe-needle").c_str(), 0644), 0);
  fs::create_symlink(root + "/over", root + "/link-to-over");
  fs::create_symlink(root + "/hit.txt", root + "/link-to-hit");
  // The needle is lower-cased to "été". The link to hit.txt is sized as a link, then read through
  // to its target; the Latin-1 bytes do not decode to the needle.
  EXPECT_EQ(names(search("*", "\xC3\x89T\xC3\x89")), (std::vector<std::string>{"link-to-hit", "hit.txt"}));
  // edge is exactly kNeedleFileLimit bytes and is searched, while over is one byte larger and is
  // refused, even through its link. Folders are never content hits, the pipe is not reported, and
  // invalid bytes around the needle do not hide it.
  EXPECT_EQ(names(search("*", "needle")),
            (std::vector<std::string>{"edge", "bad-utf8.txt", "NeedleFolder/inside.txt"}));
  // An empty needle is no needle.
  EXPECT_EQ(names(search("n*", "")), (std::vector<std::string>{"NeedleFolder/"}));
}

TEST_F(QuickSearch, CancelAndUnreadableStarts) {
  test::write_file(root + "/a", "");
  // A flag set before the call stops the walk before its first folder, so no progress is sent.
  op_cancel_flag(*st, 12)->set(true);
  EXPECT_EQ(search("*", nullptr, 12).text, "[]");
  EXPECT_TRUE(channel->snapshot().empty());
  EXPECT_EQ(st->cancel_flags.count(12), 0u);

  // A file or a missing path as the start gives no hits; the file start still sends the one
  // progress message.
  EXPECT_EQ(search("*", nullptr, 13, root + "/a").text, "[]");
  EXPECT_EQ(channel->snapshot().size(), 1u);
  EXPECT_EQ(search("*", nullptr, 14, root + "/missing").text, "[]");

  Json bad = {{"drive", "C"}, {"path", {"x"}}, {"pattern", "*"}, {"op", 1}, {"progress", "nope"}};
  EXPECT_EQ(test::call(st, "fs_search", bad).text.rfind("invalid args `progress` for command `fs_search`", 0), 0u);
  Json bad_drive = {{"drive", "1"}, {"path", Json::array()}, {"pattern", "*"}, {"op", 15}, {"progress", "__CHANNEL__:3"}};
  test::CallOptions o;
  o.caller = caller;
  // A drive that does not resolve fails after OpScope is built, and the flag for op 15 is still
  // removed.
  EXPECT_EQ(test::call(st, "fs_search", bad_drive, o).text, "Bad drive");
  EXPECT_EQ(st->cancel_flags.count(15), 0u);
}

TEST_F(QuickSearch, FolderWithInvalidUtf8NameIsEntered) {
  std::string odd = root + "/odd\xFFname";
  test::write_file(odd + "/inner.txt", "x");
  // The folder's invalid byte shows as a replacement character in the hit path, yet the folder is
  // entered through its raw name.
  EXPECT_EQ(names(search("inner*")), std::vector<std::string>{"odd\xEF\xBF\xBDname/inner.txt"});
}

}  // namespace
}  // namespace qv
