// File icons, video pictures, the context-menu switch and the drag command's own checks.
#include <gtest/gtest.h>

#include "app/test_support.hpp"
#include "desktop/drag_out.hpp"
#include "desktop/pictures.hpp"

namespace qv {
namespace {

// The cases cover a leading dot, a trailing dot, a dot in a folder name, both separators and mixed
// case that is kept as written.
TEST(Pictures, FileExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"archive.tar.gz", "gz"}, {".bashrc", ""},           {"notes.", ""},          {"dir.d/readme", ""},
      {"x\\App.Website", "Website"}, {"a\\Setup.EXE", "EXE"}, {"", ""},             {".", ""},
      {"a/.hidden", ""},        {"a/b.c/d.e", "e"},        {"..x", "x"},            {"noext", ""},
  };
  for (auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
  EXPECT_TRUE(is_per_file_extension("Website"));
  EXPECT_TRUE(is_per_file_extension("APPREF-MS"));
  EXPECT_FALSE(is_per_file_extension("exe "));
  EXPECT_FALSE(is_per_file_extension("txt"));
}

TEST(Pictures, Answers) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  struct Case {
    std::string name;
    Json args;
    std::string answer;  // the JSON text, or the start of an error text
    bool error;
  };
  const Json root = Json::array();
  // Icons answer null for every item, even with drives "7" and "Q", because failures are ignored.
  // px must be a non-negative whole number, and 16.0 stored as a float is rejected too. share
  // takes any number, negative or above one, but not a string. ".." and a two-letter drive are
  // refused.
  const Case cases[] = {
      {"sys_file_icons", {{"drive", "C"}, {"path", root}, {"items", Json::array()}, {"px", 16}}, "[]", false},
      {"sys_file_icons",
       {{"drive", "C"}, {"path", root}, {"items", {".", ".txt", ".", "Setup.EXE", "../setup.exe", "a/b.lnk"}}, {"px", 0}},
       "[null,null,null,null,null,null]",
       false},
      {"sys_file_icons", {{"drive", "7"}, {"path", root}, {"items", {"x.exe"}}, {"px", 4294967295u}}, "[null]", false},
      {"sys_file_icons", {{"drive", "Q"}, {"path", root}, {"items", {"x.exe"}}, {"px", 48}}, "[null]", false},
      {"sys_file_icons", {{"drive", "C"}, {"path", root}, {"items", {"a"}}, {"px", -16}}, "invalid args `px`", true},
      {"sys_file_icons", {{"drive", "C"}, {"path", root}, {"items", {"a"}}, {"px", 16.5}}, "invalid args `px`", true},
      {"sys_file_icons", {{"drive", "C"}, {"path", root}, {"items", {"a"}}, {"px", 16.0}}, "invalid args `px`", true},
      {"sys_file_icons", {{"drive", "C"}, {"path", root}, {"items", {1}}, {"px", 16}}, "invalid args `items`", true},
      {"sys_video_frame", {{"drive", "c"}, {"path", {"no", "such.mp4"}}, {"share", 0.25}, {"px", 96}}, "null", false},
      {"sys_video_frame", {{"drive", "C"}, {"path", {"."}}, {"share", -1}, {"px", 256}}, "null", false},
      {"sys_video_frame", {{"drive", "C"}, {"path", {"."}}, {"share", 3}, {"px", 256}}, "null", false},
      {"sys_video_frame", {{"drive", "C"}, {"path", root}, {"share", "0.25"}, {"px", 96}}, "invalid args `share`", true},
      {"sys_video_frame", {{"drive", "C"}, {"path", {"a", ".."}}, {"share", 0}, {"px", 96}}, "Invalid name: ..", true},
      {"sys_video_frame", {{"drive", "CD"}, {"path", root}, {"share", 0}, {"px", 96}}, "Bad drive", true},
      {"sys_video_thumb", {{"drive", "C"}, {"path", {".", "."}}, {"px", 96}}, "{\"image\":null,\"why\":null}", false},
      {"sys_video_thumb", {{"drive", "C"}, {"path", {".."}}, {"px", 96}}, "Invalid name: ..", true},
      {"sys_video_thumb", {{"drive", "CD"}, {"path", root}, {"px", 96}}, "Bad drive", true},
      {"integration_set", {{"enabled", true}}, "Explorer's menu exists on Windows only.", true},
      {"integration_set", {{"enabled", false}}, "Explorer's menu exists on Windows only.", true},
      {"integration_set", {{"enabled", "true"}}, "invalid args `enabled` for command `integration_set`", true},
      {"integration_set", Json::object(), "invalid args `enabled`", true},
      {"integration_status", {{"any", 1}}, "false", false},
  };
  for (const auto& c : cases) {
    auto a = test::call(st, c.name, c.args);
    EXPECT_EQ(a.is_error(), c.error) << c.name << " " << c.args.dump() << ": " << a.text;
    // rfind from position 0 returning 0 is a prefix check.
    if (c.error) EXPECT_EQ(a.text.rfind(c.answer, 0), 0u) << c.name << " " << a.text;
    else EXPECT_EQ(a.text, c.answer) << c.name << " " << c.args.dump();
  }
  // Unlike sys_file_icons, the thumbnail command reports an unknown drive letter as an error.
  auto letter = test::call(st, "sys_video_thumb", {{"drive", "Q"}, {"path", root}, {"px", 96}});
  EXPECT_EQ(letter.text, "The system cannot find the drive specified (Q:).");
}

