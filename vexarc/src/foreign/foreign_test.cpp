// Foreign archives made by real peers (Info-ZIP zip, 7zz, Python's zipfile and tarfile,
// GNU tar, bsdtar, gzip, pigz), listed and extracted, with listings compared to 7zz and tar.
#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "testkit.hpp"
#include "redeflux/test_programs.hpp"
#include "vexarc/foreign.hpp"

namespace vexarc {
namespace {
using namespace test;

// Runs the script through sh after changing into dir; dir is wrapped in single quotes, and the
// exit code and captured output come back in the RunResult.
RunResult sh(const std::string& dir, const std::string& script) { return run({"sh", "-c", "cd '" + dir + "' && " + script}); }

// Runs Python source given on the command line with the interpreter at a fixed absolute path; the
// ZIP, TAR and gzip tests use its zipfile, tarfile and gzip modules to build archives.
RunResult py(const std::string& code) { return run({"/usr/bin/python3", "-c", code}); }

// A small tree with a nested folder, an empty file and a binary file.
void make_tree(const std::string& root) {
  ::mkdir(root.c_str(), 0777);
  ::mkdir((root + "/sub").c_str(), 0777);
  ::mkdir((root + "/sub/deeper").c_str(), 0777);
  // 5000 bytes of text-like data, so Deflate has something to compress; a.txt is also the only
  // file given non-default permissions (0640), which the ZIP test reads back after extraction.
  write_file(root + "/a.txt", text_like(5000));
  write_file(root + "/empty", "");
  write_file(root + "/sub/b.bin", pseudo_random(200000));
  write_file(root + "/sub/deeper/c.txt", "deep\n");
  ::chmod((root + "/a.txt").c_str(), 0640);
}

// Result of one extraction: the returned status plus every warning passed to the on_warning
// callback, in the order they arrived.
struct Ext {
  ArcStatus status;
  std::vector<std::string> warnings;
};
// Extracts a foreign archive into dest with the given overwrite mode and optional selection;
// warnings are collected into the returned Ext instead of being printed.
Ext extract_to(const std::string& archive, const std::string& dest, OverwriteMode mode = OverwriteMode::KeepBoth,
               const ExtractSelection* sel = nullptr) {
  auto o = new_open_options(archive);
  o.destination = dest;
  o.overwrite_mode = mode;
  Ext r;
  // The callback captures r by reference, which is only valid because o lives only as long as this
  // call.
  o.on_warning = [&](const std::string& w) { r.warnings.push_back(w); };
  // Clears the shared progress object before each run, so counts from an earlier extraction in the
  // same test do not carry over.
  archive_progress().reset();
  r.status = extract_foreign_archive(o, sel);
  return r;
}

// diff -r exits 0 only when both trees hold the same names with the same contents; file modes are
// not compared, so those are checked separately with stat.
bool same_tree(const std::string& a, const std::string& b) { return run({"diff", "-r", a, b}).code == 0; }

// Detection comes from content first and from the name second: the gzip bytes give Gzip or TarGz
// depending only on the name, while empty files fall back to their extension alone.
TEST(ForeignDetect, KindsByContentAndName) {
  TempDir t;
  // A minimal gzip header: the two magic bytes, method 8 (Deflate) and zeroed flags and time; it
  // carries no payload.
  Bytes gz = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  // A ustar header holds the "ustar" magic at offset 257; this block holds nothing else.
  Bytes ustar(512, 0);
  std::memcpy(&ustar[257], "ustar", 5);
  // An old-style tar header with no ustar magic, so it can only be recognised by a name, an octal
  // mode field and a checksum that adds up.
  Bytes old_tar(512, 0);
  std::memcpy(&old_tar[0], "file.txt", 8);
  std::memcpy(&old_tar[100], "0000644", 7);
  std::uint32_t sum = 0;
  // The tar checksum adds up all 512 header bytes, with the 8 checksum bytes (148 to 155) counted
  // as spaces (32) while it is computed.
  for (int i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? 32 : old_tar[i];
  std::string cs = fmt::format("{:06o}", sum);
  std::memcpy(&old_tar[148], cs.data(), 6);
  // The same header with its first name byte zeroed is expected to be rejected even though its
  // checksum field is left unchanged.
  Bytes zero_first = old_tar;
  zero_first[0] = 0;
  // Starts with the project's own magic and also carries the ustar magic; the case table expects
  // ForeignKind::None, so the project's own format is not classified as a foreign tar.
  Bytes own(512, 0);
  std::memcpy(own.data(), kMagic, 8);
  std::memcpy(&own[257], "ustar", 5);
  // A 22-byte end-of-central-directory record with no entries; named x.bin, it is still detected
  // as Zip from its content.
  Bytes empty_zip = {0x50, 0x4B, 5, 6};
  empty_zip.resize(22);
  struct Case {
    std::string name;
    Bytes content;
    ForeignKind kind;
  } cases[] = {
      {"x.bin", empty_zip, ForeignKind::Zip},
      {"x.GZ", gz, ForeignKind::Gzip},
      {"x.tar.gz", gz, ForeignKind::TarGz},
      {"x.TGZ", gz, ForeignKind::TarGz},
      {"x", gz, ForeignKind::TarGz},
      {".gz", gz, ForeignKind::TarGz},
      {"u.dat", ustar, ForeignKind::Tar},
      {"old.dat", old_tar, ForeignKind::Tar},
      {"zero.dat", zero_first, ForeignKind::None},
      {"own.tar", own, ForeignKind::None},
      {"empty.zip", {}, ForeignKind::Zip},
      {"empty.txt", {}, ForeignKind::None},
      {"e.epub", {}, ForeignKind::Zip},
      {"e.tar", {}, ForeignKind::Tar},
  };
  for (auto& c : cases) {
    write_file(t / c.name, c.content);
    EXPECT_EQ(int(detect_foreign_kind(t / c.name)), int(c.kind)) << c.name;
  }
  // A file that does not exist yields None rather than an error.
  EXPECT_EQ(int(detect_foreign_kind(t / "missing.zip")), int(ForeignKind::None));
  struct U {
    Bytes b;
    std::optional<std::string> name;
  } us[] = {{{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, "7z"}, {bytes("Rar!\x1a\x07"), "RAR"},
            {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, "XZ"}, {bytes("BZh9"), "bzip2"},
            {{0x28, 0xB5, 0x2F, 0xFD}, "Zstandard"},      {{0x1F, 0x9D}, "compress"},
            {bytes("plain"), std::nullopt}};
  // Each sample is written to the same path in turn; only the leading bytes differ, and plain text
  // gives no name.
  for (auto& u : us) {
    write_file(t / "u", u.b);
    EXPECT_EQ(detect_unsupported_kind(t / "u"), u.name);
  }
  // Zero bytes and 21 bytes both fail with the same "too short" message, while exactly 22 bytes
  // (one empty end record) reads as a valid, empty index.
  auto small = zip_read_index(t / "empty.zip");
  EXPECT_EQ(small.error().message, "This ZIP file is too short: it is empty or damaged.");
  Bytes z21(empty_zip.begin(), empty_zip.begin() + 21);
  write_file(t / "z21.zip", z21);
  EXPECT_EQ(zip_read_index(t / "z21.zip").error().message, "This ZIP file is too short: it is empty or damaged.");
  write_file(t / "z22.zip", empty_zip);
  auto e22 = zip_read_index(t / "z22.zip");
  ASSERT_TRUE(e22);
  EXPECT_TRUE(e22->empty());
}

// Tar numeric fields are octal text that may be padded with spaces or NULs; "17" is read as octal,
// giving 15, and a minus sign, digits 8 or 9 or an empty field all give 0.
TEST(ForeignHelpers, NumbersNamesAndTimes) {
  auto num = [](std::string s) { return tar_number(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(num("0000644\0"), 0644u);
  EXPECT_EQ(num(" 17 "), 15u);
  EXPECT_EQ(num("+7"), 7u);
  EXPECT_EQ(num("-7"), 0u);
  EXPECT_EQ(num("89"), 0u);
  EXPECT_EQ(num(""), 0u);
  // A first byte of 0x80 marks a base-256 field; the remaining bytes 00 00 00 00 00 00 01 40 00 00
  // 00 give 1·2^32 + 0x40·2^24 = 4294967296 + 1073741824 = 5368709120.
  std::uint8_t b256[12] = {0x80, 0, 0, 0, 0, 0, 0, 1, 0x40, 0, 0, 0};
  EXPECT_EQ(tar_number(b256, 12), 5368709120ull);
  // All 0xFF ending in 0xF6 is -10 in base-256 two's complement; negative values come back as 0.
  std::uint8_t neg[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF6};
  EXPECT_EQ(tar_number(neg, 12), 0u);
  // Leading "./" segments and the trailing slash are removed while an inner "./" stays;
  // backslashes become slashes; absolute paths and ".." are left for the extractor's safety check
  // to reject.
  EXPECT_EQ(clean_entry_name("././a/./b/"), "a/./b");
  EXPECT_EQ(clean_entry_name("dir\\sub\\"), "dir/sub");
  EXPECT_EQ(clean_entry_name("./"), "");
  EXPECT_EQ(clean_entry_name("/abs/../x"), "/abs/../x");
  // With flag 0, bytes that are not valid UTF-8 are read through a single-byte code page while
  // valid UTF-8 passes through unchanged; with bit 11 (0x800) set, the name must be UTF-8 and an
  // invalid byte becomes U+FFFD.
  EXPECT_EQ(decode_zip_name("\x82t", 0), "ét");
  EXPECT_EQ(decode_zip_name("\xC3\xA9", 0), "é");
  EXPECT_EQ(decode_zip_name("\xFF", 0x800), "\xEF\xBF\xBD");
  // An all-zero DOS date and time maps to 0. In the packed time, seconds are stored halved, so the
  // value 28 means 56 seconds.
  EXPECT_EQ(dos_time_to_unix(0, 0), 0);
  // 2024-02-29 12:34:56
  EXPECT_EQ(dos_time_to_unix((12 << 11) | (34 << 5) | 28, ((2024 - 1980) << 9) | (2 << 5) | 29), 1709210096);
  // 31 February 2023 runs on to 3 March.
  EXPECT_EQ(dos_time_to_unix(0, ((2023 - 1980) << 9) | (2 << 5) | 31), 1677801600);
}

// Info-ZIP with Deflate, Info-ZIP with Stored (-0) and 7zz each archive the same tree; the index
// read for each archive must match 7zz's listing, and its extraction must match the source tree.
TEST(ForeignZip, PeersListAndExtractLikeSevenZip) {
  VX_NEED_PROGRAM("zip", "zip");
  VX_NEED_PROGRAM("7zz", "7zip");
  TempDir t;
  make_tree(t / "src");
  // Each command runs inside src, so entry names are relative and all three archives hold the same
  // names.
  ASSERT_EQ(sh(t / "src", "zip -qr ../info.zip . && zip -qr0 ../stored.zip . && 7zz a -tzip -bd ../seven.zip . >/dev/null").code, 0);
  for (std::string z : {"info.zip", "stored.zip", "seven.zip"}) {
    auto idx = zip_read_index(t / z);
    ASSERT_TRUE(idx) << idx.error().message;
    // 7zz's technical listing: Path, Size, Folder and CRC of each entry.
    auto slt = run({"7zz", "l", "-slt", t / z});
    ASSERT_EQ(slt.code, 0);
    std::map<std::string, std::string> want;
    // Parsing starts at the dashed separator, which skips the block describing the archive itself,
    // since that block has its own "Path = " line.
    std::istringstream in(slt.out.substr(slt.out.find("----------")));
    std::string line, path, size, folder, crc;
    // Records the previous entry when a new Path line starts and once more at the end. Folder "+"
    // marks a directory, whose value is its size plus " dir" instead of a CRC.
    auto flush = [&] {
      if (!path.empty()) want[path] = size + (folder == "+" ? " dir" : " " + crc);
      path.clear();
    };
    while (std::getline(in, line)) {
      if (line.rfind("Path = ", 0) == 0) {
        flush();
        path = line.substr(7);
      } else if (line.rfind("Size = ", 0) == 0) size = line.substr(7);
      else if (line.rfind("Folder = ", 0) == 0) folder = line.substr(9);
      else if (line.rfind("CRC = ", 0) == 0) crc = line.substr(6);
    }
    flush();
    std::map<std::string, std::string> got;
    // Formats each CRC as 8 uppercase hex digits to match the format of 7zz's CRC field.
    for (auto& e : *idx) got[e.name] = std::to_string(e.size) + (e.is_dir ? " dir" : " " + fmt::format("{:08X}", e.crc));
    // Directory sizes may differ between the two listings, so any directory value is reduced to "0
    // dir" on both sides before comparing.
    for (auto& [k, v] : want)
      if (v.size() > 4 && v.substr(v.size() - 4) == " dir") v = "0 dir";
    for (auto& [k, v] : got)
      if (v.size() > 4 && v.substr(v.size() - 4) == " dir") v = "0 dir";
    EXPECT_EQ(got, want) << z;
    auto r = extract_to(t / z, t / ("out-" + z));
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_TRUE(same_tree(t / "src", t / ("out-" + z))) << z;
  }
  // Info-ZIP keeps Unix permissions, so extraction must restore a.txt's 0640 rather than apply a
  // default.
  struct stat st;
  ::stat((t / "out-info.zip/a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// 70000 entries exceed the 65535 entries a classic end record can count, so zipfile writes Zip64
// records; the 65535-byte comment is the longest a ZIP comment can be, placing the end record as
// far as it can be from the end of the file.
TEST(ForeignZip, Zip64WithManyEntriesAndALongComment) {
  TempDir t;
  auto r = py("import zipfile\n"
              "z = zipfile.ZipFile('" + (t / "many.zip") + "', 'w')\n"
              "for i in range(70000): z.writestr('d/f%05d' % i, str(i))\n"
              "z.comment = b'c' * 65535\n"
              "z.close()\n");
  ASSERT_EQ(r.code, 0) << r.err;
  auto idx = zip_read_index(t / "many.zip");
  ASSERT_TRUE(idx) << idx.error().message;
  ASSERT_EQ(idx->size(), 70000u);
  EXPECT_EQ((*idx)[69999].name, "d/f69999");
  // Extracting only d/f12345 with "d/" as the second field puts the file at out/f12345, so that
  // part of its path is dropped on extraction.
  ExtractSelection sel{{"d/f12345"}, "d/"};
  auto x = extract_to(t / "many.zip", t / "out", OverwriteMode::KeepBoth, &sel);
  ASSERT_TRUE(x.status) << x.status.error().message;
  EXPECT_EQ(read_text(t / "out/f12345"), "12345");
  // The 100-byte limit is larger than the entry's 2 bytes, so the whole content comes back.
  auto one = read_foreign_entry(t / "many.zip", "d/f00042", 100);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::string(one->data.begin(), one->data.end()), "42");
}

// Entry order is a.txt, b.txt, ../evil, lnk, c.bz. Extraction warns about and skips the unsafe
// name and the link, writes a.txt, then stops with an error at the BZip2 entry.
TEST(ForeignZip, DamageAndRefusals) {
  TempDir t;
  auto r = py("import zipfile\n"
              "z = zipfile.ZipFile('" + (t / "z.zip") + "', 'w', zipfile.ZIP_DEFLATED)\n"
              "z.writestr('a.txt', 'first')\n"
              "z.writestr('b.txt', 'x' * 100000)\n"
              "z.writestr('../evil', 'evil')\n"
              "i = zipfile.ZipInfo('lnk'); i.external_attr = 0xA1FF0000; z.writestr(i, 'a.txt')\n"
              "z.writestr(zipfile.ZipInfo('c.bz'), 'c', zipfile.ZIP_BZIP2)\n"
              "z.close()\n");
  ASSERT_EQ(r.code, 0) << r.err;
  auto idx = zip_read_index(t / "z.zip");
  ASSERT_TRUE(idx);
  // The external attributes 0xA1FF0000 put Unix mode 0120777 (symbolic link, rwx for all) in the
  // upper 16 bits, so the index reports a link with mode 0777.
  EXPECT_EQ((*idx)[3].method, "Symbolic link");
  EXPECT_EQ((*idx)[3].mode, 0777u);
  auto x = extract_to(t / "z.zip", t / "out");
  ASSERT_FALSE(x.status);
  EXPECT_EQ(x.status.error().message,
            "'c.bz' uses the BZip2 method, which unVex does not read. ZIP files with Stored and Deflate entries open; "
            "7-Zip unpacks the rest.");
  EXPECT_EQ(read_text(t / "out/a.txt"), "first");
  // "../evil" would land in t, the parent of out; it must not appear there.
  EXPECT_FALSE(exists(t / "evil"));
  EXPECT_FALSE(exists(t / "out/lnk"));
  ASSERT_EQ(x.warnings.size(), 2u);
  EXPECT_EQ(x.warnings[0], "Skipping unsafe entry '../evil': path traversal ('..')");
  EXPECT_EQ(x.warnings[1], "Skipping the link 'lnk': links are not created when extracting.");

  // A wrong CRC in the index: the file is not kept.
  Bytes z = read_file(t / "z.zip");
  Bytes bad_crc = z;
  // Finds the first central directory header (signature PK\1\2); its CRC field sits 16 bytes in.
  std::size_t cd = 0;
  for (std::size_t i = 0; i + 4 < bad_crc.size(); i++)
    if (bad_crc[i] == 0x50 && bad_crc[i + 1] == 0x4B && bad_crc[i + 2] == 1 && bad_crc[i + 3] == 2) {
      cd = i;
      break;
    }
  bad_crc[cd + 16] ^= 0xFF;  // the first entry's CRC
  write_file(t / "bad.zip", bad_crc);
  // Only the index CRC is changed and the data still inflates cleanly, so the mismatch shows up
  // only when the two are compared after decoding, and the written file is then removed.
  auto b = extract_to(t / "bad.zip", t / "out2");
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().message, "CRC mismatch in 'a.txt': the archive is damaged. The file was not kept.");
  EXPECT_FALSE(exists(t / "out2/a.txt"));

  // A bomb: the index says 10 bytes but the Deflate data holds 100000.
  Bytes bomb = z;
  std::size_t second = 0;
  // Starts 46 bytes past the first header, the fixed size of a central header, to find the second
  // entry (b.txt); its uncompressed-size field is 24 bytes in.
  for (std::size_t i = cd + 46; i + 4 < bomb.size(); i++)
    if (bomb[i] == 0x50 && bomb[i + 1] == 0x4B && bomb[i + 2] == 1 && bomb[i + 3] == 2) {
      second = i;
      break;
    }
  // The index now claims 10 bytes for data that inflates to 100000; decoding has to stop at the
  // stated size and fail instead of writing the rest.
  set_u32(&bomb[second + 24], 10);
  write_file(t / "bomb.zip", bomb);
  auto bo = extract_to(t / "bomb.zip", t / "out3");
  ASSERT_FALSE(bo.status);
  EXPECT_EQ(bo.status.error().message, "'b.txt' holds more data than the ZIP index states: the archive is damaged.");
  EXPECT_FALSE(exists(t / "out3/b.txt"));

  // Encrypted entries are refused even when stored.
  Bytes enc = z;
  // Bit 0 of the general-purpose flags at offset 8 marks an entry as encrypted; a.txt's data is
  // left untouched, yet it is refused.
  enc[cd + 8] |= 1;
  write_file(t / "enc.zip", enc);
  auto en = extract_to(t / "enc.zip", t / "out4");
  EXPECT_EQ(en.status.error().message, "'a.txt' is encrypted, and unVex reads encrypted archives only in the .vex format.");

  write_file(t / "nosig.zip", bytes("not a zip at all, but long enough"));
  EXPECT_EQ(zip_read_index(t / "nosig.zip").error().message,
            "'" + (t / "nosig.zip") + "' is not a ZIP archive: it does not start with a ZIP signature.");
  // A local header signature followed by filler: the start looks like a ZIP, but no end record can
  // be found.
  Bytes noend = bytes("PK\x03\x04");
  noend.resize(100, 'x');
  write_file(t / "noend.zip", noend);
  EXPECT_EQ(zip_read_index(t / "noend.zip").error().message,
            "This ZIP file has no index at its end: it is damaged or incomplete.");
}

// Lists an archive with tar -tv and returns each member's cleaned name and size; the owner field
// is read as one token, then size, date, time, and everything after the next space is the name.
std::vector<std::pair<std::string, std::uint64_t>> tar_tv(const std::string& archive) {
  auto r = run({"tar", "-tvf", archive});
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string perm, owner, size, date, time;
    f >> perm >> owner >> size >> date >> time;
    std::string name;
    std::getline(f, name);
    name = name.substr(1);
    // Symbolic links print as "name -> target" and hard links as "name link to target"; only the
    // name is kept.
    if (auto arrow = name.find(" -> "); arrow != std::string::npos) name = name.substr(0, arrow);
    if (auto lk = name.find(" link to "); lk != std::string::npos) name = name.substr(0, lk);
    out.push_back({clean_entry_name(name), std::stoull(size)});
  }
  return out;
}

// One tree, holding a symlink and a long path, is packed in GNU, PAX, ustar and bsdtar formats and
// through gzip and pigz; every listing must match tar's own, and each one except ustar must
// extract to the source tree.
TEST(ForeignTar, PeersListLikeGnuTar) {
  TempDir t;
  make_tree(t / "src");
  // The 120-character directory name alone exceeds ustar's 100-byte name field, which forces GNU
  // long names and PAX path records in the other formats.
  std::string longdir = "sub/" + std::string(120, 'L');
  ::mkdir((t / "src/" + longdir).c_str(), 0777);
  write_file(t / "src/" + longdir + "/" + std::string(90, 'n') + ".txt", "long name");
  ::symlink("a.txt", (t / "src/link").c_str());
  std::vector<std::string> made = {"gnu.tar", "pax.tar", "ustar.tar", "bsd.tar", "z.tar.gz", "p.tgz"};
  // The ustar step ends with ';' and has stderr silenced, so its complaint about the long name
  // does not stop the rest of the chain.
  auto rc = sh(t / "src",
               "tar --format=gnu -cf ../gnu.tar . && tar --format=pax -cf ../pax.tar . && "
               "tar --format=ustar -cf ../ustar.tar . 2>/dev/null; "
               "bsdtar -cf ../bsd.tar . && tar -czf ../z.tar.gz . && tar -cf - . | pigz > ../p.tgz");
  ASSERT_EQ(rc.code, 0) << rc.err;
  for (auto& a : made) {
    auto idx = foreign_archive_run(t / a);
    ASSERT_TRUE(idx) << a << ": " << idx.error().message;
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (auto& e : idx->entries) got.push_back({e.name, e.size});
    auto want = tar_tv(t / a);
    // tar lists the "./" member; we pass it over.
    std::erase_if(want, [](auto& p) { return p.first.empty() || p.first == "."; });
    EXPECT_EQ(got, want) << a;
    if (a == "ustar.tar") continue;  // ustar cannot hold the long name
    auto x = extract_to(t / a, t / ("out-" + a));
    ASSERT_TRUE(x.status) << a << ": " << x.status.error().message;
    ::unlink((t / "src/link").c_str());
    EXPECT_TRUE(same_tree(t / "src", t / ("out-" + a))) << a;
    ::symlink("a.txt", (t / "src/link").c_str());
  }
}

// Builds PAX and GNU archives with tarfile, using header fields that only extended records or
// base-256 numbers can carry.
TEST(ForeignTar, PythonTarfileSpecials) {
  TempDir t;
  auto r = py(
      "import tarfile, io\n"
      "def add(t, name, data=b'', **kw):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data)\n"
      "    for k, v in kw.items(): setattr(i, k, v)\n"
      "    t.addfile(i, io.BytesIO(data))\n"
      "t = tarfile.open('" + (t / "pax.tar") + "', 'w', format=tarfile.PAX_FORMAT)\n"
      "add(t, 'x' * 150 + '/deep.txt', b'pax path', mtime=1700000000)\n"
      "add(t, 'neg', b'n', pax_headers={'mtime': '-10'})\n"
      "add(t, 'frac', b'f', pax_headers={'mtime': '1700000000.5'})\n"
      "add(t, 'setuid', b's', mode=0o4755)\n"
      "add(t, 'zero', b'z', mode=0)\n"
      "d = tarfile.TarInfo('dirsize'); d.type = tarfile.DIRTYPE; d.size = 1000\n"
      "t.addfile(d, io.BytesIO(b'D' * 1000))\n"
      "add(t, 'after', b'in step')\n"
      "t.close()\n"
      "g = tarfile.open('" + (t / "gnu.tar") + "', 'w', format=tarfile.GNU_FORMAT)\n"
      "add(g, 'g' * 130, b'gnu long', uid=3000000, mtime=1)\n"
      "add(g, 'big-mtime', b'b', mtime=8**12)\n"
      "g.close()\n");
  ASSERT_EQ(r.code, 0) << r.err;
  auto idx = foreign_archive_run(t / "pax.tar");
  ASSERT_TRUE(idx) << idx.error().message;
  // Seven members are expected; the directory's 1000 data bytes must be skipped as two 512-byte
  // blocks, or "after" would be read from the wrong place.
  ASSERT_EQ(idx->entries.size(), 7u);
  auto& e = idx->entries;
  EXPECT_EQ(e[0].name, std::string(150, 'x') + "/deep.txt");
  EXPECT_EQ(e[0].mtime, 1700000000);
  EXPECT_EQ(e[1].mtime, -10);
  // The fractional PAX mtime 1700000000.5 is cut down to whole seconds.
  EXPECT_EQ(e[2].mtime, 1700000000);
  EXPECT_EQ(e[3].mode, 04755u);
  // A member stored with mode 0 is listed as 0644.
  EXPECT_EQ(e[4].mode, 0644u);
  EXPECT_TRUE(e[5].is_dir);
  EXPECT_EQ(e[6].name, "after");
  auto x = extract_to(t / "pax.tar", t / "out");
  ASSERT_TRUE(x.status) << x.status.error().message;
  EXPECT_EQ(read_text(t / "out/after"), "in step");
  struct stat st;
  ::stat((t / "out/setuid").c_str(), &st);
  // The listing keeps 04755, but extraction writes only the permission bits, giving 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-ID never set
  auto g = foreign_archive_run(t / "gnu.tar");
  ASSERT_TRUE(g) << g.error().message;
  ASSERT_EQ(g->entries.size(), 2u);
  EXPECT_EQ(g->entries[0].name, std::string(130, 'g'));
  // 8^12 = 2^36 does not fit in the 11 octal digits of the mtime field, so tarfile writes it in
  // base-256; the uid 3000000 likewise exceeds the field's octal range.
  EXPECT_EQ(g->entries[1].mtime, std::int64_t(1) << 36);  // base-256 field
  // With a limit of 4 bytes, only "gnu " of "gnu long" comes back, and limited reports that the
  // content was cut short.
  auto one = read_foreign_entry(t / "gnu.tar", std::string(130, 'g'), 4);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->limited);
  EXPECT_EQ(std::string(one->data.begin(), one->data.end()), "gnu ");
}

// "one" takes a header plus two data blocks (700 bytes) and "two" a header plus one, so both
// members end exactly at block 5, before the zero end blocks.
TEST(ForeignTar, DamageTable) {
  TempDir t;
  ASSERT_EQ(py("import tarfile, io\n"
               "t = tarfile.open('" + (t / "a.tar") + "', 'w', format=tarfile.USTAR_FORMAT)\n"
               "for n, d in [('one', b'1' * 700), ('two', b'2' * 10)]:\n"
               "    i = tarfile.TarInfo(n); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
               "t.close()\n")
                .code,
            0);
  Bytes a = read_file(t / "a.tar");
  Bytes badsum = a;
  std::memset(&badsum[148], ' ', 8);
  // Keeps one's header and only 300 of its 700 data bytes.
  Bytes cutdata(a.begin(), a.begin() + 512 + 300);
  Bytes nozero(a.begin(), a.begin() + 512 * 5);  // both members, no end blocks
  // The 100 extra bytes come from the start of the zero end blocks, so a partial zero block at the
  // end still gives two members and no error.
  Bytes cuthead(a.begin(), a.begin() + 512 * 5 + 100);
  struct Case {
    std::string name;
    Bytes data;
    std::string error;
    std::size_t count;
  } cases[] = {
      {"checksum spaces", badsum, "The TAR archive is damaged (a header's checksum does not add up).", 0},
      {"data cut", cutdata, "Unexpected end of the TAR archive (truncated?).", 0},
      {"no zero blocks", nozero, "", 2},
      {"last header cut", cuthead, "", 2},
  };
  for (auto& c : cases) {
    write_file(t / "x.tar", c.data);
    auto idx = foreign_archive_run(t / "x.tar");
    if (c.error.empty()) {
      ASSERT_TRUE(idx) << c.name << ": " << idx.error().message;
      EXPECT_EQ(idx->entries.size(), c.count) << c.name;
    } else {
      ASSERT_FALSE(idx) << c.name;
      EXPECT_EQ(idx.error().message, c.error) << c.name;
    }
  }
  // Extraction fails on the truncated data, and the partly written "one" is not left behind.
  write_file(t / "x.tar", cutdata);
  auto x = extract_to(t / "x.tar", t / "out");
  ASSERT_FALSE(x.status);
  EXPECT_EQ(x.status.error().message, "Unexpected end of the TAR archive (truncated?).");
  EXPECT_FALSE(exists(t / "out/one"));
  // A TAR.GZ whose gzip trailer does not match is reported, not passed as a success.
  ASSERT_EQ(run({"sh", "-c", "gzip -c '" + (t / "a.tar") + "' > '" + (t / "a.tar.gz") + "'"}).code, 0);
  Bytes tgz = read_file(t / "a.tar.gz");
  // The last 8 bytes of a gzip file are its CRC-32 and then its length; flipping a bit in the
  // first CRC byte breaks only the trailer check.
  tgz[tgz.size() - 8] ^= 1;
  write_file(t / "bad.tar.gz", tgz);
  auto bt = extract_to(t / "bad.tar.gz", t / "out-tgz");
  ASSERT_FALSE(bt.status);
  // (A small stream is decoded whole by the first buffered read, so the walk itself reports it.)
  EXPECT_EQ(bt.status.error().message, "Reading the archive: corrupt gzip stream does not have a matching checksum");
  // The same with a stream larger than one read: the check comes after the last member.
  write_file(t / "r.bin", pseudo_random(700000));
  ASSERT_EQ(run({"sh", "-c", "cd '" + t.path + "' && tar cf - r.bin | gzip -1 > big.tar.gz"}).code, 0);
  Bytes big = read_file(t / "big.tar.gz");
  big[big.size() - 8] ^= 1;
  write_file(t / "big-bad.tar.gz", big);
  auto bb = extract_to(t / "big-bad.tar.gz", t / "out-big");
  ASSERT_FALSE(bb.status);
  // The error is matched as a substring, since the text before it may differ from the small-stream
  // case.
  EXPECT_NE(bb.status.error().message.find("corrupt gzip stream does not have a matching checksum"), std::string::npos)
      << bb.status.error().message;
  // A traversal name from tarfile is refused.
  ASSERT_EQ(py("import tarfile, io\n"
               "t = tarfile.open('" + (t / "evil.tar") + "', 'w')\n"
               "i = tarfile.TarInfo('../../evil'); i.size = 1; t.addfile(i, io.BytesIO(b'e'))\n"
               "i = tarfile.TarInfo('fine'); i.size = 1; t.addfile(i, io.BytesIO(b'f'))\n"
               "t.close()\n")
                .code,
            0);
  // The destination is two levels deep, so "../../evil" would resolve to t/evil; extraction still
  // succeeds, writing only "fine".
  auto ev = extract_to(t / "evil.tar", t / "o2/x");
  ASSERT_TRUE(ev.status);
  EXPECT_FALSE(exists(t / "evil"));
  EXPECT_FALSE(exists(t / "o2/evil"));
  EXPECT_EQ(read_text(t / "o2/x/fine"), "f");
}

// Single-member gzip files from gzip, pigz and Python's gzip module, checked for the name each one
// lists, then for skip, damage and overwrite behaviour.
TEST(ForeignGzip, MembersNamesAndChecks) {
  TempDir t;
  Bytes data = text_like(300000);
  write_file(t / "report.txt", data);
  // gzip -k keeps report.txt next to the .gz; -n leaves the original name out; head -c 17 cuts a
  // file short inside the gzip data.
  ASSERT_EQ(sh(t.path, "gzip -k report.txt && cp report.txt.gz data.GZ && gzip -n -c report.txt > noname.gz && "
                       "pigz -c report.txt > pigz.gz && head -c 17 report.txt.gz > short.gz")
                .code,
            0);
  ASSERT_EQ(py("import gzip\n"
               "f = open('" + (t / "stored.gz") + "', 'wb')\n"
               "g = gzip.GzipFile(filename='dir/inner.txt', fileobj=f, mode='wb'); g.write(b'inner'); g.close(); f.close()\n")
                .code,
            0);
  // The listed name comes from the stored original name with any directory part dropped
  // (dir/inner.txt gives inner.txt), or, when no name is stored, from the file's own name without
  // ".gz".
  struct Case {
    std::string file, name;
    std::uint64_t size;
  } cases[] = {{"report.txt.gz", "report.txt", data.size()},
               {"pigz.gz", "report.txt", data.size()},
               {"noname.gz", "noname", data.size()},
               {"stored.gz", "inner.txt", 5}};
  for (auto& c : cases) {
    auto idx = foreign_archive_run(t / c.file);
    ASSERT_TRUE(idx) << c.file;
    EXPECT_EQ(int(idx->kind), int(ForeignKind::Gzip));
    ASSERT_EQ(idx->entries.size(), 1u);
    EXPECT_EQ(idx->entries[0].name, c.name) << c.file;
    EXPECT_EQ(idx->entries[0].size, c.size) << c.file;
  }
  auto x = extract_to(t / "report.txt.gz", t / "out");
  ASSERT_TRUE(x.status) << x.status.error().message;
  EXPECT_EQ(read_file(t / "out/report.txt"), data);
  // A second extraction into the same folder with Skip leaves the file as it is and reports one
  // warning instead of failing.
  auto skip = extract_to(t / "report.txt.gz", t / "out", OverwriteMode::Skip);
  ASSERT_TRUE(skip.status);
  ASSERT_EQ(skip.warnings.size(), 1u);
  EXPECT_EQ(skip.warnings[0], "'report.txt': already exists (skipped)");
  EXPECT_EQ(foreign_archive_run(t / "short.gz").error().message, "This GZIP file is too short: it is empty or damaged.");
  // A damaged trailer: the CRC check fails and nothing is kept.
  Bytes gz = read_file(t / "report.txt.gz");
  // size - 6 is the third byte of the CRC-32 in the trailer.
  gz[gz.size() - 6] ^= 1;
  write_file(t / "bad.gz", gz);
  auto b = extract_to(t / "bad.gz", t / "out-bad");
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().message, "Decompressing the file: corrupt gzip stream does not have a matching checksum");
  EXPECT_FALSE(exists(t / "out-bad/report.txt"));
  // Reading the entry directly goes through the same check and fails as well.
  auto rb = read_foreign_entry(t / "bad.gz", "report.txt", 1 << 20);
  EXPECT_FALSE(rb);
  // Overwrite over an existing file keeps it when the new one fails its check.
  write_file(t / "out-bad/report.txt", "precious");
  // Replace does not delete the existing file before the new one has passed its check, so a failed
  // extraction leaves "precious" in place.
  auto over = extract_to(t / "bad.gz", t / "out-bad", OverwriteMode::Replace);
  ASSERT_FALSE(over.status);
  EXPECT_EQ(read_text(t / "out-bad/report.txt"), "precious");
}

// The command-line tool (vexcli) lists and extracts a ZIP that carries the project's own
// extension, so its content decides how it is read, not its name; listing lines give kind, size
// and path.
TEST(ForeignExtract, VexcliTakesForeignFiles) {
  VX_NEED_PROGRAM("zip", "zip");
  TempDir t;
  make_tree(t / "src");
  ASSERT_EQ(sh(t / "src", "zip -qr ../named.vex .").code, 0);  // a ZIP named like an own archive
  auto l = run({vexcli(), "list", t / "named.vex"});
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find("file 5 sub/deeper/c.txt"), std::string::npos) << l.out;
  auto x = run({vexcli(), "extract", t / "named.vex", t / "out"});
  EXPECT_EQ(x.code, 0) << x.err;
  EXPECT_TRUE(same_tree(t / "src", t / "out"));
}

}  // namespace
}  // namespace vexarc
