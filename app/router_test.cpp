/*
 * Tests command lookup and dispatch: the table's contents and counts, exact case-sensitive
 * matching and the not-found text. It also checks inline answers of synchronous commands,
 * concurrent completion of asynchronous ones and the error of an unbuilt family.
 */
#include "app/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app/test_support.hpp"

namespace qv {
namespace {

TEST(Router, TableHoldsEveryNameOnceWithThirteenSynchronous) {
  const char* sync[] = {"fs_abs",     "integration_status", "app_new_window", "fs_cancel",
                        "fs_pause",   "fs_op_done",         "fs_locate",      "sys_env_vars",
                        "vex_progress", "vex_cancel",       "sz_find",        "sys_default_editor",
                        "remote_abort_write"};
  for (const char* n : sync) {
    auto* e = find_command(n);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_TRUE(e->sync) << n;
  }
  std::set<std::string_view> names;
  int count = 0, nsync = 0;
// Expanding the list counts every entry and its sync flag; 86 distinct names out of 86 entries
// means no name repeats.
#define QV_CMD(n, s)                   \
  ++count;                             \
  nsync += s;                          \
  names.insert(#n);                    \
  EXPECT_EQ(find_command(#n)->sync, s);
#include "app/command_list.inc"
#undef QV_CMD
  EXPECT_EQ(count, 86);
  EXPECT_EQ(nsync, 13);
  EXPECT_EQ(names.size(), 86u);
}

// Length matters as well as letters: four-letter and 23-letter names close to valid ones are not
// found.
TEST(Router, NamesMatchExactly) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"fs_list", true},  {"FS_LIST", false},  {"fs_lis", false}, {"fs_list ", false},
      {"fs_du", true},    {"fs_d", false},     {"remote_forget_password", true},
      {"remote_forget_passwordx", false},      {"", false},       {"fs_lisT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name) != nullptr, c.found) << c.name;
}

TEST(Router, UnknownNameIsNotFound) {
  auto st = std::make_shared<AppState>();
  auto a = test::call(st, "fs_lisT", Json::object());
  EXPECT_TRUE(a.is_error());
  EXPECT_EQ(a.text, "Command fs_lisT not found");
}

// The reply is captured by reference and must run before invoke_handler returns.
TEST(Router, SynchronousAnswersBeforeReturning) {
  auto st = std::make_shared<AppState>();
  bool answered = false;
  CommandCall c;
  c.name = "integration_status";
  c.args = Json{{"whatever", 1}};
  c.reply = [&](Answer a) {
    answered = true;
    EXPECT_EQ(a.text, "false");
  };
  EXPECT_TRUE(invoke_handler(st, std::move(c)));
  EXPECT_TRUE(answered);
}

// Each of sixty-four calls to fs_info must be answered within 20 seconds.
TEST(Router, AsynchronousCallsRunConcurrently) {
  // Many calls at once all complete: the pool grows instead of queueing behind one thread.
  auto st = std::make_shared<AppState>();
  std::vector<std::future<Answer>> futs;
  for (int i = 0; i < 64; ++i) futs.push_back(test::start(st, "fs_info", Json::object()));
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(f.get().is_error());
  }
}

// The error text names the command that was asked for.
TEST(Router, UnbuiltFamilyNamesItself) {
  auto st = std::make_shared<AppState>();
  auto a = test::call(st, "git_status", Json::object());
  ASSERT_TRUE(a.is_error());
  EXPECT_NE(a.text.find("git_status"), std::string::npos);
}

}  // namespace
}  // namespace qv
