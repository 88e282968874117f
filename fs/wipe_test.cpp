#include "fs/wipe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "fs/ops_testing.hpp"

namespace qv {
namespace {

using opstest::exists;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1ull << 20;

class WipeTest : public opstest::OpsTest {
 protected:
  Json args(const std::string& folder, const std::vector<std::string>& names, std::uint32_t passes = 1) {
    return Json{{"drive", "C"}, {"path", loc(folder)}, {"names", names}, {"passes", passes}, {"op", 11},
                {"progress", "__CHANNEL__:1"}};
  }
  Answer wipe(const std::string& folder, const std::vector<std::string>& names, std::uint32_t passes = 1) {
    return run("fs_wipe", args(folder, names, passes));
  }
};

Json totals(std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes) {
  return Json{{"files", files}, {"dirs", dirs}, {"bytes", bytes}};
}

TEST_F(WipeTest, NothingToWipe) {
  fs::create_directory(p("f"));
  auto a = wipe("f", {});
  EXPECT_EQ(a.text, R"({"files":0,"dirs":0,"bytes":0})");
  EXPECT_TRUE(messages().empty());
  std::lock_guard l(st->cancel_mu);
  EXPECT_EQ(st->cancel_flags.count(11), 0u);
}

// The writes as the system sees them (strace is the oracle): alternating passes of
// 0x00 and 0xFF over the whole file in writes of at most 1 MiB, then truncation, a sync
// and the deletion.
TEST_F(WipeTest, PassesAsTheSystemSeesThem) {
  QV_NEED_PROGRAM("strace", "strace");
  // Tracing may be forbidden in a container even where strace is installed.
  if (opstest::run_shell("strace -qq -e trace=none true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    std::uint32_t passes;
    std::uint64_t size;
    std::vector<std::string> patterns;  // the first bytes of each write, in order
  } cases[] = {
      {0, 1000, {"\\0\\0\\0\\0"}},
      {1, 1000, {"\\0\\0\\0\\0"}},
      {2, 1000, {"\\0\\0\\0\\0", "\\377\\377\\377\\377"}},
      {3, 3 * MiB,
       {"\\0\\0\\0\\0", "\\0\\0\\0\\0", "\\0\\0\\0\\0", "\\377\\377\\377\\377", "\\377\\377\\377\\377",
        "\\377\\377\\377\\377", "\\0\\0\\0\\0", "\\0\\0\\0\\0", "\\0\\0\\0\\0"}},
  };
  const std::regex write_re(R"re(pwrite64\(\d+, "([^"]*)"\.*, (\d+), (\d+)\) = (\d+))re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passes);
    opstest::write_random(p("f/victim"), c.size, c.passes);
    auto r = opstest::run_shell("strace -f -qq -s 4 -e trace=pwrite64,ftruncate,fsync,unlinkat " +
                             opstest::qvcall_line("fs_wipe", args("f", {"victim"}, c.passes)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out), totals(1, 0, c.size));
    std::vector<std::string> patterns;
    std::uint64_t written = 0;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), write_re), end; it != end; ++it) {
      patterns.push_back((*it)[1]);
      EXPECT_LE(std::stoull((*it)[2]), MiB);
      written += std::stoull((*it)[4]);
    }
    EXPECT_EQ(patterns, c.patterns);
    EXPECT_EQ(written, c.size * std::max(1u, c.passes));
    auto trunc = r.err.find("ftruncate(");
    auto sync = r.err.find("fsync(");
    auto unlink = r.err.find("unlinkat(");
    EXPECT_NE(trunc, std::string::npos);
    EXPECT_LT(trunc, sync);
    EXPECT_LT(sync, unlink);
    EXPECT_FALSE(exists(p("f/victim")));
  }
}

