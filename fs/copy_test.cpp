/*
 * Exercises the fs_copy command end to end through the test fixture's command runner, with
 * operation id 7 and progress channel 1, and then checks progress messages, bytes, times, modes
 * and leftover parts. The cases cover the switch at the whole-file limit, the choice of which part
 * to resume, cancelling before and during a copy, refusal of a copy onto the same file, argument
 * and file errors, links at either end, removal of set-id bits, the final comparison, and full,
 * read-only or foreign file systems. Some cases run as another user or inside a private mount
 * namespace.
 */
#include "fs/copy.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "fs/copy_resume.hpp"
#include "fs/ops_testing.hpp"

namespace qv {
namespace {

using opstest::exists;
using opstest::lstat_of;
using opstest::sha256_of;
using opstest::write_random;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

class CopyTest : public opstest::OpsTest {
 protected:
  // Paths go in as components on drive "C"; op 7 is the id whose cancel flag several tests set,
  // and the progress channel is the one the fixture records.
  Json copy_args(const std::string& from, const std::string& to, std::uint32_t op = 7) {
    return Json{{"fd", "C"}, {"fp", loc(from)}, {"td", "C"}, {"tp", loc(to)}, {"op", op},
                {"progress", "__CHANNEL__:1"}};
  }
  Answer copy(const std::string& from, const std::string& to, bool verify = false) {
    auto a = copy_args(from, to);
    if (verify) a["verify"] = true;
    return run("fs_copy", a);
  }
  // Each progress message is one number of bytes, which is the size of a finished step.
  std::vector<std::uint64_t> byte_messages() {
    std::vector<std::uint64_t> out;
    for (auto& m : messages()) out.push_back(m.get<std::uint64_t>());
    return out;
  }
  // The parts beside a target, by name.
  std::vector<std::string> parts_of(const std::string& target_rel) {
    std::vector<std::string> out;
    auto t = fs::path(p(target_rel));
    // Matches by the "<name>.tb-part-" prefix alone, so folders and links with such names are
    // listed too; the resume test relies on that to clean them up.
    for (auto& e : fs::directory_iterator(t.parent_path()))
      if (e.path().filename().string().rfind(t.filename().string() + ".tb-part-", 0) == 0)
        out.push_back(e.path().filename().string());
    return out;
  }
};

// The progress a resumable copy should send from offset `from`, in 8 MiB steps with a shorter last
// one: steps(0, 68 MiB + 5) gives eight 8 MiB entries and then 4 MiB + 5.
std::vector<std::uint64_t> steps(std::uint64_t from, std::uint64_t size) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t at = from; at < size; at += std::min(8 * MiB, size - at)) out.push_back(std::min(8 * MiB, size - at));
  return out;
}

// Whole-file below 64 MiB (one message of the size), resumable from 64 MiB on (8 MiB
// steps); every copy identical, no part left, both times to the nanosecond.
TEST_F(CopyTest, SizesAroundTheWholeFileLimit) {
  // 0 still sends one message of 0; 64 MiB - 1 is the largest whole-file copy; 64 MiB is the first
  // resumable one, with eight 8 MiB steps.
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {0, {0}},
      {4097, {4097}},
      {64 * MiB - 1, {64 * MiB - 1}},
      {64 * MiB, steps(0, 64 * MiB)},
      {68 * MiB + 5, steps(0, 68 * MiB + 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    clear_messages();
    // The size doubles as the random seed, so each case writes different contents.
    write_random(p("src"), c.size, c.size);
    // The first entry is the access time and the second the modification time; nonzero nanoseconds
    // show that both are copied exactly, not rounded to seconds.
    timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p("src").c_str(), times, 0), 0);
    auto a = copy("src", "dst");
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(byte_messages(), c.expected);
    // Before anything reads the copy (reading may move its access time).
    auto d = lstat_of(p("dst"));
    EXPECT_EQ(d.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(d.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(d.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(d.st_atim.tv_nsec, 123456789);
    EXPECT_TRUE(opstest::same_bytes(p("dst"), p("src")));
    EXPECT_TRUE(parts_of("dst").empty());
    // The operation id stays until the page's fs_op_done.
    std::lock_guard l(st->cancel_mu);
    // The flag for op 7 is looked up under cancel_mu, the mutex guarding cancel_flags.
    EXPECT_EQ(st->cancel_flags.count(7), 1u);
  }
}

// Which part a large copy continues from, and what it sends first.
TEST_F(CopyTest, ResumeChoosesThePart) {
  // Exactly at the whole-file limit, so every case takes the resumable road.
  const std::uint64_t size = 64 * MiB;
  write_random(p("src"), size, 1);

  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<std::uint64_t> expected;
    bool from_part_head;  // the first MiB comes from the part: it was continued, not copied again
  };
  // A part as a copy of this source leaves it: its bytes and the source's identity.
  auto stamp = [&](const std::string& name) {
    // Stamps the part as a real copy would, with the current stat of the source.
    struct stat src{};
    ASSERT_EQ(::stat(p("src").c_str(), &src), 0);
    int fd = ::open(p(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(record_part_source(fd, p(name), src));
    ::close(fd);
  };
  auto write_part = [&](const std::string& name, const std::string& bytes) {
    opstest::write_file(p(name), bytes);
    stamp(name);
  };
  // head_changed is the source's first 20 MiB with its first MiB inverted: its tail still matches
  // the source, so the tail check passes, while the inverted head shows afterwards that the part
  // was continued rather than copied again.
  std::string head_changed = opstest::read_range(p("src"), 0, 20 * MiB);
  for (size_t i = 0; i < MiB; ++i) head_changed[i] = static_cast<char>(~head_changed[i]);
  std::string other = head_changed;
  // other also flips the part's last MiB, so the tail compared before a resume differs from the
  // source.
  for (size_t i = 19 * MiB; i < 20 * MiB; ++i) other[i] = static_cast<char>(other[i] ^ 0x5A);

  // Resuming a 20 MiB part sends 20 MiB first, then the remaining 44 MiB as five 8 MiB steps and
  // one of 4 MiB.
  std::vector<std::uint64_t> resumed20{20 * MiB};
  for (auto s : steps(20 * MiB, size)) resumed20.push_back(s);
  Case cases[] = {
      {"a 20 MiB part whose tail matches", [&] { write_part("dst.tb-part-x1", head_changed); }, resumed20, true},
      {"a part of another file (its tail differs)", [&] { write_part("dst.tb-part-x1", other); }, steps(0, size), false},
      {"a 20 MiB part with no identity of its source",
       [&] { opstest::write_file(p("dst.tb-part-x1"), head_changed); }, steps(0, size), false},
      {"a part as long as the source",
       [&] {
         // A stamped part with the full length is finished with a single message of the whole size
         // and no further steps.
         fs::copy_file(p("src"), p("dst.tb-part-x1"));
         stamp("dst.tb-part-x1");
       },
       {size}, false},
      {"a part longer than the source",
       [&] {
         fs::copy_file(p("src"), p("dst.tb-part-x1"));
         // This part is one byte run longer than the source and carries no stamp; the expected
         // progress shows the copy starting again from 0.
         std::ofstream(p("dst.tb-part-x1"), std::ios::app) << "more";
       },
       steps(0, size), false},
      {"an empty part", [&] { write_part("dst.tb-part-x1", ""); }, steps(0, size), false},
      {"a link and a folder named like parts",
       [&] {
         // The link points to a stamped file whose tail matches, yet only the expected fresh copy
         // is accepted, and the linked file is checked unchanged at the end.
         fs::create_directory(p("dst.tb-part-dir"));
         write_part("elsewhere", head_changed);
         fs::create_symlink(p("elsewhere"), p("dst.tb-part-link"));
       },
       steps(0, size), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears every part-like name and the old target so each case starts only with what its setup
    // makes.
    fs::remove_all(p("dst.tb-part-dir"));
    for (auto& n : parts_of("dst")) fs::remove(p(n));
    fs::remove(p("dst"));
    clear_messages();
    c.setup();
    auto a = copy("src", "dst");
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(byte_messages(), c.expected);
    ASSERT_EQ(fs::file_size(p("dst")), size);
    // The copy's first MiB equals the inverted head only when the part's own bytes were kept.
    EXPECT_EQ(opstest::read_range(p("dst"), 0, MiB) == head_changed.substr(0, MiB), c.from_part_head);
    if (c.from_part_head) {
      // cmp -i skips the first MiB in both files, so the rest of a resumed copy must equal the
      // source.
      EXPECT_EQ(opstest::run_shell("cmp -s -i " + std::to_string(MiB) + " " + p("dst") + " " + p("src")).status, 0);
    } else {
      EXPECT_TRUE(opstest::same_bytes(p("dst"), p("src")));
    }
    // A part that was resumed or set aside is gone afterwards; only the folder and the link may
    // remain.
    for (auto& n : parts_of("dst")) EXPECT_TRUE(n == "dst.tb-part-dir" || n == "dst.tb-part-link") << n;
  }
  // The linked file was never written through.
  EXPECT_EQ(opstest::read_file(p("elsewhere")), head_changed);
}

TEST_F(CopyTest, TheNewestOfTwoPartsIsResumedAndTheOtherLeftAlone) {
  const std::uint64_t size = 64 * MiB;
  write_random(p("src"), size, 2);
  auto src = opstest::read_file(p("src"));
  // Both parts are true prefixes of the source and both get its identity, so only their times
  // decide between them.
  opstest::write_file(p("dst.tb-part-old"), src.substr(0, 8 * MiB));
  opstest::write_file(p("dst.tb-part-new"), src.substr(0, 16 * MiB));
  struct stat src_st{};
  ASSERT_EQ(::stat(p("src").c_str(), &src_st), 0);
  for (auto n : {"dst.tb-part-old", "dst.tb-part-new"}) {
    int fd = ::open(p(n).c_str(), O_WRONLY);
    ASSERT_TRUE(record_part_source(fd, p(n), src_st));
    ::close(fd);
  }
  // Modification times of 1000 and 2000 seconds make dst.tb-part-new the newest.
  timespec old_t[2] = {{1000, 0}, {1000, 0}}, new_t[2] = {{2000, 0}, {2000, 0}};
  ::utimensat(AT_FDCWD, p("dst.tb-part-old").c_str(), old_t, 0);
  ::utimensat(AT_FDCWD, p("dst.tb-part-new").c_str(), new_t, 0);
  ASSERT_EQ(copy("src", "dst").text, "null");
  // A first message of 16 MiB shows the newer part's length was kept.
  EXPECT_EQ(byte_messages().front(), 16 * MiB);
  EXPECT_EQ(parts_of("dst"), std::vector<std::string>{"dst.tb-part-old"});
  // The older part is neither resumed nor shortened or removed.
  EXPECT_EQ(fs::file_size(p("dst.tb-part-old")), 8 * MiB);
  EXPECT_TRUE(opstest::same_bytes(p("dst"), p("src")));
}

TEST_F(CopyTest, CancelBeforeTheStart) {
  opstest::write_file(p("small"), "small file");
  write_random(p("large"), 64 * MiB, 3);
  // The flag for op 7 is set before any copy begins and stays set for all three copies below.
  op_cancel_flag(*st, 7)->set(true);
  // A small copy is one step: it is done anyway; only the comparison sees the cancel.
  EXPECT_EQ(copy("small", "out1").text, "null");
  EXPECT_EQ(opstest::read_file(p("out1")), "small file");
  auto v = copy("small", "out2", true);
  EXPECT_EQ(v.text, "Cancelled");
  EXPECT_EQ(opstest::read_file(p("out2")), "small file");
  // A large copy stops once the files are open; its fresh, empty part stays.
  auto a = copy("large", "out3");
  EXPECT_TRUE(a.is_error());
  EXPECT_EQ(a.text, "Cancelled");
  EXPECT_FALSE(exists(p("out3")));
  auto parts = parts_of("out3");
  ASSERT_EQ(parts.size(), 1u);
  // A fresh part's name starts with "c" and the process id after the target name's part prefix.
  EXPECT_EQ(parts[0].rfind("out3.tb-part-c" + std::to_string(::getpid()), 0), 0u) << parts[0];
  EXPECT_EQ(fs::file_size(p(parts[0])), 0u);
}

TEST_F(CopyTest, CancelInTheMiddleThenTheNextCopyResumes) {
  write_random(p("large"), 72 * MiB, 4);
  // Cancels on the first progress message, so exactly one 8 MiB step is written before the copy
  // stops.
  on_message([this](const Json&) { op_cancel_flag(*st, 7)->set(true); });
  auto a = copy("large", "out");
  EXPECT_EQ(a.text, "Cancelled");
  EXPECT_EQ(byte_messages(), std::vector<std::uint64_t>{8 * MiB});
  EXPECT_FALSE(exists(p("out")));
  ASSERT_EQ(parts_of("out").size(), 1u);
  EXPECT_EQ(fs::file_size(p(parts_of("out")[0])), 8 * MiB);

  on_message(nullptr);
  // Drops op 7's cancel flag so the second copy is not cancelled from the start.
  op_forget(*st, 7);
  clear_messages();
  ASSERT_EQ(copy("large", "out", true).text, "null");
  auto msgs = byte_messages();
  // One 8 MiB message for the kept part plus eight 8 MiB steps for the other 64 MiB of the 72 MiB
  // source.
  ASSERT_EQ(msgs.size(), 9u);
  EXPECT_EQ(msgs.front(), 8 * MiB);
  EXPECT_TRUE(opstest::same_bytes(p("out"), p("large")));
  EXPECT_TRUE(parts_of("out").empty());
}

// A source and target that are one file, by any road, are refused and the source keeps
// every byte, in both copy modes.
TEST_F(CopyTest, SameFileIsRefused) {
  // One size per copy mode, since each mode must refuse on its own.
  for (std::uint64_t size : {std::uint64_t{1000}, 64 * MiB}) {
    SCOPED_TRACE(size);
    fs::remove_all(p("d"));
    fs::create_directories(p("d/sub"));
    write_random(p("d/src"), size, 5);
    const auto sum = sha256_of(p("d/src"));
    fs::create_hard_link(p("d/src"), p("d/hard"));
    fs::create_symlink(p("d/src"), p("d/soft"));
    // d/sub/up leads back to d, so d/sub/up/src reaches the source through a folder link.
    fs::create_directory_symlink(p("d"), p("d/sub/up"));
    struct Case {
      const char* target;
    } cases[] = {{"d/src"}, {"d/hard"}, {"d/soft"}, {"d/sub/up/src"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto a = copy("d/src", c.target);
      EXPECT_EQ(a.text, kSameFileText);
      EXPECT_EQ(fs::file_size(p("d/src")), size);
      EXPECT_EQ(sha256_of(p("d/src")), sum);
    }
    // The source through a link names the same file too.
    EXPECT_EQ(copy("d/soft", "d/hard").text, kSameFileText);
    // The refused large copy made no part beside the source.
    EXPECT_TRUE(parts_of("d/src").empty());
  }
}

TEST_F(CopyTest, Failures) {
  opstest::write_file(p("file"), "x");
  fs::create_directory(p("folder"));
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0644), 0);
  opstest::write_file(p("blocker"), "a file where a folder should be");
  // Each case names the exact error text; the drive root is an empty component list, and a path
  // containing ".." is rejected by name.
  struct Case {
    const char* what;
    Json args;
    std::string expected;
  } cases[] = {
      {"missing source", copy_args("nothing", "out"), "Not found"},
      {"dangling link", (fs::create_symlink(p("nowhere"), p("dangling")), copy_args("dangling", "out")), "Not found"},
      {"folder source", copy_args("folder", "out"), "Is a folder"},
      {"drive root", Json{{"fd", "C"}, {"fp", Json::array()}, {"td", "C"}, {"tp", loc("out")}, {"op", 1},
                          {"progress", "__CHANNEL__:1"}}, "Is a folder"},
      {"pipe source", copy_args("fifo", "out"), kNotRegularSourceText},
      {"empty target path", Json{{"fd", "C"}, {"fp", loc("file")}, {"td", "C"}, {"tp", Json::array()}, {"op", 1},
                                 {"progress", "__CHANNEL__:1"}}, "Invalid path"},
      {"file in place of the parent", copy_args("file", "blocker/out"), "Already exists"},
      {"bad drive", Json{{"fd", "CC"}, {"fp", loc("file")}, {"td", "C"}, {"tp", loc("out")}, {"op", 1},
                         {"progress", "__CHANNEL__:1"}}, "Bad drive"},
      {"bad component", Json{{"fd", "C"}, {"fp", loc("file")}, {"td", "C"}, {"tp", {"tmp", ".."}}, {"op", 1},
                             {"progress", "__CHANNEL__:1"}}, "Invalid name: .."},
      {"missing progress", Json{{"fd", "C"}, {"fp", loc("file")}, {"td", "C"}, {"tp", loc("out")}, {"op", 1}},
       "invalid args `progress` for command `fs_copy`: command fs_copy missing required key progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = run("fs_copy", c.args);
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, c.expected);
    // No case may leave a target behind.
    EXPECT_FALSE(exists(p("out")));
  }
}

TEST_F(CopyTest, MissingFoldersAreMadeAndExistingTargetsReplaced) {
  write_random(p("small"), 5000, 6);
  write_random(p("large"), 64 * MiB, 7);
  // All three missing folders are created on the way.
  ASSERT_EQ(copy("small", "a/b/c/small").text, "null");
  EXPECT_TRUE(opstest::same_bytes(p("a/b/c/small"), p("small")));
  opstest::write_file(p("a/old-small"), std::string(100000, 'z'));
  // Old targets of 100000 bytes are longer than either source, so a byte-equal result shows no old
  // tail was left.
  opstest::write_file(p("a/old-large"), std::string(100000, 'z'));
  ASSERT_EQ(copy("small", "a/old-small").text, "null");
  ASSERT_EQ(copy("large", "a/old-large").text, "null");
  EXPECT_TRUE(opstest::same_bytes(p("a/old-small"), p("small")));
  EXPECT_TRUE(opstest::same_bytes(p("a/old-large"), p("large")));
}

// The whole-file copy writes through a link at the target; the resumable copy replaces
// the link itself.
TEST_F(CopyTest, LinkAtTheTarget) {
  write_random(p("small"), 5000, 8);
  write_random(p("large"), 64 * MiB, 9);
  opstest::write_file(p("pointed-small"), "old");
  opstest::write_file(p("pointed-large"), "old");
  fs::create_symlink(p("pointed-small"), p("link-small"));
  fs::create_symlink(p("pointed-large"), p("link-large"));
  ASSERT_EQ(copy("small", "link-small").text, "null");
  ASSERT_EQ(copy("large", "link-large").text, "null");
  EXPECT_TRUE(S_ISLNK(lstat_of(p("link-small")).st_mode));
  EXPECT_TRUE(opstest::same_bytes(p("pointed-small"), p("small")));
  EXPECT_TRUE(S_ISREG(lstat_of(p("link-large")).st_mode));
  EXPECT_TRUE(opstest::same_bytes(p("link-large"), p("large")));
  // The resumable copy replaced the link, so the file it pointed to still holds "old".
  EXPECT_EQ(opstest::read_file(p("pointed-large")), "old");
}

// Permission bits are copied without the set-user and set-group bits.
TEST_F(CopyTest, PermissionsWithoutSetIdBits) {
  for (std::uint64_t size : {std::uint64_t{10}, 64 * MiB}) {
    SCOPED_TRACE(size);
    write_random(p("src"), size, 10);
    // 06751 carries both the set-user and set-group bits on top of 0751.
    ASSERT_EQ(::chmod(p("src").c_str(), 06751), 0);
    ::umask(022);
    ASSERT_EQ(copy("src", "dst" + std::to_string(size)).text, "null");
    EXPECT_EQ(lstat_of(p("dst" + std::to_string(size))).st_mode & 07777, 0751u);
  }
}

TEST_F(CopyTest, VerifyComparesByteForByte) {
  // a and b differ in seed; short differs from a only in its length, 17 bytes less.
  write_random(p("a"), 3 * MiB + 17, 11);
  fs::copy_file(p("a"), p("same"));
  write_random(p("b"), 3 * MiB + 17, 12);
  write_random(p("short"), 3 * MiB, 11);
  auto last = opstest::read_file(p("a"));
  last.back() = static_cast<char>(last.back() ^ 1);
  // Only the very last byte differs, which lies in the final 17-byte piece after three whole 1 MiB
  // comparison steps.
  opstest::write_file(p("last-byte"), last);
  OpFlag never;
  struct Case {
    const char* other;
    bool identical;
  } cases[] = {{"same", true}, {"b", false}, {"short", false}, {"last-byte", false}};
  for (const auto& c : cases) {
    auto r = verify_copy(p("a"), p(c.other), never);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.identical) << c.other;
  }
  EXPECT_EQ(verify_copy(p("a"), p("missing"), never).error(), "Not found");
  OpFlag cancelled;
  cancelled.set(true);
  // A flag set beforehand reports Cancelled even for identical files.
  EXPECT_EQ(verify_copy(p("a"), p("same"), cancelled).error(), "Cancelled");
  ASSERT_EQ(copy("a", "verified", true).text, "null");
}

// A source that changes after its bytes were copied: the comparison catches it, and the
// copy is kept for the user to decide.
TEST_F(CopyTest, VerifyCatchesASourceChangedDuringTheCopy) {
  // Three bytes past 64 MiB, so the copy is resumable and its last step is 3 bytes long.
  const std::uint64_t size = 64 * MiB + 3;
  write_random(p("src"), size, 21);
  std::uint64_t seen = 0;
  on_message([&](const Json& m) {
    seen += m.get<std::uint64_t>();
    // When the summed progress reaches the size, every byte is copied; dd with conv=notrunc then
    // overwrites the first source byte without changing the length, ahead of the comparison.
    if (seen == size) opstest::run_shell("printf X | dd of=" + p("src") + " conv=notrunc status=none");
  });
  EXPECT_EQ(copy("src", "dst", true).text, kCopyMismatchText);
  // The mismatching copy is kept at its full size.
  EXPECT_EQ(fs::file_size(p("dst")), size);
  EXPECT_EQ(opstest::read_range(p("src"), 0, 1), "X");
  EXPECT_TRUE(parts_of("dst").empty());
}

// The source may be a link to a regular file: its contents are copied.
TEST_F(CopyTest, SourceThroughALink) {
  opstest::write_file(p("real"), "real contents");
  fs::create_symlink(p("real"), p("link"));
  ASSERT_EQ(copy("link", "out", true).text, "null");
  // lstat shows that the target is a plain file, not a copy of the link.
  EXPECT_TRUE(S_ISREG(lstat_of(p("out")).st_mode));
  EXPECT_EQ(opstest::read_file(p("out")), "real contents");
}

// A target name with no room for the part suffix: large copies fail with the system's
// text and leave nothing, small ones are copied.
TEST_F(CopyTest, TargetNameTooLongForThePart) {
  write_random(p("small"), 100, 13);
  write_random(p("large"), 64 * MiB, 14);
  // 250 characters still make a valid name, but the part suffix added after it makes one too long.
  const std::string name(250, 'n');
  EXPECT_EQ(copy("small", name).text, "null");
  auto a = copy("large", name + "L");
  EXPECT_EQ(a.text, "File name too long");
  // The failed large copy leaves no target behind.
  EXPECT_FALSE(exists(p(name + "L")));
}

// As an unprivileged user: an unreadable source and a read-only target.
TEST_F(CopyTest, AccessDeniedAsNobody) {
  fs::create_directory(p("w"));
  // The folder belongs to the user the test later runs as, so that user may create and rename
  // entries in it.
  ASSERT_EQ(::chown(p("w").c_str(), 65534, 65534), 0);
  opstest::write_file(p("w/secret"), "secret");
  // Mode 0600 keeps the file readable by its owner alone.
  ASSERT_EQ(::chmod(p("w/secret").c_str(), 0600), 0);
  write_random(p("w/small"), 1000, 15);
  write_random(p("w/large"), 64 * MiB, 16);
  for (auto n : {"w/small", "w/large"}) ASSERT_EQ(::chmod(p(n).c_str(), 0644), 0);
  for (auto n : {"w/ro-small", "w/ro-large"}) {
    opstest::write_file(p(n), "read-only");
    ASSERT_EQ(::chown(p(n).c_str(), 65534, 65534), 0);
    // Mode 0444 makes the old targets unwritable, and the small copy writes into the file itself,
    // so it is refused and the contents stay.
    ASSERT_EQ(::chmod(p(n).c_str(), 0444), 0);
  }
  auto r = opstest::call_as_nobody("fs_copy", copy_args("w/secret", "w/out"));
  EXPECT_EQ(opstest::last_line(r.err), "Access denied");
  r = opstest::call_as_nobody("fs_copy", copy_args("w/small", "w/ro-small"));
  EXPECT_EQ(opstest::last_line(r.err), "Access denied");
  EXPECT_EQ(opstest::read_file(p("w/ro-small")), "read-only");
  // The resumable copy renames over it, which only needs the folder to be writable.
  r = opstest::call_as_nobody("fs_copy", copy_args("w/large", "w/ro-large"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(opstest::same_bytes(p("w/ro-large"), p("w/large")));
}

// A full and a read-only file system, each a small tmpfs in a private mount namespace.
TEST_F(CopyTest, FullAndReadOnlyDrives) {
  write_random(p("src"), 3 * MiB, 17);
  write_random(p("large"), 64 * MiB, 18);
  fs::create_directory(p("mnt"));
  // unshare -m gives the shell its own mount namespace, so the tmpfs mounted at mnt is seen only
  // by the copy run inside it.
  auto line = [&](const std::string& opts, const Json& args) {
    return "unshare -m sh -c " + opstest::shell_quote("mount -t tmpfs -o " + opts + " tmpfs " + p("mnt") + " && " +
                                                   opstest::qvcall_line("fs_copy", args));
  };
  // A 3 MiB source cannot fit in a 1 MiB tmpfs.
  auto r = opstest::run_shell(line("size=1m", copy_args("src", "mnt/out")));
  EXPECT_EQ(opstest::last_line(r.err), "The disk is full");
  // The 64 MiB resumable copy fills a 16 MiB tmpfs partway through.
  r = opstest::run_shell(line("size=16m", copy_args("large", "mnt/out")));
  EXPECT_EQ(opstest::last_line(r.err), "The disk is full");
  r = opstest::run_shell(line("ro,size=1m", copy_args("src", "mnt/out")));
  EXPECT_EQ(opstest::last_line(r.err), "The drive is read-only");
  // A missing folder on a read-only drive gets the same answer.
  r = opstest::run_shell(line("ro,size=1m", copy_args("src", "mnt/sub/out")));
  EXPECT_EQ(opstest::last_line(r.err), "The drive is read-only");
}

// A small copy that runs out of room leaves the old target as it was (by hash) and no
// partial file; with no old target, nothing at all.
TEST_F(CopyTest, FullDiskKeepsTheOldTarget) {
  // The 6 MiB source cannot fit in the 4 MiB tmpfs, while the 3 MiB old target can.
  write_random(p("src"), 6 * MiB, 31);
  write_random(p("old"), 3 * MiB, 32);
  const std::string old_hash = sha256_of(p("old"));
  fs::create_directory(p("mnt"));
  struct Case {
    const char* what;
    const char* before;  // shell run inside the mount before the copy
    const char* listing;  // what `ls -A` shows in the mount afterwards
  } cases[] = {
      {"an old target", "cp {old} {mnt}/out", "out"},
      {"no old target", "true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = c.before;
    const std::vector<std::pair<std::string, std::string>> names = {{"{old}", p("old")}, {"{mnt}", p("mnt")}};
    for (const auto& [k, v] : names)
      for (size_t at; (at = before.find(k)) != std::string::npos;) before.replace(at, k.size(), v);
    // After the copy, the script prints the mount's entries on one line after "ls:" and then the
    // hash of out when it exists.
    const std::string inside = "mount -t tmpfs -o size=4m tmpfs " + p("mnt") + " && " + before + " && { " +
                               opstest::qvcall_line("fs_copy", copy_args("src", "mnt/out")) +
                               "; echo \"ls:$(ls -A " + p("mnt") + " | tr '\\n' ' ')\"; " +
                               "if [ -e " + p("mnt/out") + " ]; then sha256sum " + p("mnt/out") + "; fi; }";
    auto r = opstest::run_shell("unshare -m sh -c " + opstest::shell_quote(inside));
    EXPECT_EQ(opstest::last_line(r.err), "The disk is full");
    // tr turns each newline into a space, so one entry prints "ls:out " and an empty mount prints
    // just "ls:".
    std::string want_ls = std::string("ls:") + c.listing + (*c.listing ? " " : "");
    EXPECT_NE(r.out.find(want_ls + "\n"), std::string::npos) << r.out;
    if (*c.listing) {
      // The old target's hash shows it kept every byte.
      EXPECT_NE(r.out.find(old_hash), std::string::npos) << r.out;
    }
  }
}

// Between file systems the kernel's copy is refused and the buffer takes over.
TEST_F(CopyTest, AcrossFileSystems) {
  // /dev/shm gives a second file system for the test to copy across.
  char tmpl[] = "/dev/shm/qvcopy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string shm = tmpl;
  struct statvfs vs{};
  // Skips when less than 200 MiB is free there.
  if (::statvfs(shm.c_str(), &vs) != 0 || vs.f_bavail * vs.f_frsize < 200 * MiB) {
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is too small";
  }
  write_random(p("small"), 3 * MiB + 1, 19);
  write_random(p("large"), 64 * MiB + 1, 20);
  for (const char* n : {"small", "large"}) {
    SCOPED_TRACE(n);
    auto there = opstest::components(shm + "/" + n);
    auto a = run("fs_copy", Json{{"fd", "C"}, {"fp", loc(n)}, {"td", "C"}, {"tp", there}, {"op", 1},
                                 {"verify", true}, {"progress", "__CHANNEL__:1"}});
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(opstest::same_bytes(p(n), shm + "/" + n));
    a = run("fs_copy", Json{{"fd", "C"}, {"fp", there}, {"td", "C"}, {"tp", loc(std::string(n) + "-back")},
                            {"op", 1}, {"progress", "__CHANNEL__:1"}});
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(opstest::same_bytes(p(n), p(std::string(n) + "-back")));
  }
  fs::remove_all(shm);
}

}  // namespace
}  // namespace qv
