// Archive failures as the page receives them, and the shared progress record's commands.
#include <gtest/gtest.h>

#include "app/test_support.hpp"
#include "archive_cmds/archive_errors.hpp"
#include "vexarc/progress.hpp"

namespace qv {
namespace {

using vexarc::ErrorKind;

// Each case feeds a kind and message to archive_error_text. For example, "Wait..." loses all three
// trailing periods and gains one, and "..." alone becomes ".". "End. " keeps its period and gains
// another, because a blank ends it. Password and LegalNotAccepted messages keep their text
// untouched after the marker, so "No password.." keeps both periods.
TEST(ArchiveErrorText, MarkersAndThePeriodRule) {
  struct Case {
    ErrorKind kind;
    const char* message;
    const char* want;
  } cases[] = {
      {ErrorKind::Failed, "Cancelled.", "Cancelled."},
      {ErrorKind::Failed, "Cancelled", "Cancelled."},
      {ErrorKind::Damaged, "Archive header is truncated", "Archive header is truncated."},
      {ErrorKind::Damaged, "Wait...", "Wait."},
      {ErrorKind::RejectedInput, "", "."},
      {ErrorKind::NothingMatched, "...", "."},
      {ErrorKind::Failed, "End. ", "End. ."},
      {ErrorKind::Failed, "More\xE2\x80\xA6", "More\xE2\x80\xA6."},
      {ErrorKind::Failed, "Archive 'a' already exists.\nuse -o+", "Archive 'a' already exists.\nuse -o+."},
      {ErrorKind::Password, "Wrong password, or the archive is damaged / has been tampered with.",
       "VEX_PASSWORD:Wrong password, or the archive is damaged / has been tampered with."},
      {ErrorKind::Password, "No password..", "VEX_PASSWORD:No password.."},
      {ErrorKind::LegalNotAccepted, "not accepted", "VEX_LEGAL:not accepted"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(archive_error_text({c.kind, c.message}), c.want) << int(c.kind) << " " << c.message;
}

// Drives the process-wide progress record directly and reads it back through vex_progress. The
// reset and phase 0 at both ends leave the shared record as other tests expect it.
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
  // done 150 over total 100 comes back clamped to 100. filesDone 7 over filesTotal 0 is left
  // alone. The params object is ignored.
  EXPECT_EQ(test::call(st, "vex_progress", Json{{"ignored", 1}}).text,
            R"({"done":100,"total":100,"phase":2,"filesDone":7,"filesTotal":0})");
  p.total = 0;
  // With total 0, done is not clamped, so 150 comes through.
  EXPECT_EQ(Json::parse(test::call(st, "vex_progress", Json::object()).text)["done"], 150);
  // vex_cancel answers null on each call, and repeated calls still leave the record cancelled.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::call(st, "vex_cancel", Json::object()).text, "null");
  EXPECT_TRUE(p.cancelled());
  p.reset();
  p.phase = 0;
}

}  // namespace
}  // namespace qv
