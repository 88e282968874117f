// Error translation, volume names, locating archive bytes, and the temporary-file writer.
#include <sys/stat.h>

#include "testkit.hpp"
#include "volume.hpp"

namespace vexarc {
namespace {
using namespace test;

// Each case pins one branch of archive_io_error. The auth flag wins over any context, even a
// write's, and an os error 2 maps to NotFound, which is neither Other nor InvalidData, so it falls
// through to Failed with strerror text. Other becomes "Archive is damaged" only when the context
// starts with "Reading" or "Verifying".
TEST(ArchiveIoError, TranslatesByKindAndContext) {
  struct Case {
    IoError err;
    std::string ctx;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {IoError::eof(), "Reading archive", ErrorKind::Damaged, "Reading archive: unexpected end of archive (file truncated?)"},
      {IoError::other("boom"), "Verifying end of archive", ErrorKind::Damaged, "Archive is damaged: boom"},
      {IoError::other("boom"), "Cannot start decompressor", ErrorKind::Failed, "Cannot start decompressor: boom"},
      {IoError::invalid("bad"), "Write error", ErrorKind::Damaged, "Write error: bad"},
      {IoError::os(2), "Write error", ErrorKind::Failed, "Write error: No such file or directory (os error 2)"},
      {IoError::auth(), "Write error", ErrorKind::Password, "Wrong password, or the archive is damaged / has been tampered with."},
      {IoError::auth(), "Reading archive", ErrorKind::Password,
       "Wrong password, or the archive is damaged / has been tampered with."},
  };
  for (auto& c : cases) {
    auto e = archive_io_error(c.err, c.ctx);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.text);
  }
  // The marker is recognised by its flag, not by its text.
  EXPECT_EQ(archive_io_error(IoError::invalid("authentication failed"), "X").kind, ErrorKind::Damaged);
}

// Volume 1 keeps the given name, and volume n replaces the last extension with the number n-1.
// That number is ".v" plus two digits up to n=100, then plain digits, so volume 101 becomes
// ".100". A name without a dot, or whose only dot leads the last component, gets the suffix
// appended instead.
TEST(VolumePath, NamesVolumesAndSpills) {
  EXPECT_EQ(volume_path("backup.vex", 1), "backup.vex");
  EXPECT_EQ(volume_path("backup.vex", 2), "backup.v01");
  EXPECT_EQ(volume_path("/d/a.vex", 11), "/d/a.v10");
  EXPECT_EQ(volume_path("/d/a.vex", 100), "/d/a.v99");
  EXPECT_EQ(volume_path("/d/a.vex", 101), "/d/a.100");
  EXPECT_EQ(volume_path("a.vex", 89999), "a.89998");
  EXPECT_EQ(volume_path("noext", 2), "noext.v01");
  EXPECT_EQ(volume_path("/x/.hidden", 2), "/x/.hidden.v01");
  EXPECT_EQ(volume_path("a.tar.vex", 2), "a.tar.v01");
  EXPECT_EQ(spill_file_path("backup.vex", 0), "backup.vex.part0.tmp");
}

// Drains a VolumeReader into a string, returning "ERR:" plus the error text on failure so tests
// can compare errors and data with one EXPECT_EQ.
std::string read_all(VolumeReader& r) {
  std::string s;
  std::uint8_t buf[7];  // small reads cross every boundary
  for (;;) {
    auto k = r.read(buf, sizeof buf);
    if (!k) return "ERR:" + k.error().text();
    if (*k == 0) return s;
    s.append(reinterpret_cast<char*>(buf), *k);
  }
}

TEST(LocateArchive, LayoutsTable) {
  Bytes prog = bytes("#!unpacker program bytes");
  Bytes data = bytes("ARCHIVE-DATA-0123456789");
  // Builds program bytes, then archive data, then an sfx trailer declaring the data's offset and
  // length. bad_end rewrites the field at 28 and recomputes the CRC over the first 36 bytes, so
  // the trailer stays valid. bad_crc flips a bit of the stored CRC instead.
  auto sfx = [&](std::uint64_t off, std::uint64_t len, bool bad_crc, bool bad_end) {
    Bytes f = prog;
    f.insert(f.end(), data.begin(), data.end());
    Bytes t = make_sfx_trailer(off, len);
    if (bad_end) {  // "end" is written, never checked
      set_u32(t.data() + 28, 12345);
      set_u32(t.data() + 36, crc32_update(0, t.data(), 36));
    }
    if (bad_crc) t[36] ^= 1;
    f.insert(f.end(), t.begin(), t.end());
    return f;
  };
  struct Case {
    std::string name;
    Bytes file;
    std::string expect;
  } cases[] = {
      {"empty", {}, ""},
      {"short", bytes("39 bytes or fewer have no trailer at al"), "39 bytes or fewer have no trailer at al"},
      {"sfx", sfx(prog.size(), data.size(), false, false), "ARCHIVE-DATA-0123456789"},
      {"sfx-end-field-differs", sfx(prog.size(), data.size(), false, true), "ARCHIVE-DATA-0123456789"},
      {"sfx-bad-crc", sfx(prog.size(), data.size(), true, false), ""},
      {"sfx-one-beyond", sfx(prog.size(), data.size() + 1, false, false), ""},
  };
  for (auto& c : cases) {
    TempDir t;
    write_file(t / "a.vex", c.file);
    auto r = locate_archive(t / "a.vex");
    ASSERT_TRUE(r) << c.name;
    std::string got = read_all(*r);
    // An empty expectation means the file is expected back unchanged, for example when the trailer
    // is absent, fails its CRC, or claims one byte more than exists.
    std::string want = c.expect.empty() ? std::string(c.file.begin(), c.file.end()) : c.expect;
    EXPECT_EQ(got, want) << c.name;
    // Every layout here, sfx or not, is reported as a single volume.
    EXPECT_EQ(r->count, 1u);
  }
}

// The empty a.v02 ends the chain, so only two volumes totalling 8 bytes are counted and a.v03 is
// never opened.
TEST(LocateArchive, VolumesReadAsOneStream) {
  TempDir t;
  write_file(t / "a.vex", "AAAA");
  write_file(t / "a.v01", "BBBB");
  write_file(t / "a.v02", "");
  write_file(t / "a.v03", "never read");
  auto r = locate_archive(t / "a.vex");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->total, 8u);
  EXPECT_EQ(read_all(*r), "AAAABBBB");
}

