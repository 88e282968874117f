/*
 * Checks that run_blocking_task passes plain values and Results through and turns escaped
 * exceptions into numbered panic texts.
 */
#include "app/pool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

TEST(BlockingTask, AnswersResultsAndTurnsEscapedExceptionsIntoText) {
  auto plain = run_blocking_task([] { return 41 + 1; });
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, 42);
  // A failing Result comes back unchanged, not wrapped as a panic.
  auto failed = run_blocking_task([]() -> Result<int> { return err("no"); });
  EXPECT_EQ(failed.error(), "no");
  auto done = run_blocking_task([] {});
  EXPECT_TRUE(done.ok());

  auto thrown = run_blocking_task([]() -> Status { throw std::runtime_error("bad \"thing\""); });
  ASSERT_FALSE(thrown.ok());
  const std::string& t = thrown.error();
  EXPECT_EQ(t.rfind("task ", 0), 0u) << t;
  EXPECT_NE(t.find(" panicked with message \"bad \\\"thing\\\"\""), std::string::npos) << t;
  // Each task has its own number.
  auto again = run_blocking_task([]() -> int { throw 7; });
  EXPECT_NE(again.error(), t);
  EXPECT_NE(again.error().find("panicked with message"), std::string::npos);
}

}  // namespace
}  // namespace qv
