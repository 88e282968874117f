/*
 * Tests how fs_find reads and rejects its arguments and how its events are written. Table tests
 * call the command with broken arguments, compare the exact error text, and check that no event
 * was sent and no cancel flag was left behind. Direct calls to read_criteria and read_roots cover
 * defaults, nulls and the positional form. Fixed strings pin the member order of each event.
 */
#include "search/find_records.hpp"

#include <gtest/gtest.h>

#include "search/find_test_helpers.hpp"

namespace qv {
namespace {

// An empty object: every criterion takes its default, so the cases below fail only on the other
// arguments.
Json criteria_all() { return Json::object(); }

// Arguments are read in the order roots, criteria, op, progress, and each error is framed with
// that argument's name. The cases cover a missing key, a wrong type, a missing member, a null
// where a value is needed, a float, an out-of-range integer, an over-long positional record and op
// values outside u32.
TEST(FindArgs, ReadingFailuresTable) {
  test::TempHome home;
  Json root = test::root_of(home.path());
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"criteria", criteria_all()}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `roots` for command `fs_find`: command fs_find missing required key roots"},
      {{{"roots", Json::object()}, {"criteria", criteria_all()}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `roots` for command `fs_find`: invalid type: map, expected a sequence"},
      {{{"roots", Json::array({Json{{"drive", "C"}, {"path", Json::array()}}})},
        {"criteria", criteria_all()}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `roots` for command `fs_find`: missing field `label`"},
      {{{"roots", Json::array({7})}, {"criteria", criteria_all()}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `roots` for command `fs_find`: invalid type: integer `7`, expected struct Root"},
      {{{"roots", Json::array()}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: command fs_find missing required key criteria"},
      {{{"roots", Json::array()}, {"criteria", {{"textOpts", nullptr}}}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: invalid type: null, expected struct TextOpts"},
      {{{"roots", Json::array()}, {"criteria", {{"name", nullptr}}}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: invalid type: null, expected a string"},
      {{{"roots", Json::array()}, {"criteria", {{"depth", 2.0}}}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: invalid type: floating point `2.0`, expected i32"},
      {{{"roots", Json::array()}, {"criteria", {{"depth", 3000000000ll}}}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: invalid value: integer `3000000000`, expected i32"},
      {{{"roots", Json::array()}, {"criteria", {{"notOlderThan", {{"unit", "hours"}}}}}, {"op", 1},
        {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: missing field `n`"},
      {{{"roots", Json::array()},
        {"criteria", {{"size", {{"op", "between"}, {"value", 1}, {"unit", "bytes"}}}}},
        {"op", 1},
        {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: missing field `value2`"},
      {{{"roots", Json::array()}, {"criteria", {{"attrs", {{"hidden", nullptr}}}}}, {"op", 1},
        {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: invalid type: null, expected a boolean"},
      {{{"roots", Json::array()}, {"criteria", {{"dupes", "yes"}}}, {"op", 1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: invalid type: string \"yes\", expected struct Dupes"},
      {{{"roots", Json::array()}, {"criteria", {{"olderThan", Json::array({1, "days", 3})}}}, {"op", 1},
        {"progress", "__CHANNEL__:3"}},
       "invalid args `criteria` for command `fs_find`: invalid length 3, expected fewer elements in array"},
      {{{"roots", Json::array()}, {"criteria", criteria_all()}, {"op", -1}, {"progress", "__CHANNEL__:3"}},
       "invalid args `op` for command `fs_find`: invalid value: integer `-1`, expected u32"},
      {{{"roots", Json::array()}, {"criteria", criteria_all()}, {"op", 4294967296ll}, {"progress", "__CHANNEL__:3"}},
       "invalid args `op` for command `fs_find`: invalid value: integer `4294967296`, expected u32"},
      {{{"roots", Json::array()}, {"criteria", criteria_all()}, {"op", 1}},
       "invalid args `progress` for command `fs_find`: command fs_find missing required key progress"},
  };
  // Each case gets a fresh state and a caller holding channel 3, the one the progress argument
  // names, so any event sent despite the failure would show in the snapshot.
  for (const auto& c : cases) {
    auto st = std::make_shared<AppState>();
    auto caller = std::make_shared<test::TestCaller>();
    auto ch = caller->make_channel(3);
    test::CallOptions o;
    o.caller = caller;
    Answer a = test::call(st, "fs_find", c.args, o);
    ASSERT_TRUE(a.is_error()) << c.args.dump();
    EXPECT_EQ(a.text, c.want) << c.args.dump();
    EXPECT_TRUE(ch->snapshot().empty());
    EXPECT_TRUE(st->cancel_flags.empty()) << "reading failures touch no registry";
  }
}

TEST(FindArgs, RecordsReadWithDefaultsNullsAndPositions) {
  // An empty object gives all defaults: depth -1, every option off, and every optional record
  // absent.
  auto c = read_criteria(Json::object());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->depth, -1);
  EXPECT_FALSE(c->textOpts.negate);
  EXPECT_FALSE(c->size);

  // Nulls mark the optional records absent, an empty dateBetween takes 0 for both ends, negative
  // depths are accepted, and the unknown member is ignored.
  c = read_criteria(Json{{"size", nullptr}, {"attrs", nullptr}, {"dupes", nullptr}, {"dateBetween", Json::object()},
                         {"notOlderThan", {{"n", 1.5}, {"unit", "hours"}}}, {"depth", -5}, {"unknown", 1}});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_FALSE(c->size);
  ASSERT_TRUE(c->dateBetween);
  EXPECT_EQ(c->dateBetween->from, 0);
  EXPECT_EQ(c->notOlderThan->n, 1.5);
  EXPECT_EQ(c->depth, -5);

  // Positional form, in the listed member order; trailing members take defaults.
  c = read_criteria(Json::array({"*.txt", false, 2, "abc", Json::array({true, true}), nullptr, nullptr,
                                 Json::array({3, "weeks"})}));
  ASSERT_TRUE(c.ok()) << c.error();
  // Positions 0 to 7 are name, regex, depth, text, textOpts, dateBetween, notOlderThan and
  // olderThan. The textOpts array [true, true] sets only its first two flags, and size, attrs and
  // dupes are left out.
  EXPECT_EQ(c->name, "*.txt");
  EXPECT_EQ(c->depth, 2);
  EXPECT_EQ(c->text, "abc");
  EXPECT_TRUE(c->textOpts.wholeWords && c->textOpts.caseSensitive && !c->textOpts.regex);
  ASSERT_TRUE(c->olderThan);
  EXPECT_EQ(c->olderThan->unit, "weeks");
  EXPECT_FALSE(c->dupes);

  // A one-element Age array lacks the required unit, which gives the positional length message.
  auto bad = read_criteria(Json{{"olderThan", Json::array({3})}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid length 1, expected struct Age with 2 elements");

  // A root can be positional too, in the order drive, path, label.
  auto roots = read_roots(Json::array({Json::array({"c", Json::array({"tmp"}), "x"})}));
  ASSERT_TRUE(roots.ok()) << roots.error();
  EXPECT_EQ(roots->at(0).drive, "c");
}

TEST(FindArgs, RootResolutionFailuresSendNothingAndForgetTheId) {
  test::TempHome home;
  struct Case {
    Json roots;
    std::string want;
  } cases[] = {
      {Json::array({Json{{"drive", "CD"}, {"path", Json::array()}, {"label", "x"}}}), "Bad drive"},
      {Json::array({test::root_of(home.path()), Json{{"drive", "C"}, {"path", {"tmp", ".."}}, {"label", "x"}}}),
       "Invalid name: .."},
  };
  // Resolution runs after reading. Drive "CD" is rejected, and a ".." path part fails even after
  // an earlier valid root; either way no events are sent and no cancel flag remains.
  for (const auto& c : cases) {
    auto st = std::make_shared<AppState>();
    auto r = test::run_fs_find(c.roots, Json::object(), 44, st);
    ASSERT_TRUE(r.answer.is_error());
    EXPECT_EQ(r.answer.text, c.want);
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(st->cancel_flags.empty());
  }
  // A lower-case letter resolves like the capital.
  Json lower = test::root_of(home.path());
  lower["drive"] = "c";
  auto r = test::run_fs_find(Json::array({lower}), Json::object());
  ASSERT_FALSE(r.answer.is_error()) << r.answer.text;
}

TEST(FindArgs, CriteriaFailuresComeNameFirst) {
  struct Case {
    Json criteria;
    std::string prefix;
  } cases[] = {
      {{{"name", "*"}, {"regex", true}, {"text", "("}, {"textOpts", {{"regex", true}}}}, "Invalid RegEx: "},
      {{{"text", "("}, {"textOpts", {{"regex", true}}}}, "Invalid RegEx: missing )"},
      {{{"text", "4 8 6"}, {"textOpts", {{"hex", true}}}},
       "The text is not valid hexadecimal (write pairs of digits, e.g. 00 1F 4A)."},
      {{{"text", "0x48"}, {"textOpts", {{"hex", true}}}},
       "The text is not valid hexadecimal (write pairs of digits, e.g. 00 1F 4A)."},
  };
  // The regex name and the content text are prepared before any walk, so an invalid one fails the
  // call even with no roots. Hex text must be pairs of digits without a 0x prefix.
  for (const auto& c : cases) {
    auto st = std::make_shared<AppState>();
    // Empty roots: the criteria are still prepared.
    auto r = test::run_fs_find(Json::array(), c.criteria, 9, st);
    ASSERT_TRUE(r.answer.is_error()) << c.criteria.dump();
    EXPECT_EQ(r.answer.text.rfind(c.prefix, 0), 0u) << r.answer.text;
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(st->cancel_flags.empty());
  }
  // With a regex name of "*" the name error wins over a bad content expression.
  auto r = test::run_fs_find(Json::array(), {{"name", "*"}, {"regex", true}, {"text", "("}, {"textOpts", {{"regex", true}}}});
  // The content expression's own message must not appear, which shows the name was checked first.
  EXPECT_EQ(r.answer.text.find("missing )"), std::string::npos) << r.answer.text;
}

TEST(FindEvents, JsonMemberOrder) {
  // Strings containing a quote exercise escaping; mtime, a whole number, is written with .0, and
  // attrs 0x21 appears in decimal as 33.
  FindHit h;
  h.path = {"tmp", "a\"b"};
  h.rel = "a\"b";
  h.name = "a\"b";
  h.size = 5;
  h.mtime = 1700000000123;
  h.attrs = 0x21;
  h.root = 2;
  EXPECT_EQ(find_hit_event_json(h, 4),
            R"({"kind":"hit","hit":{"path":["tmp","a\"b"],"rel":"a\"b","name":"a\"b","isDir":false,"size":5,)"
            R"("mtime":1700000000123.0,"attrs":33,"root":2},"hits":4})");
  h.group = 0;
  // Setting group adds it as the last member of hit, right after root.
  EXPECT_NE(find_hit_event_json(h, 4).find(R"("root":2,"group":0})"), std::string::npos);
  // The JSON escaping doubles the backslash in the dir text.
  EXPECT_EQ(find_dir_event_json("L:\\x", 33, 2), R"({"kind":"dir","dir":"L:\\x","scanned":33,"hits":2})");
  // FindSummary is filled as hits, scanned, truncated, so {3, 4, true} means 3 hits and 4 scanned;
  // the done event lists scanned first, and the summary lists hits first.
  EXPECT_EQ(find_done_event_json({3, 4, true}), R"({"kind":"done","scanned":4,"hits":3,"truncated":true})");
  EXPECT_EQ(find_summary_json({3, 4, false}), R"({"hits":3,"scanned":4,"truncated":false})");
  // Control characters in names stay valid JSON.
  std::string s;
  append_json_string(s, std::string("a\x01\n", 3));
  EXPECT_EQ(Json::parse(s).get<std::string>(), std::string("a\x01\n", 3));
}

}  // namespace
}  // namespace qv