// The volume count is fixed at opening. A volume that disappears afterwards becomes a read error
// naming its path, while one missing before opening just shortens the archive.
TEST(LocateArchive, MissingLaterVolumeNamesIt) {
  TempDir t;
  write_file(t / "a.vex", "AAAA");
  write_file(t / "a.v01", "BBBB");
  write_file(t / "a.v02", "CC");
  auto r = locate_archive(t / "a.vex");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 3u);
  ::unlink((t / "a.v02").c_str());
  EXPECT_EQ(read_all(*r), "ERR:The archive continues in '" + (t / "a.v02") + "', which is missing.");
  // Missing already at opening: a single volume whose data simply ends.
  ::unlink((t / "a.v01").c_str());
  auto r2 = locate_archive(t / "a.vex");
  ASSERT_TRUE(r2);
  EXPECT_EQ(read_all(*r2), "AAAA");
}

TEST(LocateArchive, MissingFileIsNotFound) {
  TempDir t;
  auto r = locate_archive(t / "nope.vex");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
}

// The 65536 volume size makes this header that of a multi-volume archive, which the stale-volume
// sweep below depends on.
Bytes multi_volume_header() {
  return build_archive_header(false, 0, KdfParams{}, std::nullopt, std::nullopt, std::uint64_t(65536));
}

// Writes go to "<out>.tmp" and only finish() replaces the target, returning the volume count.
// Dropping the writer unfinished removes the temporary and leaves the old archive intact.
TEST(VolumeWriter, ReplacesTargetOnlyAtTheEnd) {
  TempDir t;
  std::string out = t / "a.vex";
  write_file(out, "old archive");
  {
    auto w = VolumeWriter::create(out, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(bytes("new")));
    EXPECT_EQ(read_text(out), "old archive");
    EXPECT_TRUE(exists(out + ".tmp"));
    // Dropped unfinished: the old archive stays and no temporary remains.
  }
  EXPECT_EQ(read_text(out), "old archive");
  EXPECT_FALSE(exists(out + ".tmp"));
  auto w = VolumeWriter::create(out, std::nullopt);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(bytes("new")));
  auto n = w->finish();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(read_text(out), "new");
  EXPECT_FALSE(exists(out + ".tmp"));
}

