// qvcall itself: in its line mode every line, however malformed, gets one answer and the lines
// after it are still run; the timing marks a benchmark asks for leave every answer alone.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <sstream>

#include "app/test_support.hpp"
#include "fs/access_testing.hpp"

namespace qv {
namespace {

// All lines go to a single process. A line without an "id" key is answered without one, and a line
// whose "cmd" is missing or not a text gets the same "cmd" error.
TEST(QvcallLines, MalformedLinesAreAnsweredAndTheRestGoOn) {
  test::TempHome home;
  const std::string bad_cmd = "bad request line: \"cmd\" must be a text";
  const std::string bad_headers = "bad request line: \"headers\" must be an object of texts";
  struct Case {
    std::string line;
    Json answer;
  } cases[] = {
      {"[1,2]", {{"error", "bad request line: not a JSON object"}}},
      {"\"text\"", {{"error", "bad request line: not a JSON object"}}},
      {"7", {{"error", "bad request line: not a JSON object"}}},
      {R"({"id":1,"cmd":5})", {{"id", 1}, {"error", bad_cmd}}},
      {R"({"id":"two","args":{}})", {{"id", "two"}, {"error", bad_cmd}}},
      {R"({"cmd":null})", {{"error", bad_cmd}}},
      {R"({"id":3,"cmd":"fs_write","headers":[1]})", {{"id", 3}, {"error", bad_headers}}},
      {R"({"id":4,"cmd":"fs_write","headers":{"x-tb":5}})", {{"id", 4}, {"error", bad_headers}}},
      {R"({"id":5,"cmd":"fs_write","headers":"x"})", {{"id", 5}, {"error", bad_headers}}},
      {R"({"id":6,"cmd":"fs_write","bodyFile":12})", {{"id", 6}, {"error", "bad request line: \"bodyFile\" must be a text"}}},
      {R"({"id":7,"cmd":"fs_abs","args":{"drive":"C","path":["tmp"]}})", {{"id", 7}, {"ok", "/tmp"}}},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  test::write_file(home.sub("in"), input);
  int status = -1;
  // Standard error is discarded because channel messages go there. Only the answer lines on
  // standard output are compared.
  std::string out = test::run_capture(test::qvcall() + " - < " + test::shell_quote(home.sub("in")) + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  // Answers are compared as multisets because line mode writes each answer as its call completes,
  // so their order is not fixed.
  std::multiset<std::string> got, want;
  std::istringstream lines(out);
  // Parsing and dumping each line again normalizes its key order, so it can be compared with the
  // expected JSON.
  for (std::string l; std::getline(lines, l);) got.insert(Json::parse(l).dump());
  for (const auto& c : cases) want.insert(c.answer.dump());
  EXPECT_EQ(got, want) << out;
}

// The timing marks a benchmark asks for change nothing of what a call prints or answers, and
// give one line of four times in the order the call passed them.
TEST(QvcallMarks, MarksLeaveTheAnswerAloneAndComeInOrder) {
  test::TempHome home;
  // The data holds a NUL and a newline, so any change to the bytes in transit would show up in the
  // comparison.
  test::write_file(home.sub("data.bin"), std::string("abc\0def\n", 8));
  struct Case {
    const char* what;
    std::string name;
    Json args;
    int status;
  } cases[] = {
      {"a JSON answer, synchronous", "fs_abs", test::loc(home.path()), 0},
      {"bytes, from the pool", "fs_read", test::loc(home.sub("data.bin")), 0},
      {"an error", "fs_read", test::loc(home.sub("missing")), 1},
  };
  for (const auto& c : cases) {
    const std::string line = test::qvcall() + " " + c.name + " " + test::shell_quote(c.args.dump()) + " 2> " +
                             test::shell_quote(home.sub("err"));
    int plain_status = -1, marked_status = -1;
    const std::string plain = test::run_capture(line, &plain_status);
    const std::string plain_err = test::read_file(home.sub("err"));
    const std::string marks = home.sub("marks");
    // This is the same command line with QVCALL_MARKS set, and it must not change anything the
    // call prints or returns.
    const std::string marked =
        test::run_capture("QVCALL_MARKS=" + test::shell_quote(marks) + " " + line, &marked_status);
    EXPECT_TRUE(WIFEXITED(plain_status) && WEXITSTATUS(plain_status) == c.status) << c.what << ": " << plain_status;
    EXPECT_EQ(marked_status, plain_status) << c.what;
    EXPECT_EQ(marked, plain) << c.what;
    EXPECT_EQ(test::read_file(home.sub("err")), plain_err) << c.what;
    std::smatch m;
    const std::string got = test::read_file(marks);
    // The marks file is opened for appending, so it holds exactly one line only because it is
    // removed at the end of each case.
    ASSERT_TRUE(std::regex_match(got, m, std::regex("main=(\\d+) call=(\\d+) answer=(\\d+) written=(\\d+)\n")))
        << c.what << ": " << got;
    std::int64_t at[4];
    for (int i = 0; i < 4; ++i) at[i] = std::stoll(m[i + 1].str());
    // Each time is a CLOCK_MONOTONIC reading, so it must be positive and must not decrease from
    // main to call to answer to written.
    EXPECT_GT(at[0], 0) << c.what;
    EXPECT_LE(at[0], at[1]) << c.what;
    EXPECT_LE(at[1], at[2]) << c.what;
    EXPECT_LE(at[2], at[3]) << c.what;
    std::remove(marks.c_str());
  }
  // Read without a redirect of standard error, the output must still be all 8 bytes, including the
  // NUL.
  EXPECT_EQ(test::run_capture(test::qvcall() + " fs_read " + test::shell_quote(test::loc(home.sub("data.bin")).dump())),
            std::string("abc\0def\n", 8));
}

}  // namespace
}  // namespace qv
