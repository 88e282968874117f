// Extraction of own-format archives: safe names, links, overwrite modes, checksums,
// times, permissions and selection.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "recomp/recomp.hpp"
#include "testkit.hpp"

namespace vexarc {
namespace {
using namespace test;

// Collects one extraction's outcome: the status and every warning passed to on_warning, in the
// order they arrived.
struct Run {
  ArcStatus status;
  std::vector<std::string> warnings;
};

// Opens the archive with the given password, points it at dest and runs extract_archive with an
// optional selection. The progress state is reset first so that a cancel flag left by an earlier
// test cannot stop this run.
Run extract(const std::string& archive, const std::string& dest, OverwriteMode mode = OverwriteMode::KeepBoth,
            const ExtractSelection* sel = nullptr, const std::string& pw = "") {
  auto o = new_open_options(archive, pw);
  o.destination = dest;
  o.overwrite_mode = mode;
  Run r;
  // The lambda holds r by reference; extract_archive calls it only while r is alive in this frame.
  o.on_warning = [&](const std::string& w) { r.warnings.push_back(w); };
  archive_progress().reset();
  r.status = extract_archive(o, sel);
  return r;
}

// Builds an archive from entries with the given mode byte (2 unless stated) at a.vex in the temp
// folder and returns its path; each call in the same TempDir writes over that one file.
std::string make(const TempDir& t, const std::vector<Entry>& entries, std::uint8_t mode = 2) {
  ArchiveSpec s;
  s.mode = mode;
  std::string p = t / "a.vex";
  write_file(p, build_archive(s, entries));
  return p;
}

// Permission bits including setuid, setgid and sticky, read with lstat so that a symbolic link is
// not followed.
mode_t mode_of(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
time_t mtime_of(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mtime;
}

// Each overwrite mode must treat names the same way. A name whose '..' climbs out of the
// destination is skipped with a warning. A leading '/' is dropped, so '/etc/passwd' lands under
// out. The pieces './', '//' and a trailing '/' are folded, so './a//b/' becomes a/b. A backslash
// acts as a separator, so 'c\d' becomes c/d. A name that reduces to nothing ('/./') is skipped.
TEST(Extract, NamesAreMadeSafe) {
  for (OverwriteMode mode : {OverwriteMode::Replace, OverwriteMode::Skip, OverwriteMode::KeepBoth}) {
    TempDir t;
    std::string a = make(t, {{1, "../x", bytes("evil")},
                             {1, "a/../../y", bytes("evil")},
                             {1, "/etc/passwd", bytes("root")},
                             {1, "./a//b/", bytes("ab")},
                             {1, "c\\d", bytes("cd")},
                             {1, "/./", bytes("none")}});
    std::string d = t / "out";
    auto r = extract(a, d, mode);
    ASSERT_TRUE(r.status) << r.status.error().message;
    // x and y would sit in t itself, one level above out, if any '..' had been followed.
    EXPECT_FALSE(exists(t / "x"));
    EXPECT_FALSE(exists(t / "y"));
    EXPECT_EQ(read_text(d + "/etc/passwd"), "root");
    EXPECT_EQ(read_text(d + "/a/b"), "ab");
    EXPECT_EQ(read_text(d + "/c/d"), "cd");
    // There are only three warnings: the absolute name and the odd separators are rewritten
    // silently, not skipped, and the warnings come in archive order.
    ASSERT_EQ(r.warnings.size(), 3u);
    EXPECT_EQ(r.warnings[0], "Skipping unsafe entry '../x': path traversal ('..')");
    EXPECT_EQ(r.warnings[1], "Skipping unsafe entry 'a/../../y': path traversal ('..')");
    EXPECT_EQ(r.warnings[2], "Skipping unsafe entry '/./': empty name");
  }
}

// dest/d links to a folder outside dest, and dest/t.txt links to a file outside it. A folder entry
// on the link, a file beneath it and a file on the linked name must all be refused in every mode,
// while the unrelated entry 'ok' still extracts.
TEST(Extract, NeverWritesThroughALink) {
  for (OverwriteMode mode : {OverwriteMode::Replace, OverwriteMode::Skip, OverwriteMode::KeepBoth}) {
    TempDir t;
    std::string out = t / "outside";
    ::mkdir(out.c_str(), 0777);
    std::string d = t / "dest";
    ::mkdir(d.c_str(), 0777);
    ASSERT_EQ(::symlink(out.c_str(), (d + "/d").c_str()), 0);
    write_file(out + "/victim", "keep");
    ASSERT_EQ(::symlink((out + "/victim").c_str(), (d + "/t.txt").c_str()), 0);
    // Type 2 is used for folder entries and type 1 for files throughout these tests.
    std::string a = make(t, {{2, "d", {}}, {1, "d/f", bytes("evil")}, {1, "t.txt", bytes("evil")}, {1, "ok", bytes("fine")}});
    auto r = extract(a, d, mode);
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_FALSE(exists(out + "/f"));
    EXPECT_EQ(read_text(out + "/victim"), "keep");
    EXPECT_EQ(read_text(d + "/ok"), "fine");
    // The run still succeeds: each refusal is a warning, and the text is the same in all three
    // modes, so Skip reports the link rather than 'already exists'.
    ASSERT_EQ(r.warnings.size(), 3u) << int(mode);
    EXPECT_EQ(r.warnings[0], "Skipping 'd': '" + d + "/d' is a symbolic link");
    EXPECT_EQ(r.warnings[1], "'d/f': '" + d + "/d' is a symbolic link");
    EXPECT_EQ(r.warnings[2], "'t.txt': '" + d + "/t.txt' is a symbolic link");
  }
}

// KeepBoth takes the next free number and places it before the last extension. Since 'a (1).txt'
// is taken, 'a (2).txt' is used. A leading dot is not an extension, giving '.bashrc (1)'. Only the
// final extension follows the number, giving 'archive.tar (1).gz'. An existing folder also counts
// as a taken name.
TEST(Extract, OverwriteModes) {
  TempDir t;
  std::string d = t / "dest";
  ::mkdir(d.c_str(), 0777);
  write_file(d + "/a.txt", "old");
  write_file(d + "/a (1).txt", "old1");
  write_file(d + "/.bashrc", "old");
  write_file(d + "/archive.tar.gz", "old");
  ::mkdir((d + "/folder").c_str(), 0777);
  std::vector<Entry> es = {{1, "a.txt", bytes("new")},
                           {1, ".bashrc", bytes("new")},
                           {1, "archive.tar.gz", bytes("new")},
                           {1, "folder", bytes("new")}};
  std::string a = make(t, es);
  auto keep = extract(a, d, OverwriteMode::KeepBoth);
  ASSERT_TRUE(keep.status);
  EXPECT_EQ(read_text(d + "/a (2).txt"), "new");
  EXPECT_EQ(read_text(d + "/.bashrc (1)"), "new");
  EXPECT_EQ(read_text(d + "/archive.tar (1).gz"), "new");
  EXPECT_EQ(read_text(d + "/folder (1)"), "new");
  EXPECT_EQ(read_text(d + "/a.txt"), "old");

  // All four names exist after the KeepBoth run, so every entry gives one 'already exists' warning
  // and nothing changes.
  auto skip = extract(a, d, OverwriteMode::Skip);
  ASSERT_TRUE(skip.status);
  EXPECT_EQ(read_text(d + "/a.txt"), "old");
  ASSERT_EQ(skip.warnings.size(), 4u);
  EXPECT_EQ(skip.warnings[0], "'a.txt': already exists (skipped)");

  // Files are replaced in place, but a folder is never replaced by a file: 'folder' stays a folder
  // and gives the only warning.
  auto over = extract(a, d, OverwriteMode::Replace);
  ASSERT_TRUE(over.status);
  EXPECT_EQ(read_text(d + "/a.txt"), "new");
  ASSERT_EQ(over.warnings.size(), 1u);
  EXPECT_EQ(over.warnings[0], "'folder': cannot replace existing file: a folder with that name exists");
  struct stat st;
  EXPECT_EQ(::stat((d + "/folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // By now a.txt, a (1).txt and a (2).txt exist, so the next free name is 'a (3).txt'.
  EXPECT_EQ(numbered_name(d + "/a.txt"), d + "/a (3).txt");
}

// The second entry's stored CRC is wrong. The first file is kept. The bad file is discarded
// without touching the existing b.txt and without leaving a numbered copy. Extraction stops there,
// so c.txt is never written.
TEST(Extract, DamagedFileIsRemovedAndReplacedFileSurvives) {
  for (OverwriteMode mode : {OverwriteMode::Replace, OverwriteMode::KeepBoth}) {
    TempDir t;
    std::string d = t / "dest";
    ::mkdir(d.c_str(), 0777);
    write_file(d + "/b.txt", "precious");
    Entry bad{1, "b.txt", bytes("damaged content")};
    // A stored CRC that does not match the content makes the check at the end of the entry fail.
    bad.crc = 42;
    std::string a = make(t, {{1, "a.txt", bytes("first")}, bad, {1, "c.txt", bytes("never")}});
    auto r = extract(a, d, mode);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().kind, ErrorKind::Damaged);
    EXPECT_EQ(r.status.error().message, "CRC mismatch in 'b.txt': the archive is damaged. The file was not kept.");
    EXPECT_EQ(read_text(d + "/a.txt"), "first");
    EXPECT_EQ(read_text(d + "/b.txt"), "precious");
    EXPECT_FALSE(exists(d + "/b (1).txt"));
    EXPECT_FALSE(exists(d + "/c.txt"));
    // No temporary is left beside the target.
    auto ls = run({"ls", "-A", d});
    // ls -A also lists dot-files, so a hidden temporary would show up here.
    EXPECT_EQ(ls.out, "a.txt\nb.txt\n") << int(mode);
  }
}

// Removes 50000 bytes from the end of a record stream that carries a 100000-byte payload. Reading
// runs out inside the entry, the error names truncation, and the partly written file is removed.
TEST(Extract, TruncatedPayloadRemovesThePartialFile) {
  TempDir t;
  Bytes stream = record_stream({{1, "big", pseudo_random(100000)}}, false);
  stream.resize(stream.size() - 50000);
  write_file(t / "a.vex", build_archive(ArchiveSpec{}, stream));
  auto r = extract(t / "a.vex", t / "out");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message, "Unexpected end of archive (file truncated?).");
  EXPECT_FALSE(exists(t / "out/big"));
}

// Setuid is dropped (04755 gives 0755), and mode 0 gives 0400 so the owner can still read the
// file. Mode 0222 passes through umask 022 to 0200 and gains owner read, giving 0600. Times 0 and
// 1 are kept as given, while 1 << 63 is not applied, so the file keeps the time it was written.
TEST(Extract, TimesAndPermissions) {
  TempDir t;
  std::vector<Entry> es = {{2, "dir", {}, 1000000000, 0755},
                           {1, "dir/setuid", bytes("x"), 0, 04755},
                           {1, "dir/none", bytes("x"), 1, 0},
                           {1, "dir/wo", bytes("x"), std::uint64_t(1) << 63, 0222}};
  std::string a = make(t, es);
  time_t before = ::time(nullptr);
  // A fixed umask of 022 makes the expected modes independent of the caller's umask; the old mask
  // is restored right after.
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(extract(a, t / "out").status);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(t / "out/dir/setuid"), 0755u);
  EXPECT_EQ(mode_of(t / "out/dir/none"), 0400u);
  // Through the umask, as for any file the user makes: no write bits for others.
  EXPECT_EQ(mode_of(t / "out/dir/wo"), 0600u);
  EXPECT_EQ(mtime_of(t / "out/dir/setuid"), 0);
  EXPECT_EQ(mtime_of(t / "out/dir/none"), 1);
  EXPECT_GE(mtime_of(t / "out/dir/wo"), before);
  // The folder's time is set after its contents were written.
  EXPECT_EQ(mtime_of(t / "out/dir"), 1000000000);
}

// Only docs/a.txt is chosen, together with a prefix to strip. The prefix matches regardless of
// case and with or without its slash, so a.txt lands at the top of dest. The extra byte after the
// records would be read as an unknown record, yet these runs succeed because reading stops once
// the chosen entries are done.
TEST(Extract, SelectionStripAndEarlyStop) {
  TempDir t;
  Bytes stream = record_stream({{2, "docs", {}}, {1, "docs/a.txt", bytes("A")}, {1, "docs/b.txt", bytes("B")}}, false);
  stream.push_back(9);  // damage after the selected entries: never read
  write_file(t / "a.vex", build_archive(ArchiveSpec{}, stream));
  for (std::string strip : {"docs/", "DOCS/", "docs"}) {
    ExtractSelection sel{{"docs/a.txt"}, strip};
    std::string d = t / ("out-" + strip);
    auto r = extract(t / "a.vex", d, OverwriteMode::KeepBoth, &sel);
    ASSERT_TRUE(r.status) << strip << ": " << r.status.error().message;
    EXPECT_EQ(read_text(d + "/a.txt"), "A");
    EXPECT_FALSE(exists(d + "/b.txt"));
    EXPECT_FALSE(exists(d + "/docs"));
  }
  // A strip prefix that does not match leaves the entry's full path.
  ExtractSelection other{{"docs/b.txt"}, "elsewhere/"};
  auto r = extract(t / "a.vex", t / "full", OverwriteMode::KeepBoth, &other);
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(read_text(t / "full/docs/b.txt"), "B");
  // An empty selection writes nothing and succeeds; it also stops before the damage.
  ExtractSelection none{{}, ""};
  auto n = extract(t / "a.vex", t / "none", OverwriteMode::KeepBoth, &none);
  ASSERT_TRUE(n.status);
  // Without a selection the damage is reached.
  auto all = extract(t / "a.vex", t / "all");
  ASSERT_FALSE(all.status);
  EXPECT_EQ(all.status.error().message, "Archive is damaged (unknown record type).");
}

// Without a password the run fails before the destination is created, while a wrong password fails
// only after the destination exists. A destination that is a regular file is refused with its own
// message.
TEST(Extract, PasswordsAndDestination) {
  TempDir t;
  ArchiveSpec s;
  s.password = "open sesame";
  write_file(t / "e.vex", build_archive(s, std::vector<Entry>{{1, "f", bytes("x")}}));
  ::unsetenv("VEXARC_PASSWORD");
  auto none = extract(t / "e.vex", t / "d1");
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().kind, ErrorKind::Password);
  EXPECT_FALSE(exists(t / "d1"));
  auto wrong = extract(t / "e.vex", t / "d2", OverwriteMode::KeepBoth, nullptr, "not it at all");
  ASSERT_FALSE(wrong.status);
  EXPECT_EQ(wrong.status.error().kind, ErrorKind::Password);
  EXPECT_TRUE(exists(t / "d2"));
  auto right = extract(t / "e.vex", t / "d3", OverwriteMode::KeepBoth, nullptr, "open sesame");
  ASSERT_TRUE(right.status);
  EXPECT_EQ(read_text(t / "d3/f"), "x");
  write_file(t / "file", "x");
  auto notdir = extract(t / "e.vex", t / "file");
  EXPECT_EQ(notdir.status.error().message, "Destination '" + (t / "file") + "' is not a folder.");
}

// With cancel already set, extract_archive stops before the first entry is written. The flag is
// reset straight afterwards so it cannot reach later tests.
TEST(Extract, CancelStopsBetweenEntries) {
  TempDir t;
  std::string a = make(t, {{1, "a", bytes("1")}, {1, "b", bytes("2")}});
  auto o = new_open_options(a);
  o.destination = t / "out";
  archive_progress().reset();
  archive_progress().cancel = true;
  auto s = extract_archive(o, nullptr);
  archive_progress().reset();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Cancelled.");
  EXPECT_FALSE(exists(t / "out/a"));
}

// The command-line tool maps --overwrite skip, keep-both and replace to the three modes. Each
// skipped name goes to stderr with a WARNING prefix, and the exit code stays 0. The list command
// prints one line per entry: its kind, its size (3 for 'new') and its name.
TEST(Extract, VexcliOverwriteOptions) {
  TempDir t;
  std::string a = make(t, {{1, "f.txt", bytes("new")}}, 1);
  ::mkdir((t / "o").c_str(), 0777);
  write_file(t / "o/f.txt", "old");
  auto r = run({vexcli(), "extract", a, t / "o", "--overwrite", "skip"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "WARNING: 'f.txt': already exists (skipped)\n");
  EXPECT_EQ(read_text(t / "o/f.txt"), "old");
  r = run({vexcli(), "extract", a, t / "o", "--overwrite", "keep-both"});
  EXPECT_EQ(read_text(t / "o/f (1).txt"), "new");
  r = run({vexcli(), "extract", a, t / "o", "--overwrite", "replace"});
  EXPECT_EQ(read_text(t / "o/f.txt"), "new");
  auto l = run({vexcli(), "list", a});
  EXPECT_EQ(l.out, "file 3 f.txt\n");
  auto tst = run({vexcli(), "test", a});
  EXPECT_EQ(tst.code, 0);
}

// The end record carries the number of entry records before it: one flipped bit that
// makes a folder record an end record is damage, never a complete, shorter archive.
// Bytes after a true end record stay allowed.
TEST(Extract, AnEndRecordThatCountsOtherwiseIsDamage) {
  TempDir t;
  std::vector<Entry> es = {{1, "a", bytes("alpha")}, {2, "d", {}}, {1, "d/b", bytes("beta")}};
  const Bytes stream = record_stream(es);
  // The folder record starts where a stream holding only the first entry, with no end record,
  // ends.
  const std::size_t folder_at = record_stream({es[0]}, false).size();
  // The folder record begins with its type byte, 2.
  ASSERT_EQ(stream[folder_at], 2);
  ArchiveSpec s;
  s.mode = 0;  // stored: the record stream lies in the file as it is
  Bytes file = build_archive(s, stream);
  // The record stream is located inside the stored file so that the flip hits the stream byte
  // itself.
  auto at = std::search(file.begin(), file.end(), stream.begin(), stream.end());
  ASSERT_NE(at, file.end());
  Bytes flipped = file;
  // XOR with 2 turns type 2 into 0, the end record's type, as short_count below writes it: a 0
  // byte followed by a u64 count. The bytes after it are then taken as a count, which does not
  // match the one entry read before it.
  flipped[std::size_t(at - file.begin()) + folder_at] ^= 2;
  write_file(t / "flipped.vex", flipped);
  auto r = extract(t / "flipped.vex", t / "out");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().kind, ErrorKind::Damaged);
  EXPECT_EQ(r.status.error().message.rfind("The archive ends early: its end record counts ", 0), 0u)
      << r.status.error().message;
  auto cli = run({vexcli(), "test", t / "flipped.vex"});
  EXPECT_NE(cli.code, 0);
  EXPECT_NE(cli.err.find("The archive ends early"), std::string::npos) << cli.err;

  // An end record that counts fewer entries than were read.
  Bytes short_count = record_stream(es, false);
  short_count.push_back(0);
  // A count of 2, although three entry records come before it.
  put_u64(short_count, 2);
  write_file(t / "short.vex", build_archive(s, short_count));
  r = extract(t / "short.vex", t / "out2");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message,
            "The archive ends early: its end record counts 2 entries, but 3 were read. The archive is damaged.");

