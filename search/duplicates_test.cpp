/*
 * Checks the duplicate search of fs_find end to end. It builds trees of twin, near-twin, empty and
 * single files on disk, runs the search through the test helpers, and compares the reported groups
 * with fdupes and jdupes and with hand-written tables for each mix of the name, size and contents
 * switches. Further tests pin the group order and numbering, the progress events sent every eighth
 * file while groups are refined, a cancel during that phase, and the skipping of links, fifos and
 * second hard-link names. The last test covers the hashing helpers, which read only a listed
 * number of bytes.
 */
#include "search/duplicates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

#include <fmt/format.h>

#include "search/find_test_helpers.hpp"

namespace qv {
namespace {

namespace fsys = std::filesystem;
using Groups = std::set<std::set<std::string>>;

// Twins of several sizes under different names and folders, near-twins that share the
// first 64 KiB and differ later, and singles.
void make_dupes_tree(const std::string& base, unsigned seed, bool with_empty) {
  // One generator feeds both the contents and the folder choice, so a seed fixes the whole tree
  // and seed 17 yields the same files on every run.
  std::mt19937 rng(seed);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  int k = 0;
  auto put = [&](const std::string& content) {
    // Folders d0 to d4 are picked at random, but k keeps every file name unique, so twins only
    // ever share contents and never a path.
    std::string p = base + "/d" + std::to_string(rng() % 5) + "/f" + std::to_string(k++) + ".bin";
    test::write_file(p, content);
  };
  // The sizes sit on both sides of 4 KiB and 64 KiB, so the tree holds twins shorter than, equal
  // to and longer than a 64 KiB head.
  for (size_t size : {1ul, 100ul, 4096ul, 65536ul, 65537ul, 300000ul}) {
    for (int g = 0; g < 3; ++g) {
      std::string c = random_bytes(size);
      // One to four copies of each content: a draw of 1 gives a single that must appear in no
      // group, and 2 to 4 give a group of that many paths.
      int copies = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < copies; ++i) put(c);
    }
  }
  // Both near-twins are 70000 bytes and differ only in the final byte, past the first 65536, so
  // only a read of the whole file tells them apart.
  std::string head = random_bytes(70000);
  put(head);
  head[69999] ^= 1;
  put(head);
  // Two empty files form a group of their own, and the first test turns this on.
  if (with_empty) {
    put("");
    put("");
  }
}

// Collects each hit's rel under its group number, then keeps only the sets of paths, so the
// comparison ignores how groups are numbered and ordered.
Groups groups_of(const test::FindRun& r) {
  std::map<std::uint64_t, std::set<std::string>> by;
  for (const auto& h : r.hits()) by[h["group"].get<std::uint64_t>()].insert(h["rel"].get<std::string>());
  Groups out;
  for (auto& [g, s] : by) out.insert(s);
  return out;
}

// Parses the output of fdupes or jdupes, which print each group as one path per line with a blank
// line after it, into the same set-of-sets shape as groups_of. It cuts the tree prefix so the
// paths match the search's rel values.
Groups peer_groups(const std::string& command, const std::string& base) {
  Groups out;
  std::set<std::string> cur;
  std::string text = test::run_capture(command);
  size_t start = 0;
  // Using <= lets the loop see the empty tail after a final newline. For example, "a\nb\n\n" gives
  // the lines a and b, then the blank that closes {a, b}, then an empty tail whose start passes
  // the end and breaks the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) {
      if (!cur.empty()) out.insert(cur);
      cur.clear();
      if (start > text.size()) break;
      continue;
    }
    // Only a leading "<tree>/" is cut; a line that does not start with it is kept whole.
    if (line.rfind(base + "/", 0) == 0) line = line.substr(base.size() + 1);
    cur.insert(line);
  }
  // Output without a trailing blank line still closes its last group here.
  if (!cur.empty()) out.insert(cur);
  return out;
}

TEST(FindDupes, GroupsAgreeWithFdupesAndJdupes) {
  test::TempHome home;
  const std::string tree = home.sub("tree");
  make_dupes_tree(tree, 17, true);
  // Contents only, over one root; the groups must equal both tools' groups as sets of path sets.
  auto r = test::run_fs_find(Json::array({test::root_of(tree)}), {{"dupes", {{"contents", true}}}});
  ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
  Groups got = groups_of(r);
  // The path is quoted for the shell and stderr is discarded, so the lower bound below is what
  // shows that fdupes really ran and found the tree's groups.
  Groups fdupes = peer_groups("fdupes -q -r '" + tree + "' 2>/dev/null", tree);
  ASSERT_GT(fdupes.size(), 5u);
  EXPECT_EQ(got, fdupes);
  // -z makes jdupes treat zero-length files as duplicates, so the two empty files form a group in
  // its output as they do in the search's.
  Groups jdupes = peer_groups("jdupes -q -r -z '" + tree + "' 2>/dev/null", tree);
  EXPECT_EQ(got, jdupes);
  // With size as well, the same groups (contents imply sizes).
  auto r2 = test::run_fs_find(Json::array({test::root_of(tree)}), {{"dupes", {{"contents", true}, {"size", true}}}});
  EXPECT_EQ(groups_of(r2), fdupes);
  // The summary's hit count equals the number of hit events, and nothing was cut off.
  EXPECT_EQ(r.summary["hits"], r.hits().size());
  EXPECT_EQ(r.summary["truncated"], false);
}

