/*
 * Pins the exact argument error texts the page shows and the reading rules behind them: optional
 * and extra members, out-of-range numbers, raw-body calls and channel references.
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

#include "app/test_support.hpp"

namespace qv {
namespace {

// The argument errors the page shows, text for text.
TEST(ArgumentErrors, ExactTexts) {
  // Each case feeds one bad argument set to a command and expects the full error text, which names
  // the first key that fails.
  auto st = std::make_shared<AppState>();
  struct Case {
    const char* cmd;
    const char* args;
    const char* text;
  } cases[] = {
      {"fs_abs", R"({})", "invalid args `drive` for command `fs_abs`: command fs_abs missing required key drive"},
      {"fs_abs", R"({"drive":1,"path":[]})",
       "invalid args `drive` for command `fs_abs`: invalid type: integer `1`, expected a string"},
      {"fs_abs", R"({"drive":"C","path":"etc"})",
       "invalid args `path` for command `fs_abs`: invalid type: string \"etc\", expected a sequence"},
      {"fs_abs", R"({"drive":"C","path":["a",2]})",
       "invalid args `path` for command `fs_abs`: invalid type: integer `2`, expected a string"},
      {"fs_cancel", R"({"op":-1})", "invalid args `op` for command `fs_cancel`: invalid value: integer `-1`, expected u32"},
      {"fs_cancel", R"({"op":1.5})",
       "invalid args `op` for command `fs_cancel`: invalid type: floating point `1.5`, expected u32"},
      {"fs_cancel", R"({"op":4294967296})",
       "invalid args `op` for command `fs_cancel`: invalid value: integer `4294967296`, expected u32"},
      {"fs_cancel", R"({"op":"7"})", "invalid args `op` for command `fs_cancel`: invalid type: string \"7\", expected u32"},
      {"fs_pause", R"({"op":7})", "invalid args `paused` for command `fs_pause`: command fs_pause missing required key paused"},
      {"fs_pause", R"({"op":7,"paused":"yes"})",
       "invalid args `paused` for command `fs_pause`: invalid type: string \"yes\", expected a boolean"},
      {"fs_locate", R"([1,2])", "invalid args `paths` for command `fs_locate`: command fs_locate missing required key paths"},
  };
  // test::call runs the named command on the parsed JSON. Every case must fail, and the streamed
  // command and args identify the case when one does not.
  for (const auto& c : cases) {
    auto a = test::call(st, c.cmd, Json::parse(c.args));
    ASSERT_TRUE(a.is_error()) << c.cmd << " " << c.args;
    EXPECT_EQ(a.text, c.text);
  }
  // Nothing was created by the failed calls.
  EXPECT_TRUE(st->cancel_flags.empty());
  // Together with the cancel check above, this requires each command to reject its arguments
  // before any flag is registered for its op.
  EXPECT_TRUE(st->pause_flags.empty());
}

TEST(ArgumentErrors, RawBodyCallNamesFirstKey) {
  auto st = std::make_shared<AppState>();
  test::CallOptions o;
  // Any body makes this a raw-body call. The error names drive, the first key fs_abs reads, even
  // though the JSON arguments are empty.
  o.body = Bytes{1, 2, 3};
  auto a = test::call(st, "fs_abs", Json::object(), o);
  EXPECT_EQ(a.text,
            "invalid args `drive` for command `fs_abs`: command fs_abs expected a value for key drive but the IPC call "
            "used a bytes payload");
}

TEST(Arguments, OptionalAndExtraMembers) {
  CommandCall c;
  c.name = "x_cmd";
  // Holds a null optional key, an unknown key foo that readers ignore, the largest u64, and a
  // float.
  c.args = Json::parse(R"({"limit":null,"foo":1,"big":18446744073709551615,"n":2.5})");
  Args a(c);
  auto lim = a.opt_u64("limit");
  ASSERT_TRUE(lim.ok());
  EXPECT_FALSE(lim->has_value());
  auto missing = a.opt_text("absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(*a.u64("big"), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(*a.number("n"), 2.5);
  // 18446744073709551615 is in range for u64 but not for u32, so the same member reads under one
  // and fails under the other.
  EXPECT_FALSE(a.u32("big").ok());
}

TEST(Arguments, ChannelReference) {
  auto caller = std::make_shared<test::TestCaller>();
  caller->make_channel(42);
  CommandCall c;
  c.name = "fs_hash";
  c.caller = caller;
  // An empty id, a non-digit, a wrong prefix, and a well-formed id with no channel behind it; only
  // 42 was made, so 43 fails at lookup.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x", "CHANNEL:42", "__CHANNEL__:43"}) {
    c.args = Json{{"progress", bad}};
    EXPECT_FALSE(Args(c).channel("progress").ok()) << bad;
  }
  c.args = Json{{"progress", "__CHANNEL__:42"}};
  EXPECT_TRUE(Args(c).channel("progress").ok());
}

}  // namespace
}  // namespace qv
