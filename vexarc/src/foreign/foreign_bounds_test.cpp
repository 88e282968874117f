// Hostile and large foreign archives: overlapping ZIP entries, memory while testing, the
// cap of in-memory reads, and the permission bits extracted files get.
#include <sys/stat.h>

#include <fmt/format.h>

#include "testkit.hpp"
#include "vexarc/foreign.hpp"

namespace vexarc {
namespace {
using namespace test;

// Python that writes a ZIP by hand: `entries` is a list of (name, local header offset)
// over one Deflate kernel of 1 MB of zeros placed after every local header it needs.
const char* kCraft = R"(
import struct, sys, zlib
raw = b'\0' * 1000000
comp = zlib.compressobj(9, zlib.DEFLATED, -15)
kernel = comp.compress(raw) + comp.flush()
crc = zlib.crc32(raw)
def local(name, csize):
    n = name.encode()
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, csize, len(raw), len(n), 0) + n
def central(name, csize, off):
    n = name.encode()
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, csize, len(raw),
                       len(n), 0, 0, 0, 0, 0o100644 << 16, off) + n
def finish(path, body, cds):
    cd = b''.join(cds)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(cds), len(cds), len(cd), len(body), 0)
    open(path, 'wb').write(body + cd + end)
)";

TEST(ForeignZipOverlap, EntriesSharingBytesAreRefusedBeforeAnythingIsWritten) {
  TempDir t;
  // Forty entries on one local header; and one whose local header lies inside another's data.
  auto r = run({"/usr/bin/python3", "-c",
           std::string(kCraft) + "body = local('f00', len(kernel)) + kernel\n"
                                 "finish(sys.argv[1], body, [central('f%02d' % i, len(kernel), 0) for i in range(40)])\n"
                                 "b = local('inner', len(kernel))\n"
                                 "a = local('outer', len(b) + len(kernel))\n"
                                 "finish(sys.argv[2], a + b + kernel, [central('outer', len(b) + len(kernel), 0), "
                                 "central('inner', len(kernel), len(a))])\n"
                                 "finish(sys.argv[3], local('one', len(kernel)) + kernel, [central('one', len(kernel), 0)])\n",
           t / "same.zip", t / "inside.zip", t / "one.zip"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"same.zip", "The ZIP entries 'f00' and 'f01' overlap: the file is damaged or built as a ZIP bomb, and it is not read."},
      {"inside.zip",
       "The ZIP entries 'outer' and 'inner' overlap: the file is damaged or built as a ZIP bomb, and it is not read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto idx = zip_read_index(t / c.file);
    ASSERT_FALSE(idx);
    EXPECT_EQ(idx.error().message, c.text);
    EXPECT_EQ(idx.error().kind, ErrorKind::Damaged);
    auto o = new_open_options(t / c.file);
    o.destination = t / "out";
    archive_progress().reset();
    auto x = extract_foreign_archive(o, nullptr);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().message, c.text);
    EXPECT_EQ(run({"sh", "-c", "find '" + (t / "out") + "' -type f 2>/dev/null | wc -l"}).out, "0\n");
    auto tr = test_foreign_archive(t / c.file);
    ASSERT_FALSE(tr);
    EXPECT_EQ(tr.error().message, c.text);
  }
  // The same kernel under one entry is an ordinary archive.
  EXPECT_TRUE(test_foreign_archive(t / "one.zip"));
  auto one = read_foreign_entry(t / "one.zip", "one", UINT64_MAX);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->data.size(), 1000000u);
}

// `vexcli test` streams each entry through its check: its peak memory stays far below
// the size of the entry (64 MiB of zeros), for ZIP, GZIP and TAR.GZ alike, and damage is
// still found.
TEST(ForeignTest, MemoryStaysBoundedAndDamageIsFound) {
  TempDir t;
  auto r = run({"/usr/bin/python3", "-c",
                "import gzip, io, sys, tarfile, zipfile\n"
                "raw = b'\\0' * (64 << 20)\n"
                "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                "    z.writestr('small', b'abc'); z.writestr('big', raw)\n"
                "open(sys.argv[2], 'wb').write(gzip.compress(raw, 6))\n"
                "with tarfile.open(sys.argv[3], 'w:gz') as tf:\n"
                "    i = tarfile.TarInfo('big'); i.size = len(raw); tf.addfile(i, io.BytesIO(raw))\n",
                t / "big.zip", t / "big.gz", t / "big.tar.gz"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : {"big.zip", "big.gz", "big.tar.gz"}) {
    SCOPED_TRACE(f);
    auto m = run({"/usr/bin/time", "-f", "%M", vexcli(), "test", t / f});
    ASSERT_EQ(m.code, 0) << m.err;
    std::string last = m.err.substr(m.err.find_last_of('\n', m.err.size() - 2) + 1);
    EXPECT_LT(std::stoull(last), 24u * 1024) << "peak KiB";
  }
  // The stated CRC of the big entry, changed: found by the streamed test.
  Bytes z = read_file(t / "big.zip");
  std::size_t second = 0;
  int seen = 0;
  for (std::size_t i = 0; i + 4 < z.size(); i++)
    if (z[i] == 0x50 && z[i + 1] == 0x4B && z[i + 2] == 1 && z[i + 3] == 2 && ++seen == 2) {
      second = i;
      break;
    }
  ASSERT_NE(second, 0u);
  z[second + 16] ^= 1;
  write_file(t / "badcrc.zip", z);
  auto b = test_foreign_archive(t / "badcrc.zip");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "CRC mismatch in 'big': the archive is damaged.");
  Bytes g = read_file(t / "big.gz");
  g[g.size() - 6] ^= 1;  // the trailer's CRC
  write_file(t / "badcrc.gz", g);
  EXPECT_EQ(test_foreign_archive(t / "badcrc.gz").error().message,
            "Decompressing the file: corrupt gzip stream does not have a matching checksum");
}

// An in-memory read with no limit of its own is capped: an entry past the cap is refused
// with a clear text (before a byte is read when the index gives its size); a caller's
// own smaller limit still gives the first bytes.
TEST(ForeignRead, ReadsWithoutALimitAreCapped) {
  TempDir t;
  auto r = run({"/usr/bin/python3", "-c",
                std::string(kCraft) +
                    "import struct\n"
                    "n = b'huge'\n"
                    "lh = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, 0, len(kernel), 300 << 20, 4, 0) + n\n"
                    "cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, 0, len(kernel), 300 << 20,"
                    " 4, 0, 0, 0, 0, 0o100644 << 16, 0) + n\n"
                    "finish(sys.argv[1], lh + kernel, [cd])\n",
                t / "huge.zip"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto all = read_foreign_entry(t / "huge.zip", "huge", UINT64_MAX);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "'huge' is larger than 256 MiB: too large to read into memory. Extract it instead.");
  auto head = read_foreign_entry(t / "huge.zip", "huge", 100);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->data, Bytes(100, 0));
  EXPECT_TRUE(head->limited);
}

mode_t mode_of(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Stored permission bits go through the umask and lose set-user-ID, set-group-ID and
// sticky bits, as a user's own tar and unzip give them; folders take the umask too.
TEST(ForeignExtract, ModesGoThroughTheUmask) {
  TempDir t;
  auto r = run({"/usr/bin/python3", "-c",
                "import io, sys, tarfile, zipfile\n"
                "modes = {'open': 0o777, 'setuid': 0o4755, 'setgid': 0o2775, 'sticky': 0o1777, 'plain': 0o640}\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    d = zipfile.ZipInfo('d/'); d.external_attr = (0o40777 << 16) | 0x10; z.writestr(d, b'')\n"
                "    for n, m in modes.items():\n"
                "        i = zipfile.ZipInfo('d/' + n); i.external_attr = (0o100000 | m) << 16; z.writestr(i, b'x')\n"
                "with tarfile.open(sys.argv[2], 'w') as tf:\n"
                "    d = tarfile.TarInfo('d'); d.type = tarfile.DIRTYPE; d.mode = 0o777; tf.addfile(d)\n"
                "    for n, m in modes.items():\n"
                "        i = tarfile.TarInfo('d/' + n); i.size = 1; i.mode = m; tf.addfile(i, io.BytesIO(b'x'))\n",
                t / "m.zip", t / "m.tar"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct Case {
    mode_t umask;
    mode_t open, setuid, setgid, sticky, plain, folder;
  } cases[] = {
      {022, 0755, 0755, 0755, 0755, 0640, 0755},
      {077, 0700, 0700, 0700, 0700, 0600, 0700},
      {002, 0775, 0755, 0775, 0775, 0640, 0775},
  };
  for (const char* a : {"m.zip", "m.tar"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} umask {:03o}", a, c.umask));
      mode_t old = ::umask(c.umask);
      const std::string out = t / fmt::format("out-{}-{:o}", a, c.umask);
      auto o = new_open_options(t / a);
      o.destination = out;
      archive_progress().reset();
      auto x = extract_foreign_archive(o, nullptr);
      ::umask(old);
      ASSERT_TRUE(x) << x.error().message;
      EXPECT_EQ(mode_of(out + "/d/open"), c.open);
      EXPECT_EQ(mode_of(out + "/d/setuid"), c.setuid);
      EXPECT_EQ(mode_of(out + "/d/setgid"), c.setgid);
      EXPECT_EQ(mode_of(out + "/d/sticky"), c.sticky);
      EXPECT_EQ(mode_of(out + "/d/plain"), c.plain);
      EXPECT_EQ(mode_of(out + "/d"), c.folder);
    }
  }
}

}  // namespace
}  // namespace vexarc
