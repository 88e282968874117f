// Creating archives: round trips at every level, the planner's worked examples, sources
// that misbehave, determinism and cancellation.
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "create.hpp"
#include "testkit.hpp"

namespace vexarc {
namespace {
using namespace test;

// Builds the fixture shared by most tests: four folders with distinct modes (one of them empty)
// and five regular files. The files are 200 KB and 3 KB of text, 300 KB of pseudo-random bytes,
// one empty file and an executable script. Together that is nine collected entries.
void make_tree(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/docs").c_str(), 0750);
  ::mkdir((root + "/docs/empty dir").c_str(), 0700);
  ::mkdir((root + "/bin").c_str(), 0755);
  write_file(root + "/docs/readme.txt", text_like(200000, 1));
  write_file(root + "/docs/notes.md", text_like(3000, 2));
  write_file(root + "/bin/blob", pseudo_random(300000, 3));
  write_file(root + "/bin/zero", "");
  write_file(root + "/tool.sh", "#!/bin/sh\necho hi\n");
  ::chmod((root + "/tool.sh").c_str(), 0755);
  // The first timespec is the access time; UTIME_OMIT leaves it unchanged. The second sets the
  // modification time to 1234567890 seconds, so same() can detect whether times survive a round
  // trip.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ::utimensat(AT_FDCWD, (root + "/docs/notes.md").c_str(), ts, 0);
}

// LastComponent naming stores entries under the source's own final name, so entries start with
// "tree/". That is why extractions are compared at out + "/tree".
OpenOptions create_options(const std::string& archive, std::vector<std::string> sources, int level, unsigned threads) {
  OpenOptions o;
  o.archive_path = archive;
  o.sources = std::move(sources);
  o.level = level;
  o.threads = threads;
  o.naming_mode = NamingMode::LastComponent;
  return o;
}

// diff -r plus the modes and times of every file.
bool same(const std::string& a, const std::string& b) {
  // diff -r only checks contents and structure. The stat listing adds permission bits (%a) and
  // modification time (%Y) for regular files, sorted so walk order does not matter. Folder modes
  // are not compared.
  if (run({"diff", "-r", a, b}).code != 0) return false;
  auto stats = [](const std::string& root) {
    return run({"sh", "-c", "cd '" + root + "' && find . -type f -exec stat -c '%n %a %Y' {} + | sort"}).out;
  };
  return stats(a) == stats(b);
}

TEST(Create, RoundTripsAtEveryLevel) {
  TempDir t;
  make_tree(t / "tree");
  // The step is 1 below level 5 and 4 after it, so this covers levels 0–5 and 9. The inner list
  // has a single element: odd levels run with 3 threads, even levels with 1.
  for (int level = 0; level <= 9; level += (level < 5 ? 1 : 4)) {
    for (unsigned threads : {level % 2 ? 3u : 1u}) {
      std::string a = t / fmt::format("l{}-{}.vex", level, threads);
      archive_progress().reset();
      auto s = create_archive(create_options(a, {t / "tree"}, level, threads));
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(archive_progress().phase.load(), 3);
      EXPECT_EQ(archive_progress().files_total.load(), 5u);
      std::string out = t / fmt::format("out{}-{}", level, threads);
      auto o = new_open_options(a);
      o.destination = out;
      auto x = extract_archive(o);
      ASSERT_TRUE(x) << x.error().message;
      EXPECT_TRUE(same(t / "tree", out + "/tree")) << level;
      // A successful run must leave no temporary file beside the archive.
      EXPECT_FALSE(exists(a + ".tmp"));
      Bytes head = read_file(a);
      // The test expects header byte 10 to be 0 at level 0, 1 for levels 1–4, and 2 from level 5
      // up.
      EXPECT_EQ(head[10], level == 0 ? 0 : level <= 4 ? 1 : 2);
    }
  }
}

TEST(Create, PasswordLegalStatementAndCover) {
  TempDir t;
  make_tree(t / "tree");
  auto o = create_options(t / "p.vex", {t / "tree"}, 5, 2);
  // Exactly eight characters, the minimum accepted (see the seven-character case below).
  o.password = "eight ch";
  // The statement is expected back trimmed of the leading spaces and trailing CRLF.
  o.legal_statement = "  Read this.\r\n";
  o.cover = Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  ASSERT_TRUE(create_archive(o));
  auto info = read_archive_header_info(t / "p.vex");
  ASSERT_TRUE(info);
  EXPECT_EQ(**info, "Read this.");
  auto x = new_open_options(t / "p.vex", "eight ch");
  x.destination = t / "out";
  auto refused = extract_archive(x);
  // Extraction is refused until the exact trimmed statement has been accepted for this archive.
  EXPECT_EQ(refused.error().kind, ErrorKind::LegalNotAccepted);
  accept_legal_statement(t / "p.vex", "Read this.");
  ASSERT_TRUE(extract_archive(x));
  EXPECT_TRUE(same(t / "tree", t / "out/tree"));
  auto r = open_archive(new_open_options(t / "p.vex", "eight ch"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(archive_info(**r).encrypted);
  EXPECT_EQ(archive_info(**r).cover->size(), 7u);
  auto shortpw = create_options(t / "s.vex", {t / "tree"}, 5, 1);
  shortpw.password = "seven c";
  auto e = create_archive(shortpw);
  EXPECT_EQ(e.error().message, "Password too short: at least 8 characters are required.");
  // A refused password must not leave a partial archive behind.
  EXPECT_FALSE(exists(t / "s.vex"));
}

TEST(Create, SameInputsGiveIdenticalArchives) {
  TempDir t;
  make_tree(t / "tree");
  // Deterministic filler (byte i is i*7+1) replaces the random source, so encryption inputs repeat
  // between rounds.
  auto fixed = [](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) p[i] = std::uint8_t(i * 7 + 1);
  };
  // Each combination is built twice and must produce byte-identical archives. The set includes
  // multi-threaded runs, so worker scheduling must not leak into the output.
  for (auto [level, threads] : {std::pair{2, 4u}, std::pair{7, 1u}, std::pair{7, 4u}}) {
    {
      Bytes first;
      for (int round = 0; round < 2; round++) {
        auto o = create_options(t / "d.vex", {t / "tree"}, level, threads);
        o.password = "deterministic";
        o.random_source = fixed;
        ASSERT_TRUE(create_archive(o));
        Bytes b = read_file(t / "d.vex");
        if (round == 0) first = b;
        else EXPECT_EQ(b, first) << "level " << level << " threads " << threads;
      }
    }
  }
}

TEST(Create, ParallelAndSequentialPipelinesWriteTheSameRecords) {
  TempDir t;
  make_tree(t / "tree");
  for (int level : {0, 6}) {
    auto par = create_options(t / "par.vex", {t / "tree"}, level, 3);
    // The parallel archive forces entry workers. The sequential one sets VEXARC_SEQ, whose mere
    // presence (even empty) is what the planner test expects to disable parallelism. The variable
    // is removed afterwards so later tests are unaffected.
    par.force_entry_workers = true;
    ASSERT_TRUE(create_archive(par));
    ::setenv("VEXARC_SEQ", "", 1);
    ASSERT_TRUE(create_archive(create_options(t / "seq.vex", {t / "tree"}, level, 3)));
    ::unsetenv("VEXARC_SEQ");
    EXPECT_EQ(read_file(t / "par.vex"), read_file(t / "seq.vex")) << level;
  }
}

TEST(Create, VolumesReadBackAndGoWithTheirArchive) {
  TempDir t;
  make_tree(t / "tree");
  auto o = create_options(t / "v.vex", {t / "tree"}, 0, 1);
  // With 64 KiB volumes, the roughly 503 KB of input at level 0 must span at least seven extra
  // volume files.
  o.volume_size = 65536;
  ASSERT_TRUE(create_archive(o));
  EXPECT_TRUE(exists(t / "v.v01"));
  EXPECT_TRUE(exists(t / "v.v07"));
  auto x = new_open_options(t / "v.vex");
  x.destination = t / "out";
  ASSERT_TRUE(extract_archive(x));
  EXPECT_TRUE(same(t / "tree", t / "out/tree"));
  // Replaced by a single-volume archive: the old volumes go with it.
  ASSERT_TRUE(create_archive(create_options(t / "v.vex", {t / "tree"}, 0, 1)));
  EXPECT_FALSE(exists(t / "v.v01"));
  EXPECT_FALSE(exists(t / "v.v07"));
}

TEST(Create, DriverRefusals) {
  TempDir t;
  make_tree(t / "tree");
  auto nofolder = create_archive(create_options(t / "missing/a.vex", {t / "tree"}, 5, 1));
  EXPECT_EQ(nofolder.error().message,
            "Cannot create '" + (t / "missing/a.vex") + "': the folder '" + (t / "missing") + "' does not exist.");
  // The archive path names an existing folder, which must be refused rather than overwritten.
  auto isdir = create_archive(create_options(t / "tree", {t / "tree"}, 5, 1));
  EXPECT_EQ(isdir.error().message, "'" + (t / "tree") + "' is a folder, not an archive file.");
  auto none = create_archive(create_options(t / "n.vex", {t / "nothing-here"}, 5, 1));
  // A source that does not exist yields NothingMatched when nothing else remains to add.
  EXPECT_EQ(none.error().kind, ErrorKind::NothingMatched);
  EXPECT_EQ(none.error().message, "No files to add: nothing matched the given names.");
  // Folders alone are not an empty collection.
  ::mkdir((t / "only").c_str(), 0777);
  // A source holding only an empty folder still creates an archive.
  EXPECT_TRUE(create_archive(create_options(t / "f.vex", {t / "only"}, 5, 1)));
}

TEST(Create, ArchiveInsideItsOwnSourceIsLeftOut) {
  TempDir t;
  make_tree(t / "tree");
  // Sits at the archive's own output path, so the walk meets the archive being written. A
  // same-named file of different case in another folder must still be kept.
  write_file(t / "tree/self.vex", "old archive");
  write_file(t / "tree/docs/SELF.VEX", "another file");
  ASSERT_TRUE(create_archive(create_options(t / "tree/self.vex", {t / "tree"}, 3, 1)));
  auto r = run({vexcli(), "list", t / "tree/self.vex"});
  EXPECT_EQ(r.out.find("tree/self.vex"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tree/docs/SELF.VEX"), std::string::npos) << r.out;
}

TEST(Create, SourceWarnings) {
  TempDir t;
  make_tree(t / "tree");
  ::symlink("docs", (t / "tree/link").c_str());
  ::mkfifo((t / "tree/fifo").c_str(), 0600);
  ::mkdir((t / "tree/locked").c_str(), 0700);
  write_file(t / "tree/locked/secret", "s");
  write_file(t / "tree/unreadable", "u");
  ::chmod((t / "tree/unreadable").c_str(), 0);
  ::chmod(t.path.c_str(), 0755);
  // As an unprivileged user, through vexcli, so permissions bite.
  ::chmod((t / "tree").c_str(), 0777);
  std::string cmd = vexcli() + " create '" + (t / "tree/out.vex") + "' '" + (t / "tree") + "' '" + (t / "gone") + "' --level 3";
  auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", cmd});
  EXPECT_EQ(r.code, 0) << r.err;
  for (std::string w : {"WARNING: Cannot find '" + (t / "gone") + "'", "WARNING: Skipping symbolic link '" + (t / "tree/link") + "'",
                        "WARNING: Skipping special file '" + (t / "tree/fifo") + "'",
                        "WARNING: Cannot read folder '" + (t / "tree/locked") + "': Permission denied (os error 13)",
                        "WARNING: Cannot open '" + (t / "tree/unreadable") + "': Permission denied (os error 13) - skipped"})
    EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
  auto l = run({vexcli(), "list", t / "tree/out.vex"});
  // The unreadable folder is still recorded as an empty directory, while the unreadable file is
  // left out entirely.
  EXPECT_NE(l.out.find("dir  0 tree/locked\n"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("unreadable"), std::string::npos);
}

TEST(Create, SourceVanishingAfterTheWalkIsSkippedWithAWarning) {
  TempDir t;
  ::mkdir((t / "src").c_str(), 0777);
  // 1 << 16 = 65536 bytes, the size expected in the listing below.
  write_file(t / "src/big", pseudo_random(1 << 16));
  write_file(t / "src/zzz", "goes away");
  auto o = create_options(t / "v.vex", {t / "src"}, 0, 1);
  std::vector<std::string> warnings;
  o.on_warning = [&](const std::string& w) { warnings.push_back(w); };
  // Runs between collection and reading, so zzz is known to the plan but missing when opened.
  // Exactly one warning results and the file is skipped.
  o.after_walk = [&] { ::unlink((t / "src/zzz").c_str()); };
  auto s = create_archive(o);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Cannot open '" + (t / "src/zzz") + "': No such file or directory (os error 2) - skipped");
  auto l = run({vexcli(), "list", t / "v.vex"});
  EXPECT_EQ(l.out, "dir  0 src\nfile 65536 src/big\n");
}

TEST(Create, VanishedSourceIsNeverGlobExpanded) {
  TempDir t;
  write_file(t / "a1.txt", "1");
  write_file(t / "a2.txt", "2");
  // "a?.txt" is taken literally unless expand_wildcards is set. The first attempt finds nothing,
  // warns once, and fails with NothingMatched.
  auto o = create_options(t / "g.vex", {t / "a?.txt"}, 3, 1);
  std::vector<std::string> warnings;
  o.on_warning = [&](const std::string& w) { warnings.push_back(w); };
  auto s = create_archive(o);
  EXPECT_EQ(s.error().kind, ErrorKind::NothingMatched);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Cannot find '" + (t / "a?.txt") + "'");
  // With expansion on, the pattern matches a1.txt and a2.txt, each stored under its last
  // component.
  o.expand_wildcards = true;  // the console form
  ASSERT_TRUE(create_archive(o));
  auto l = run({vexcli(), "list", t / "g.vex"});
  EXPECT_EQ(l.out, "file 1 a1.txt\nfile 1 a2.txt\n");
}

TEST(Create, CancelLeavesNoTemporary) {
  TempDir t;
  ::mkdir((t / "big").c_str(), 0777);
  // Six 3 MiB random files give the workers enough to do that cancellation lands mid-run.
  for (int i = 0; i < 6; i++) write_file(t / fmt::format("big/f{}", i), pseudo_random(3 << 20, std::uint32_t(i)));
  write_file(t / "c.vex", "old");
  for (int level : {2, 6}) {
    archive_progress().reset();
    // Spins until progress reports some work done, then raises the cancel flag.
    std::thread canceller([] {
      while (archive_progress().done.load() == 0) std::this_thread::yield();
      archive_progress().cancel = true;
    });
    auto s = create_archive(create_options(t / "c.vex", {t / "big"}, level, 3));
    canceller.join();
    // Reset after join, so the raised cancel flag cannot leak into the next level or later tests.
    archive_progress().reset();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Cancelled.");
    // The old archive must be untouched, and the listing proves no temporary or volume file was
    // left.
    EXPECT_EQ(read_text(t / "c.vex"), "old");
    auto ls = run({"ls", "-A", t.path});
    EXPECT_EQ(ls.out, "big\nc.vex\n") << level;
  }
}

TEST(Planner, WorkedExamples) {
  std::vector<std::uint64_t> w{50u << 20, 40u << 20, 10u << 20};
  // The test expects weights of 50, 40 and 10 MiB in that order to yield three groups, while the
  // same weights ascending (w2) yield one.
  auto groups = split_into_groups({0, 1, 2}, w, 3);
  ASSERT_EQ(groups.size(), 3u);
  // Expected dictionary sizes: 50 MiB over 3 groups gives 48806446 and 10 MiB gives 16 MiB. A
  // single group of 1000 bytes gives 1 MiB and one of 100 MiB gives 128 MiB.
  EXPECT_EQ(binary_dictionary(50u << 20, 3), 48806446u);
  EXPECT_EQ(binary_dictionary(10u << 20, 3), 16u << 20);
  std::vector<std::uint64_t> w2{10u << 20, 40u << 20, 50u << 20};
  EXPECT_EQ(split_into_groups({0, 1, 2}, w2, 3).size(), 1u);
  EXPECT_EQ(binary_dictionary(90u << 20, 2), 73209669u);
  EXPECT_EQ(binary_dictionary(1000, 1), 1u << 20);
  EXPECT_EQ(binary_dictionary(100u << 20, 1), 128u << 20);
  // All weight at the end collapses into one group. All weight at the front splits into a first
  // group of one entry and a second of three.
  std::vector<std::uint64_t> w3{0, 0, 0, 10};
  EXPECT_EQ(split_into_groups({0, 1, 2, 3}, w3, 2).size(), 1u);
  std::vector<std::uint64_t> w4{10, 0, 0, 0};
  auto g4 = split_into_groups({0, 1, 2, 3}, w4, 2);
  ASSERT_EQ(g4.size(), 2u);
  EXPECT_EQ(g4[0].size(), 1u);
  EXPECT_EQ(g4[1].size(), 3u);
  std::vector<SourceEntry> es = {{"", "b/Z.txt"}, {"", "a/y.TXT"}, {"", "c"}, {"", "a", 0, 0, 0, true}, {"", "d.tar.gz"}};
  std::vector<std::uint64_t> idx{0, 1, 2, 3, 4};
  order_for_blocks(idx, es);
  // The expected order puts the folder first, then the extension-less "c", then "d.tar.gz", then
  // both .txt files (differing case) with "a/" before "b/".
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{3, 2, 4, 1, 0}));
  ::setenv("VEXARC_SEQ", "", 1);
  EXPECT_FALSE(parallel_compression_allowed(8));
  ::unsetenv("VEXARC_SEQ");
  EXPECT_TRUE(parallel_compression_allowed(2));
  // One thread never allows parallel compression, and VEXARC_SEQ blocks it even at eight threads.
  EXPECT_FALSE(parallel_compression_allowed(1));
}

TEST(Planner, ClassesAndEngines) {
  TempDir t;
  make_tree(t / "tree");
  OpenOptions o = create_options(t / "x.vex", {t / "tree"}, 5, 4);
  auto c = collect_sources(o, std::nullopt, std::nullopt);
  // The nine entries are four folders and five files, with the root first and then "tree/bin".
  ASSERT_EQ(c.entries.size(), 9u);
  EXPECT_EQ(c.entries[0].name, "tree");
  EXPECT_EQ(c.entries[1].name, "tree/bin");
  auto plan = plan_blocks(c.entries, 4);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);  // one binary block, one text block
  // Only the low 32 bits of the packed settings are compared. The binary block's value is fixed,
  // while the text block accepts either engine value, since a size trial picks it.
  EXPECT_EQ((*plan)[0].settings.pack() & 0xFFFFFFFF, 0x2000301u);
  // Text goes to PPMd or LZMA2, whichever the size trial finds smaller on this sample.
  const auto text_engine = (*plan)[1].settings.pack() & 0xFFFFFFFF;
  if (ppmd_available()) EXPECT_TRUE(text_engine == 0x802u || text_engine == 0x401u) << std::hex << text_engine;
  else EXPECT_EQ(text_engine, 0x401u);
  EXPECT_EQ((*plan)[1].entries.size(), 3u);  // readme.txt, notes.md, tool.sh
}

TEST(MemoryBudget, WorkersWaitForTheirShare) {
  MemoryBudget b(100);
  // 60 of 100 is taken, so a second request for 50 cannot fit.
  EXPECT_EQ(b.acquire(60), 60u);
  std::atomic<bool> got{false};
  std::thread th([&] {
    b.acquire(50);
    got = true;
  });
  // After 50 ms the waiting thread must still be blocked; releasing 60 lets it through.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  b.release(60);
  th.join();
  EXPECT_TRUE(got.load());
  b.release(50);
  EXPECT_EQ(b.acquire(1000), 100u);  // more than the total is capped at the total: it runs alone
}

}  // namespace
}  // namespace vexarc