// GLib's own encoder (through python3-gi) is the oracle for the URIs of a drag.
TEST(Drag, UrisMatchGlib) {
  // Covers a space, # and %, a newline, UTF-8 letters, bytes that are not UTF-8, the root, and
  // query-like punctuation.
  const std::vector<std::string> paths = {"/tmp/a b.txt", "/tmp/x#y%z", "/tmp/line\nbreak", "/tmp/\xc3\xa9t\xc3\xa9",
                                          "/tmp/\xff\xfe", "/", "/tmp/a?b&c=d;e'f\"g"};
  auto uris = drag_uris(paths);
  ASSERT_TRUE(uris.ok());
  ASSERT_EQ(uris->size(), paths.size());
  for (const auto& u : *uris) {
    EXPECT_EQ(u.rfind("file:///", 0), 0u) << u;
    // A raw CR, LF, space or # would break a URI list, so each must be encoded.
    EXPECT_EQ(u.find_first_of("\r\n #"), std::string::npos) << u;
  }
  // The GLib comparison needs python3 with gi: under CI its absence is a failure, elsewhere the
  // test is skipped.
  const bool have = access("/usr/bin/python3", X_OK) == 0 &&
                    test::run_capture("/usr/bin/python3 -c 'import gi' 2>/dev/null && echo y") == "y\n";
  if (!have) {
    if (std::getenv("CI")) FAIL() << "python3-gi is needed (apt-get install python3-gi)";
    GTEST_SKIP() << "python3-gi missing";
  }
  test::TempHome home;
  std::string list;
  // The paths are separated by NUL because they may contain newlines; the Python side splits on
  // NUL and drops the empty piece after the last one.
  for (auto& p : paths) list += p + std::string(1, '\0');
  test::write_file(home.sub("paths"), list);
  std::string out = test::run_capture(
      "/usr/bin/python3 -c 'import sys\nfrom gi.repository import GLib\n"
      "for p in open(sys.argv[1], \"rb\").read().split(b\"\\0\")[:-1]: print(GLib.filename_to_uri(p, None))' " +
      home.sub("paths"));
  std::string mine;
  for (auto& u : *uris) mine += u + "\n";
  // GLib's output has one URI per line in path order, and drag_uris must match it byte for byte.
  EXPECT_EQ(out, mine);

  for (const char* bad : {"relative/x", "", "./x"}) {
    // One relative or empty path fails the whole call, even after a good one.
    auto r = drag_uris({"/ok", bad});
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(Drag, CommandWithoutAWindow) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  EXPECT_EQ(test::call(st, "drag_start", {{"paths", Json::array()}}).text, "null");
  auto a = test::call(st, "drag_start", {{"paths", {"/tmp/x"}}});
  EXPECT_EQ(a.text, "Files can be dragged out only from a window of the application; this caller has none");
  a = test::call(st, "drag_start", {{"paths", {"/tmp/x", "rel"}}});
  EXPECT_EQ(a.text, "Only absolute paths can be dragged: rel");
  a = test::call(st, "drag_start", {{"paths", "/tmp/x"}});
  EXPECT_NE(a.text.find("invalid args `paths` for command `drag_start`"), std::string::npos) << a.text;
}

// A caller whose shell drops the job without running it, and one that runs it.
class DroppingCaller : public test::TestCaller {
 public:
  // Records the URIs and calls done only when run is set; otherwise the callback is dropped.
  void start_drag(std::vector<std::string> uris, std::function<void(Status)> done) override {
    seen = uris;
    if (run) done(Status{});
  }
  bool run = false;
  std::vector<std::string> seen;
};

TEST(Drag, OneShotOutcome) {
  test::TempHome home;
  auto st = std::make_shared<AppState>();
  auto caller = std::make_shared<DroppingCaller>();
  test::CallOptions o;
  o.caller = caller;
  EXPECT_EQ(test::call(st, "drag_start", {{"paths", {"/a b", "/c#d"}}}, o).text, "the drag was cancelled");
  EXPECT_EQ(caller->seen, (std::vector<std::string>{"file:///a%20b", "file:///c%23d"}));
  caller->run = true;
  EXPECT_EQ(test::call(st, "drag_start", {{"paths", {"/a"}}}, o).text, "null");
}

}  // namespace
}  // namespace qv