TEST_F(WipeTest, WhatIsWipedAndHow) {
  opstest::write_file(p("f/tree/a"), std::string(5000, 'a'));
  opstest::write_file(p("f/tree/b"), std::string(300, 'b'));
  opstest::write_file(p("f/tree/empty"), "");
  opstest::write_file(p("keep/target"), "the link's target");
  fs::create_symlink(p("keep/target"), p("f/tree/link"));
  fs::create_directory_symlink(p("keep"), p("f/dirlink"));
  opstest::write_file(p("f/ro"), "read-only");
  ASSERT_EQ(::chmod(p("f/ro").c_str(), 0444), 0);
  auto a = wipe("f", {"tree", "dirlink", "ro"}, 2);
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(Json::parse(a.text), totals(6, 1, 5309));
  for (auto n : {"f/tree", "f/dirlink", "f/ro"}) EXPECT_FALSE(exists(p(n))) << n;
  EXPECT_EQ(opstest::read_file(p("keep/target")), "the link's target");
  auto m = messages();
  ASSERT_EQ(m.size(), 7u);  // one per entry, unthrottled
  EXPECT_EQ(m[3], totals(4, 0, 5300));  // the tree's four entries, then the tree itself
  EXPECT_EQ(m[4], totals(4, 1, 5300));
  EXPECT_EQ(m.back(), Json::parse(a.text));
  std::lock_guard l(st->cancel_mu);
  EXPECT_EQ(st->cancel_flags.count(11), 0u);
}

// A file with other hard links is left whole (its other names keep every byte) and
// named in the answer; everything else is wiped. An empty linked file is only unlinked.
TEST_F(WipeTest, HardLinkedFilesAreLeftWhole) {
  opstest::write_file(p("f/a"), std::string(70000, 'a'));
  fs::create_directories(p("other"));
  ASSERT_EQ(::link(p("f/a").c_str(), p("other/b").c_str()), 0);
  opstest::write_file(p("f/tree/c"), std::string(3000, 'c'));
  ASSERT_EQ(::link(p("f/tree/c").c_str(), p("other/d").c_str()), 0);
  opstest::write_file(p("f/tree/plain"), "plain");
  opstest::write_file(p("f/empty"), "");
  ASSERT_EQ(::link(p("f/empty").c_str(), p("other/empty").c_str()), 0);
  opstest::write_file(p("f/solo"), "solo");

  auto a = wipe("f", {"a", "tree", "empty", "solo"}, 2);
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.text, "a has other links; wiping it would destroy them, and 1 more such files were left in place too.");
  EXPECT_EQ(opstest::read_file(p("other/b")), std::string(70000, 'a'));
  EXPECT_EQ(opstest::read_file(p("other/d")), std::string(3000, 'c'));
  EXPECT_EQ(opstest::read_file(p("f/a")), std::string(70000, 'a'));
  EXPECT_EQ(opstest::read_file(p("f/tree/c")), std::string(3000, 'c'));
  for (auto n : {"f/tree/plain", "f/empty", "f/solo"}) EXPECT_FALSE(exists(p(n))) << n;
  EXPECT_TRUE(exists(p("other/empty")));
  // The folder that still holds the linked file stays; the rest was counted as wiped.
  EXPECT_TRUE(exists(p("f/tree")));
  EXPECT_EQ(messages().back(), totals(3, 0, 9));

  opstest::write_file(p("g/one"), "linked");
  ASSERT_EQ(::link(p("g/one").c_str(), p("other/one").c_str()), 0);
  EXPECT_EQ(wipe("g", {"one"}).text, "one has other links; wiping it would destroy them.");
  EXPECT_EQ(opstest::read_file(p("other/one")), "linked");
}

// Every name is checked before anything is destroyed; a missing item fails when its
// turn comes, after the items before it.
TEST_F(WipeTest, NamesAreCheckedFirst) {
  opstest::write_file(p("f/a"), "a");
  struct Case {
    std::vector<std::string> names;
    const char* expected;
  } cases[] = {
      {{"a", ".."}, "Invalid name: .."},
      {{"a", ""}, "Invalid name: "},
      {{"a", "x/y"}, "Invalid name: x/y"},
      {{"a", "."}, "Invalid name: ."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wipe("f", c.names).text, c.expected);
    EXPECT_EQ(opstest::read_file(p("f/a")), "a");
  }
  auto a = run("fs_wipe", Json{{"drive", "C"}, {"path", Json::array()}, {"names", {"."}}, {"passes", 1}, {"op", 11},
                               {"progress", "__CHANNEL__:1"}});
  EXPECT_EQ(a.text, "Invalid name: .");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(wipe("f", {"a", "missing"}).text, "Not found");
  EXPECT_FALSE(exists(p("f/a")));
}