TEST(FindDupes, OrderingAndNumbering) {
  test::TempHome home;
  const std::string t = home.sub("t");
  // Products: 4 x 1000 bytes -> 3000; 2 x 2000 bytes -> 2000; 2 empty -> 0.
  for (const char* n : {"q1", "Q2", "q3", "q0"}) test::write_file(t + "/k/" + n, std::string(1000, 'k'));
  for (const char* n : {"z1", "Z0"}) test::write_file(t + "/m/" + n, std::string(2000, 'm'));
  for (const char* n : {"e1", "e2"}) test::write_file(t + "/" + n, "");
  // An empty folder, which yields no hit; only files appear in the sequence below.
  fsys::create_directories(t + "/folder");
  auto r = test::run_fs_find(Json::array({test::root_of(t)}), {{"dupes", {{"contents", true}}}});
  std::vector<std::pair<int, std::string>> seq;
  // Each hit event carries the running hit count, which is checked against the event's position in
  // the sequence.
  for (const auto& e : r.events) {
    if (e["kind"] != "hit") continue;
    seq.push_back({e["hit"]["group"].get<int>(), e["hit"]["rel"].get<std::string>()});
    EXPECT_EQ(e["hits"].get<size_t>(), seq.size());
  }
  // Groups are numbered 0, 1, 2 by falling product, and names inside a group sort without regard
  // to case: q0, q1, Q2, q3, then Z0, z1.
  std::vector<std::pair<int, std::string>> want = {{0, "k/q0"}, {0, "k/q1"}, {0, "k/Q2"}, {0, "k/q3"},
                                                   {1, "m/Z0"}, {1, "m/z1"}, {2, "e1"},   {2, "e2"}};
  EXPECT_EQ(seq, want);
  EXPECT_EQ(r.events.back(), (Json{{"kind", "done"}, {"scanned", 4}, {"hits", 8}, {"truncated", false}}));
  // Roots order first: the same twins across two roots list root 0's first.
  auto r2 = test::run_fs_find(Json::array({test::root_of(t + "/m"), test::root_of(t + "/k")}),
                              {{"dupes", {{"size", true}}}});
  // Size only over two roots: the empty files at the top of t lie outside both roots, which leaves
  // the four k files and the two m files.
  ASSERT_EQ(r2.hits().size(), 6u);
  EXPECT_EQ(r2.hits()[0]["root"], 1);  // 3000 before 2000, whatever the root
  EXPECT_EQ(r2.hits()[4]["root"], 0);
}

TEST(FindDupes, SwitchesTable) {
  test::TempHome home;
  const std::string t = home.sub("t");
  // Seven files in seven folders. Three share the name a.txt up to case but not all share a size.
  // c and d hold equal text under different names. f and g hold 70000-byte files with the same
  // name that differ in their last byte.
  test::write_file(t + "/a/a.TXT", std::string(10, 'a'));
  test::write_file(t + "/b/A.txt", std::string(2000, 'b'));
  test::write_file(t + "/c/same1", "twin contents");
  test::write_file(t + "/d/same2", "twin contents");
  test::write_file(t + "/e/a.txt", std::string(10, 'a'));
  test::write_file(t + "/f/big1", std::string(70000, 'x'));
  std::string other(70000, 'x');
  other.back() = 'y';
  test::write_file(t + "/g/big1", other);
  // Each case lists the groups expected for one mix of switches.
  struct Case {
    const char* what;
    Json dupes;
    Groups want;
  } cases[] = {
      {"name only", {{"name", true}}, {{"a/a.TXT", "b/A.txt", "e/a.txt"}, {"f/big1", "g/big1"}}},
      {"size only", {{"size", true}}, {{"a/a.TXT", "e/a.txt"}, {"c/same1", "d/same2"}, {"f/big1", "g/big1"}}},
      {"contents only", {{"contents", true}}, {{"a/a.TXT", "e/a.txt"}, {"c/same1", "d/same2"}}},
      {"name and contents", {{"name", true}, {"contents", true}}, {{"a/a.TXT", "e/a.txt"}}},
      {"name and size", {{"name", true}, {"size", true}}, {{"a/a.TXT", "e/a.txt"}, {"f/big1", "g/big1"}}},
      {"all false is no duplicate search", Json::object(), {}},
  };
  for (const auto& c : cases) {
    auto r = test::run_fs_find(Json::array({test::root_of(t)}), {{"dupes", c.dupes}});
    ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
    // An empty dupes record turns no switch on, so every entry is reported without a group: 7
    // folders plus 7 files gives 14 hits.
    if (c.dupes.empty()) {
      for (const auto& h : r.hits()) EXPECT_FALSE(h.contains("group"));
      EXPECT_EQ(r.hits().size(), 14u);
      continue;
    }
    EXPECT_EQ(groups_of(r), c.want) << c.what;
  }
  // Name only: the group's product uses the size of the file sorted first (a/a.TXT: 10
  // bytes, so 20 < 70000 and the big pair comes first).
  auto r = test::run_fs_find(Json::array({test::root_of(t)}), {{"dupes", {{"name", true}}}});
  EXPECT_EQ(r.hits()[0]["rel"], "f/big1");
}

