/*
 * Tests the five-checksum hashing command against reference tools (sha256sum, b3sum, sha1sum,
 * md5sum and Python's zlib) at sizes around buffer boundaries. They also check that the one-thread
 * and lane paths agree, pin the "abc" and empty-file results and the key order, and confirm BLAKE3
 * streaming gives the same digest however the input is split. Failures and cancellation are
 * covered too. HashTest gives each test its own folder and AppState; after every call,
 * registered() confirms the op id left the cancel map. The free-space tests compare fs_space with
 * statvfs on a private tmpfs and check pseudo file systems and bad drives.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fs/access_testing.hpp"
#include "fs/blake3.hpp"
#include "fs/hash.hpp"

namespace qv {
namespace {

using test::loc;

// The first word of each line of a checksum tool's output, one per file.
std::vector<std::string> first_words(const std::string& out) {
  // Each tool prints one line per file in argument order, so word i belongs to paths[i]; a line
  // with no space is kept whole, since find gives npos and substr takes the rest.
  std::vector<std::string> words;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) words.push_back(line.substr(0, line.find(' ')));
  return words;
}

class HashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = home.sub("h");
    ::mkdir(dir.c_str(), 0755);
  }
  // Read under cancel_mu so the check does not race the map; the tests call it after a command
  // ends to show its id was dropped.
  bool registered(std::uint32_t op) {
    std::lock_guard l(st->cancel_mu);
    return st->cancel_flags.count(op) != 0;
  }
  // The op id goes with the location so op_cancel_flag can reach this call by the same number.
  Answer hash(const std::string& p, std::uint32_t op) {
    Json args = loc(p);
    args["op"] = op;
    return test::call(st, "fs_hash", args);
  }
  test::TempHome home;
  std::string dir;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

// Sizes around BLAKE3's chunk and eight-chunk batch, 64 KiB, the 1 MiB read buffer and the
// ring of four buffers coming round again.
TEST_F(HashTest, AllFiveMatchTheReferenceTools) {
  const std::size_t mib = 1 << 20;
  // For example, 4 * mib + 65537 runs 65537 bytes past four full 1 MiB buffers, and 5 * mib + 1 is
  // one byte into a sixth buffer.
  const std::size_t sizes[] = {0,       1,       63,      64,          65,      1023,    1024,
                               1025,    8191,    8192,    8193,        9216,    16385,   65535,
                               65536,   65537,   mib - 1, mib,         mib + 1, 2 * mib + 3,
                               3 * mib + 8 * 1024, 4 * mib - 1, 4 * mib + 65537, 5 * mib + 1};
  std::string files;
  std::vector<std::string> paths;
  // A different seed per file, so no two files share contents.
  unsigned seed = 1;
  for (auto n : sizes) {
    paths.push_back(dir + "/f" + std::to_string(n));
    test::make_sized(paths.back(), n, seed++);
    files += " " + test::shell_quote(paths.back());
  }
  auto sha256 = first_words(test::run_capture("sha256sum" + files));
  auto b3 = first_words(test::run_capture("b3sum" + files));
  auto sha1 = first_words(test::run_capture("sha1sum" + files));
  auto md5 = first_words(test::run_capture("md5sum" + files));
  // '%08X' pads to eight upper-case digits, the form Checksums uses for CRC-32.
  auto crc = first_words(test::python(
      "import sys,zlib\nfor p in sys.argv[1:]: print('%08X' % zlib.crc32(open(p,'rb').read()))", files));
  ASSERT_EQ(sha256.size(), paths.size());
  ASSERT_EQ(b3.size(), paths.size());
  ASSERT_EQ(crc.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Every file reuses op 7; the id must still be gone once the loop ends.
    auto a = hash(paths[i], 7);
    ASSERT_FALSE(a.is_error()) << a.text;
    auto j = Json::parse(a.text);
    EXPECT_EQ(j["sha256"], sha256[i]) << sizes[i];
    EXPECT_EQ(j["blake3"], b3[i]) << sizes[i];
    EXPECT_EQ(j["sha1"], sha1[i]) << sizes[i];
    EXPECT_EQ(j["md5"], md5[i]) << sizes[i];
    EXPECT_EQ(j["crc32"], crc[i]) << sizes[i];
    EXPECT_EQ(j["size"], sizes[i]);
  }
  EXPECT_FALSE(registered(7));
}

// Small files skip the threads; both ways must give the same five sums at every size,
// around the one-thread limit and its buffer and past the lanes' first buffer.
TEST_F(HashTest, OneThreadAndLanesAgree) {
  const std::size_t kib = 1024;
  const std::size_t sizes[] = {0, 1, 64 * kib - 1, 64 * kib, 64 * kib + 1, 128 * kib - 1, 128 * kib,
                               128 * kib + 1, 1024 * kib + 3, 2 * 1024 * kib + 65537};
  // Default-constructed and never set, so no path is cancelled.
  OpFlag never;
  unsigned seed = 50;
  for (auto n : sizes) {
    const std::string p = dir + "/g" + std::to_string(n);
    test::make_sized(p, n, seed++);
    // Result has no empty state, so each slot starts as an error and a passing run replaces it.
    Result<Checksums> ways[3] = {err("unset"), err("unset"), err("unset")};
    for (int w = 0; w < 3; ++w) {
      int fd = ::open(p.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      // Way 0 is the one-thread path, way 1 the lanes, way 2 hash_fd choosing between them by
      // size.
      ways[w] = w == 0 ? hash_fd_one_thread(fd, never) : w == 1 ? hash_fd_lanes(fd, never) : hash_fd(fd, never);
      ::close(fd);
      ASSERT_TRUE(ways[w].ok()) << n;
    }
    for (int w = 1; w < 3; ++w) {
      // Comparing the JSON text checks all five sums and the size at once.
      EXPECT_EQ(checksums_json(ways[w].value()), checksums_json(ways[0].value())) << n << " way " << w;
    }
    EXPECT_EQ(ways[0].value().size, n);
  }
}

TEST_F(HashTest, AbcVectorsAndKeyOrder) {
  test::write_file(dir + "/abc", "abc");
  auto a = hash(dir + "/abc", 1);
  // The exact text also fixes the key order and the compact form with no spaces.
  EXPECT_EQ(a.text,
            "{\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\","
            "\"blake3\":\"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85\","
            "\"sha1\":\"a9993e364706816aba3e25717850c26c9cd0d89d\","
            "\"md5\":\"900150983cd24fb0d6963f7d28e17f72\",\"crc32\":\"352441C2\",\"size\":3}");
  test::write_file(dir + "/empty", "");
  auto e = Json::parse(hash(dir + "/empty", 1).text);
  // An empty input still gives eight digits, zero-padded.
  EXPECT_EQ(e["crc32"], "00000000");
  EXPECT_EQ(e["blake3"], "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3Pieces, AnySplitOfTheInputGivesTheSameDigest) {
  std::string data(40 * 1024 + 77, '\0');
  // Gives 41037 bytes that vary from byte to byte, enough for several 1024-byte BLAKE3 chunks and
  // more than one eight-chunk batch.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 7));
  Blake3 whole;
  whole.update(data.data(), data.size());
  const auto want = whole.finish();
  for (std::size_t step : {1u, 7u, 64u, 1000u, 1024u, 1025u, 8192u, 8193u, 20000u}) {
    Blake3 h;
    // The last piece is what remains: with step 20000 the pieces are 20000, 20000 and 1037.
    for (std::size_t i = 0; i < data.size(); i += step) h.update(data.data() + i, std::min(step, data.size() - i));
    EXPECT_EQ(h.finish(), want) << step;
  }
}

TEST_F(HashTest, FailuresForgetTheId) {
  ::mkdir((dir + "/sub").c_str(), 0755);
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  struct Case {
    Json args;
    std::string text;
  } cases[] = {
      {loc(dir + "/missing"), "Not found"},
      {loc(dir + "/sub"), "Is a folder"},
      // A FIFO would block the open or the read; it is refused at once.
      {loc(dir + "/fifo"), "Not a regular file"},
      {Json{{"drive", "Q"}, {"path", Json::array()}}, "The system cannot find the drive specified (Q:)."},
  };
  std::uint32_t op = 40;
  // Taken by copy so the op id can be written into each case's arguments.
  for (auto c : cases) {
    // Pre-increment: the cases use ids 41 to 44.
    c.args["op"] = ++op;
    auto fut = test::start(st, "fs_hash", c.args);
    // Five seconds is a bound, not the expected time: a FIFO must be refused without blocking.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.text;
    EXPECT_EQ(fut.get().text, c.text);
    EXPECT_FALSE(registered(op));
  }
}

TEST_F(HashTest, CancelBeforeAndDuring) {
  test::write_file(dir + "/f", "data");
  // Set before the call starts, so the first check before any read must answer "Cancelled".
  op_cancel_flag(*st, 9)->set(true);
  EXPECT_EQ(hash(dir + "/f", 9).text, "Cancelled");
  EXPECT_FALSE(registered(9));
  // A sparse 8 GiB file reads fast but takes seconds to hash: cancel it midway.
  const std::string big = dir + "/sparse";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  // off_t{8} << 30 is 8 GiB; ftruncate leaves a hole, so reads return zeros without disk work.
  ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
  ::close(fd);
  Json args = loc(big);
  args["op"] = 10;
  auto started = std::chrono::steady_clock::now();
  auto fut = test::start(st, "fs_hash", args);
  // Gives hashing time to get past its first buffers before the flag is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  op_cancel_flag(*st, 10)->set(true);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get().text, "Cancelled");
  // Well under a full hash, which shows the flag is tested between buffers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(registered(10));
}

TEST_F(HashTest, UnreadableFileIsAccessDenied) {
  // The home folder is opened so nobody can reach dir; the 0600 file stays unreadable to that
  // user.
  test::open_for_all(home.path());
  ::chmod(dir.c_str(), 0755);
  test::write_file(dir + "/secret", "s");
  ::chmod((dir + "/secret").c_str(), 0600);
  Json args = loc(dir + "/secret");
  args["op"] = 1;
  EXPECT_EQ(test::as_nobody(test::qvcall_line("fs_hash", args)), "Access denied\n");
}

// ---- free space ----

TEST(SpaceTest, MatchesStatvfsOnAPrivateTmpfs) {
  test::TempHome home;
  const std::string m = home.sub("mnt");
  ::mkdir(m.c_str(), 0755);
  // Runs inside unshare -m so the tmpfs mount stays in a private mount namespace; set -e stops at
  // the first failing step. The three output lines are ours for the folder, ours for the file,
  // then Python's statvfs figures.
  std::string script = "set -e; mount -t tmpfs -o size=6m tmpfs " + test::shell_quote(m) +
                       "; head -c 1048576 /dev/zero > " + test::shell_quote(m + "/f") + "; " +
                       test::qvcall_line("fs_space", test::loc(m)) + "; " +
                       test::qvcall_line("fs_space", test::loc(m + "/f")) + "; " +
                       "/usr/bin/python3 -c 'import os,sys,json; s=os.statvfs(sys.argv[1]); "
                       "print(json.dumps({\"total\": s.f_frsize*s.f_blocks, \"free\": s.f_frsize*s.f_bavail}, separators=(\",\",\":\")))' " +
                       test::shell_quote(m);
  int status = 0;
  // stderr is merged into the output so a failure shows in the assertion messages.
  auto out = test::run_capture("unshare -m sh -c " + test::shell_quote(script) + " 2>&1", &status);
  std::istringstream in(out);
  std::string ours_dir, ours_file, theirs;
  std::getline(in, ours_dir);
  std::getline(in, ours_file);
  std::getline(in, theirs);
  EXPECT_EQ(ours_dir, theirs) << out;
  // The file lies on the same tmpfs, so it must report the same totals as its folder.
  EXPECT_EQ(ours_file, theirs) << out;
  // size=6m gives 6 * 1024 * 1024 = 6291456 bytes in total.
  EXPECT_EQ(Json::parse(theirs)["total"], 6 * 1024 * 1024);
}

TEST(SpaceTest, PseudoFileSystemsAndErrors) {
  auto st = std::make_shared<AppState>();
  // A pseudo file system such as /proc answers zeros rather than an error.
  EXPECT_EQ(test::call(st, "fs_space", test::loc("/proc")).text, "{\"total\":0,\"free\":0}");
  EXPECT_EQ(test::call(st, "fs_space", test::loc("/no/such/place")).text, "Not found");
  // Drive "C" with an empty path lists the root, whose total must be above zero.
  auto root = Json::parse(test::call(st, "fs_space", Json{{"drive", "C"}, {"path", Json::array()}}).text);
  EXPECT_GT(root["total"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(test::call(st, "fs_space", Json{{"drive", "?"}, {"path", Json::array()}}).text, "Bad drive");
}

}  // namespace
}  // namespace qv