// A symlink at the temporary name makes create fail without touching its target. A leftover
// regular file there is overwritten and used.
TEST(VolumeWriter, NeverFollowsALinkAtTheTemporaryName) {
  TempDir t;
  std::string out = t / "a.vex";
  write_file(t / "victim", "keep");
  ASSERT_EQ(::symlink((t / "victim").c_str(), (out + ".tmp").c_str()), 0);
  auto w = VolumeWriter::create(out, std::nullopt);
  EXPECT_FALSE(w);
  EXPECT_EQ(read_text(t / "victim"), "keep");
  // A stale regular temporary from an interrupted run is taken over.
  ::unlink((out + ".tmp").c_str());
  write_file(out + ".tmp", "stale");
  auto w2 = VolumeWriter::create(out, std::nullopt);
  ASSERT_TRUE(w2);
  ASSERT_TRUE(w2->write(bytes("x")));
  ASSERT_TRUE(w2->finish());
  EXPECT_EQ(read_text(out), "x");
}

// Volumes of the old archive are removed only when its header says multi-volume. The sweep walks
// .v01, .v02 and so on and stops at the first gap, so .v04 survives past the missing .v03.
TEST(VolumeWriter, StaleVolumesGoOnlyWithAMultiVolumeArchive) {
  struct Case {
    std::string name;
    bool old_multi;
    std::vector<std::string> present;  // before
    std::vector<std::string> kept;     // after
    std::vector<std::string> removed;
  } cases[] = {
      {"single old", false, {"a.v01", "a.v02"}, {"a.v01", "a.v02"}, {}},
      {"multi old", true, {"a.v01", "a.v02", "a.v04"}, {"a.v04"}, {"a.v01", "a.v02"}},
  };
  for (auto& c : cases) {
    TempDir t;
    std::string out = t / "a.vex";
    Bytes old = c.old_multi ? multi_volume_header() : bytes("plain");
    write_file(out, old);
    for (auto& p : c.present) write_file(t / p, "old volume");
    auto w = VolumeWriter::create(out, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(bytes("new")));
    ASSERT_TRUE(w->finish());
    for (auto& k : c.kept) EXPECT_TRUE(exists(t / k)) << c.name << " " << k;
    for (auto& r : c.removed) EXPECT_FALSE(exists(t / r)) << c.name << " " << r;
  }
  // A folder named like a volume is never removed and stops the sweep.
  TempDir t;
  write_file(t / "a.vex", multi_volume_header());
  ::mkdir((t / "a.v01").c_str(), 0777);
  write_file(t / "a.v02", "x");
  auto w = VolumeWriter::create(t / "a.vex", std::nullopt);
  ASSERT_TRUE(w->write(bytes("n")));
  ASSERT_TRUE(w->finish());
  EXPECT_TRUE(exists(t / "a.v01"));
  EXPECT_TRUE(exists(t / "a.v02"));
}

// The requested size of 1000 is raised to 65536. Data of 65536*2+100 bytes therefore splits into
// 65536, 65536 and 100 bytes, which is three volumes.
TEST(VolumeWriter, CutsVolumesThatReadBackAsOneStream) {
  TempDir t;
  std::string out = t / "a.vex";
  Bytes data = pseudo_random(65536 * 2 + 100);
  auto w = VolumeWriter::create(out, std::uint64_t(1000));  // raised to 65536
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(data));
  auto n = w->finish();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(read_file(t / "a.v01").size(), 65536u);
  auto r = locate_archive(out);
  ASSERT_TRUE(r);
  std::string s = read_all(*r);
  EXPECT_EQ(s, std::string(data.begin(), data.end()));
}

// Runs the seal inside a private mount namespace on a 64 KiB tmpfs, too small for the 60000-byte
// input plus its output. It expects exit code 1, the ENOSPC message, and no name containing "out"
// left in the listing. It is skipped when the shell never ran.
TEST(VolumeWriter, FullDiskFailsAndLeavesNothing) {
  TempDir t;
  std::string script = "mount -t tmpfs -o size=64k tmpfs '" + t.path + "' && cd '" + t.path +
                       "' && head -c 60000 /dev/urandom > in && " + vexcli() + " seal in out; echo rc=$?; ls";
  auto r = run({"unshare", "-m", "sh", "-c", script}, "", {"VEXARC_PASSWORD=password123"});
  if (r.out.find("rc=") == std::string::npos) GTEST_SKIP() << "unshare unavailable: " << r.err;
  EXPECT_NE(r.out.find("rc=1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("out"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexarc
