/*
 * Tests for splitting and combining. SplitTest builds src and out folders under a temporary home
 * and runs the fs_split, fs_combine and fs_combine_plan commands through test::call, with progress
 * on channel 5. Parts are compared byte for byte with coreutils split and CRC files with Python's
 * zlib.crc32, so both tools must be present. Some cases run inside `unshare -m` on a small private
 * tmpfs to reach thousands of parts or a full disk. CancelAfter calls split_file and combine_files
 * directly and sets the cancel flag from inside the progress stream.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fs/access_testing.hpp"
#include "fs/split.hpp"

namespace qv {
namespace {

using test::loc;
namespace fsys = std::filesystem;

// Sorted so that comparisons with expected name lists do not depend on directory order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A substring search, so any name that contains the temporary suffix counts, not only names that
// end in it.
bool any_temporary(const std::string& dir) {
  for (auto& n : names_in(dir))
    if (n.find(".zq-part") != std::string::npos) return true;
  return false;
}

// Counts progress messages and sets a cancel flag when the n-th arrives.
class CancelAfter : public Channel {
 public:
  // Keeps a reference to the flag, so the OpFlag must outlive this channel.
  CancelAfter(OpFlag& f, int n) : flag_(f), n_(n) {}
  void send(const OJson& m) override { send_text(m.dump()); }
  void send_text(const std::string& t) override {
    // Each message is read as one decimal byte count, and `total` sums them.
    total += std::stoull(t);
    // Fires only on exactly the n-th message; later messages are only counted. With n = 5, the
    // flag is set as `seen` goes from 4 to 5.
    if (++seen == n_) flag_.set(true);
  }
  std::atomic<int> seen{0};
  std::uint64_t total = 0;

 private:
  OpFlag& flag_;
  int n_;
};

class SplitTest : public ::testing::Test {
 protected:
  // Each test gets fresh folders and a caller whose channel id 5 matches the "__CHANNEL__:5"
  // argument. That way channel->snapshot() sees the command's progress.
  void SetUp() override {
    src = home.sub("src");
    out = home.sub("out");
    fsys::create_directories(src);
    fsys::create_directories(out);
    caller = std::make_shared<test::TestCaller>();
    channel = caller->make_channel(5);
  }
  // Source and target are both on drive C. `op` picks the cancel flag that the command looks up,
  // so a test that sets a flag by id must pass the same id here.
  Answer split(const std::string& file, std::uint64_t part, bool overwrite = false, std::uint32_t op = 1) {
    Json a{{"fd", "C"}, {"fp", test::components(file)}, {"td", "C"}, {"tp", test::components(out)},
           {"part", part}, {"overwrite", overwrite}, {"op", op}, {"progress", "__CHANNEL__:5"}};
    test::CallOptions o;
    o.caller = caller;
    return test::call(st, "fs_split", a, std::move(o));
  }
  Answer combine(const std::string& part, const std::string& target, bool overwrite = false, std::uint32_t op = 2) {
    Json a{{"fd", "C"}, {"fp", test::components(part)}, {"td", "C"}, {"tp", test::components(target)},
           {"overwrite", overwrite}, {"op", op}, {"progress", "__CHANNEL__:5"}};
    test::CallOptions o;
    o.caller = caller;
    return test::call(st, "fs_combine", a, std::move(o));
  }
  Answer plan(const std::string& part) { return test::call(st, "fs_combine_plan", loc(part)); }
  // Prints eight upper-case hex digits and a newline; callers strip the newline with pop_back
  // before comparing.
  std::string crc_of(const std::string& path) {
    return test::python("import sys,zlib;print('%08X' % zlib.crc32(open(sys.argv[1],'rb').read()))",
                        test::shell_quote(path));
  }
  test::TempHome home;
  std::string src, out;
  std::shared_ptr<test::TestCaller> caller;
  std::shared_ptr<test::RecordingChannel> channel;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

// Part numbers are zero-filled to three digits, and from 1000 on they are written in full. The CRC
// is always eight upper-case hex digits.
TEST(SplitNames, PartNamesAndCrcFileText) {
  EXPECT_EQ(split_part_name("a", 1), "a.001");
  EXPECT_EQ(split_part_name("a", 42), "a.042");
  EXPECT_EQ(split_part_name("a", 999), "a.999");
  EXPECT_EQ(split_part_name("a", 1000), "a.1000");
  EXPECT_EQ(split_part_name("a", 9999), "a.9999");
  EXPECT_EQ(format_crc_file("a.bin", 0, 0), "filename=a.bin\r\nsize=0\r\ncrc32=00000000\r\n");
  EXPECT_EQ(format_crc_file("x", 250, 0x1F), "filename=x\r\nsize=250\r\ncrc32=0000001F\r\n");
}

// Parts byte for byte against coreutils split, the CRC file against zlib.crc32.
TEST_F(SplitTest, PartsEqualCoreutilsSplit) {
  // 250/100 gives parts of 100, 100 and 50. 200/100 gives exactly two parts, with no empty third.
  // 201/100 adds a one-byte third part. 1/1000 makes one part larger than the file. The last two
  // use megabyte-scale parts, one of them not a power of two.
  struct Case {
    std::size_t size, part;
  } cases[] = {{250, 100}, {200, 100}, {201, 100}, {1, 1000}, {3 * 1048576 + 5, 1048576}, {2 * 1048576 + 1, 1500000}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "file" + std::to_string(n++) + ".bin";
    const std::string f = src + "/" + name;
    test::make_sized(f, c.size, static_cast<unsigned>(n));
    const std::string ref = home.sub("ref" + std::to_string(n));
    fsys::create_directories(ref);
    // `-d -a 3 --numeric-suffixes=1` makes coreutils name its parts name.001, name.002 and so on.
    // That is the same scheme as split_part_name, so names and bytes can be compared one to one.
    test::run_capture("cd " + test::shell_quote(ref) + " && split -b " + std::to_string(c.part) +
                      " -d -a 3 --numeric-suffixes=1 " + test::shell_quote(f) + " " + name + ".");
    // Each case uses its own op id, so no case shares a cancel flag with another.
    auto a = split(f, c.part, false, static_cast<std::uint32_t>(n));
    ASSERT_FALSE(a.is_error()) << a.text;
    auto j = Json::parse(a.text);
    auto ref_names = names_in(ref);
    ASSERT_EQ(j["parts"].size(), ref_names.size()) << c.size;
    for (std::size_t i = 0; i < ref_names.size(); ++i) {
      EXPECT_EQ(j["parts"][i], ref_names[i]);
      EXPECT_EQ(test::read_file(out + "/" + ref_names[i]), test::read_file(ref + "/" + ref_names[i])) << ref_names[i];
    }
    EXPECT_EQ(j["crcFile"], name + ".crc");
    std::string crc = crc_of(f);
    crc.pop_back();
    EXPECT_EQ(test::read_file(out + "/" + name + ".crc"),
              "filename=" + name + "\r\nsize=" + std::to_string(c.size) + "\r\ncrc32=" + crc + "\r\n");
  }
  EXPECT_FALSE(any_temporary(out));
  // Progress adds up to what was written.
  std::uint64_t total = 0;
  // Every message is a byte count. Summed over all six splits, they must equal the total source
  // size: no chunk may be reported twice or left out.
  for (auto& m : channel->snapshot()) total += m.get<std::uint64_t>();
  std::uint64_t want = 0;
  for (const auto& c : cases) want += c.size;
  EXPECT_EQ(total, want);
}

// An empty source still yields exactly one zero-byte part and a CRC file with size 0 and CRC
// 00000000. No progress is sent because no bytes were written.
TEST_F(SplitTest, EmptySourceGivesOneEmptyPartAndNoProgress) {
  test::write_file(src + "/e.bin", "");
  auto a = split(src + "/e.bin", 100);
  EXPECT_EQ(a.text, "{\"parts\":[\"e.bin.001\"],\"crcFile\":\"e.bin.crc\"}");
  EXPECT_EQ(test::read_file(out + "/e.bin.001"), "");
  EXPECT_EQ(test::read_file(out + "/e.bin.crc"), "filename=e.bin\r\nsize=0\r\ncrc32=00000000\r\n");
  EXPECT_TRUE(channel->snapshot().empty());
  // And it combines back into an empty, checked file.
  auto c = combine(out + "/e.bin.001", src, true);
  EXPECT_EQ(c.text, "{\"name\":\"e.bin\",\"parts\":[\"e.bin.001\"],\"size\":0,\"checked\":true}");
}

// Each case must fail before anything is written, so out keeps only the planted f.002 with "mine".
// For 10000 bytes, a part size of 1 would need 10000 parts, more than 9999. A part size of 4000
// gives f.001 to f.003, and f.002 already exists.
TEST_F(SplitTest, ChecksBeforeAnythingIsWritten) {
  test::make_sized(src + "/f", 10000);
  test::write_file(out + "/f.002", "mine");
  struct Case {
    std::string file;
    std::uint64_t part;
    std::string text;
  } cases[] = {
      {src + "/missing", 0, "No such file or directory (os error 2)"},
      {src + "/f", 0, "The part size must be more than 0 bytes."},
      {src + "/f", 1, "That would make more than 9999 parts: choose a bigger part size."},
      {src + "/f", 4000, "EXISTS:f.002"},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.file, c.part).text, c.text);
  // A source of "/" has no folder and name to split into, so the call is refused.
  EXPECT_EQ(split("/", 10).text, "Invalid path");
  EXPECT_EQ(test::read_file(out + "/f.002"), "mine");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"f.002"});
  fsys::remove(out + "/f.002");
  // The CRC file is checked as well: with every part name free, an existing f.crc alone still
  // blocks the split.
  test::write_file(out + "/f.crc", "x");
  EXPECT_EQ(split(src + "/f", 4000).text, "EXISTS:f.crc");
}

// Thousands of parts, each flushed: on a private tmpfs, where a flush costs nothing.
TEST_F(SplitTest, FourDigitPartsUpToTheLimit) {
  // 9999 bytes in one-byte parts is exactly kMaxSplitParts, the largest count allowed.
  test::make_sized(src + "/f", 9999);
  const std::string m = home.sub("many");
  fsys::create_directories(m);
  auto args = [&](std::uint64_t part) {
    return Json{{"fd", "C"}, {"fp", test::components(src + "/f")}, {"td", "C"}, {"tp", test::components(m)},
                {"part", part}, {"overwrite", false}, {"op", 3}, {"progress", "__CHANNEL__:5"}};
  };
  // Inside the namespace, the script mounts a tmpfs over m and runs fs_split. It then prints the
  // part count and the names at indices 998, 999 and last. Next it counts the folder's entries
  // (9999 parts plus f.crc make 10000) and dumps the bytes of f.9999 and then f.1000.
  std::string script = "set -e; mount -t tmpfs -o size=64m tmpfs " + test::shell_quote(m) + "; " +
                       test::qvcall_line("fs_split", args(1)) + " 2>/dev/null | /usr/bin/python3 -c " +
                       test::shell_quote("import sys,json; j=json.load(sys.stdin); print(len(j['parts']), j['parts'][998], j['parts'][999], j['parts'][-1])") +
                       "; ls " + test::shell_quote(m) + " | wc -l; cat " + test::shell_quote(m) + "/f.9999 " +
                       test::shell_quote(m) + "/f.1000 | od -An -tx1 | tr -d ' \n'; echo";
  // `unshare -m` keeps the tmpfs mount private to this shell, so it needs the rights to make a
  // mount namespace.
  auto outp = test::run_capture("unshare -m sh -c " + test::shell_quote(script) + " 2>&1");
  const std::string bytes = test::read_file(src + "/f");
  static const char hex[] = "0123456789abcdef";
  std::string want_hex;
  // f.9999 holds byte 9998 of the file and f.1000 holds byte 999, in the order cat prints them.
  // The hex is built in lower case to match od.
  for (unsigned char c : std::string{bytes[9998], bytes[999]}) {
    want_hex += hex[c >> 4];
    want_hex += hex[c & 15];
  }
  EXPECT_EQ(outp, "9999 f.999 f.1000 f.9999\n10000\n" + want_hex + "\n");
}

TEST_F(SplitTest, OverwriteReplacesAndLeavesHigherPartsAlone) {
  test::make_sized(src + "/f", 300);
  for (const char* n : {"f.001", "f.002", "f.003", "f.004", "f.crc"}) test::write_file(out + "/" + n, "old");
  auto a = split(src + "/f", 150, true);
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(test::read_file(out + "/f.001") + test::read_file(out + "/f.002"), test::read_file(src + "/f"));
  EXPECT_EQ(test::read_file(out + "/f.003"), "old");
  // The stale third and fourth parts now count: the plan reports what is missing.
  EXPECT_EQ(plan(out + "/f.001").text, "PARTS_MISSING:300:306");
}

// With overwrite, f.001 is renamed into place first. Renaming the second temporary onto the
// non-empty folder then fails with EISDIR. f.001 stays replaced, the folder is untouched and no
// temporary remains.
TEST_F(SplitTest, FailedRenameLeavesNoTemporaryBehind) {
  test::make_sized(src + "/f", 300);
  // A non-empty folder under the second part's name cannot be replaced by a rename.
  fsys::create_directories(out + "/f.002/inner");
  EXPECT_EQ(split(src + "/f", 100, true).text, "Is a directory (os error 21)");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"f.001", "f.002"}));
  EXPECT_EQ(test::read_file(out + "/f.001"), test::read_file(src + "/f").substr(0, 100));
  EXPECT_TRUE(fsys::is_directory(out + "/f.002/inner"));
}

// 5 MiB + 10 bytes in 2 MiB parts gives parts of 2 MiB, 2 MiB and 1 MiB + 10. Cancelling while
// writing must leave out exactly as it was: only f.001, still holding "existing".
TEST_F(SplitTest, CancelMidwayRemovesEveryTemporary) {
  test::make_sized(src + "/f", 5 * 1048576 + 10);
  test::write_file(out + "/f.001", "existing");
  OpFlag flag;
  CancelAfter ch(flag, 5);  // the fifth step falls in the third part of 2 MiB each
  auto r = split_file(SplitRequest{src + "/f", out, 2 * 1048576, true}, flag, &ch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cancelled");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"f.001"});
  EXPECT_EQ(test::read_file(out + "/f.001"), "existing");
  // A cancel sent before the work started is seen before the first read.
  op_cancel_flag(*st, 77)->set(true);
  EXPECT_EQ(split(src + "/f", 1048576, true, 77).text, "Cancelled");
  EXPECT_FALSE(any_temporary(out));
}

// A symlink planted under the first temporary's name must not be written through. The victim keeps
// its text, and the split still yields a 60-byte and a 40-byte part.
TEST_F(SplitTest, TemporariesNeverFollowAPlantedLink) {
  test::make_sized(src + "/f", 100);
  test::write_file(home.sub("victim"), "untouched");
  ::symlink(home.sub("victim").c_str(), (out + "/f.001.zq-part").c_str());
  ASSERT_FALSE(split(src + "/f", 60).is_error());
  EXPECT_EQ(test::read_file(home.sub("victim")), "untouched");
  EXPECT_EQ(test::read_file(out + "/f.001") + test::read_file(out + "/f.002"), test::read_file(src + "/f"));
  EXPECT_FALSE(any_temporary(out));
}

// System errors come back as the OS message with its errno. A folder source gives EISDIR, and a
// missing target folder gives ENOENT.
TEST_F(SplitTest, FolderSourceAndMissingTargetGiveTheSystemsMessage) {
  fsys::create_directories(src + "/d");
  EXPECT_EQ(split(src + "/d", 100).text, "Is a directory (os error 21)");
  EXPECT_FALSE(any_temporary(out));
  test::write_file(src + "/f", "abc");
  Json a{{"fd", "C"}, {"fp", test::components(src + "/f")}, {"td", "C"}, {"tp", test::components(out + "/nope")},
         {"part", 10}, {"overwrite", false}, {"op", 3}, {"progress", "__CHANNEL__:5"}};
  test::CallOptions o;
  o.caller = caller;
  EXPECT_EQ(test::call(st, "fs_split", a, std::move(o)).text, "No such file or directory (os error 2)");
}

// 600000 bytes cannot fit in a 256 KiB tmpfs. The expected output is only the error line, so `ls
// -A` printed nothing: after both failed runs, no part, temporary or CRC file remains.
TEST_F(SplitTest, FullDiskGivesTheSystemsMessageAndLeavesNoTemporary) {
  const std::string m = home.sub("small");
  fsys::create_directories(m);
  test::make_sized(src + "/f", 600000);
  Json a{{"fd", "C"}, {"fp", test::components(src + "/f")}, {"td", "C"}, {"tp", test::components(m)},
         {"part", 200000}, {"overwrite", false}, {"op", 3}, {"progress", "__CHANNEL__:5"}};
  std::string script = "set -e; mount -t tmpfs -o size=256k tmpfs " + test::shell_quote(m) + "; " +
                       test::qvcall_line("fs_split", a) + " 2>/dev/null >/dev/null || true; " +
                       test::qvcall_line("fs_split", a) + " 2>&1 | tail -1; ls -A " + test::shell_quote(m);
  auto outp = test::run_capture("unshare -m sh -c " + test::shell_quote(script) + " 2>&1");
  EXPECT_EQ(outp, "No space left on device (os error 28)\n");
}

// ---- the CRC file's reader ----

TEST(CrcReader, ToleratesWhatPeopleWrite) {
  // The rows show that keys may be in any case with blanks around them. Bad names (with "..", ":",
  // "\\", ".", control characters, C1 NEL or NUL) are refused, but a refused later name keeps an
  // earlier good one. A leading "+" is accepted. crc32 may have at most eight significant hex
  // digits after its leading zeros. size may reach 2^64−1, and a trailing blank is fine but not an
  // inner one or a unit.
  struct Case {
    std::string text;
    std::optional<std::string> filename;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> crc;
  } cases[] = {
      {"filename=a.bin\r\nsize=250\r\ncrc32=0000ABCD\r\n", "a.bin", 250, 0xABCD},
      {"FILENAME = b.txt\nSIZE= 7\nCrc32 =ff", "b.txt", 7, 0xFF},
      {"filename=../b.txt\nfilename=c:d\nfilename=..\nfilename=x\\y\nfilename=.", std::nullopt, std::nullopt, std::nullopt},
      {"filename=good\nfilename=../bad", "good", std::nullopt, std::nullopt},
      {"filename=a=b", "a=b", std::nullopt, std::nullopt},
      {"crc32=deadbeef", std::nullopt, std::nullopt, 0xDEADBEEF},
      {"crc32=0DEADBEEF0", std::nullopt, std::nullopt, std::nullopt},
      {"crc32=+1f", std::nullopt, std::nullopt, 0x1F},
      {"crc32=000000000012", std::nullopt, std::nullopt, 0x12},
      {"crc32=12\ncrc32=zz", std::nullopt, std::nullopt, std::nullopt},
      {"size=+250", std::nullopt, 250, std::nullopt},
      {"size=250 ", std::nullopt, 250, std::nullopt},
      {"size=2 50", std::nullopt, std::nullopt, std::nullopt},
      {"size=-5", std::nullopt, std::nullopt, std::nullopt},
      {"size=12 MB", std::nullopt, std::nullopt, std::nullopt},
      {"size=18446744073709551615", std::nullopt, 18446744073709551615ull, std::nullopt},
      {"size=18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"size=250\nsize=oops", std::nullopt, std::nullopt, std::nullopt},
      {"size=1\nsize=2", std::nullopt, 2, std::nullopt},
      {"no equals here\n\n=\nother=1\nsize\t=\t3\r", std::nullopt, 3, std::nullopt},
      {"filename=\xC2\xA0spaced\xE3\x80\x80\n", "spaced", std::nullopt, std::nullopt},
      // Names holding NUL or control characters are refused like the other bad names.
      {std::string("filename=a\0b", 12), std::nullopt, std::nullopt, std::nullopt},
      {"filename=a\x1b[31mb", std::nullopt, std::nullopt, std::nullopt},
      {"filename=a\x7f", std::nullopt, std::nullopt, std::nullopt},
      {"filename=a\xC2\x85z", std::nullopt, std::nullopt, std::nullopt},
      {"filename=caf\xC3\xA9", "caf\xC3\xA9", std::nullopt, std::nullopt},
  };
  // Rows such as "size=250\nsize=oops" expect no value at all: an unreadable later size or crc32
  // line clears the earlier one. A refused filename line does not clear an earlier name.
  for (const auto& c : cases) {
    auto info = read_crc_text(c.text);
    EXPECT_EQ(info.filename, c.filename) << c.text;
    EXPECT_EQ(info.size, c.size) << c.text;
    EXPECT_EQ(info.crc32, c.crc) << c.text;
  }
}

// ---- the combine plan ----

TEST_F(SplitTest, PlanFindsTheSetAndWhatIsMissing) {
  // Three 10-byte parts with no CRC file. Asking from any part, even "a.bin.0005", gives the whole
  // set, size 30, unchecked. "a.bin.05", "a.bin.0x1", ".001" and "a.bin" are not part names.
  for (const char* n : {"a.bin.001", "a.bin.002", "a.bin.003"}) test::write_file(out + "/" + n, "0123456789");
  const std::string three = "{\"name\":\"a.bin\",\"parts\":[\"a.bin.001\",\"a.bin.002\",\"a.bin.003\"],\"size\":30,\"checked\":false}";
  EXPECT_EQ(plan(out + "/a.bin.001").text, three);
  EXPECT_EQ(plan(out + "/a.bin.002").text, three);
  EXPECT_EQ(plan(out + "/a.bin.0005").text, three);
  for (const char* bad : {"a.bin.05", "a.bin.0x1", ".001", "a.bin"})
    EXPECT_EQ(plan(out + "/" + bad).text, "Put the cursor on the first part of a split file (name.001).") << bad;
  // The name has a valid part shape, but the set's first part does not exist.
  EXPECT_EQ(plan(out + "/zz.001").text, "zz.001 was not found.");
  EXPECT_EQ(test::call(st, "fs_combine_plan", Json{{"drive", "C"}, {"path", Json::array()}}).text, "Invalid path");

  // The CRC file's filename replaces the name taken from the parts. Its crc32 line makes the plan
  // checked even though 1 does not match the parts, so planning does not compare the CRC.
  test::write_file(out + "/a.bin.crc", "filename=b.txt\r\nsize=30\r\ncrc32=1\r\n");
  EXPECT_EQ(Json::parse(plan(out + "/a.bin.001").text)["name"], "b.txt");
  EXPECT_EQ(Json::parse(plan(out + "/a.bin.001").text)["checked"], true);
  // Without a crc32 line the size is still enforced: 40 expected against 30 found, written as
  // expected:found.
  test::write_file(out + "/a.bin.crc", "filename=b.txt\nsize=40\n");
  EXPECT_EQ(plan(out + "/a.bin.001").text, "PARTS_MISSING:40:30");
  // Text that is not valid UTF-8 makes the whole CRC file ignored, so the name falls back to the
  // parts' base.
  test::write_file(out + "/a.bin.crc", "filename=b\xff.txt\nsize=40\n");  // not UTF-8: no CRC file at all
  EXPECT_EQ(Json::parse(plan(out + "/a.bin.001").text)["name"], "a.bin");

  // A gap ends the walk; a folder in the row too.
  fsys::remove(out + "/a.bin.002");
  fsys::remove(out + "/a.bin.crc");
  // The walk stops at the first missing number, so a.bin.003 is not counted after the gap.
  EXPECT_EQ(Json::parse(plan(out + "/a.bin.001").text)["parts"].size(), 1u);
  // A folder named like part two ends the walk just as a gap does.
  fsys::create_directories(out + "/a.bin.002");
  EXPECT_EQ(Json::parse(plan(out + "/a.bin.001").text)["parts"].size(), 1u);
  // A CRC file with only a size line still leads to a PARTS_MISSING answer: 30 expected, 10 found.
  test::write_file(out + "/a.bin.crc", "size=30\n");
  EXPECT_EQ(plan(out + "/a.bin.001").text, "PARTS_MISSING:30:10");
}

// The peak resident memory of a child process that runs `work`, in bytes above what it
// held when it started.
std::uint64_t peak_growth_in_child(const std::function<void()>& work) {
  // VmHWM is given in kB in /proc/self/status and is scaled to bytes here. It reads 0 if the line
  // is absent.
  auto hwm = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0ull;
  };
  int fds[2];
  // UINT64_MAX marks a failed measurement, so the EXPECT_LT in the caller fails.
  if (::pipe(fds) != 0) return UINT64_MAX;
  pid_t pid = ::fork();
  // The child subtracts its own starting high-water mark, so memory it inherited does not count.
  // _exit leaves without running the test framework's teardown a second time.
  if (pid == 0) {
    ::close(fds[0]);
    std::uint64_t before = hwm();
    work();
    std::uint64_t growth = hwm() - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint64_t growth = UINT64_MAX;
  // A short read, for example when the child died before writing, is treated as a failed
  // measurement.
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = UINT64_MAX;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return growth;
}

// A CRC file is at most 64 KiB: a larger file beside the parts is no CRC file, and it is
// never read whole (a 300 MB one costs no memory).
TEST_F(SplitTest, ALargeFileIsNoCrcFile) {
  test::write_file(out + "/a.bin.001", "0123456789");
  const std::string lines = "filename=b.txt\r\nsize=10\r\ncrc32=1\r\n";
  struct Case {
    std::uint64_t size;
    bool checked;
  } cases[] = {{64 * 1024, true}, {64 * 1024 + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    test::write_file(out + "/a.bin.crc", lines + std::string(c.size - lines.size(), '\n'));
    EXPECT_EQ(Json::parse(plan(out + "/a.bin.001").text)["checked"], c.checked);
  }
  {
    std::ofstream big(out + "/a.bin.crc", std::ios::binary | std::ios::trunc);
    big << lines;
  }
  // Extends the file to 300 MiB (300 << 20 bytes) without writing data; the first lines stay
  // valid.
  ASSERT_EQ(::truncate((out + "/a.bin.crc").c_str(), 300ll << 20), 0);
  // Peak growth must stay below 32 MiB, far less than the file, which proves the plan never reads
  // it whole.
  auto growth = peak_growth_in_child([&] { (void)plan_split_parts(out, "a.bin.001"); });
  EXPECT_LT(growth, 32ull << 20);
  auto plan = plan_split_parts(out, "a.bin.001");
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_FALSE(plan->checked);
}

TEST_F(SplitTest, PlanWalksPastPart999) {
  // 1001 one-byte parts, so the walk has to go past p.999 to the four-digit names p.1000 and
  // p.1001.
  for (int k = 1; k <= 1001; ++k) test::write_file(out + "/" + split_part_name("p", static_cast<std::uint64_t>(k)), "x");
  auto j = Json::parse(plan(out + "/p.001").text);
  EXPECT_EQ(j["parts"].size(), 1001u);
  EXPECT_EQ(j["parts"][1000], "p.1001");
}

// ---- combining ----

TEST_F(SplitTest, CombineRoundTripAndCrcBad) {
  // 2 MiB + 77 bytes in 1 MiB parts gives three parts. Combining from part two still finds the
  // whole set and checks it against the CRC file.
  test::make_sized(src + "/f.bin", 2 * 1048576 + 77);
  ASSERT_FALSE(split(src + "/f.bin", 1048576).is_error());
  const std::string back = home.sub("back");
  fsys::create_directories(back);
  auto a = combine(out + "/f.bin.002", back);
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(Json::parse(a.text)["checked"], true);
  EXPECT_EQ(test::read_file(back + "/f.bin"), test::read_file(src + "/f.bin"));
  EXPECT_EQ(combine(out + "/f.bin.001", back).text, "EXISTS:f.bin");

  // A damaged part: nothing is written and the existing target stays, also with overwrite.
  test::write_file(back + "/f.bin", "precious");
  std::string p2 = test::read_file(out + "/f.bin.002");
  // Flips one bit and keeps the size, so only the CRC can catch the damage.
  p2[100] ^= 1;
  test::write_file(out + "/f.bin.002", p2);
  EXPECT_EQ(combine(out + "/f.bin.001", back, true).text, "CRC_BAD");
  EXPECT_EQ(test::read_file(back + "/f.bin"), "precious");
  EXPECT_FALSE(any_temporary(back));

  // Without a CRC file nothing is checked; the target folder may be the parts' own.
  fsys::remove(out + "/f.bin.crc");
  // After the CRC file is removed, the set is joined into its own folder. The result is unchecked,
  // but its size still matches.
  auto u = combine(out + "/f.bin.001", out);
  EXPECT_EQ(Json::parse(u.text)["checked"], false);
  EXPECT_EQ(test::read_file(out + "/f.bin").size(), 2u * 1048576 + 77);
}

TEST_F(SplitTest, CombineUsesTheCrcFilesNameAndReplacesByRename) {
  // "hello " plus "world" make 11 bytes. The CRC file names b.txt, so the target is src/b.txt
  // rather than x.
  test::write_file(out + "/x.001", "hello ");
  test::write_file(out + "/x.002", "world");
  test::write_file(out + "/x.crc", "filename=b.txt\r\nsize=11\r\ncrc32=" + [&] {
    test::write_file(home.sub("hw"), "hello world");
    auto c = crc_of(home.sub("hw"));
    c.pop_back();
    return c;
  }() + "\r\n");
  test::write_file(src + "/b.txt", "old");
  EXPECT_EQ(combine(out + "/x.001", src).text, "EXISTS:b.txt");
  auto a = combine(out + "/x.001", src, true);
  ASSERT_FALSE(a.is_error()) << a.text;
  EXPECT_EQ(test::read_file(src + "/b.txt"), "hello world");
  // A folder in the target's place: the rename fails with the system's message, and
  // neither the folder nor a temporary is left changed behind.
  fsys::create_directories(src + "/dirname/inner");
  // A CRC file with only a filename line sets the target name. Joining still runs, and then the
  // rename onto the non-empty folder fails.
  test::write_file(out + "/x.crc", "filename=dirname\r\n");
  EXPECT_EQ(combine(out + "/x.001", src, true).text, "Is a directory (os error 21)");
  EXPECT_TRUE(fsys::is_directory(src + "/dirname/inner"));
  EXPECT_FALSE(any_temporary(src));
}

TEST_F(SplitTest, CombineCancelRemovesTheTemporary) {
  // 3 MiB in 1 MiB parts. The split reports to the fixture's channel, and CancelAfter is used only
  // for the combine. The source is then replaced by text that must survive.
  test::make_sized(src + "/f", 3 * 1048576);
  ASSERT_FALSE(split(src + "/f", 1048576).is_error());
  test::write_file(src + "/f", "target before");
  OpFlag flag;
  // The flag is set on the second progress message. The temporary is removed and the old target
  // keeps its text.
  CancelAfter ch(flag, 2);  // during the second part
  auto r = combine_files(CombineRequest{out + "/f.001", src, true}, flag, &ch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cancelled");
  EXPECT_EQ(test::read_file(src + "/f"), "target before");
  EXPECT_FALSE(any_temporary(src));
}

}  // namespace
}  // namespace qv