TEST(FindDupes, ProgressEveryEighthFileAndCancelWhileRefining) {
  test::TempHome home;
  const std::string t = home.sub("t");
  // Five content groups of eight files each, sizes 10 .. 50, all in one folder.
  for (int g = 0; g < 5; ++g)
    for (int i = 0; i < 8; ++i)
      test::write_file(t + "/g" + std::to_string(g) + "_" + std::to_string(i), std::string(10 * (g + 1), 'a' + g));
  // One folder of 40 files makes the refining phase's progress easy to count.
  auto r = test::run_fs_find(Json::array({test::root_of(t)}), {{"dupes", {{"contents", true}}}});
  std::vector<Json> dirs;
  for (const auto& e : r.events)
    if (e["kind"] == "dir") dirs.push_back(e);
  ASSERT_EQ(dirs.size(), 6u);  // the walk's one folder, then files 8, 16, ... 40
  // After the first eight files, hits already stands at 8.
  EXPECT_EQ(dirs[1]["scanned"], 8);
  EXPECT_EQ(dirs[1]["hits"], 8);
  EXPECT_EQ(dirs[5]["scanned"], 40);
  EXPECT_EQ(r.hits().size(), 40u);

  // Seven files: no progress from the phase.
  const std::string s = home.sub("s");
  for (int i = 0; i < 7; ++i) test::write_file(s + "/x" + std::to_string(i), "seven");
  r = test::run_fs_find(Json::array({test::root_of(s)}), {{"dupes", {{"contents", true}}}});
  int dir_events = 0;
  for (const auto& e : r.events) dir_events += e["kind"] == "dir";
  // Only the walk's own dir event remains, because seven files never reach the first multiple of
  // eight.
  EXPECT_EQ(dir_events, 1);

  // A cancel while refining: the groups finished so far are sent, "done" is not truncated.
  struct Cancelling : Channel {
    OpFlagRef flag;
    int dirs = 0;
    std::vector<Json> got;
    void send(const OJson& m) override { send_text(m.dump()); }
    void send_text(const std::string& text) override {
      got.push_back(Json::parse(text));
      if (got.back()["kind"] == "dir" && ++dirs == 2) flag->set(true);
    }
  };
  struct Caller : test::TestCaller {
    std::shared_ptr<Cancelling> ch = std::make_shared<Cancelling>();
    // Every channel id resolves to the same cancelling channel, so the "__CHANNEL__:1" progress
    // argument lands there.
    std::shared_ptr<Channel> channel(std::uint32_t) override { return ch; }
  };
  auto st = std::make_shared<AppState>();
  auto caller = std::make_shared<Caller>();
  // The channel holds the cancel flag for op 31, the op the call below names, so setting the flag
  // cancels this very search.
  caller->ch->flag = op_cancel_flag(*st, 31);
  test::CallOptions o;
  o.caller = caller;
  Answer a = test::call(st, "fs_find",
                        Json{{"roots", Json::array({test::root_of(t)})}, {"criteria", {{"dupes", {{"contents", true}}}}},
                             {"op", 31}, {"progress", "__CHANNEL__:1"}},
                        o);
  ASSERT_FALSE(a.is_error());
  // A cancel while refining is not reported as truncation: the answer keeps the eight hits already
  // sent, and truncated stays false.
  EXPECT_EQ(Json::parse(a.text), (Json{{"hits", 8}, {"scanned", 1}, {"truncated", false}}));
  std::set<std::uint64_t> groups;
  for (const auto& e : caller->ch->got)
    if (e["kind"] == "hit") groups.insert(e["hit"]["group"].get<std::uint64_t>());
  // Only group 0 reached the channel before the cancel took effect.
  EXPECT_EQ(groups, (std::set<std::uint64_t>{0}));
}

