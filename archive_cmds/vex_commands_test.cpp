// The own-format archive commands through the real router, on archives made by the
// commands themselves, by vexcli, by the archive builder, and by the usual archivers.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive_cmds/vex_testing.hpp"
#include "vexarc/progress.hpp"
#include "testkit.hpp"

namespace qv {
namespace {

using test::loc;
using test::shell_quote;
using test::sh;
namespace vt = vexarc::test;

// Returns a copy of base in which every top-level key of extra is written over. A key present in
// both takes extra's value, so a case can replace a default such as "overwrite" or "path"
// wholesale.
Json merged(Json base, const Json& extra) {
  for (auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

// Builds one entry for the test archive builder. In the index test, type 2 is listed as a folder
// and type 1 as a file. Passing crc stores that value with the entry. The damage test gives one
// that does not match the data, so reading the entry reports a CRC mismatch.
vt::Entry ent(std::uint8_t type, std::string name, vt::Bytes data = {}, std::uint64_t mtime = 1700000000,
              std::optional<std::uint32_t> crc = std::nullopt) {
  vt::Entry e;
  e.type = type;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mtime = mtime;
  e.crc = crc;
  return e;
}

// Sets both the access and the modification time to whole seconds with no nanoseconds;
// AT_SYMLINK_NOFOLLOW means a link's own times would change, not its target's.
void set_time(const std::string& p, long secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Each test gets a fresh temporary home and a fresh AppState. Commands are routed by name through
// test::call against that one state, so anything a command records in it carries over to later
// calls in the same test.
class VexTest : public ::testing::Test {
 protected:
  Answer call(const std::string& name, const Json& args) { return test::call(st, name, args); }

  // A tree with modes and times worth keeping, its folders' times set last.
  std::string make_tree(const std::string& name = "tree") {
    // Files are written first, then their modes are set, then their times. Folder times come last
    // because writing a file into a folder changes that folder's time, which would undo an earlier
    // setting.
    std::string t = home.sub(name);
    test::write_file(t + "/a.txt", "alpha\n");
    test::write_file(t + "/bin/run.sh", "#!/bin/sh\necho hi\n");
    test::write_file(t + "/secret", "s3cret");
    test::write_file(t + "/empty", "");
    std::string big;
    // Gives 30000 lines of varied numbers so the compressors have real work to do. For example, i
    // = 2 gives 15838 % 10007 = 5831.
    for (int i = 0; i < 30000; i++) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
    test::write_file(t + "/sub/deep/big.txt", big);
    // A 70000-byte run of one repeated byte under a non-ASCII name. It tests both how the name is
    // stored and how a long run is compressed.
    test::write_file(t + "/sub/deep/\xC3\xA9t\xC3\xA9.bin", std::string(70000, '\x01'));
    ::chmod((t + "/bin/run.sh").c_str(), 0755);
    ::chmod((t + "/secret").c_str(), 0600);
    // Each item adds 1000 before it is used. The six files get 1600001000 up to 1600006000, and
    // the folders get 1600007000 to 1600010000, ending with the root.
    long when = 1600000000;
    for (auto f : {"/a.txt", "/bin/run.sh", "/secret", "/empty", "/sub/deep/big.txt", "/sub/deep/\xC3\xA9t\xC3\xA9.bin"})
      set_time(t + f, when += 1000);
    for (auto d : {"/sub/deep", "/sub", "/bin", ""}) set_time(t + d, when += 1000);
    return t;
  }

  // Each source and the archive become location objects. The archive's keys form the base,
  // "sources" and "level" are added, and extra may override any of them.
  Answer create(const std::string& archive, const std::vector<std::string>& sources, int level, Json extra = {}) {
    Json src = Json::array();
    for (auto& s : sources) src.push_back(loc(s));
    Json args = merged(loc(archive), {{"sources", src}, {"level", level}});
    if (extra.is_object()) args = merged(args, extra);
    return call("vex_create", args);
  }

  // Splits the destination location into the "dd" and "dp" keys the command expects. It defaults
  // to no strip prefix and the "rename" policy, and extra may override these.
  Answer extract(const std::string& archive, const std::string& dest, Json extra = {}) {
    Json d = loc(dest);
    Json args = merged(loc(archive), {{"dd", d["drive"]}, {"dp", d["path"]}, {"strip", ""}, {"overwrite", "rename"}});
    if (extra.is_object()) args = merged(args, extra);
    return call("vex_extract", args);
  }

  // The limit is the most bytes of the entry to return. It is sent as given, so callers can test
  // out-of-range values through extra.
  Answer read(const std::string& archive, const std::string& name, std::uint64_t limit, Json extra = {}) {
    Json args = merged(loc(archive), {{"name", name}, {"limit", limit}});
    if (extra.is_object()) args = merged(args, extra);
    return call("vex_read", args);
  }

  // Sends only the archive's location, plus any extra such as a password.
  Answer index(const std::string& archive, Json extra = {}) {
    Json args = loc(archive);
    if (extra.is_object()) args = merged(args, extra);
    return call("vex_index", args);
  }

  // Files with their modes and times, and folders with their times, below a root.
  static std::string listing(const std::string& root) {
    // Prints each file's relative path, octal mode and fractional modification time, then each
    // folder's path and time, with each group sorted. Comparing two listings checks the modes and
    // times that diff -r ignores.
    return sh("cd " + shell_quote(root) + " && find . -mindepth 1 -type f -printf '%P %m %T@\\n' | sort && " +
              "find . -mindepth 1 -type d -printf '%P %T@\\n' | sort");
  }

  // Temporary area that holds every file a test makes.
  test::TempHome home;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

// ---- creating and extracting ----

TEST_F(VexTest, RoundTripsAtEveryLevel) {
  std::string tree = make_tree();
  struct Case {
    int level;
    const char* method;  // "" for block mode, whose text names the engines
  } cases[] = {{0, "store"}, {1, "zstd"}, {2, "zstd"}, {3, "zstd"}, {4, "zstd"}, {5, ""}, {255, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string arc = home.sub("l" + std::to_string(c.level) + ".vex"), out = home.sub("out" + std::to_string(c.level));
    // A successful command answers with the text "null".
    ASSERT_EQ(create(arc, {tree}, c.level).text, "null");
    auto idx = index(arc);
    ASSERT_FALSE(idx.is_error()) << idx.text;
    Json j = Json::parse(idx.text);
    EXPECT_EQ(j["encrypted"], false);
    if (*c.method) EXPECT_EQ(j["method"], c.method);
    else EXPECT_NE(j["method"], "store");
    EXPECT_EQ(j["entries"].size(), 10u);  // the tree, three folders, six files
    ASSERT_EQ(extract(arc, out).text, "null");
    // diff -r compares file contents only; the listing comparison on the next line adds modes and
    // times.
    sh("diff -r " + shell_quote(tree) + " " + shell_quote(out + "/tree"));
    EXPECT_EQ(listing(out + "/tree"), listing(tree));
  }
}

TEST_F(VexTest, EncryptedWithLegalStatementAndCover) {
  std::string tree = make_tree();
  // Has leading spaces, CRLF line ends and a trailing blank line. As the vex_legal check shows,
  // the statement is kept trimmed and with LF line ends.
  test::write_file(home.sub("legal.txt"), "  Terms\r\nof use\r\n\n");
  // An external image tool makes a PNG gradient for use as the cover.
  sh("convert -size 300x200 gradient:red-blue " + shell_quote(home.sub("pic.png")));
  std::string arc = home.sub("sealed.vex");
  const std::string pw = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x94\x91\xC3\xA9";  // 8 characters
  ASSERT_EQ(create(arc, {tree}, 255,
                   {{"password", pw}, {"legal", loc(home.sub("legal.txt"))}, {"cover", loc(home.sub("pic.png"))}})
                .text,
            "null");
  // What the header tells without a password.
  EXPECT_EQ(call("vex_encrypted", loc(arc)).text, "true");
  EXPECT_EQ(Json::parse(call("vex_legal", loc(arc)).text), "Terms\nof use");
  // The cover was given as a PNG, yet it comes back as a JPEG data URL.
  std::string url = Json::parse(call("vex_cover", loc(arc)).text);
  EXPECT_EQ(url.rfind("data:image/jpeg;base64,/9j/", 0), 0u);

  // The legal statement comes first, then the password.
  auto refused = index(arc, {{"password", pw}});
  // Even with the right password, the legal statement must be accepted first, and the refusal text
  // carries the VEX_LEGAL: prefix.
  EXPECT_EQ(refused.text.rfind("VEX_LEGAL:", 0), 0u) << refused.text;
  // Acceptance needs the stored, normalised text exactly, so the CRLF form is refused.
  EXPECT_EQ(call("vex_accept_legal", merged(loc(arc), {{"text", "Terms\r\nof use"}})).text,
            "The archive's legal statement changed; please open it again.");
  // A refused acceptance leaves the archive unaccepted.
  EXPECT_EQ(index(arc, {{"password", pw}}).text.rfind("VEX_LEGAL:", 0), 0u);
  // After this, later calls on this fixture's state get past the legal step, as the password
  // checks below show.
  EXPECT_EQ(call("vex_accept_legal", merged(loc(arc), {{"text", "Terms\nof use"}})).text, "null");

  // Past the legal step, a missing password gives the VEX_PASSWORD: prefix.
  auto none = index(arc);
  EXPECT_EQ(none.text.rfind("VEX_PASSWORD:", 0), 0u) << none.text;
  EXPECT_EQ(index(arc, {{"password", "wrong password!"}}).text,
            "VEX_PASSWORD:Wrong password, or the archive is damaged / has been tampered with.");
  auto idx = index(arc, {{"password", pw}});
  ASSERT_FALSE(idx.is_error()) << idx.text;
  EXPECT_EQ(Json::parse(idx.text)["encrypted"], true);
  // Same archive path as arc. Extraction without a password is refused the same way as listing.
  EXPECT_EQ(extract(home.sub("sealed.vex"), home.sub("out")).text.rfind("VEX_PASSWORD:", 0), 0u);
  ASSERT_EQ(extract(arc, home.sub("out"), {{"password", pw}}).text, "null");
  sh("diff -r " + shell_quote(tree) + " " + shell_quote(home.sub("out/tree")));
  EXPECT_EQ(test::text_of(read(arc, "tree/a.txt", 100, {{"password", pw}})), "alpha\n");
}

TEST_F(VexTest, CreationRefusals) {
  std::string tree = make_tree();
  std::string arc = home.sub("x.vex");
  // Whitespace only. Used further down to show that a blank legal file yields no statement.
  test::write_file(home.sub("blank.txt"), " \n\r\n\t ");
  // Contains one byte that is not valid UTF-8.
  test::write_file(home.sub("latin1.txt"), "caf\xE9");
  // One byte more than 1 MiB. The refusal quotes this size against the 65536-byte limit.
  test::write_file(home.sub("huge.txt"), std::string(1048577, 'x'));
  test::write_file(home.sub("cover.jpg"), "this is text, not a picture\n");
  ::mkdir(home.sub("folder.vex").c_str(), 0755);
  struct Case {
    Json extra;
    std::string want;
  } cases[] = {
      {{{"path", Json::array()}}, "Invalid path"},
      {{{"password", "abc"}}, "The password needs at least 8 characters."},
      {{{"password", ""}}, "The password needs at least 8 characters."},
      {{{"legal", loc(home.sub("latin1.txt"))}}, "The legal statement '" + home.sub("latin1.txt") + "' is not UTF-8 text."},
      {{{"legal", loc(home.sub("huge.txt"))}}, "The legal statement is too long (1048577 bytes; at most 65536)."},
      {{{"legal", loc(home.sub("missing.txt"))}},
       "Cannot read the legal statement '" + home.sub("missing.txt") + "': No such file or directory (os error 2)"},
      {{{"sources", Json::array()}}, "No files to add: nothing matched the given names."},
      {{{"sources", Json::array({Json{{"drive", "C"}, {"path", {"a", ".."}}}})}}, "Invalid name: .."},
      {{{"cover", loc(home.sub("cover.jpg"))}}, "This picture cannot be read: the file is not a picture in a known format"},
      {merged(loc(home.sub("folder.vex")), {}), "'" + home.sub("folder.vex") + "' is a folder, not an archive file."},
  };
  // Each case is merged into otherwise valid arguments, so the key the case sets is the only thing
  // wrong.
  for (auto& c : cases) {
    Json args = merged(merged(loc(arc), {{"sources", Json::array({loc(tree)})}, {"level", 1}}), c.extra);
    EXPECT_EQ(call("vex_create", args).text, c.want) << c.extra.dump();
  }
  // No refused call left an archive file behind.
  EXPECT_FALSE(test::exists(arc));
  // A level of 256 fails while the arguments are being read as an unsigned byte, before any work
  // starts. The same happens for -1.
  EXPECT_NE(call("vex_create", merged(loc(arc), {{"sources", Json::array({loc(tree)})}, {"level", 256}})).text.find(
                "invalid value: integer `256`, expected u8"),
            std::string::npos);
  EXPECT_NE(call("vex_create", merged(loc(arc), {{"sources", Json::array({loc(tree)})}, {"level", -1}})).text.find(
                "expected u8"),
            std::string::npos);
  // A blank legal file makes an archive without a statement; an existing file is replaced.
  test::write_file(arc, "old contents");
  // blank.txt is added both as a source and as the legal file. Being a source lets the name check
  // below find it by its last component.
  ASSERT_EQ(create(arc, {tree, home.sub("blank.txt")}, 1, {{"legal", loc(home.sub("blank.txt"))}}).text, "null");
  // A blank legal file stores no statement, and no cover or password was given.
  EXPECT_EQ(call("vex_legal", loc(arc)).text, "null");
  EXPECT_EQ(call("vex_cover", loc(arc)).text, "null");
  EXPECT_EQ(call("vex_encrypted", loc(arc)).text, "false");
  // Sources are named by their last component.
  Json names = Json::array();
  // Collects every entry name from the index, so the search below can look for blank.txt among
  // them.
  Json listed = Json::parse(index(arc).text);
  for (auto& e : listed["entries"]) names.push_back(e["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "blank.txt"), names.end()) << listed.dump();
}

// ---- extraction policies, selections and unsafe names ----

TEST_F(VexTest, SelectionsStripsAndPolicies) {
  std::string src = home.sub("src");
  test::write_file(src + "/docs/a.txt", "new a");
  test::write_file(src + "/docs/sub/b.txt", "new b");
  test::write_file(src + "/top.txt", "top");
  std::string arc = home.sub("d.vex");
  // Sources are named by their last component, so the archive holds docs/... and top.txt.
  ASSERT_EQ(create(arc, {src + "/docs", src + "/top.txt"}, 2).text, "null");
  struct Case {
    const char* what;
    Json names;
    const char* strip;
    const char* policy;
    std::vector<std::pair<std::string, std::string>> before;  // files placed first
    std::vector<std::pair<std::string, std::string>> after;   // files expected ("" = a folder)
    std::vector<std::string> absent;
  } cases[] = {
      {"everything, strip ignored", nullptr, "docs/", "rename", {},
       {{"docs/a.txt", "new a"}, {"docs/sub/b.txt", "new b"}, {"top.txt", "top"}}, {"a.txt"}},
      {"prefix removed", Json::array({"docs/a.txt"}), "docs/", "rename", {}, {{"a.txt", "new a"}}, {"docs", "top.txt"}},
      {"prefix in other case", Json::array({"docs/a.txt"}), "DOCS/", "rename", {}, {{"a.txt", "new a"}}, {"docs"}},
      {"prefix not matching", Json::array({"docs/a.txt"}), "doc/", "rename", {}, {{"docs/a.txt", "new a"}}, {"a.txt"}},
      {"folder no longer than the prefix", Json::array({"docs", "docs/sub", "docs/sub/b.txt"}), "docs/", "rename", {},
       {{"docs", ""}, {"sub/b.txt", "new b"}}, {"a.txt"}},
      {"nothing selected", Json::array(), "", "rename", {}, {}, {"docs", "top.txt"}},
      {"keep both", Json::array({"docs/a.txt"}), "docs/", "rename", {{"a.txt", "old"}},
       {{"a.txt", "old"}, {"a (1).txt", "new a"}}, {}},
      {"keep both twice", Json::array({"docs/a.txt"}), "docs/", "rename", {{"a.txt", "old"}, {"a (1).txt", "old1"}},
       {{"a.txt", "old"}, {"a (1).txt", "old1"}, {"a (2).txt", "new a"}}, {}},
      {"skip", Json::array({"docs/a.txt"}), "docs/", "skip", {{"a.txt", "old"}}, {{"a.txt", "old"}}, {"a (1).txt"}},
      {"overwrite", Json::array({"docs/a.txt"}), "docs/", "overwrite", {{"a.txt", "old"}}, {{"a.txt", "new a"}},
       {"a (1).txt"}},
      {"overwrite onto a folder", Json::array({"docs/a.txt"}), "docs/", "overwrite", {{"a.txt/keep", "kept"}},
       {{"a.txt/keep", "kept"}}, {}},
  };
  // Gives each case its own destination folder, so files from earlier cases never mix in.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dest = home.sub("dest" + std::to_string(n++));
    for (auto& [f, content] : c.before) test::write_file(dest + "/" + f, content);
    Json extra = {{"strip", c.strip}, {"overwrite", c.policy}};
    // Without a "names" key everything is extracted, and then the strip prefix is not applied, as
    // the first case expects.
    if (!c.names.is_null()) extra["names"] = c.names;
    // Each case must succeed, even the one where the target name is already an existing folder.
    ASSERT_EQ(extract(arc, dest, extra).text, "null");
    for (auto& [f, content] : c.after) {
      struct stat stt;
      ASSERT_EQ(::lstat((dest + "/" + f).c_str(), &stt), 0) << f;
      // An empty expected content marks a folder.
      if (content.empty()) EXPECT_TRUE(S_ISDIR(stt.st_mode)) << f;
      else EXPECT_EQ(test::read_file(dest + "/" + f), content) << f;
    }
    for (auto& f : c.absent) EXPECT_FALSE(test::exists(dest + "/" + f)) << f;
    // No temporary is ever left behind.
    EXPECT_EQ(sh("find " + shell_quote(dest) + " -name '.*vexpart*'"), "");
  }
}

TEST_F(VexTest, UnsafeNamesAndLinksNeverLeaveTheDestination) {
  // The names cover a parent step, a parent step inside a path, an absolute path and a backslash,
  // next to plain names. Some of these go through dest/sub, which is a link.
  std::vector<vt::Entry> entries = {
      ent(1, "../x", vt::bytes("up")),         ent(1, "a/../x", vt::bytes("mid")), ent(1, "/etc/x", vt::bytes("abs")),
      ent(1, "a\\b", vt::bytes("backslash")), ent(1, "sub/in.txt", vt::bytes("in")), ent(1, "sub/deeper/y", vt::bytes("y")),
      ent(1, "ok.txt", vt::bytes("ok")),
  };
  vt::write_file(home.sub("u.vex"), vt::build_archive(vt::ArchiveSpec{}, entries));
  std::string dest = home.sub("jail/dest");
  ::mkdir(home.sub("jail").c_str(), 0755);
  ::mkdir(dest.c_str(), 0755);
  ::mkdir(home.sub("jail/elsewhere").c_str(), 0755);
  ::symlink("../elsewhere", (dest + "/sub").c_str());
  // All three policies run into the same destination, one after the other. The checks must hold
  // after each run.
  for (auto policy : {"rename", "overwrite", "skip"}) {
    ASSERT_EQ(extract(home.sub("u.vex"), dest, {{"overwrite", policy}}).text, "null");
    // Neither "../x" nor "a/../x" may land above dest or at dest/x.
    EXPECT_FALSE(test::exists(home.sub("jail/x")));
    EXPECT_FALSE(test::exists(dest + "/x"));
    // The absolute name is placed under dest instead of at the filesystem root, and the backslash
    // is treated as a folder separator.
    EXPECT_EQ(test::read_file(dest + "/etc/x"), "abs");
    EXPECT_EQ(test::read_file(dest + "/a/b"), "backslash");
    // The link's target stays empty, so no entry was written through dest/sub.
    EXPECT_EQ(sh("ls -A " + shell_quote(home.sub("jail/elsewhere"))), "") << policy;
  }
}

TEST_F(VexTest, DamageEndsTheRunAndKeepsWhatWasThere) {
  std::vector<vt::Entry> entries = {ent(1, "a", vt::bytes("first")), ent(1, "b", vt::bytes("second")),
                                    ent(1, "c", vt::bytes("third, damaged"), 1700000000, 0x12345678u)};
  vt::write_file(home.sub("bad.vex"), vt::build_archive(vt::ArchiveSpec{}, entries));
  std::string dest = home.sub("out");
  // a and b are extracted before the bad entry stops the run. The bad entry's partial file is
  // removed.
  EXPECT_EQ(extract(home.sub("bad.vex"), dest).text, "CRC mismatch in 'c': the archive is damaged. The file was not kept.");
  EXPECT_EQ(test::read_file(dest + "/a"), "first");
  EXPECT_EQ(test::read_file(dest + "/b"), "second");
  EXPECT_FALSE(test::exists(dest + "/c"));
  // Replacing never costs the old file: it stays until the new one is whole and checked.
  test::write_file(dest + "/c", "precious");
  EXPECT_EQ(extract(home.sub("bad.vex"), dest, {{"overwrite", "overwrite"}}).text,
            "CRC mismatch in 'c': the archive is damaged. The file was not kept.");
  EXPECT_EQ(test::read_file(dest + "/c"), "precious");
  // Only a, b and the old c remain, with no temporary file left over.
  EXPECT_EQ(sh("ls -A " + shell_quote(dest)), "a\nb\nc\n");
  // Passing over the damaged entry, and reading or listing it, word it as each command does.
  EXPECT_EQ(read(home.sub("bad.vex"), "zzz", 10).text, "CRC mismatch in 'c': archive is damaged.");
  // Even with a limit of 0, reading the damaged entry reports the mismatch.
  EXPECT_EQ(read(home.sub("bad.vex"), "c", 0).text, "CRC mismatch in 'c': the archive is damaged.");
  EXPECT_EQ(index(home.sub("bad.vex")).text, "CRC mismatch in 'c': the archive is damaged.");
  // A destination is not created for an archive that cannot be opened; a file is no folder.
  EXPECT_EQ(extract(home.sub("nothing.vex"), home.sub("never")).text,
            "Cannot open '" + home.sub("nothing.vex") + "': file not found.");
  EXPECT_FALSE(test::exists(home.sub("never")));
  // dest/a is a file from the first extraction, so it cannot serve as a destination.
  EXPECT_EQ(extract(home.sub("bad.vex"), dest + "/a").text, "Destination '" + dest + "/a' is not a folder.");
}

TEST_F(VexTest, CancelThroughQvcall) {
  std::vector<vt::Entry> entries;
  // 3000 entries of 8000 text-like bytes each, seeded by index, so extraction takes long enough to
  // be cancelled partway through.
  for (int i = 0; i < 3000; i++) entries.push_back(ent(1, "d/f" + std::to_string(i), vt::text_like(8000, unsigned(i))));
  std::string arc = home.sub("many.vex");
  vt::write_file(arc, vt::build_archive(vt::ArchiveSpec{}, entries));
  Json d = loc(home.sub("out"));
  // One request per line, fed into qvcall through standard input ("-"). The extraction is id 1.
  Json req = {{"id", 1},
              {"cmd", "vex_extract"},
              {"args", merged(loc(arc), {{"dd", d["drive"]}, {"dp", d["path"]}, {"strip", ""}, {"overwrite", "rename"}})}};
  std::string cancel = Json{{"id", 2}, {"cmd", "vex_cancel"}, {"args", Json::object()}}.dump();
  // The page repeats its cancel on every poll: the run's own reset forgets earlier ones.
  std::string script = "{ echo " + shell_quote(req.dump()) + "; for i in $(seq 200); do echo " + shell_quote(cancel) +
                       "; sleep 0.01; done; } | " + shell_quote(test::build_folder() + "/qvcall") + " - 2>/dev/null";
  std::string out = sh(script);
  // The extraction's own answer, id 1, must report the cancel as an error.
  EXPECT_NE(out.find(R"({"id":1,"error":"Cancelled."})"), std::string::npos) << out.substr(0, 300);
  int written = std::stoi(sh("find " + shell_quote(home.sub("out")) + " -type f | wc -l"));
  // Fewer files than entries shows the run stopped partway.
  EXPECT_LT(written, 3000);
}

// ---- reading one entry ----

TEST_F(VexTest, ReadsOwnFormatEntries) {
  // A folder entry, a file whose stored name ends in a slash, a case variant, a duplicated name
  // and a large random entry.
  std::vector<vt::Entry> entries = {
      ent(2, "dir/"),
      ent(1, "a/b/", vt::bytes("slash stored")),
      ent(1, "A/b", vt::bytes("upper")),
      ent(1, "twice", vt::bytes("first copy")),
      ent(1, "twice", vt::bytes("second copy")),
      ent(1, "big", vt::pseudo_random(300000)),
  };
  std::string arc = home.sub("r.vex");
  vt::write_file(arc, vt::build_archive(vt::ArchiveSpec{}, entries));
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::string want;
    bool error;
  } cases[] = {
      {"a/b", 100, "slash stored", false},  {"a/b", 5, "slash", false},
      {"a/b", 0, "", false},                {"twice", 1000, "first copy", false},
      {"dir", 100, "'dir' is not in the archive.", true},
      {"a/B", 100, "'a/B' is not in the archive.", true},
      {"big", 300000, std::string(entries[5].data.begin(), entries[5].data.end()), false},
      {"big", UINT64_MAX, std::string(entries[5].data.begin(), entries[5].data.end()), false},
  };
  // A read neither resets nor advances the record of the job that owns it.
  auto& p = vexarc::archive_progress();
  // Seeds the shared progress record with known values, so any change made by a read would show.
  p.reset();
  p.done = 123;
  p.total = 456;
  for (auto& c : cases) {
    auto a = read(arc, c.name, c.limit);
    EXPECT_EQ(a.is_error(), c.error) << c.name;
    EXPECT_EQ(test::text_of(a), c.want) << c.name << " " << c.limit;
  }
  EXPECT_EQ(p.done.load(), 123u);
  EXPECT_EQ(p.total.load(), 456u);
  // Resets the shared record so later tests start from zero.
  p.reset();
  // A negative or fractional limit is rejected, and the message names the key.
  EXPECT_NE(read(arc, "a/b", 1, {{"limit", -1}}).text.find("limit"), std::string::npos);
  EXPECT_NE(read(arc, "a/b", 1, {{"limit", 1.5}}).text.find("limit"), std::string::npos);
  Json no_limit = merged(loc(arc), {{"name", "a/b"}});
  // limit is required, so leaving it out is an error.
  EXPECT_NE(call("vex_read", no_limit).text.find("missing required key limit"), std::string::npos);
}

TEST_F(VexTest, CancelReachesAReadInProgress) {
  // A long search through a large archive stops at the next record.
  std::vector<vt::Entry> entries;
  // 200 entries of 200000 random bytes each, about 40 MB to scan, so a search for a missing name
  // runs long enough to be cancelled.
  for (int i = 0; i < 200; i++) entries.push_back(ent(1, "f" + std::to_string(i), vt::pseudo_random(200000, unsigned(i))));
  std::string arc = home.sub("long.vex");
  vt::write_file(arc, vt::build_archive(vt::ArchiveSpec{}, entries));
  // Starts the read asynchronously. The loop below sends a cancel every millisecond until it ends.
  auto f = test::start(st, "vex_read", merged(loc(arc), {{"name", "absent"}, {"limit", 10}}));
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) call("vex_cancel", Json::object());
  EXPECT_EQ(f.get().text, "Cancelled.");
  // The cancelled run leaves the shared progress record set, so it is reset here.
  vexarc::archive_progress().reset();
}

TEST_F(VexTest, ReadsForeignArchives) {
  // The test skips itself when one of these programs is missing.
  QV_NEED_PROGRAM("zip", "zip");
  QV_NEED_PROGRAM("tar", "tar");
  QV_NEED_PROGRAM("gzip", "gzip");
  std::string src = home.sub("f");
  test::write_file(src + "/in/one.txt", std::string(100000, 'o'));
  test::write_file(src + "/in/two.txt", "two");
  ::symlink("one.txt", (src + "/in/link").c_str());
  sh("cd " + shell_quote(src) + " && zip -q -r ../z.zip in && tar cf ../t.tar in && tar czf ../t.tgz in && "
     "gzip -c in/one.txt > ../g.gz");
  // Python's zipfile and tarfile make a second set of archives, so entries written by another
  // writer are read too.
  sh("/usr/bin/python3 -c " +
     shell_quote("import zipfile,tarfile,io,sys\n"
           "z=zipfile.ZipFile(sys.argv[1]+'/py.zip','w',zipfile.ZIP_DEFLATED); z.writestr('p/q.txt','python zip'); z.close()\n"
           "t=tarfile.open(sys.argv[1]+'/py.tar','w'); i=tarfile.TarInfo('p/r.txt'); d=b'python tar'; i.size=len(d);"
           " t.addfile(i,io.BytesIO(d)); t.close()\n") +
     " " + shell_quote(home.path()));
  std::string one(100000, 'o');
  struct Case {
    std::string file, name;
    std::uint64_t limit;
    std::string want;
  } cases[] = {
      {"z.zip", "in/one.txt", 200000, one},   {"z.zip", "in/one.txt", 10, one.substr(0, 10)},
      {"z.zip", "in/two.txt", 3, "two"},      {"t.tar", "in/two.txt", 100, "two"},
      {"t.tar", "in/one.txt", 7, "ooooooo"},  {"t.tar", "in/link", 100, ""},
      {"t.tgz", "in/one.txt", 200000, one},   {"g.gz", "whatever", 200000, one},
      {"g.gz", "", 4, "oooo"},                {"py.zip", "p/q.txt", 100, "python zip"},
      {"py.tar", "p/r.txt", 100, "python tar"},
      {"t.tar", "in/none", 100, "'in/none' is not in the archive."},
      {"z.zip", "in", 100, "'in' is not in the archive."},
  };
  for (auto& c : cases) EXPECT_EQ(test::text_of(read(home.sub(c.file), c.name, c.limit)), c.want) << c.file << " " << c.name;

  // A damaged stored ZIP entry: the whole read is checked, a limited one is not.
  sh("cd " + shell_quote(src) + " && zip -q -0 ../s.zip in/two.txt");
  std::string zip = test::read_file(home.sub("s.zip"));
  // A ZIP local header is 30 fixed bytes followed by the name. Starting the search past them skips
  // the "two" inside "in/two.txt" and finds the data.
  auto at_data = zip.find("two", 30 + std::string("in/two.txt").size());
  ASSERT_NE(at_data, std::string::npos);
  zip[at_data] = 'T';
  test::write_file(home.sub("s.zip"), zip);
  // A full read is checked against the CRC, and the altered byte is caught.
  EXPECT_EQ(read(home.sub("s.zip"), "in/two.txt", 100).text, "CRC mismatch in 'in/two.txt': the archive is damaged.");
  // A read cut short by the limit is not checked, so it returns the altered bytes.
  EXPECT_EQ(test::text_of(read(home.sub("s.zip"), "in/two.txt", 2)), "Tw");
}

// ---- the index ----

TEST_F(VexTest, IndexNamesTimesAndMethods) {
  // Times of 0, a normal time and 2^63. The index shows the last one as 0.0, and times in
  // milliseconds: 1700000000 gives 1700000000000.0.
  std::vector<vt::Entry> entries = {ent(2, "a/b/", {}, 0),
                                    ent(1, "a/b/f", vt::bytes("data"), 1700000000),
                                    ent(1, "late", vt::bytes("x"), std::uint64_t(1) << 63)};
  // A default spec is stored, mode 1 is zstd, and mode 2 is block mode with the block engine
  // chosen by each spec's block settings.
  vt::ArchiveSpec store, zstd, blocks_zstd, blocks_lzma, blocks_ppmd;
  zstd.mode = 1;
  blocks_zstd.mode = 2;
  blocks_lzma.mode = 2;
  blocks_lzma.block = vexarc::BlockSettings::lzma2(8u << 20);
  blocks_ppmd.mode = 2;
  blocks_ppmd.block = vexarc::BlockSettings::ppmd(8, 64u << 20);
  struct Case {
    const char* file;
    vt::ArchiveSpec spec;
    const char* method;
  } cases[] = {{"s.vex", store, "store"},
               {"z.vex", zstd, "zstd"},
               {"bz.vex", blocks_zstd, "zstd 19"},
               {"bl.vex", blocks_lzma, "LZMA2, 8 MiB dictionary"},
               {"bp.vex", blocks_ppmd, "PPMd order 8, 64 MiB"}};
  for (auto& c : cases) {
    vt::write_file(home.sub(c.file), vt::build_archive(c.spec, entries));
    auto a = index(home.sub(c.file));
    ASSERT_FALSE(a.is_error()) << c.file << ": " << a.text;
    // The folder's trailing slash is dropped from its name, and each block engine's settings
    // appear in the method text.
    EXPECT_EQ(a.text, std::string(R"({"entries":[{"name":"a/b","isDir":true,"size":0,"mtime":0.0},)") +
                          R"({"name":"a/b/f","isDir":false,"size":4,"mtime":1700000000000.0},)" +
                          R"({"name":"late","isDir":false,"size":1,"mtime":0.0}],"encrypted":false,"method":")" +
                          c.method + "\"}")
        << c.file;
  }
  vt::write_file(home.sub("empty.vex"), vt::build_archive(blocks_zstd, std::vector<vt::Entry>{}));
  // An empty block-mode archive reports the method "max".
  EXPECT_EQ(index(home.sub("empty.vex")).text, R"({"entries":[],"encrypted":false,"method":"max"})");

  std::string tree = home.sub("three");
  for (int i = 0; i < 3; i++) test::make_sized_file(tree + "/f" + std::to_string(i), 3000, unsigned(i + 1));
  // The foreign lister: no password, the method "store".
  QV_NEED_PROGRAM("tar", "tar");
  sh("cd " + shell_quote(home.path()) + " && tar cf t.tar three");
  // The tar holds the folder three and its three files, four entries in all.
  Json t = Json::parse(index(home.sub("t.tar")).text);
  EXPECT_EQ(t["encrypted"], false);
  EXPECT_EQ(t["method"], "store");
  EXPECT_EQ(t["entries"].size(), 4u);
}

TEST_F(VexTest, IndexOfVexcliArchiveAndCancel) {
  std::string tree = make_tree();
  std::string arc = home.sub("cli.vex");
  // The separate command-line tool makes a level-5 archive. Its block engine may vary, so any of
  // the three block methods is accepted.
  auto r = vt::run({test::build_folder() + "/vexcli", "create", arc, tree, "--level", "5"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto a = index(arc);
  ASSERT_FALSE(a.is_error()) << a.text;
  std::string method = Json::parse(a.text)["method"];
  EXPECT_TRUE(method.find("LZMA2") != std::string::npos || method.find("PPMd") != std::string::npos ||
              method.find("zstd 19") != std::string::npos)
      << method;
  // A cancel sent before the call is forgotten by its reset.
  call("vex_cancel", Json::object());
  EXPECT_FALSE(index(arc).is_error());
}

// ---- header queries ----

TEST_F(VexTest, HeaderQueries) {
  // The PNG signature followed by three bytes: enough to be recognised as a picture.
  static const vt::Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
  vt::ArchiveSpec with_png;
  with_png.cover = png;
  with_png.password = "password";
  vt::write_file(home.sub("png.vex"), vt::build_archive(with_png, std::vector<vt::Entry>{}));
  // The builder stored the PNG cover, and it comes back as a PNG data URL.
  EXPECT_EQ(Json::parse(call("vex_cover", loc(home.sub("png.vex"))).text), "data:image/png;base64,iVBORw0KGgoBAgM=");
  // The header shows encryption without a password, and an archive with no statement accepts any
  // text.
  EXPECT_EQ(call("vex_encrypted", loc(home.sub("png.vex"))).text, "true");
  EXPECT_EQ(call("vex_legal", loc(home.sub("png.vex"))).text, "null");
  EXPECT_EQ(call("vex_accept_legal", merged(loc(home.sub("png.vex")), {{"text", "x"}})).text, "null");

  // Only four bytes, too short for a header.
  test::write_file(home.sub("short.vex"), "\x89VEX");
  test::write_file(home.sub("empty"), "");
  // A ZIP local-header signature followed by zeros.
  test::write_file(home.sub("z.zip"), std::string("PK\x03\x04", 4) + std::string(40, '\0'));
  test::write_file(home.sub("sb.bank"), "VEXVERB1 count=3 author=\"Someone\"\n");
  test::write_file(home.sub("r.rar"), std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(20, '\0'));
  const std::string too_short = "' is not a valid .vex archive (file too short).";
  // Each header query gives the same too-short message, for a truncated file and for an empty one.
  for (auto cmd : {"vex_cover", "vex_legal", "vex_encrypted"}) {
    EXPECT_EQ(call(cmd, loc(home.sub("short.vex"))).text, "'" + home.sub("short.vex") + too_short) << cmd;
    EXPECT_EQ(call(cmd, loc(home.sub("empty"))).text, "'" + home.sub("empty") + too_short) << cmd;
  }
  EXPECT_EQ(call("vex_accept_legal", merged(loc(home.sub("short.vex")), {{"text", ""}})).text,
            "'" + home.sub("short.vex") + too_short);
  // A ZIP has no legal statement or cover to offer, yet it answers "not encrypted".
  EXPECT_EQ(call("vex_legal", loc(home.sub("z.zip"))).text, "'" + home.sub("z.zip") + "' is not a .vex archive.");
  EXPECT_EQ(call("vex_cover", loc(home.sub("z.zip"))).text, "'" + home.sub("z.zip") + "' is not a .vex archive.");
  EXPECT_EQ(call("vex_encrypted", loc(home.sub("z.zip"))).text, "false");
  EXPECT_EQ(call("vex_encrypted", loc(home.sub("r.rar"))).text,
            "'" + home.sub("r.rar") +
                "' is a RAR archive. unVex reads .vex, ZIP, TAR, TAR.GZ and GZIP; RAR files need the program that made "
                "them (7-Zip, WinRAR ...) for now.");
  // For this file only the shape of the answer is fixed: a non-empty error ending in a full stop.
  auto sb = call("vex_encrypted", loc(home.sub("sb.bank")));
  EXPECT_TRUE(sb.is_error());
  EXPECT_FALSE(sb.text.empty());
  EXPECT_EQ(sb.text.back(), '.');
  // Only the start of the message is fixed; the operating system's reason follows it.
  EXPECT_EQ(call("vex_cover", loc(home.sub("missing.vex"))).text.rfind("Cannot open '" + home.sub("missing.vex") + "': ", 0),
            0u);
  // An empty path component is refused as an invalid name.
  EXPECT_EQ(call("vex_cover", Json{{"drive", "C"}, {"path", {"a", ""}}}).text, "Invalid name: ");
}

TEST_F(VexTest, UnsupportedKindsFromTheirPrograms) {
  QV_NEED_PROGRAM("7zz", "7zip");
  QV_NEED_PROGRAM("xz", "xz-utils");
  QV_NEED_PROGRAM("bzip2", "bzip2");
  QV_NEED_PROGRAM("zstd", "zstd");
  test::write_file(home.sub("p.txt"), "payload");
  sh("cd " + shell_quote(home.path()) + " && 7zz a -bd p.7z p.txt >/dev/null && xz -k p.txt && bzip2 -k p.txt && "
     "zstd -q p.txt -o p.zst");
  struct Case {
    const char* file;
    const char* kind;
  } cases[] = {{"p.7z", "7z"}, {"p.txt.xz", "XZ"}, {"p.txt.bz2", "bzip2"}, {"p.zst", "Zstandard"}};
  // Each kind that is recognised but not read gets the same refusal, naming the kind twice.
  for (auto& c : cases) {
    std::string f = home.sub(c.file);
    EXPECT_EQ(call("vex_encrypted", loc(f)).text,
              fmt::format("'{}' is a {} archive. unVex reads .vex, ZIP, TAR, TAR.GZ and GZIP; {} files need the program "
                          "that made them (7-Zip, WinRAR ...) for now.",
                          f, c.kind, c.kind));
  }
}

}  // namespace
}  // namespace qv