  // A true end record followed by four extra bytes: the bytes are ignored and extraction succeeds.
  Bytes trailing = stream;
  trailing.insert(trailing.end(), {1, 2, 3, 4});
  write_file(t / "trailing.vex", build_archive(s, trailing));
  r = extract(t / "trailing.vex", t / "out3");
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(read_text(t / "out3/d/b"), "beta");
}


// Deflate rebuilds run on workers while the reading goes on; whatever the number of threads,
// the destination must end as one thread leaves it: every file rebuilt, and at a damaged
// file the same error with the same files before it kept and none after it.
Run extract_threads(const std::string& archive, const std::string& dest, std::uint64_t threads) {
  auto o = new_open_options(archive);
  o.destination = dest;
  // threads sets how many workers rebuild Deflate streams while reading continues.
  o.threads = threads;
  Run r;
  o.on_warning = [&](const std::string& w) { r.warnings.push_back(w); };
  archive_progress().reset();
  r.status = extract_archive(o, nullptr);
  return r;
}

// Concatenates the byte vectors in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SHA-256 sums and relative paths of every regular file, sorted by path. Two trees compare equal
// only when they hold the same files with the same bytes; folders and times are not compared.
std::string tree_listing(const std::string& dir) {
  return run({"sh", "-c", "cd '" + dir + "' && find . -type f -exec sha256sum {} + | sort -k2"}).out;
}

TEST(Extract, ParallelRebuildsLeaveWhatOneThreadLeaves) {
  TempDir t;
  std::string src = t / "src";
  ::mkdir(src.c_str(), 0755);
  ::mkdir((src + "/sub").c_str(), 0755);
  // Real gzip and zip files (made by their own tools), plain files between them.
  for (int i = 0; i < 6; i++) {
    std::string n = fmt::format("{}/{}log{}.txt", src, i % 2 ? "sub/" : "", i);
    write_file(n, text_like(30000 + 9000 * std::size_t(i), std::uint32_t(i + 3)));
    // Level -9 is used for i = 0 and 3, level -6 for the others.
    ASSERT_EQ(run({"gzip", i % 3 ? "-6" : "-9", n}).code, 0);
    write_file(fmt::format("{}/plain{}.bin", src, i), pseudo_random(5000 + std::size_t(i), std::uint32_t(i)));
  }
  auto py = run({"python3", "-c",
                 "import zipfile,sys\n"
                 "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                 "  for k in range(3): z.writestr('word/p%d.xml'%k, ('<w:t>word %d</w:t> '%k)*4000)\n",
                 src + "/doc.docx"});
  ASSERT_EQ(py.code, 0) << py.err;
  // ContentsOfFolders puts src's contents at the archive's top, so the extracted tree lists the
  // same relative paths as src.
  OpenOptions c;
  c.archive_path = t / "a.vex";
  c.sources = {src};
  c.level = 9;
  c.threads = 2;
  c.naming_mode = NamingMode::ContentsOfFolders;
  ASSERT_TRUE(create_archive(c));
  const std::string want = tree_listing(src);
  // Every thread count must give the same tree as the source and no warnings.
  for (std::uint64_t threads : {1, 2, 4}) {
    std::string d = t / fmt::format("out{}", threads);
    auto r = extract_threads(t / "a.vex", d, threads);
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(tree_listing(d), want) << threads;
    EXPECT_TRUE(r.warnings.empty());
  }

  // Hand-made record streams: two good Deflate files, then a damaged one, then more.
  Bytes data = text_like(60000, 11);
  // 60000 bytes of text are compressed by the gzip tool and read back whole.
  ASSERT_EQ(run({"sh", "-c", "gzip -6 > '" + (t / "g.gz") + "'"}, std::string(data.begin(), data.end())).code, 0);
  const Bytes gz = read_file(t / "g.gz");
  auto rec = recompress_deflate_streams(gz.data(), gz.size(), DeflateContainerKind::Gzip);
  ASSERT_TRUE(rec);
  // Writes a type 3 record by hand: a head with the name, time, mode and the gzip file's size, the
  // three fixed bytes, the segments through a ChunkWriter, and then the CRC-32 of the whole gzip
  // file. Passing with_crc false leaves the record cut off before its checksum.
  auto deflate_record = [&](const std::string& name, const Bytes& segments, bool with_crc = true) {
    VecWriter w;
    (void)write_record_head(w, 3, name, 1700000000, 0644, gz.size());
    (void)w.write(Bytes{3, 2, 0});
    ChunkWriter cw(w);
    (void)cw.write(segments.data(), segments.size());
    (void)cw.finish();
    if (with_crc) {
      std::uint8_t c[4];
      set_u32(c, crc32_update(0, gz.data(), gz.size()));
      (void)w.write(c, 4);
    }
    return w.out;
  };
  auto plain_record = [](const std::string& name) { return record_stream({{1, name, bytes("plain " + name)}}, false); };
  Bytes flipped = rec->segments;
  flipped[19 + 13 + 1000] ^= 0x55;  // an inflated byte: the predictions no longer fit
  Bytes bad_correction = rec->segments;
  bad_correction[bad_correction.size() - 2] ^= 0xFF;  // the rebuild differs: the CRC fails
  // head gives a.gz, b and c.gz before the record under test; tail gives e.gz, f and g.gz after
  // it.
  const Bytes head = cat({deflate_record("a.gz", rec->segments), plain_record("b"), deflate_record("c.gz", rec->segments)});
  const Bytes tail = cat({deflate_record("e.gz", rec->segments), plain_record("f"), deflate_record("g.gz", rec->segments)});
  // 700 bytes are cut from the end of d.gz's record, which lands inside its segment data.
  Bytes cut = cat({head, deflate_record("d.gz", rec->segments)});
  cut.resize(cut.size() - 700);
  struct Case {
    const char* what;
    Bytes stream;
    std::string error;  // empty: extracts
  };
  std::vector<Case> cases = {
      {"good", cat({head, deflate_record("d.gz", rec->segments), tail, Bytes{0}}), ""},
      {"flipped inflated byte", cat({head, deflate_record("d.gz", flipped), tail}),
       "Reading media data: cannot rebuild a Deflate stream ("},
      {"damaged correction data", cat({head, deflate_record("d.gz", bad_correction), tail}),
       "CRC mismatch in 'd.gz': the archive is damaged. The file was not kept."},
      {"archive cut inside d.gz", cut, "Reading media data: unexpected end of archive"},
      {"archive cut before d.gz's checksum", cat({head, deflate_record("d.gz", rec->segments, false)}),
       "Reading archive: unexpected end of archive"},
  };
  // The good case ends in a 0 byte; appending the count 7, one per record, makes it a true end
  // record.
  put_u64(cases[0].stream, 7);
  for (auto& k : cases) {
    ArchiveSpec s;
    s.mode = 2;
    s.block = BlockSettings::lzma2(1u << 20);
    std::string a = t / "h.vex";
    write_file(a, build_archive(s, k.stream));
    std::string one;
    for (std::uint64_t threads : {1, 4}) {
      std::string d = t / fmt::format("h{}", threads);
      // Each case reuses h1 and h4, so they are emptied first.
      run({"rm", "-rf", d});
      auto r = extract_threads(a, d, threads);
      if (k.error.empty()) {
        ASSERT_TRUE(r.status) << k.what << ": " << r.status.error().message;
      } else {
        ASSERT_FALSE(r.status) << k.what;
        EXPECT_NE(r.status.error().message.find(k.error), std::string::npos) << k.what << ": " << r.status.error().message;
      }
      std::string listing = run({"ls", "-A", d}).out;
      // The one-thread listing plus the error text is the reference that the four-thread run must
      // match exactly.
      if (threads == 1) one = listing + (r.status ? "" : r.status.error().message);
      else EXPECT_EQ(listing + (r.status ? "" : r.status.error().message), one) << k.what;
      // After an error only a.gz, b and c.gz remain: d.gz is removed and nothing after it is
      // written, whatever the thread count.
      if (k.error.empty()) EXPECT_EQ(listing, "a.gz\nb\nc.gz\nd.gz\ne.gz\nf\ng.gz\n");
      else EXPECT_EQ(listing, "a.gz\nb\nc.gz\n") << k.what << ", " << threads << " threads";
      // c.gz, rebuilt just before the record under test, must equal the original gzip file byte
      // for byte.
      EXPECT_EQ(read_file(d + "/c.gz"), gz) << k.what;
    }
  }
}

}  // namespace
}  // namespace vexarc
