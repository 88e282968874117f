#pragma once
// Shared by the store tests: both stores pointed at fresh files in a temporary home,
// and direct access to those files through a second SQLite connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "app/test_support.hpp"
#include "stores/store.hpp"

namespace qv::test {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tags_file = home.sub("tags.db");
    sizes_file = home.sub("sizes.db");
    setenv("QUORVANTILE_TAGS_DB", tags_file.c_str(), 1);
    setenv("QUORVANTILE_SIZES_DB", sizes_file.c_str(), 1);
    reset_stores_for_tests();
  }
  void TearDown() override {
    reset_stores_for_tests();
    set_store_clock(nullptr);
    set_store_busy_timeout_for_tests(5000);
    unsetenv("QUORVANTILE_TAGS_DB");
    unsetenv("QUORVANTILE_SIZES_DB");
  }
  // Runs SQL on the file through a connection of the test's own.
  void sql(const std::string& file, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
    std::string m = msg ? msg : "";
    sqlite3_free(msg);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << m;
  }
  // The sqlite3 program's answer to a query, lines joined by "\n".
  std::string query(const std::string& file, const std::string& text) {
    std::string out = run_capture("sqlite3 '" + file + "' \"" + text + "\"");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempHome home;
  std::string tags_file, sizes_file;
};

}  // namespace qv::test