TEST_F(WipeTest, CancelBeforeAndDuring) {
  opstest::write_file(p("f/a"), "a");
  op_cancel_flag(*st, 11)->set(true);
  EXPECT_EQ(wipe("f", {"a"}).text, "Cancelled");
  EXPECT_EQ(opstest::read_file(p("f/a")), "a");
  op_forget(*st, 11);

  // Cancelled while the large file is being overwritten: it stays, partly overwritten,
  // and what was done before was already reported.
  opstest::write_random(p("f/large"), 64 * MiB, 1);
  const auto head = opstest::read_range(p("f/large"), 0, 4096);
  auto fut = start("fs_wipe", args("f", {"a", "large"}, 7));
  for (int i = 0; i < 2000 && opstest::read_range(p("f/large"), 0, 4096) == head; ++i) std::this_thread::sleep_for(1ms);
  op_cancel_flag(*st, 11)->set(true);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get().text, "Cancelled");
  EXPECT_FALSE(exists(p("f/a")));
  ASSERT_TRUE(exists(p("f/large")));
  EXPECT_EQ(fs::file_size(p("f/large")), 64 * MiB);
  EXPECT_NE(opstest::read_range(p("f/large"), 0, 4096), head);
  EXPECT_EQ(messages(), std::vector<Json>{totals(1, 0, 1)});
}

// A folder swapped for a link after the tree was collected: the link is removed, and
// nothing it points to is overwritten.
TEST_F(WipeTest, ALinkSwappedInIsNeverFollowed) {
  opstest::write_file(p("f/first"), "1");
  opstest::write_file(p("f/d/sub/x"), "x");
  opstest::write_file(p("f/d/sub/y"), "y");
  opstest::write_file(p("outside/x"), "precious x");
  opstest::write_file(p("outside/y"), "precious y");
  on_message([this](const Json& m) {
    if (m == totals(1, 0, 1)) {
      fs::rename(p("f/d/sub"), p("moved"));
      fs::create_directory_symlink(p("outside"), p("f/d/sub"));
    }
  });
  auto a = wipe("f", {"first", "d"});
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(opstest::read_file(p("outside/x")), "precious x");
  EXPECT_EQ(opstest::read_file(p("outside/y")), "precious y");
  EXPECT_EQ(opstest::read_file(p("moved/x")), "x");
  EXPECT_FALSE(exists(p("f/d")));
}

// As nobody: a read-only file of its own gets the owner's write bit and is wiped; a
// folder that cannot be listed is left in place and the wipe still succeeds.
TEST_F(WipeTest, PermissionsAsNobody) {
  opstest::write_file(p("w/ro"), "read-only contents");
  opstest::write_file(p("w/box/hidden/inside"), "i");
  opstest::write_file(p("w/box/seen"), "s");
  opstest::write_file(p("w/rodir/file"), "f");
  ASSERT_EQ(opstest::run_shell("chown -R 65534:65534 " + p("w")).status, 0);
  ASSERT_EQ(::chmod(p("w/ro").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(p("w/box/hidden").c_str(), 0333), 0);
  ASSERT_EQ(::chmod(p("w/rodir").c_str(), 0555), 0);
  auto r = opstest::call_as_nobody("fs_wipe", args("w", {"ro", "box", "rodir"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // ro, seen, hidden (a folder it could not list is not counted as removed), file, rodir.
  EXPECT_EQ(Json::parse(r.out), totals(3, 1, 20));
  EXPECT_FALSE(exists(p("w/ro")));
  EXPECT_FALSE(exists(p("w/box/seen")));
  EXPECT_TRUE(exists(p("w/box/hidden/inside")));
  EXPECT_FALSE(exists(p("w/rodir")));
}

}  // namespace
}  // namespace qv
