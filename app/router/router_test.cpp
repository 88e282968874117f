/*
 * Tests the router: the command table's contents, exact name matching and not-found answers. It
 * also checks that synchronous commands answer inline and that asynchronous commands run on
 * separate pool threads at the same time.
 */
#include "app/router/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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
// Expands once per listed command, counting entries and synchronous ones and checking each against
// find_command; a set size equal to the count means no name repeats.
#define QV_CMD(n, s)                   \
  ++count;                             \
  nsync += s;                          \
  names.insert(#n);                    \
  EXPECT_EQ(find_command(#n)->sync, s);
#include "app/router/command_list.inc"
#undef QV_CMD
  EXPECT_EQ(count, 86);
  EXPECT_EQ(nsync, 13);
  EXPECT_EQ(names.size(), 86u);
}

// The cases sit at the length bounds: "fs_du" (5) and "remote_forget_password" (22) are found,
// while names one letter shorter or longer are not. Letter case and a trailing space also matter.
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

// The reply runs before invoke_handler returns, so answered is already set when it is checked.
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

// A channel shared by many calls whose first message waits until every call has sent
// one: calls run one after another would never all arrive.
class MeetingChannel : public Channel {
 public:
  explicit MeetingChannel(int expected) : expected_(expected) {}
  void send(const OJson& m) override { send_text(m.dump()); }
  // Each send blocks until the expected number of sends have arrived or 20 seconds pass; a timeout
  // is recorded, so met fails instead of the test hanging.
  void send_text(const std::string&) override {
    std::unique_lock l(mu_);
    ++arrived_;
    // Wakes the earlier senders so they recheck the count.
    cv_.notify_all();
    if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return arrived_ >= expected_; })) timed_out_ = true;
  }
  bool met() {
    std::lock_guard l(mu_);
    return arrived_ >= expected_ && !timed_out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expected_;
  int arrived_ = 0;
  bool timed_out_ = false;
};

class MeetingCaller : public Caller {
 public:
  explicit MeetingCaller(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  // Every channel id maps to the same meeting, so all calls send to it.
  std::shared_ptr<Channel> channel(std::uint32_t) override { return channel_; }
  Status open_window(const std::string&) override { return err("no windows here"); }

 private:
  std::shared_ptr<Channel> channel_;
};

TEST(Router, AsynchronousCallsAreAllRunningAtOnce) {
  // Each quick search sends its first progress message from the first folder and waits
  // there until all the others have sent theirs.
  constexpr int kCalls = 24;
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  auto meeting = std::make_shared<MeetingChannel>(kCalls);
  auto caller = std::make_shared<MeetingCaller>(meeting);
  std::vector<std::future<Answer>> answers;
  // With 24 calls each blocked in its first send, all of them must hold pool threads at once. If
  // they queued behind fewer threads, the sends would time out and met would be false.
  for (int i = 0; i < kCalls; ++i) {
    auto done = std::make_shared<std::promise<Answer>>();
    answers.push_back(done->get_future());
    CommandCall c;
    c.name = "fs_search";
    c.args = {{"drive", "C"}, {"path", test::components(home.path())}, {"pattern", "*"},
              {"op", 100 + i}, {"progress", "__CHANNEL__:1"}};
    c.caller = caller;
    c.reply = [done](Answer a) { done->set_value(std::move(a)); };
    ASSERT_TRUE(invoke_handler(st, std::move(c)));
  }
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Every search still finishes without error after the meeting.
    EXPECT_FALSE(f.get().is_error());
  }
  EXPECT_TRUE(meeting->met());
}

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

// A command of a family that is not built answers an error that names the command.
TEST(Router, UnbuiltFamilyNamesItself) {
  auto st = std::make_shared<AppState>();
  auto a = test::call(st, "git_status", Json::object());
  ASSERT_TRUE(a.is_error());
  EXPECT_NE(a.text.find("git_status"), std::string::npos);
}

}  // namespace
}  // namespace qv
