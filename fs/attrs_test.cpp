/*
 * Tests fs_attrs and fs_attrs_set through the command router on a fresh temporary home for each
 * test. Python's os.stat is the reference for nanosecond times, and qvcall run as nobody checks
 * that another user's file is refused. The cases cover times outside a drive's range, write bits,
 * links, FIFOs, argument errors and fs_set_folder_hidden.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/access_testing.hpp"

namespace qv {
namespace {

using test::loc;

class AttrsTest : public ::testing::Test {
 protected:
  // Every test starts with folder a and a one-byte file f inside it.
  void SetUp() override {
    dir = home.sub("a");
    ::mkdir(dir.c_str(), 0755);
    test::write_file(dir + "/f", "x");
  }
  Json attrs(const std::string& p) {
    auto a = test::call(st, "fs_attrs", loc(p));
    EXPECT_FALSE(a.is_error()) << a.text;
    // After a failed call the helper returns null JSON, so the later field checks fail instead of
    // throwing.
    return a.is_error() ? Json() : Json::parse(a.text);
  }
  Answer set(const std::string& p, const Json& change) {
    Json args = loc(p);
    args["change"] = change;
    return test::call(st, "fs_attrs_set", args);
  }
  // st_atime_ns and st_mtime_ns as Python reads them.
  std::pair<long long, long long> times_ns(const std::string& p) {
    auto out = test::python("import os,sys;s=os.stat(sys.argv[1]);print(s.st_atime_ns, s.st_mtime_ns)",
                            test::shell_quote(p));
    long long a = 0, m = 0;
    std::sscanf(out.c_str(), "%lld %lld", &a, &m);
    return {a, m};
  }
  mode_t mode(const std::string& p) {
    struct stat sb{};
    ::stat(p.c_str(), &sb);
    return sb.st_mode & 07777;
  }
  test::TempHome home;
  std::string dir;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

// Times from outside: one no drive can hold is refused before anything is set, one this
// drive cannot hold (it would clamp it) is refused and the old times stay; either way the
// answer never claims a time the file does not carry.
TEST_F(AttrsTest, TimesOutsideTheDrivesRangeAreRefused) {
  const std::string f = dir + "/f";
  struct Case {
    Json change;
    const char* text;  // nullptr: set, exactly as asked
    bool may_be_kept;  // a file system with a wider range may hold it
  } cases[] = {
      {{{"mtime", 1e300}}, "The modification time is outside the range of dates this drive can store.", false},
      {{{"atime", 1.7e308}}, "The access time is outside the range of dates this drive can store.", false},
      {{{"mtime", 1e19}}, "The modification time is outside the range of dates this drive can store.", false},
      {{{"mtime", 1e16}}, "The modification time is outside the range of dates this drive can store.", true},
      {{{"mtime", 4102444800000.0}}, nullptr, false},
  };
  // Each case first sets both times to 1600000000000 ms, so that before is known and any change
  // can be seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    ASSERT_FALSE(set(f, {{"mtime", 1600000000000.0}, {"atime", 1600000000000.0}}).is_error());
    auto before = times_ns(f);
    auto a = set(f, c.change);
    auto after = times_ns(f);
    // A may_be_kept case checks the refusal only when the call failed. A drive with a wider range
    // may store it, and then the else branch checks the stored value.
    if (c.text && !(c.may_be_kept && !a.is_error())) {
      EXPECT_EQ(a.text, c.text);
      EXPECT_EQ(after, before);
    } else {
      EXPECT_FALSE(a.is_error()) << a.text;
      struct stat sb{};
      ASSERT_EQ(::stat(f.c_str(), &sb), 0);
      const double asked = c.change.begin().value().get<double>();
      // The time asked for is in milliseconds, so 4102444800000 ms has to show up as 4102444800
      // whole seconds.
      EXPECT_EQ(static_cast<double>(c.change.contains("mtime") ? sb.st_mtim.tv_sec : sb.st_atim.tv_sec), asked / 1000);
    }
  }
}

TEST_F(AttrsTest, ReadOnlyFollowsTheWriteBits) {
  struct Case {
    mode_t mode;
    bool readonly;
  } cases[] = {{0444, true}, {0644, false}, {0464, false}, {0200, false}, {0555, true}, {0000, true}};
  for (const auto& c : cases) {
    ::chmod((dir + "/f").c_str(), c.mode);
    auto j = attrs(dir + "/f");
    EXPECT_EQ(j["readonly"], c.readonly) << std::oct << c.mode;
  }
  test::write_file(dir + "/.dot", "");
  auto raw = test::call(st, "fs_attrs", loc(dir + "/.dot")).text;
  // A leading dot does not make the item hidden here.
  EXPECT_EQ(raw.substr(0, 72), "{\"readonly\":false,\"hidden\":false,\"system\":false,\"archive\":false,\"mtime\":");
}

TEST_F(AttrsTest, TimesMatchPythonAndPre1970IsZero) {
  auto [a_ns, m_ns] = times_ns(dir + "/f");
  auto j = attrs(dir + "/f");
  // Milliseconds are the nanoseconds divided by 1,000,000 and truncated, as the integer division
  // in this check does.
  EXPECT_EQ(j["mtime"].get<double>(), static_cast<double>(m_ns / 1000000));
  EXPECT_EQ(j["atime"].get<double>(), static_cast<double>(a_ns / 1000000));
  // Times before 1970 are reported as 0.
  timespec ts[2] = {{-5, 0}, {-100, 0}};
  ::utimensat(AT_FDCWD, (dir + "/f").c_str(), ts, 0);
  j = attrs(dir + "/f");
  EXPECT_EQ(j["mtime"], 0.0);
  EXPECT_EQ(j["atime"], 0.0);
}

TEST_F(AttrsTest, SettingOneTimeWritesTheOtherBackToTheNanosecond) {
  const std::string f = dir + "/f";
  timespec ts[2] = {{1000000, 123456789}, {2000000, 987654321}};
  ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
  ASSERT_EQ(set(f, {{"mtime", 1700000000000.0 + 123.5}}).text, "null");
  // mtime 1700000000000 + 123.5 ms is 1700000000123500000 ns, and atime keeps its 123456789 ns
  // exactly.
  EXPECT_EQ(times_ns(f), std::make_pair(1000000123456789LL, 1700000000123500000LL));
  ASSERT_EQ(set(f, {{"atime", 86400000}}).text, "null");
  EXPECT_EQ(times_ns(f), std::make_pair(86400000000000LL, 1700000000123500000LL));
  // 0 and negative times are given but set nothing new.
  ASSERT_EQ(set(f, {{"mtime", 0}, {"atime", -5}}).text, "null");
  EXPECT_EQ(times_ns(f), std::make_pair(86400000000000LL, 1700000000123500000LL));
  // mtime 0 is still given, so the path is checked with stat, and a missing file answers "Not
  // found".
  EXPECT_EQ(set(dir + "/missing", {{"mtime", 0}}).text, "Not found");
}

TEST_F(AttrsTest, ReadOnlyChangesTheModeOnly) {
  const std::string f = dir + "/f";
  ::chmod(f.c_str(), 0664);
  ASSERT_EQ(set(f, {{"readonly", true}}).text, "null");
  EXPECT_EQ(mode(f), 0444u);
  ASSERT_EQ(set(f, {{"readonly", false}}).text, "null");
  EXPECT_EQ(mode(f), 0644u);
  ASSERT_EQ(set(f, Json::array({true, nullptr, nullptr, nullptr, nullptr, nullptr})).text, "null");
  EXPECT_EQ(mode(f), 0444u);
  // A link's target is what changes.
  ::symlink("f", (dir + "/ln").c_str());
  ASSERT_EQ(set(dir + "/ln", {{"readonly", false}}).text, "null");
  EXPECT_EQ(mode(f), 0644u);
  EXPECT_EQ(attrs(dir + "/ln")["readonly"], false);
  ::symlink("gone", (dir + "/broken").c_str());
  EXPECT_EQ(set(dir + "/broken", {{"readonly", true}}).text, "Not found");
  EXPECT_EQ(test::call(st, "fs_attrs", loc(dir + "/broken")).text, "Not found");
}

TEST_F(AttrsTest, EmptyChangesTouchNothingAndBadChangesAreArgumentErrors) {
  // None of these changes gives a time or read-only, so no stat runs and even a missing path
  // answers null.
  for (const Json& c : {Json::object(), Json{{"hidden", true}, {"system", false}, {"archive", true}},
                        Json{{"readonly", nullptr}, {"mtime", nullptr}}, Json{{"other", 5}}}) {
    EXPECT_EQ(set(dir + "/nothing/here", c).text, "null") << c.dump();
  }
  struct Case {
    Json change;
    std::string text;
  } cases[] = {
      {{{"readonly", "yes"}}, "invalid args `change` for command `fs_attrs_set`: invalid type: string \"yes\", expected a boolean"},
      {Json::array({true, nullptr, nullptr, nullptr, nullptr}),
       "invalid args `change` for command `fs_attrs_set`: invalid length 5, expected struct Change with 6 elements"},
      {{{"mtime", "soon"}}, "invalid args `change` for command `fs_attrs_set`: invalid type: string \"soon\", expected f64"},
  };
  ::chmod((dir + "/f").c_str(), 0644);
  // A bad change is refused while the arguments are read, so the file's mode stays 0644.
  for (const auto& c : cases) EXPECT_EQ(set(dir + "/f", c.change).text, c.text);
  EXPECT_EQ(mode(dir + "/f"), 0644u);
}

TEST_F(AttrsTest, WriteOnlyFileAndFolderGetTheirTimes) {
  ::chmod((dir + "/f").c_str(), 0200);
  ASSERT_EQ(set(dir + "/f", {{"mtime", 5000}}).text, "null");
  EXPECT_EQ(times_ns(dir + "/f").second, 5000000000LL);
  ::mkdir((dir + "/d").c_str(), 0755);
  ASSERT_EQ(set(dir + "/d", {{"mtime", 7000}}).text, "null");
  EXPECT_EQ(times_ns(dir + "/d").second, 7000000000LL);
  // A FIFO gets its times without anyone waiting for a writer.
  ::mkfifo((dir + "/p").c_str(), 0644);
  ASSERT_EQ(set(dir + "/p", {{"mtime", 9000}}).text, "null");
  EXPECT_EQ(times_ns(dir + "/p").second, 9000000000LL);
}

TEST_F(AttrsTest, AnotherUsersFileIsAccessDenied) {
  // The file is writable by everyone, but nobody still may not set explicit times or change the
  // mode of a file it does not own.
  test::open_for_all(home.path());
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/f").c_str(), 0666);
  auto change = loc(dir + "/f");
  change["change"] = {{"mtime", 5000}};
  EXPECT_EQ(test::as_nobody(test::qvcall_line("fs_attrs_set", change)), "Access denied\n");
  change["change"] = {{"readonly", true}};
  EXPECT_EQ(test::as_nobody(test::qvcall_line("fs_attrs_set", change)), "Access denied\n");
  EXPECT_EQ(mode(dir + "/f"), 0666u);
}

TEST_F(AttrsTest, SetFolderHiddenMakesFolders) {
  auto call = [&](const std::string& p, bool hidden) {
    Json args = loc(p);
    args["hidden"] = hidden;
    return test::call(st, "fs_set_folder_hidden", args);
  };
  // An existing folder answers null. The hidden flag only has to be a boolean.
  EXPECT_EQ(call(dir, true).text, "null");
  EXPECT_EQ(call(dir + "/x/y/.thumb", false).text, "null");
  struct stat sb{};
  EXPECT_EQ(::stat((dir + "/x/y/.thumb").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(call(dir + "/f", true).text, "Already exists");
  // A file above the folder: the system's own text, as for fs_mkdir.
  EXPECT_EQ(call(dir + "/f/below", true).text, "Not a directory");
  Json bad = loc(dir);
  bad["hidden"] = "yes";
  EXPECT_EQ(test::call(st, "fs_set_folder_hidden", bad).text,
            "invalid args `hidden` for command `fs_set_folder_hidden`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace qv
