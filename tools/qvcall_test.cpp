// The line mode of qvcall: every line, however malformed, gets one answer, and the lines
// after it are still run.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/test_support.hpp"
#include "fs/access_testing.hpp"

namespace qv {
namespace {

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
  std::string out = test::run_capture(test::qvcall() + " - < " + test::shell_quote(home.sub("in")) + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  std::multiset<std::string> got, want;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) got.insert(Json::parse(l).dump());
  for (const auto& c : cases) want.insert(c.answer.dump());
  EXPECT_EQ(got, want) << out;
}

}  // namespace
}  // namespace qv
