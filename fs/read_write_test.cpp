/*
 * Tests the fs_read and fs_write commands end to end. Read tests cover byte ranges, refusals and
 * access as another user. Writes arrive as chunks: a URI-encoded JSON header in x-tb names drive,
 * path, stream tag, append, last and a time in milliseconds, and the body is raw bytes. Chunks
 * gather in "<name>.tb-part-<tag>", which replaces the target only on the last chunk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fs/access_testing.hpp"

namespace qv {
namespace {

using test::loc;

std::string text_of(const Answer& a) { return std::string(a.bytes.begin(), a.bytes.end()); }

class ReadTest : public ::testing::Test {
 protected:
  // Sets up a 5000-byte file, a 100-byte file, an empty file, a folder, and links to the folder
  // and to the large file; content keeps the large file's bytes as the oracle.
  void SetUp() override {
    dir = home.sub("r");
    ::mkdir(dir.c_str(), 0755);
    test::make_sized(dir + "/f", 5000);
    content = test::read_file(dir + "/f");
    test::write_file(dir + "/small", std::string(100, 'q'));
    test::write_file(dir + "/empty", "");
    ::mkdir((dir + "/sub").c_str(), 0755);
    ::symlink("sub", (dir + "/to_dir").c_str());
    ::symlink("f", (dir + "/to_f").c_str());
  }
  // Builds the location of a name in the folder and merges extra arguments such as offset and
  // limit into it.
  Answer read(const std::string& name, Json extra = Json::object()) {
    Json args = loc(dir + "/" + name);
    for (auto& [k, v] : extra.items()) args[k] = v;
    return test::call(st, "fs_read", args);
  }
  test::TempHome home;
  std::string dir, content;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

TEST_F(ReadTest, RangesAreSlicesOfTheFile) {
  // Each answer must be the matching slice: offset 4900 with limit 512 is cut to the last 100
  // bytes, an offset at or past 5000 gives nothing, and a null limit reads like none.
  struct Case {
    Json extra;
    std::size_t from, len;
  } cases[] = {
      {Json::object(), 0, 5000},
      {{{"limit", nullptr}}, 0, 5000},
      {{{"offset", 0}, {"limit", 512}}, 0, 512},
      {{{"offset", 4000}, {"limit", 512}}, 4000, 512},
      {{{"offset", 4900}, {"limit", 512}}, 4900, 100},
      {{{"offset", 5000}}, 5000, 0},
      {{{"offset", 99999}}, 5000, 0},
      {{{"offset", 10}, {"limit", 0}}, 10, 0},
      {{{"offset", 1}}, 1, 4999},
  };
  for (const auto& c : cases) {
    auto a = read("f", c.extra);
    ASSERT_EQ(a.kind, Answer::Kind::Bytes) << c.extra.dump() << a.text;
    EXPECT_EQ(text_of(a), content.substr(c.from, c.len)) << c.extra.dump();
  }
  EXPECT_EQ(text_of(read("small", {{"offset", 0}, {"limit", 512}})), std::string(100, 'q'));
  EXPECT_EQ(text_of(read("empty")), "");
  // A link to a file is read through to its target.
  EXPECT_EQ(text_of(read("to_f")), content);
}

TEST_F(ReadTest, RefusalsAndErrors) {
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  struct Case {
    std::string name;
    Json extra;
    std::string text;
  } cases[] = {
      {"sub", Json::object(), "Is a folder"},
      {"to_dir", Json::object(), "Is a folder"},
      {"missing", Json::object(), "Not found"},
      // A FIFO with no writer would hang a worker; it is refused instead.
      {"fifo", Json::object(), "Not a regular file"},
      {"f", {{"offset", -1}}, "invalid args `offset` for command `fs_read`: invalid value: integer `-1`, expected u64"},
      {"f", {{"offset", 1.5}}, "invalid args `offset` for command `fs_read`: invalid type: floating point `1.5`, expected u64"},
      {"f", {{"limit", "9"}}, "invalid args `limit` for command `fs_read`: invalid type: string \"9\", expected u64"},
  };
  for (const auto& c : cases) {
    // Each read is started and waited on with a timeout, so a read that blocks, as on the FIFO,
    // fails the test instead of hanging it.
    auto fut = test::start(st, "fs_read", [&] {
      Json args = loc(dir + "/" + c.name);
      for (auto& [k, v] : c.extra.items()) args[k] = v;
      return args;
    }());
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    auto a = fut.get();
    EXPECT_TRUE(a.is_error()) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
}

// Home is made reachable and the folder is 0755, but the file is 0600, so nobody reaches it yet
// cannot open it.
TEST_F(ReadTest, UnreadableFileIsAccessDenied) {
  test::open_for_all(home.path());
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/f").c_str(), 0600);
  EXPECT_EQ(test::as_nobody(test::qvcall_line("fs_read", loc(dir + "/f"))), "Access denied\n");
}

// ---- chunked writing ----

std::string uri_encode(const std::string& s) {
  // Percent-encodes every byte except letters, digits and - _ . ! ~ * ' ( ), the set
  // encodeURIComponent leaves alone, using uppercase hex; a space becomes %20.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = home.sub("w");
    ::mkdir(dir.c_str(), 0755);
  }
  // mtime is in milliseconds: 1500.25 ends up as 1500250000 ns below.
  Json hdr(const std::string& name, const std::string& tag, bool append, bool last, double mtime = 0) {
    return Json{{"drive", "C"}, {"path", test::components(dir + "/" + name)}, {"tag", tag},
                {"append", append}, {"last", last}, {"mtime", mtime}};
  }
  // Sends one chunk in process: the header value goes in x-tb as given, the body is raw bytes, and
  // the JSON arguments stay empty.
  Answer write_raw(const std::string& header_value, const std::string& body) {
    test::CallOptions o;
    o.body = Bytes(body.begin(), body.end());
    o.headers["x-tb"] = header_value;
    return test::call(st, "fs_write", Json::object(), std::move(o));
  }
  Answer write(const Json& h, const std::string& body) { return write_raw(uri_encode(h.dump()), body); }
  // One chunk through qvcall, as its own process: the stream's state is the part file alone.
  std::string qv_write(const Json& h, const std::string& body, int* status) {
    // qvcall takes the body by file path; standard error is joined to the output so that error
    // texts are returned.
    std::string body_file = home.sub("body.bin");
    test::write_file(body_file, body);
    return test::run_capture(test::qvcall() + " --body " + body_file + " --header x-tb=" +
                                 test::shell_quote(uri_encode(h.dump())) + " fs_write 2>&1",
                             status);
  }
  // Uses lstat, so a link, even a dangling one, counts as existing.
  bool exists(const std::string& name) {
    struct stat sb{};
    return ::lstat((dir + "/" + name).c_str(), &sb) == 0;
  }
  test::TempHome home;
  std::string dir;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

// A time no drive can hold is refused at the first chunk, before any byte is written; one
// this drive would clamp is refused at the chunk that carries it. The old file stays.
TEST_F(WriteTest, TimesOutsideTheDrivesRangeAreRefused) {
  const char* text = "The modification time is outside the range of dates this drive can store.";
  test::write_file(dir + "/t.txt", "old content");
  // 1e300 ms is refused even on a first chunk that is not last, and no part file is left.
  EXPECT_EQ(write(hdr("t.txt", "k1", false, false, 1e300), "alpha").text, text);
  EXPECT_FALSE(exists("t.txt.tb-part-k1"));
  EXPECT_EQ(write(hdr("t.txt", "k2", false, true, 1e19), "alpha").text, text);
  EXPECT_FALSE(exists("t.txt.tb-part-k2"));
  EXPECT_EQ(test::read_file(dir + "/t.txt"), "old content");

  ASSERT_EQ(write(hdr("t.txt", "k3", false, false, 0), "alpha-").text, "null");
  // 1e16 ms is 1e13 seconds; whether the drive holds it depends on the file system, so either the
  // refusal leaves the old content and no part file, or the time is stored exactly.
  auto a = write(hdr("t.txt", "k3", true, true, 1e16), "beta");
  if (a.is_error()) {
    EXPECT_EQ(a.text, text);
    EXPECT_FALSE(exists("t.txt.tb-part-k3"));
    EXPECT_EQ(test::read_file(dir + "/t.txt"), "old content");
  } else {
    struct stat sb{};
    ASSERT_EQ(::stat((dir + "/t.txt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtim.tv_sec, 10000000000000ll);
  }
}

TEST_F(WriteTest, StreamThroughQvcallAppearsOnlyOnTheLastChunk) {
  test::write_file(dir + "/t.txt", "old content");
  int status = 0;
  // The target keeps its old content while chunks gather in the part file.
  EXPECT_EQ(qv_write(hdr("t.txt", "k1", false, false, 1500.25), "alpha-", &status), "null\n");
  EXPECT_TRUE(exists("t.txt.tb-part-k1"));
  EXPECT_EQ(test::read_file(dir + "/t.txt"), "old content");
  EXPECT_EQ(qv_write(hdr("t.txt", "k1", true, false, 1500.25), "beta-", &status), "null\n");
  EXPECT_EQ(qv_write(hdr("t.txt", "k1", true, true, 1500.25), "gamma", &status), "null\n");
  EXPECT_EQ(status, 0);
  // Chunks are joined in order, and the part file is gone once the target is replaced.
  EXPECT_EQ(test::read_file(dir + "/t.txt"), "alpha-beta-gamma");
  EXPECT_FALSE(exists("t.txt.tb-part-k1"));
  // 1500.25 ms: one second and 500.25 milliseconds, to the nanosecond.
  EXPECT_EQ(test::python("import os,sys;print(os.stat(sys.argv[1]).st_mtime_ns)", test::shell_quote(dir + "/t.txt")),
            "1500250000\n");
}

TEST_F(WriteTest, AbortRemovesThePartFileAndAStreamCanStartAgain) {
  int status = 0;
  qv_write(hdr("a.bin", "s1", false, false), "first try", &status);
  ASSERT_TRUE(exists("a.bin.tb-part-s1"));
  auto out = test::run_capture(
      test::qvcall_line("fs_abort_write", Json{{"drive", "C"}, {"path", test::components(dir + "/a.bin")}, {"tag", "s1"}}));
  EXPECT_EQ(out, "null\n");
  EXPECT_FALSE(exists("a.bin.tb-part-s1"));
  // An append chunk after the part file vanished fails: recreating it would pass off
  // the lost chunks' absence as a complete file.
  auto msg = qv_write(hdr("a.bin", "s1", true, true), "tail", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(msg, "The partial file of this write is gone; start the write again.\n");
  EXPECT_FALSE(exists("a.bin"));
  EXPECT_FALSE(exists("a.bin.tb-part-s1"));
  // The page then starts the stream over.
  EXPECT_EQ(qv_write(hdr("a.bin", "s2", false, false), "again ", &status), "null\n");
  EXPECT_EQ(qv_write(hdr("a.bin", "s2", true, true), "whole", &status), "null\n");
  EXPECT_EQ(test::read_file(dir + "/a.bin"), "again whole");
}

TEST_F(WriteTest, ShapesOfAStream) {
  // An empty file in one call, with its time.
  EXPECT_EQ(write(hdr("e", "t", false, true, 86400000), "").text, "null");
  EXPECT_EQ(test::read_file(dir + "/e"), "");
  EXPECT_EQ(test::python("import os,sys;print(os.stat(sys.argv[1]).st_mtime_ns)", test::shell_quote(dir + "/e")),
            "86400000000000\n");
  // A stream ending in an empty last chunk; a first chunk truncates a stale part file.
  test::write_file(dir + "/s.tb-part-t", "stale stale stale");
  // A non-append first chunk starts the part file afresh, so the stale text never reaches the
  // result.
  EXPECT_EQ(write(hdr("s", "t", false, false), "one").text, "null");
  EXPECT_EQ(write(hdr("s", "t", true, false), "two").text, "null");
  EXPECT_EQ(write(hdr("s", "t", true, true), "").text, "null");
  EXPECT_EQ(test::read_file(dir + "/s"), "onetwo");
  // Parent folders are created.
  EXPECT_EQ(write(hdr("deep/er/f", "t", false, true), "x").text, "null");
  EXPECT_EQ(test::read_file(dir + "/deep/er/f"), "x");
  // A target that is a link to a file is replaced by a file; what it pointed to stays.
  test::write_file(dir + "/pointed", "keep me");
  ::symlink("pointed", (dir + "/ln").c_str());
  EXPECT_EQ(write(hdr("ln", "t", false, true), "new").text, "null");
  struct stat sb{};
  ::lstat((dir + "/ln").c_str(), &sb);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(test::read_file(dir + "/pointed"), "keep me");
}

TEST_F(WriteTest, PartFileNeverFollowsALink) {
  test::write_file(dir + "/victim", "untouched");
  ::symlink("victim", (dir + "/f.tb-part-t").c_str());
  // The part file's name is already a link to victim; the write must fail rather than write
  // through it, and no target may appear.
  auto a = write(hdr("f", "t", false, true), "evil");
  EXPECT_TRUE(a.is_error());
  EXPECT_EQ(test::read_file(dir + "/victim"), "untouched");
  EXPECT_FALSE(exists("f"));
}

TEST_F(WriteTest, HeaderAndCheckFailures) {
  ::mkdir((dir + "/folder").c_str(), 0755);
  ::symlink("folder", (dir + "/to_folder").c_str());
  const std::string path = Json(test::components(dir + "/x")).dump();
  struct Case {
    std::string header;  // raw JSON, encoded below
    std::string text;
  } cases[] = {
      {"{\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"t\",\"append\":false,\"last\":false}",
       "missing field `mtime` at line 1 column "},
      {"{\"drive\":\"C\",\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"t\",\"append\":false,\"last\":false,\"mtime\":0}",
       "duplicate field `drive` at line 1 column "},
      {"[\"C\"," + path + ",\"t\",false,false]", "invalid length 5, expected struct WriteHdr with 6 elements at line 1 column "},
      {"{\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"t\",\"append\":false,\"last\":false,\"mtime\":null}",
       "invalid type: null, expected f64 at line 1 column "},
      {"{\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"t\",\"append\":\"no\",\"last\":false,\"mtime\":0}",
       "invalid type: string \"no\", expected a boolean at line 1 column "},
      {"{\"drive\":", "syntax error while parsing"},
      {"{\"drive\":\"Q\",\"path\":[],\"tag\":\"t\",\"append\":false,\"last\":false,\"mtime\":0}", "Invalid path"},
      {"{\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"\",\"append\":false,\"last\":false,\"mtime\":0}", "Bad write tag"},
      {"{\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"a-b\",\"append\":false,\"last\":false,\"mtime\":0}", "Bad write tag"},
      {"{\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"\xC3\xA9\",\"append\":false,\"last\":false,\"mtime\":0}", "Bad write tag"},
      {"{\"drive\":\"C\",\"path\":" + path + ",\"tag\":\"" + std::string(33, 'a') + "\",\"append\":false,\"last\":false,\"mtime\":0}",
       "Bad write tag"},
      {"{\"drive\":\"C\",\"path\":[\"tmp\",\"..\"],\"tag\":\"t\",\"append\":false,\"last\":false,\"mtime\":0}", "Invalid name: .."},
      {hdr("folder", "t", false, true).dump(), "A folder with this name exists"},
      {hdr("to_folder", "t", false, true).dump(), "A folder with this name exists"},
      {"{\"drive\":\"C\",\"path\":[\".\"],\"tag\":\"t\",\"append\":false,\"last\":true,\"mtime\":0}", "A folder with this name exists"},
  };
  // Texts are compared by prefix because parser messages end with a column number. The cases cover
  // missing, duplicate and mistyped fields, a short array, cut-off JSON, an unknown drive, tags
  // that are empty, hold a hyphen or a non-ASCII letter or run to 33 characters, a .. component,
  // and targets that are or lead to a folder.
  for (const auto& c : cases) {
    auto a = write_raw(uri_encode(c.header), "body");
    EXPECT_TRUE(a.is_error()) << c.header;
    EXPECT_EQ(a.text.substr(0, c.text.size()), c.text) << c.header;
  }
  // No refused header may leave a target or a part file.
  EXPECT_FALSE(exists("x"));
  EXPECT_FALSE(exists("folder.tb-part-t"));

  // The raw header is percent-decoded and must be UTF-8: a lone %FF, a cut-off three-byte sequence
  // and an unencoded control byte each get their own text.
  EXPECT_EQ(write_raw("%FF", "b").text, "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(write_raw("ab%E2%82", "b").text, "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(write_raw("a\x01", "b").text, "failed to convert header to a str");
  test::CallOptions no_header;
  no_header.body = Bytes{1, 2};
  EXPECT_EQ(test::call(st, "fs_write", Json::object(), std::move(no_header)).text, "Missing x-tb header");
  EXPECT_EQ(test::call(st, "fs_write", Json::object()).text, "Expected raw bytes");
}

TEST_F(WriteTest, AcceptedHeaderForms) {
  const Json p = test::components(dir + "/arr");
  // Array form, an ignored extra key, a 32-character tag, an integer time.
  EXPECT_EQ(write_raw(uri_encode(Json::array({"C", p, "t", false, true, 0}).dump()), "A").text, "null");
  EXPECT_EQ(test::read_file(dir + "/arr"), "A");
  // A 32-character tag is accepted, where 33 is refused above, and the extra key is ignored.
  Json h = hdr("obj", std::string(32, 'Z'), false, true, 2000);
  h["extra"] = 1;
  EXPECT_EQ(write(h, "B").text, "null");
  EXPECT_EQ(test::read_file(dir + "/obj"), "B");
  // A "%" without two hex digits stays as it is.
  Json pct = hdr("50%zz", "t", false, true);
  std::string raw = uri_encode(pct.dump());
  EXPECT_EQ(write_raw(raw, "C").text, "null");
  // The file must appear under the literal name 50%zz.
  EXPECT_EQ(test::read_file(dir + "/50%zz"), "C");
}

TEST_F(WriteTest, AbortWriteCases) {
  // A 40-character tag, longer than fs_write accepts, and a dotted tag, each with a part file
  // already on disk.
  test::write_file(dir + "/t.tb-part-" + std::string(40, 'a'), "p");
  test::write_file(dir + "/t.tb-part-a.b", "p");
  auto abort = [&](const std::string& drive, const std::string& tag) {
    return test::call(st, "fs_abort_write",
                      Json{{"drive", drive}, {"path", test::components(dir + "/t")}, {"tag", tag}});
  };
  // Abort takes the 40-character tag and removes its part file. The dotted tag and a tag without a
  // part file both answer null, and the dotted file stays. Only the bad drive is an error.
  EXPECT_EQ(abort("C", std::string(40, 'a')).text, "null");
  EXPECT_FALSE(exists("t.tb-part-" + std::string(40, 'a')));
  EXPECT_EQ(abort("C", "a.b").text, "null");
  EXPECT_TRUE(exists("t.tb-part-a.b"));
  EXPECT_EQ(abort("C", "nothing").text, "null");
  EXPECT_EQ(abort("1", "x").text, "Bad drive");
}

// Failures the system gives, on small private mounts: a read-only drive, a full disk,
// and a target that cannot be replaced (a mount point) leaving the old target whole.
TEST_F(WriteTest, SystemFailuresLeaveTheTargetAsItWas) {
  const std::string mnt = dir + "/m";
  ::mkdir(mnt.c_str(), 0755);
  const std::string body = home.sub("big.bin");
  test::make_sized(body, 300000);
  auto hdr_for = [&](const std::string& name) { return uri_encode(hdr("m/" + name, "t", false, true).dump()); };
  const std::string q = test::qvcall();
  // A 128 KiB tmpfs is written while read-only, then rewritten with a 300000-byte body that cannot
  // fit, then written with the target bind-mounted over. After each failure, cat and ls show the
  // old keep and no leftover part file.
  std::string script =
      "set -e; M=" + test::shell_quote(mnt) + "; "
      "mount -t tmpfs -o size=128k tmpfs \"$M\"; echo old > \"$M/keep\"; echo src > \"$M/src\"; "
      "mount -o remount,ro \"$M\"; "
      + q + " --body " + body + " --header x-tb=" + hdr_for("ro") + " fs_write 2>&1 || true; "
      "mount -o remount,rw \"$M\"; "
      + q + " --body " + body + " --header x-tb=" + hdr_for("keep") + " fs_write 2>&1 || true; "
      "cat \"$M/keep\"; ls \"$M\"; "
      "mount --bind \"$M/src\" \"$M/keep\"; echo small > " + home.sub("small") + "; "
      + q + " --body " + home.sub("small") + " --header x-tb=" + hdr_for("keep") + " fs_write 2>&1 || true; "
      "cat \"$M/keep\"; ls \"$M\"";
  int status = 0;
  // unshare -m keeps the mounts out of the host's namespace, and the || true after each qvcall
  // lets set -e go on past the expected failures.
  auto out = test::run_capture("unshare -m sh -c " + test::shell_quote(script) + " 2>&1", &status);
  // Each error text is followed by the folder's state: keep still holds old, only keep and src are
  // listed, and under the bind mount keep shows src's content.
  EXPECT_EQ(out,
            "The drive is read-only\n"
            "The disk is full\n"
            "old\n"
            "keep\nsrc\n"
            "The file is in use by another program\n"
            "src\n"
            "keep\nsrc\n");
}

}  // namespace
}  // namespace qv
