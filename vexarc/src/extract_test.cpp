// Extraction of own-format archives: safe names, links, overwrite modes, checksums,
// times, permissions and selection.
#include <sys/stat.h>

#include <algorithm>

#include "testkit.hpp"

namespace vexarc {
namespace {
using namespace test;

struct Run {
  ArcStatus status;
  std::vector<std::string> warnings;
};

Run extract(const std::string& archive, const std::string& dest, OverwriteMode mode = OverwriteMode::KeepBoth,
            const ExtractSelection* sel = nullptr, const std::string& pw = "") {
  auto o = new_open_options(archive, pw);
  o.destination = dest;
  o.overwrite_mode = mode;
  Run r;
  o.on_warning = [&](const std::string& w) { r.warnings.push_back(w); };
  archive_progress().reset();
  r.status = extract_archive(o, sel);
  return r;
}

std::string make(const TempDir& t, const std::vector<Entry>& entries, std::uint8_t mode = 2) {
  ArchiveSpec s;
  s.mode = mode;
  std::string p = t / "a.vex";
  write_file(p, build_archive(s, entries));
  return p;
}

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
    EXPECT_FALSE(exists(t / "x"));
    EXPECT_FALSE(exists(t / "y"));
    EXPECT_EQ(read_text(d + "/etc/passwd"), "root");
    EXPECT_EQ(read_text(d + "/a/b"), "ab");
    EXPECT_EQ(read_text(d + "/c/d"), "cd");
    ASSERT_EQ(r.warnings.size(), 3u);
    EXPECT_EQ(r.warnings[0], "Skipping unsafe entry '../x': path traversal ('..')");
    EXPECT_EQ(r.warnings[1], "Skipping unsafe entry 'a/../../y': path traversal ('..')");
    EXPECT_EQ(r.warnings[2], "Skipping unsafe entry '/./': empty name");
  }
}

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
    std::string a = make(t, {{2, "d", {}}, {1, "d/f", bytes("evil")}, {1, "t.txt", bytes("evil")}, {1, "ok", bytes("fine")}});
    auto r = extract(a, d, mode);
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_FALSE(exists(out + "/f"));
    EXPECT_EQ(read_text(out + "/victim"), "keep");
    EXPECT_EQ(read_text(d + "/ok"), "fine");
    ASSERT_EQ(r.warnings.size(), 3u) << int(mode);
    EXPECT_EQ(r.warnings[0], "Skipping 'd': '" + d + "/d' is a symbolic link");
    EXPECT_EQ(r.warnings[1], "'d/f': '" + d + "/d' is a symbolic link");
    EXPECT_EQ(r.warnings[2], "'t.txt': '" + d + "/t.txt' is a symbolic link");
  }
}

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

  auto skip = extract(a, d, OverwriteMode::Skip);
  ASSERT_TRUE(skip.status);
  EXPECT_EQ(read_text(d + "/a.txt"), "old");
  ASSERT_EQ(skip.warnings.size(), 4u);
  EXPECT_EQ(skip.warnings[0], "'a.txt': already exists (skipped)");

  auto over = extract(a, d, OverwriteMode::Replace);
  ASSERT_TRUE(over.status);
  EXPECT_EQ(read_text(d + "/a.txt"), "new");
  ASSERT_EQ(over.warnings.size(), 1u);
  EXPECT_EQ(over.warnings[0], "'folder': cannot replace existing file: a folder with that name exists");
  struct stat st;
  EXPECT_EQ(::stat((d + "/folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(numbered_name(d + "/a.txt"), d + "/a (3).txt");
}

TEST(Extract, DamagedFileIsRemovedAndReplacedFileSurvives) {
  for (OverwriteMode mode : {OverwriteMode::Replace, OverwriteMode::KeepBoth}) {
    TempDir t;
    std::string d = t / "dest";
    ::mkdir(d.c_str(), 0777);
    write_file(d + "/b.txt", "precious");
    Entry bad{1, "b.txt", bytes("damaged content")};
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
    EXPECT_EQ(ls.out, "a.txt\nb.txt\n") << int(mode);
  }
}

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

TEST(Extract, TimesAndPermissions) {
  TempDir t;
  std::vector<Entry> es = {{2, "dir", {}, 1000000000, 0755},
                           {1, "dir/setuid", bytes("x"), 0, 04755},
                           {1, "dir/none", bytes("x"), 1, 0},
                           {1, "dir/wo", bytes("x"), std::uint64_t(1) << 63, 0222}};
  std::string a = make(t, es);
  time_t before = ::time(nullptr);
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
  ExtractSelection other{{"docs/b.txt"}, "elsewhere/"};
  auto r = extract(t / "a.vex", t / "full", OverwriteMode::KeepBoth, &other);
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(read_text(t / "full/docs/b.txt"), "B");
  ExtractSelection none{{}, ""};
  auto n = extract(t / "a.vex", t / "none", OverwriteMode::KeepBoth, &none);
  ASSERT_TRUE(n.status);
  // Without a selection the damage is reached.
  auto all = extract(t / "a.vex", t / "all");
  ASSERT_FALSE(all.status);
  EXPECT_EQ(all.status.error().message, "Archive is damaged (unknown record type).");
}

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
  const std::size_t folder_at = record_stream({es[0]}, false).size();
  ASSERT_EQ(stream[folder_at], 2);
  ArchiveSpec s;
  s.mode = 0;  // stored: the record stream lies in the file as it is
  Bytes file = build_archive(s, stream);
  auto at = std::search(file.begin(), file.end(), stream.begin(), stream.end());
  ASSERT_NE(at, file.end());
  Bytes flipped = file;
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
  put_u64(short_count, 2);
  write_file(t / "short.vex", build_archive(s, short_count));
  r = extract(t / "short.vex", t / "out2");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message,
            "The archive ends early: its end record counts 2 entries, but 3 were read. The archive is damaged.");

  Bytes trailing = stream;
  trailing.insert(trailing.end(), {1, 2, 3, 4});
  write_file(t / "trailing.vex", build_archive(s, trailing));
  r = extract(t / "trailing.vex", t / "out3");
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(read_text(t / "out3/d/b"), "beta");
}

}  // namespace
}  // namespace vexarc
