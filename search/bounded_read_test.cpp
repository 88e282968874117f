/*
 * Checks that a read stops at limit + 1 bytes, and that anything but a regular file, reached
 * directly or through a symbolic link, is refused at once rather than blocking.
 */
#include "search/bounded_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>

#include "app/test_support.hpp"

namespace qv {
namespace {

TEST(BoundedRead, ReadsAtMostLimitPlusOne) {
  test::TempHome home;
  const std::string f = home.sub("f.bin");
  test::write_file(f, std::string(1000, 'x'));
  struct Case {
    std::uint64_t limit;
    size_t want;
  } cases[] = {{0, 1}, {10, 11}, {999, 1000}, {1000, 1000}, {5000, 1000}};
  for (const auto& c : cases) {
    auto r = read_regular_bounded(f, c.limit);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), c.want) << c.limit;
  }
}

TEST(BoundedRead, RefusesWhatIsNotARegularFile) {
  test::TempHome home;
  const std::string fifo = home.sub("pipe"), file = home.sub("file"), link = home.sub("link"),
                    flink = home.sub("fifo-link");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::write_file(file, "hello");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), flink.c_str()), 0);
  // Opening a FIFO for reading with no writer blocks in plain POSIX, so a run that finishes within
  // two seconds shows no case waited.
  auto t0 = std::chrono::steady_clock::now();
  // Under Refuse even a link to a regular file fails; the directory and /dev/zero cover
  // non-regular targets reached without links.
  struct Case {
    std::string path;
    LinkPolicy links;
    const char* want_error;  // nullptr: reads "hello"
  } cases[] = {
      {fifo, LinkPolicy::Follow, "Not a regular file"},
      {flink, LinkPolicy::Follow, "Not a regular file"},
      {flink, LinkPolicy::Refuse, "Not a regular file"},
      {link, LinkPolicy::Follow, nullptr},
      {link, LinkPolicy::Refuse, "Not a regular file"},
      {home.path(), LinkPolicy::Follow, "Not a regular file"},
      {"/dev/zero", LinkPolicy::Follow, "Not a regular file"},
      {home.sub("missing"), LinkPolicy::Follow, "Not found"},
  };
  for (const auto& c : cases) {
    auto r = read_regular_bounded(c.path, 100, c.links);
    if (c.want_error) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.want_error) << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, "hello");
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qv
