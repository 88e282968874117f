#include "fs/remove_many.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fs/ops_testing.hpp"

namespace qv {
namespace {

using opstest::exists;
using opstest::lstat_of;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemoveManyTest : public opstest::OpsTest {
 protected:
  Json args(const std::string& folder, const std::vector<std::string>& names, bool trash = false,
            std::uint32_t op = 9) {
    return Json{{"drive", "C"}, {"path", loc(folder)}, {"names", names}, {"trash", trash}, {"op", op},
                {"progress", "__CHANNEL__:1"}};
  }
  Json remove_many(const std::string& folder, const std::vector<std::string>& names, bool trash = false) {
    auto a = run("fs_remove_many", args(folder, names, trash));
    EXPECT_FALSE(a.is_error()) << a.text;
    return a.is_error() ? Json() : Json::parse(a.text);
  }
  bool op_known(std::uint32_t op) {
    std::lock_guard a(st->cancel_mu);
    std::lock_guard b(st->pause_mu);
    return st->cancel_flags.count(op) || st->pause_flags.count(op);
  }
};

Json result(std::vector<std::string> removed, std::vector<std::string> errors, std::uint64_t count, bool cancelled) {
  OJson j;
  j["removed"] = removed;
  j["errors"] = errors;
  j["errorCount"] = count;
  j["cancelled"] = cancelled;
  return Json::parse(j.dump());
}

TEST_F(RemoveManyTest, NothingToRemove) {
  fs::create_directory(p("f"));
  EXPECT_EQ(remove_many("f", {}), result({}, {}, 0, false));
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(op_known(9));
  auto a = run("fs_remove_many", Json{{"drive", "9"}, {"path", Json::array()}, {"names", Json::array()},
                                      {"trash", false}, {"op", 9}, {"progress", "__CHANNEL__:1"}});
  EXPECT_EQ(a.text, "Bad drive");
}

// A bad name anywhere fails the whole call before anything is touched.
TEST_F(RemoveManyTest, BadNamesRemoveNothing) {
  opstest::write_file(p("f/a"), "a");
  struct Case {
    std::vector<std::string> names;
    const char* expected;
  } cases[] = {
      {{"a", ""}, "Invalid name"},
      {{"a", ".."}, "Invalid name: .."},
      {{"a", "x/y"}, "Invalid name: x/y"},
      {{"a", "."}, "Invalid name: ."},
      {{"."}, "Invalid name: ."},
  };
  for (const auto& c : cases) {
    for (bool trash : {false, true}) {
      auto a = run("fs_remove_many", args("f", c.names, trash));
      EXPECT_EQ(a.text, c.expected);
      EXPECT_TRUE(exists(p("f/a")));
    }
  }
  // The drive root as the folder with "." as the name would be the root itself.
  auto a = run("fs_remove_many", Json{{"drive", "C"}, {"path", Json::array()}, {"names", {"."}}, {"trash", false},
                                      {"op", 9}, {"progress", "__CHANNEL__:1"}});
  EXPECT_EQ(a.text, "Invalid name: .");
  EXPECT_TRUE(messages().empty());
}

TEST_F(RemoveManyTest, AFolderOfThreeFilesAndItsProgress) {
  for (auto n : {"x", "y", "z"}) opstest::write_file(p("f/tree/") + n, n);
  opstest::write_file(p("f/single"), "s");
  fs::create_directory_symlink(p("outside"), p("f/tree/link"));
  opstest::write_file(p("outside/keep"), "k");
  EXPECT_EQ(remove_many("f", {"tree", "single"}), result({"tree", "single"}, {}, 0, false));
  EXPECT_FALSE(exists(p("f/tree")));
  EXPECT_FALSE(exists(p("f/single")));
  EXPECT_TRUE(exists(p("outside/keep")));
  auto m = messages();
  ASSERT_GE(m.size(), 4u);
  // The first listing, the forced end of counting (the first item, the full total, none
  // done), and the forced end of each item.
  EXPECT_EQ(m.front(), Json::parse(R"({"phase":"count","done":0,"total":1,"name":"tree"})"));
  auto end_of_count = std::find(m.begin(), m.end(), Json::parse(R"({"phase":"count","done":0,"total":6,"name":"tree"})"));
  EXPECT_NE(end_of_count, m.end());
  EXPECT_EQ(m[m.size() - 2], Json::parse(R"({"phase":"delete","done":5,"total":6,"name":"tree"})"));
  EXPECT_EQ(m.back(), Json::parse(R"({"phase":"delete","done":6,"total":6,"name":"single"})"));
  EXPECT_FALSE(op_known(9));
}

// The answer's keys keep their order (progress keys are checked on qvcall's raw output).
TEST_F(RemoveManyTest, KeysInOrder) {
  opstest::write_file(p("f/a"), "a");
  auto a = run("fs_remove_many", args("f", {"a"}));
  EXPECT_EQ(a.text, R"({"removed":["a"],"errors":[],"errorCount":0,"cancelled":false})");
}

TEST_F(RemoveManyTest, CancelBeforeTheStart) {
  opstest::write_file(p("f/a"), "a");
  opstest::write_file(p("f/b/c"), "c");
  op_cancel_flag(*st, 9)->set(true);
  EXPECT_EQ(remove_many("f", {"a", "b"}), result({}, {}, 0, true));
  EXPECT_TRUE(exists(p("f/a")));
  EXPECT_TRUE(exists(p("f/b/c")));
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(op_known(9));
}

// An item removed by someone else before its turn counts as done and as removed.
TEST_F(RemoveManyTest, VanishedItemsCountAsRemoved) {
  opstest::write_file(p("f/a"), "a");
  opstest::write_file(p("f/b"), "b");
  on_message([this](const Json& m) {
    if (m["phase"] == "count" && m["total"] == 2) fs::remove(p("f/b"));
  });
  EXPECT_EQ(remove_many("f", {"a", "b"}), result({"a", "b"}, {}, 0, false));
  EXPECT_EQ(messages().back(), Json::parse(R"({"phase":"delete","done":2,"total":2,"name":"b"})"));
}

// As nobody: one stuck file gives one error (not one more per folder around it), a
// folder it owns that denies writing is repaired and removed, and only the first 50
// error texts are kept.
TEST_F(RemoveManyTest, ErrorsAsNobody) {
  opstest::write_file(p("w/sub/locked/file"), "f");
  opstest::write_file(p("w/sub/other"), "o");
  opstest::write_file(p("w/mine/ro/a"), "a");
  for (int i = 0; i < 60; ++i) opstest::write_file(p("w/many/" + std::to_string(i)), "");
  ASSERT_EQ(opstest::run_shell("chown -R 65534:65534 " + p("w")).status, 0);
  ASSERT_EQ(::chown(p("w/sub/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(p("w/many").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(p("w/mine/ro").c_str(), 0555), 0);

  auto r = opstest::call_as_nobody("fs_remove_many", args("w", {"sub", "mine"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), result({"mine"}, {"sub/locked/file: Access denied"}, 1, false));
  EXPECT_TRUE(exists(p("w/sub/locked/file")));
  EXPECT_FALSE(exists(p("w/sub/other")));
  EXPECT_FALSE(exists(p("w/mine")));
  EXPECT_EQ(lstat_of(p("w/sub/locked")).st_mode & 07777, 0755u);

  r = opstest::call_as_nobody("fs_remove_many", args("w", {"many"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = Json::parse(r.out);
  EXPECT_EQ(j["errors"].size(), 50u);
  EXPECT_EQ(j["errorCount"], 60);
  EXPECT_EQ(j["removed"], Json::array());
  EXPECT_EQ(j["errors"][0].get<std::string>().rfind("many/", 0), 0u);
}

TEST_F(RemoveManyTest, PauseHoldsTheRemovalAndCancelEndsIt) {
  for (auto n : {"a", "b"}) opstest::write_file(p("f/") + n, n);
  op_pause_flag(*st, 9)->set(true);
  auto fut = start("fs_remove_many", args("f", {"a", "b"}));
  EXPECT_EQ(fut.wait_for(400ms), std::future_status::timeout);
  EXPECT_TRUE(exists(p("f/a")));
  // Counting is not paused: its forced end is out.
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back()["phase"], "count");
  op_cancel_flag(*st, 9)->set(true);
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(Json::parse(fut.get().text), result({}, {}, 0, true));
  EXPECT_TRUE(exists(p("f/a")));

  op_pause_flag(*st, 10)->set(true);
  auto a2 = args("f", {"a", "b"});
  a2["op"] = 10;
  auto fut2 = start("fs_remove_many", a2);
  EXPECT_EQ(fut2.wait_for(250ms), std::future_status::timeout);
  op_pause_flag(*st, 10)->set(false);
  ASSERT_EQ(fut2.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(Json::parse(fut2.get().text), result({"a", "b"}, {}, 0, false));
}

// Unforced messages are at least 40 ms apart; the forced ones all go out.
TEST_F(RemoveManyTest, ProgressIsThrottled) {
  for (int d = 0; d < 20; ++d)
    for (int i = 0; i < 200; ++i) opstest::write_file(p("f/big/" + std::to_string(d) + "/" + std::to_string(i)), "");
  auto j = remove_many("f", {"big"});
  EXPECT_EQ(j["removed"], Json{"big"});
  auto m = messages();
  EXPECT_LT(m.size(), 200u);
  EXPECT_EQ(m.back(), Json::parse(R"({"phase":"delete","done":4021,"total":4021,"name":"big"})"));
  // Messages between the forced ones come only after the time gap, so how many there are
  // depends on the machine's speed; whenever they come they name the entry below the item.
  for (auto& msg : m) {
    const auto name = msg["name"].get<std::string>();
    EXPECT_TRUE(name == "big" || name.rfind("big/", 0) == 0) << name;
  }
}

TEST_F(RemoveManyTest, ToTheTrash) {
  opstest::write_file(p("f/a"), "a");
  opstest::write_file(p("f/d/x"), "x");
  auto r = opstest::run_shell(opstest::qvcall_line("fs_remove_many", args("f", {"a", "missing", "d"}, true)));
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = Json::parse(r.out);
  EXPECT_EQ(j["removed"], (Json{"a", "d"}));
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_EQ(j["errors"][0], "missing: Cannot move to the recycle bin: Error trashing file " + p("f/missing") +
                                ": No such file or directory. Use Shift+Delete to delete permanently.");
  EXPECT_FALSE(exists(p("f/a")));
  EXPECT_FALSE(exists(p("f/d")));
  auto list = opstest::run_shell("dbus-run-session -- gio trash --list").out;
  EXPECT_NE(list.find("\t" + p("f/a") + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\t" + p("f/d") + "\n"), std::string::npos) << list;
  // In trash mode an item's whole count is done at once; a failed move adds nothing.
  EXPECT_NE(r.err.find(R"({"phase":"trash","done":3,"total":4,"name":"d"})"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv
