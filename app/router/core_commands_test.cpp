// The registry, window, error-text and archive progress commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "app/errors.hpp"
#include "app/test_support.hpp"
#include "vexarc/progress.hpp"

namespace qv {
namespace {

TEST(Registry, CancelBeforeStartIsHonoured) {
  auto st = std::make_shared<AppState>();
  EXPECT_EQ(test::call(st, "fs_cancel", Json{{"op", 4294967295u}}).text, "null");
  EXPECT_TRUE(op_cancel_flag(*st, 4294967295u)->get());
  EXPECT_EQ(test::call(st, "fs_cancel", Json{{"op", 4294967295u}}).text, "null");
  EXPECT_TRUE(op_cancel_flag(*st, 4294967295u)->get());
}

TEST(Registry, PauseTogglesAndDoneForgets) {
  auto st = std::make_shared<AppState>();
  auto held = op_pause_flag(*st, 9);
  test::call(st, "fs_pause", Json{{"op", 9}, {"paused", true}});
  EXPECT_TRUE(held->get());
  test::call(st, "fs_pause", Json{{"op", 9}, {"paused", false}});
  EXPECT_FALSE(held->get());
  test::call(st, "fs_pause", Json{{"op", 9}, {"paused", true}});
  test::call(st, "fs_cancel", Json{{"op", 9}});
  EXPECT_EQ(test::call(st, "fs_op_done", Json{{"op", 9}}).text, "null");
  EXPECT_TRUE(st->cancel_flags.empty());
  EXPECT_TRUE(st->pause_flags.empty());
  // A body holding the old flag keeps its value; a new get starts from false.
  EXPECT_TRUE(held->get());
  EXPECT_FALSE(op_pause_flag(*st, 9)->get());
  EXPECT_EQ(test::call(st, "fs_op_done", Json{{"op", 12345}}).text, "null");
}

TEST(Windows, LabelRules) {
  auto st = std::make_shared<AppState>();
  auto caller = std::make_shared<test::TestCaller>();
  test::CallOptions o;
  o.caller = caller;
  struct Case {
    const char* label;
    const char* answer;
  } cases[] = {
      {"1734000000000", "null"},
      {"a_b c-1", "null"},
      {"___ !?", "Bad window label"},
      {"", "Bad window label"},
      {"\xC3\xA9\xC3\xA9", "Bad window label"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::call(st, "app_new_window", Json{{"label", c.label}}, o).text, c.answer);
  EXPECT_EQ(caller->opened, (std::vector<std::string>{"win-1734000000000", "win-abc-1"}));
  // The same label twice: the shell's refusal, the first window kept.
  auto again = test::call(st, "app_new_window", Json{{"label", "1734000000000"}}, o);
  EXPECT_TRUE(again.is_error());
  EXPECT_EQ(caller->opened.size(), 2u);
}

TEST(ErrorTexts, SystemErrors) {
  struct Case {
    int e;
    const char* text;
  } cases[] = {
      {ENOENT, "Not found"},
      {EACCES, "Access denied"},
      {EPERM, "Access denied"},
      {EEXIST, "Already exists"},
      {ENOTEMPTY, "The folder is not empty"},
      {EROFS, "The drive is read-only"},
      {ENOSPC, "The disk is full"},
      {EBUSY, "The file is in use by another program"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_text(c.e), c.text);
  // Everything else is the system's own message with nothing added.
  for (int e : {EDQUOT, ETXTBSY, ENOTDIR, EISDIR, EXDEV, ENAMETOOLONG, ELOOP, EIO, 9999})
    EXPECT_EQ(io_error_text(e), system_message(e)) << e;
}

TEST(ErrorTexts, MessagesAreCut) {
  EXPECT_EQ(strip_os_error("Cannot read: Is a directory (os error 21)"), "Cannot read: Is a directory");
  EXPECT_EQ(strip_os_error(" (os error 1)"), "");
  EXPECT_EQ(strip_os_error("a (os error 1) b (os error 2)"), "a");
  EXPECT_EQ(strip_os_error("unexpected end of file"), "unexpected end of file");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory), "custom (os error 2)"),
            "Not found");
}

TEST(ArchiveProgress, SnapshotClampsAndCancelSets) {
  auto st = std::make_shared<AppState>();
  auto& p = vexarc::archive_progress();
  p.reset();
  p.phase = 0;
  EXPECT_EQ(test::call(st, "vex_progress", Json::object()).text,
            R"({"done":0,"total":0,"phase":0,"filesDone":0,"filesTotal":0})");
  p.done = 150;
  p.total = 100;
  p.files_done = 7;
  p.files_total = 0;
  p.phase = 2;
  EXPECT_EQ(test::call(st, "vex_progress", Json{{"ignored", 1}}).text,
            R"({"done":100,"total":100,"phase":2,"filesDone":7,"filesTotal":0})");
  p.total = 0;
  EXPECT_EQ(Json::parse(test::call(st, "vex_progress", Json::object()).text)["done"], 150);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::call(st, "vex_cancel", Json::object()).text, "null");
  EXPECT_TRUE(p.cancelled());
  p.reset();
  p.phase = 0;
  EXPECT_EQ(test::call(st, "integration_status", Json{{"x", 1}}).text, "false");
}

}  // namespace
}  // namespace qv