TEST(FindDupes, OnlyRegularFilesEachOnceByTheirRawPaths) {
  test::TempHome home;
  const std::string t = home.sub("t");
  test::write_file(t + "/file", "same");
  test::write_file(t + "/copy", "same");
  ASSERT_EQ(::symlink((t + "/file").c_str(), (t + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0600), 0);
  test::write_file(t + "/empty", "");
  ASSERT_EQ(::symlink((t + "/fifo").c_str(), (t + "/link-to-fifo").c_str()), 0);
  ASSERT_EQ(::link((t + "/file").c_str(), (t + "/hardlink").c_str()), 0);
  // Names that differ only in invalid bytes show the same text but are distinct files.
  test::write_file(t + "/n/a\xFF", "raw one");
  test::write_file(t + "/n/a\xFE", "raw one");
  test::write_file(t + "/n/a\xEF\xBF\xBD", "something else");
  struct Case {
    const char* what;
    Json roots;
    Json dupes;
    Groups want;
  } cases[] = {
      {"contents", Json::array({test::root_of(t)}), {{"contents", true}},
       {{"copy", "file"}, {"n/a\xEF\xBF\xBD", "n/a\xEF\xBF\xBD"}}},
      {"size", Json::array({test::root_of(t)}), {{"size", true}}, {{"copy", "file"}, {"n/a\xEF\xBF\xBD"}}},
      {"the same root three times", Json::array({test::root_of(t), test::root_of(t), test::root_of(t + "/n")}),
       {{"contents", true}}, {{"copy", "file"}, {"n/a\xEF\xBF\xBD"}}},
  };
  // Each case gets a fresh state. Groups are sets, so the two raw names with equal rel text
  // collapse into one entry; that is why the expected group can list that text once or twice.
  for (const auto& c : cases) {
    auto st = std::make_shared<AppState>();
    // Op id 5, with the case's own state.
    auto r = test::run_fs_find(c.roots, {{"dupes", c.dupes}}, 5, st);
    ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
    EXPECT_EQ(groups_of(r), c.want) << c.what;
    std::set<std::string> rels;
    // Whatever the roots, the link to the file, the fifo and the second hard-link name must never
    // be reported.
    for (const auto& h : r.hits()) {
      EXPECT_NE(h["rel"], "link-to-file");
      EXPECT_NE(h["rel"], "fifo");
      EXPECT_NE(h["rel"], "hardlink") << "the first name of a file stands for it";
    }
  }
  // Two files in a group of raw names, one hit each.
  auto r = test::run_fs_find(Json::array({test::root_of(t + "/n")}), {{"dupes", {{"contents", true}}}});
  // The Groups comparison cannot count the raw names, so this checks that both are still reported.
  EXPECT_EQ(r.hits().size(), 2u);
}

TEST(FindDupes, HashingReadsOnlyTheListedSize) {
  test::TempHome home;
  const std::string p = home.sub("grown");
  test::write_file(p, std::string(100000, 'g'));
  OpFlag never;
  Sha256 listed{}, whole{};
  // hash_file_whole hashes only the listed bytes, so 70000 of the 100000 gives a different digest
  // from the whole file.
  ASSERT_TRUE(hash_file_whole(p, 70000, never, listed));
  ASSERT_TRUE(hash_file_whole(p, 100000, never, whole));
  EXPECT_NE(listed, whole);
  EXPECT_FALSE(hash_file_whole(p, 200000, never, whole)) << "a file shorter than listed leaves its group";
  // The oracle: sha256sum of the first 70000 bytes.
  std::string hex = test::run_capture("head -c 70000 '" + p + "' | sha256sum").substr(0, 64);
  std::string ours;
  // Turns the digest into lower-case hex, two digits per byte, to compare it with the first 64
  // characters that sha256sum prints.
  for (unsigned char c : listed) ours += fmt::format("{:02x}", c);
  EXPECT_EQ(ours, hex);
  // Not regular, or a link: refused without blocking.
  ASSERT_EQ(::mkfifo(home.sub("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(hash_file_head(home.sub("fifo"), 10, listed));
  ASSERT_EQ(::symlink(p.c_str(), home.sub("l").c_str()), 0);
  EXPECT_FALSE(hash_file_head(home.sub("l"), 10, listed));
  // /dev/zero is not a regular file, so it is refused rather than read for the listed 1 MiB.
  EXPECT_FALSE(hash_file_whole("/dev/zero", 1 << 20, never, listed));
  OpFlag cancelled;
  cancelled.set(true);
  // A flag that is already set makes the whole-file hash give up and return false.
  EXPECT_FALSE(hash_file_whole(p, 100000, cancelled, listed));
}

}  // namespace
}  // namespace qv
