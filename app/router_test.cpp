#include "app/router.hpp"

#include <gtest/gtest.h>

#include "app/test_support.hpp"

namespace qv {
namespace {

TEST(Router, NamesMatchExactly) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"fs_list", true},  {"FS_LIST", false},  {"fs_lis", false},
      {"fs_du", true},    {"fs_d", false},     {"remote_forget_password", true},
      {"remote_forget_passwordx", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name) != nullptr, c.found) << c.name;
}

TEST(Router, UnknownNameIsNotFound) {
  auto st = std::make_shared<AppState>();
  auto a = test::call(st, "fs_lisT", Json::object());
  EXPECT_TRUE(a.is_error());
  EXPECT_EQ(a.text, "Command fs_lisT not found");
}

}  // namespace
}  // namespace qv
