// The registry, window and error-text commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "app/errors.hpp"
#include "app/test_support.hpp"

namespace qv {
namespace {

// The largest u32 op is accepted, and cancelling twice keeps the flag set without error.
TEST(Registry, CancelBeforeStartIsHonoured) {
  auto st = std::make_shared<AppState>();
  EXPECT_EQ(test::call(st, "fs_cancel", Json{{"op", 4294967295u}}).text, "null");
  EXPECT_TRUE(op_cancel_flag(*st, 4294967295u)->get());
  EXPECT_EQ(test::call(st, "fs_cancel", Json{{"op", 4294967295u}}).text, "null");
  EXPECT_TRUE(op_cancel_flag(*st, 4294967295u)->get());
}

// A flag fetched before the commands sees their changes, because both refer to one shared object.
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
  // Finishing an unknown op is not an error.
  EXPECT_EQ(test::call(st, "fs_op_done", Json{{"op", 12345}}).text, "null");
}

// The cases show the label filter: digits pass whole, and "a_b c-1" loses its underscore and
// space. Labels of only punctuation, empty labels and labels of non-ASCII bytes are all refused.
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
  // Only the two accepted labels reached the caller, each with the "win-" prefix.
  EXPECT_EQ(caller->opened, (std::vector<std::string>{"win-1734000000000", "win-abc-1"}));
  // The same label twice: the shell's refusal, the first window kept.
  auto again = test::call(st, "app_new_window", Json{{"label", "1734000000000"}}, o);
  EXPECT_TRUE(again.is_error());
  EXPECT_EQ(caller->opened.size(), 2u);
}

// Eight errno values map to fixed texts, with EPERM sharing the text of EACCES.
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
  // Each mapped code answers its fixed text.
  for (const auto& c : cases) EXPECT_EQ(io_error_text(c.e), c.text);
  // Everything else is the system's own message with nothing added.
  for (int e : {EDQUOT, ETXTBSY, ENOTDIR, EISDIR, EXDEV, ENAMETOOLONG, ELOOP, EIO, 9999})
    EXPECT_EQ(io_error_text(e), system_message(e)) << e;
}

// strip_os_error cuts at the first " (os error" and keeps the text before it, so a message made
// only of that suffix becomes empty.
TEST(ErrorTexts, MessagesAreCut) {
  EXPECT_EQ(strip_os_error("Cannot read: Is a directory (os error 21)"), "Cannot read: Is a directory");
  EXPECT_EQ(strip_os_error(" (os error 1)"), "");
  EXPECT_EQ(strip_os_error("a (os error 1) b (os error 2)"), "a");
  EXPECT_EQ(strip_os_error("unexpected end of file"), "unexpected end of file");
  // A mapped code's text replaces the supplied message entirely.
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory), "custom (os error 2)"),
            "Not found");
}

// The status command answers false whatever arguments it gets.
TEST(Integration, StatusIgnoresArguments) {
  auto st = std::make_shared<AppState>();
  EXPECT_EQ(test::call(st, "integration_status", Json{{"x", 1}}).text, "false");
}

}  // namespace
}  // namespace qv
