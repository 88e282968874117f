/*
 * Tests the criteria walk end to end through fs_find. Name results on a random tree are compared
 * with what find and fdfind list. Other cases check hit records and dir-event cadence, empty and
 * missing roots, and cancellation both before and during the walk, including duplicate mode. The
 * rest cover each date, size and attribute filter, age units, hit_full_path, and links,
 * undecodable names and overlapping roots.
 */
#include "search/find_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

#include "search/find_test_helpers.hpp"

namespace qv {
namespace {

namespace fsys = std::filesystem;

// A tree of mixed names: upper and lower case, dots, spaces, brackets, non-ASCII,
// nested folders, empty folders and files of several sizes.
void make_tree(const std::string& base, unsigned seed, int files = 400) {
  // A fixed seed makes the tree repeatable. Each folder goes under an earlier one and takes one of
  // the first three extensions; files get 0 to 2999 bytes.
  std::mt19937 rng(seed);
  const char* stems[] = {"Report", "report", "notes", "NOTES", "a b", "file[1]", "été", "ÉTÉ", "x.y.z", "README",
                         "photo", "Photo", "data_01", "ab", "abc", "ABc", ".hidden", "Ωmega"};
  const char* exts[] = {".txt", ".TXT", ".md", ".Md", ".jpg", ".JPG", ".png", "", ".tar.gz", ".txt.bak"};
  std::vector<std::string> folders{base};
  for (int i = 0; i < 40; ++i) {
    std::string parent = folders[rng() % folders.size()];
    std::string f = parent + "/" + stems[rng() % std::size(stems)] + "_d" + std::to_string(i) + exts[rng() % 3];
    fsys::create_directories(f);
    folders.push_back(f);
  }
  for (int i = 0; i < files; ++i) {
    std::string parent = folders[rng() % folders.size()];
    std::string name = std::string(stems[rng() % std::size(stems)]) + std::to_string(rng() % 50) +
                       exts[rng() % std::size(exts)];
    test::write_file(parent + "/" + name, std::string(rng() % 3000, 'x'));
  }
}

// depth -1 means unlimited.
struct PeerCase {
  const char* name;
  bool regex;
  int depth;
  std::string peer;  // %R is the tree
};

// Plain patterns are compared with find -iname, so they must match case-insensitively. Regex cases
// use fdfind -s, which is case-sensitive. A depth of d matches -maxdepth d+1, and -mindepth 1
// leaves out the root itself.
TEST(FindWalk, NameSetsAgreeWithFindAndFd) {
  test::TempHome home;
  const std::string tree = home.sub("tree");
  make_tree(tree, 11);
  // The string "notes?" "?" is split so that ?' never follows another ?, which older compilers
  // read as a trigraph. The blank name "  " behaves like no name test.
  PeerCase cases[] = {
      {"*.TXT", false, -1, "find %R -mindepth 1 -iname '*.txt'"},
      {"*.txt", false, -1, "fdfind -u -i -g '*.txt' %R"},
      {"*.md; *.JPG", false, -1, "find %R -mindepth 1 \\( -iname '*.md' -o -iname '*.jpg' \\)"},
      {"report?.txt,notes??", false, -1, "find %R -mindepth 1 \\( -iname 'report?.txt' -o -iname 'notes?" "?' \\)"},
      {"*_d*", false, 0, "find %R -mindepth 1 -maxdepth 1 -iname '*_d*'"},
      {"*", false, 1, "find %R -mindepth 1 -maxdepth 2"},
      {"  ", false, 2, "find %R -mindepth 1 -maxdepth 3"},
      {"*a*b*", false, -1, "find %R -mindepth 1 -iname '*a*b*'"},
      {"^ab", true, -1, "fdfind -u -s '^ab' %R"},
      {"d[0-9]+\\.md$", true, -1, "fdfind -u -s 'd[0-9]+\\.md$' %R"},
      {"A", true, -1, "fdfind -u -s 'A' %R"},
  };
  for (const auto& c : cases) {
    std::string cmd = c.peer;
    cmd.replace(cmd.find("%R"), 2, "'" + tree + "'");
    auto want = test::peer_lines(cmd, tree);
    // An empty peer listing, such as from a missing tool, would make the comparison pass on
    // nothing.
    ASSERT_FALSE(want.empty()) << cmd;
    auto r = test::run_fs_find(Json::array({test::root_of(tree)}),
                               {{"name", c.name}, {"regex", c.regex}, {"depth", c.depth}});
    ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
    EXPECT_EQ(r.rels(), want) << c.name << " / " << cmd;
    // The hit count equals the set size, so no entry is reported twice.
    EXPECT_EQ(r.summary["hits"], want.size());
  }
}

TEST(FindWalk, HitRecordsAndEventCadence) {
  test::TempHome home;
  const std::string tree = home.sub("t");
  // 40 folders in all: the root and 39 below it.
  for (int i = 0; i < 39; ++i) fsys::create_directories(tree + "/d" + std::to_string(i));
  test::write_file(tree + "/d5/ro.txt", "12345");
  ::chmod((tree + "/d5/ro.txt").c_str(), 0444);
  struct timespec ts[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ::utimensat(AT_FDCWD, (tree + "/d5/ro.txt").c_str(), ts, 0);
  auto r = test::run_fs_find(Json::array({test::root_of(tree, "Home\\\\")}), {{"name", "*.txt"}});
  ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
  std::vector<Json> dirs;
  for (const auto& e : r.events)
    if (e["kind"] == "dir") dirs.push_back(e);
  ASSERT_EQ(dirs.size(), 2u);
  // At the root the label is shown unchanged, with both of its trailing backslashes.
  EXPECT_EQ(dirs[0]["dir"], "Home\\\\");
  EXPECT_EQ(dirs[0]["scanned"], 1);
  EXPECT_EQ(dirs[1]["scanned"], 33);
  EXPECT_EQ(dirs[1]["dir"].get<std::string>().rfind("Home\\d", 0), 0u) << "trailing backslashes are dropped";
  ASSERT_EQ(r.hits().size(), 1u);
  Json h = r.hits()[0];
  auto comps = test::components(tree);
  comps.push_back("d5");
  comps.push_back("ro.txt");
  EXPECT_EQ(h["path"], comps);
  EXPECT_EQ(h["rel"], "d5/ro.txt");
  EXPECT_EQ(h["size"], 5);
  // The nanoseconds set above are truncated to whole milliseconds.
  EXPECT_EQ(h["mtime"].get<double>(), 1600000000123.0);
  // A 0444 file: 0x20 for a non-folder plus 0x01 for the clear write bit.
  EXPECT_EQ(h["attrs"], 0x21);
  EXPECT_EQ(h["root"], 0);
  EXPECT_FALSE(h.contains("group"));
  EXPECT_EQ(r.events.back(), (Json{{"kind", "done"}, {"scanned", 40}, {"hits", 1}, {"truncated", false}}));
  EXPECT_EQ(r.summary, (Json{{"hits", 1}, {"scanned", 40}, {"truncated", false}}));
  // Member order of the answer and of the events is fixed.
  EXPECT_EQ(r.answer.text, R"({"hits":1,"scanned":40,"truncated":false})");
}

TEST(FindWalk, EdgeRootsAndCancel) {
  test::TempHome home;
  const std::string tree = home.sub("t");
  make_tree(tree, 5, 50);
  // No roots: only "done", even when cancelled.
  auto st = std::make_shared<AppState>();
  op_cancel_flag(*st, 9)->set(true);
  auto r = test::run_fs_find(Json::array(), Json::object(), 9, st);
  EXPECT_EQ(r.events, (std::vector<Json>{{{"kind", "done"}, {"scanned", 0}, {"hits", 0}, {"truncated", false}}}));
  // Cancelled before the call with a root: nothing counted, truncated.
  st = std::make_shared<AppState>();
  op_cancel_flag(*st, 9)->set(true);
  // With a root, the cancel is seen before the first folder is counted.
  r = test::run_fs_find(Json::array({test::root_of(tree)}), Json::object(), 9, st);
  EXPECT_EQ(r.events, (std::vector<Json>{{{"kind", "done"}, {"scanned", 0}, {"hits", 0}, {"truncated", true}}}));
  EXPECT_EQ(r.summary, (Json{{"hits", 0}, {"scanned", 0}, {"truncated", true}}));
  EXPECT_TRUE(st->cancel_flags.empty()) << "the id is forgotten";
  // A root that does not exist: one "dir", then done with scanned 1.
  r = test::run_fs_find(Json::array({test::root_of(home.sub("missing"))}), Json::object());
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]["kind"], "dir");
  EXPECT_EQ(r.events[1], (Json{{"kind", "done"}, {"scanned", 1}, {"hits", 0}, {"truncated", false}}));
}

// A channel that cancels the operation when it sees its nth hit.
class CancellingCaller : public test::TestCaller {
 public:
  // Every channel id gets the same Ch; its send_text counts events of kind kind_ and sets the flag
  // on the after_-th one.
  CancellingCaller(OpFlagRef flag, int after, std::string kind = "hit")
      : flag_(std::move(flag)), after_(after), kind_(std::move(kind)) {}
  std::shared_ptr<Channel> channel(std::uint32_t) override { return ch_; }
  struct Ch : Channel {
    CancellingCaller* owner = nullptr;
    std::vector<Json> got;
    void send(const OJson& m) override { send_text(m.dump()); }
    void send_text(const std::string& t) override {
      got.push_back(Json::parse(t));
      // after_ drops only on matching kinds, so the flag is set once, at exactly the nth.
      if (got.back()["kind"] == owner->kind_ && --owner->after_ == 0) owner->flag_->set(true);
    }
  };
  std::shared_ptr<Ch> ch_ = std::make_shared<Ch>();
  OpFlagRef flag_;
  int after_;
  std::string kind_;
};

TEST(FindWalk, CancelDuringTheWalkEndsAtTheNextEntry) {
  test::TempHome home;
  const std::string tree = home.sub("t");
  make_tree(tree, 3, 300);
  auto st = std::make_shared<AppState>();
  auto caller = std::make_shared<CancellingCaller>(op_cancel_flag(*st, 21), 5);
  caller->ch_->owner = caller.get();
  test::CallOptions o;
  o.caller = caller;
  Answer a = test::call(st, "fs_find",
                        Json{{"roots", Json::array({test::root_of(tree)})}, {"criteria", Json::object()}, {"op", 21},
                             {"progress", "__CHANNEL__:1"}},
                        o);
  ASSERT_FALSE(a.is_error()) << a.text;
  Json s = Json::parse(a.text);
  // The fifth hit is sent and sets the flag; the next entry sees it, so the count stays 5.
  EXPECT_EQ(s["hits"], 5);
  EXPECT_EQ(s["truncated"], true);
  EXPECT_EQ(caller->ch_->got.back()["kind"], "done");
  EXPECT_EQ(caller->ch_->got.back()["hits"], 5);

  // In duplicate mode a cancelled walk sends no group: hits are the candidates so far.
  // (The cancel comes from the second "dir" event, since candidates send no hits.)
  st = std::make_shared<AppState>();
  caller = std::make_shared<CancellingCaller>(op_cancel_flag(*st, 22), 2, "dir");
  caller->ch_->owner = caller.get();
  o.caller = caller;
  // 40 extra folders make sure at least 33 folders exist, so a second "dir" event, and the cancel,
  // arrive.
  for (int i = 0; i < 40; ++i) fsys::create_directories(tree + "/many/f" + std::to_string(i));
  a = test::call(st, "fs_find",
                 Json{{"roots", Json::array({test::root_of(tree)})}, {"criteria", {{"dupes", {{"size", true}}}}},
                      {"op", 22}, {"progress", "__CHANNEL__:1"}},
                 o);
  ASSERT_FALSE(a.is_error()) << a.text;
  s = Json::parse(a.text);
  EXPECT_EQ(s["truncated"], true);
  // Candidates are counted in hits, so a cancelled duplicate walk still reports a positive count.
  EXPECT_GT(s["hits"].get<int>(), 0);
  for (const auto& e : caller->ch_->got) EXPECT_NE(e["kind"], "hit");
  EXPECT_EQ(caller->ch_->got.back()["hits"], s["hits"]);
}

TEST(FindWalk, FiltersTable) {
  test::TempHome home;
  const std::string t = home.sub("t");
  const double now_s = static_cast<double>(::time(nullptr));
  struct F {
    const char* rel;
    size_t size;
    double age_days;  // modification time: now minus this
    mode_t mode;
  } files[] = {
      {"b100", 100, 1, 0644},      {"b2048", 2048, 2, 0644},  {"b10240", 10240, 3, 0444}, {"b10241", 10241, 10, 0644},
      {"b0", 0, 40, 0644},         {"sub/b99", 99, 0.5, 0444}, {"sub/b101", 101, 400, 0644},
  };
  for (const auto& f : files) {
    test::write_file(t + "/" + f.rel, std::string(f.size, 'q'));
    ::chmod((t + "/" + f.rel).c_str(), f.mode);
    time_t m = static_cast<time_t>(now_s - f.age_days * 86400);
    struct timespec ts[2] = {{m, 0}, {m, 0}};
    ::utimensat(AT_FDCWD, (t + "/" + f.rel).c_str(), ts, 0);
  }
  // The folder sub gets an age of exactly five days in whole seconds, so only it matches the
  // one-instant date range below.
  struct timespec ts[2] = {{static_cast<time_t>(now_s - 5 * 86400), 0}, {static_cast<time_t>(now_s - 5 * 86400), 0}};
  ::utimensat(AT_FDCWD, (t + "/sub").c_str(), ts, 0);
  const double ms_5d = (now_s - 5 * 86400) * 1000;
  // Worked cases: ">= 0.0097 mbytes" is 0.0097 × 1048576 ≈ 10171 bytes, giving b10240 and b10241.
  // "Hours is days" reads 3 Hours as 3 days and 36 hours as 1.5 days. The window keeps b2048,
  // drops b10240 (set exactly 3 days before a later now) and drops b100 at 1 day.
  struct Case {
    const char* what;
    Json criteria;
    std::set<std::string> want;
  } cases[] = {
      {"between kbytes, reversed bounds", {{"size", {{"op", "between"}, {"value", 10}, {"value2", 2}, {"unit", "kbytes"}}}},
       {"b2048", "b10240"}},
      {"exact bytes", {{"size", {{"op", "="}, {"value", 100}, {"value2", 0}, {"unit", "bytes"}}}}, {"b100"}},
      {"other op text is exact", {{"size", {{"op", "~"}, {"value", 101}, {"value2", 0}, {"unit", "Bytes"}}}}, {"sub/b101"}},
      {"less than", {{"size", {{"op", "<"}, {"value", 100}, {"value2", 0}, {"unit", "bytes"}}}}, {"b0", "sub/b99"}},
      {">= mbytes", {{"size", {{"op", ">="}, {"value", 0.0097}, {"value2", 0}, {"unit", "mbytes"}}}}, {"b10240", "b10241"}},
      {"not older than 2.5 days", {{"notOlderThan", {{"n", 2.5}, {"unit", "days"}}}}, {"b100", "b2048", "sub/b99"}},
      {"Hours is days", {{"notOlderThan", {{"n", 3}, {"unit", "Hours"}}}, {"olderThan", {{"n", 36}, {"unit", "hours"}}}},
       {"b2048"}},
      {"older than 2 weeks", {{"olderThan", {{"n", 2}, {"unit", "weeks"}}}}, {"b0", "sub/b101"}},
      {"older than a year", {{"olderThan", {{"n", 1}, {"unit", "years"}}}}, {"sub/b101"}},
      {"folder in a date range", {{"dateBetween", {{"from", ms_5d}, {"to", ms_5d}}}}, {"sub"}},
      {"earlier upper bound wins", {{"dateBetween", {{"from", 0}, {"to", ms_5d}}}, {"olderThan", {{"n", 30}, {"unit", "days"}}}},
       {"b0", "sub/b101"}},
      {"readonly", {{"attrs", {{"readonly", true}}}}, {"b10240", "sub/b99"}},
      {"directory", {{"attrs", {{"directory", true}}}}, {"sub"}},
      {"hidden matches nothing", {{"attrs", {{"hidden", true}}}}, {}},
      {"archive", {{"attrs", {{"archive", true}}}}, {"b100", "b2048", "b10240", "b10241", "b0", "sub/b99", "sub/b101"}},
      {"all false: no test", {{"attrs", Json::object()}, {"name", "sub"}}, {"sub"}},
      {"depth 0", {{"depth", 0}}, {"b100", "b2048", "b10240", "b10241", "b0", "sub"}},
  };
  for (const auto& c : cases) {
    auto r = test::run_fs_find(Json::array({test::root_of(t)}), c.criteria);
    ASSERT_FALSE(r.answer.is_error()) << c.what << ": " << r.answer.text;
    EXPECT_EQ(r.rels(), c.want) << c.what;
  }
  // Hits of a depth-0 search scan only the root.
  auto r = test::run_fs_find(Json::array({test::root_of(t)}), {{"depth", 0}});
  // Depth 0 reads only the root, though the sub folder itself is still a hit.
  EXPECT_EQ(r.summary["scanned"], 1);
}

TEST(FindWalk, AgeToMilliseconds) {
  struct Case {
    double n;
    const char* unit;
    double want;
  } cases[] = {{2, "seconds", 2000},         {1, "minutes", 60000},          {1.5, "hours", 5400000},
               {2, "weeks", 1209600000},     {1, "months", 30.44 * 86400000}, {1, "years", 365.25 * 86400000},
               {3, "Hours", 3 * 86400000.0}, {1, "days", 86400000},           {1, "", 86400000}};
  // "Hours" and "" both fall through to days.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(age_to_ms(Age{c.n, c.unit}), c.want) << c.unit;
}

TEST(FindWalk, HitFullPath) {
  // The root "/" shows that no doubled slash is added.
  std::vector<ResolvedRoot> roots{{"/", {}, "C:"}, {"/tmp/x", {"tmp", "x"}, "X"}};
  FindHit h;
  h.rel = "a/b c/d.txt";
  h.root = 1;
  EXPECT_EQ(hit_full_path(roots, h), "/tmp/x/a/b c/d.txt");
  h.root = 0;
  h.rel = "etc";
  EXPECT_EQ(hit_full_path(roots, h), "/etc");
}

TEST(FindWalk, LinksStrangeNamesAndOverlappingRoots) {
  test::TempHome home;
  const std::string t = home.sub("t");
  test::write_file(t + "/dir/inner.txt", "x");
  ASSERT_EQ(::symlink((t + "/dir").c_str(), (t + "/link").c_str()), 0);
  test::write_file(t + std::string("/bad\xFF" "name.txt"), "y");
  ASSERT_EQ(::mkfifo((t + "/pipe").c_str(), 0600), 0);
  auto r = test::run_fs_find(Json::array({test::root_of(t)}), Json::object());
  std::map<std::string, Json> by_rel;
  for (const auto& h : r.hits()) by_rel[h["rel"]] = h;
  // The link is listed but not followed, so inner.txt appears only once. The fifo is a plain hit.
  // The undecodable byte shows as the replacement character in name, rel and path.
  EXPECT_EQ(r.rels(), (std::set<std::string>{"dir", "dir/inner.txt", "link", "bad\xEF\xBF\xBDname.txt", "pipe"}));
  EXPECT_EQ(by_rel["link"]["isDir"], false);
  EXPECT_EQ(by_rel["link"]["attrs"].get<int>() & 0x30, 0x20);
  // The link's own status is used, so its size is the length of the target path it stores.
  EXPECT_EQ(by_rel["link"]["size"], (t + "/dir").size());
  EXPECT_EQ(by_rel["dir"]["isDir"], true);
  EXPECT_EQ(by_rel["dir"]["size"], 0);
  EXPECT_EQ(by_rel["bad\xEF\xBF\xBDname.txt"]["name"], "bad\xEF\xBF\xBDname.txt");
  EXPECT_EQ(by_rel["bad\xEF\xBF\xBDname.txt"]["path"].back(), "bad\xEF\xBF\xBDname.txt");

  // The same folder reached through repeated and nested roots is read once.
  r = test::run_fs_find(Json::array({test::root_of(t), test::root_of(t + "/dir"), test::root_of(t)}), {{"name", "*.txt"}});
  // The second and third roots reach folders already read, so only inner.txt and the odd-named
  // file count.
  EXPECT_EQ(r.hits().size(), 2u);
  r = test::run_fs_find(Json::array({test::root_of(t + "/dir"), test::root_of(t)}), {{"name", "inner*"}});
  ASSERT_EQ(r.hits().size(), 1u);
  // The nested root comes first, so inner.txt is reported under root 0, and the outer walk skips
  // dir.
  EXPECT_EQ(r.hits()[0]["root"], 0);
}

}  // namespace
}  // namespace qv
