// The three queries through the router on real repositories, with an independent reader
// of git's -z status written in Python as the oracle.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git/git_test_repo.hpp"

namespace qv {
namespace {

using gittest::call;
using gittest::loc;

// Reads `git status --porcelain=v1 -z --branch --untracked-files=normal` on its own.
const char* kOracle = R"(
import json, subprocess, sys
out = subprocess.run(["git", "-C", sys.argv[1], "status", "--porcelain=v1", "-z", "--branch",
                      "--untracked-files=normal"], capture_output=True, check=True).stdout
recs = out.split(b"\0")
if recs and recs[-1] == b"":
    recs.pop()
branch, entries, changed, untracked, i = "", [], 0, 0, 0
while i < len(recs):
    r = recs[i]
    i += 1
    if r.startswith(b"## "):
        words = r[3:].split(b"...")[0].decode("utf-8", "replace").split()
        branch = words[0] if words else ""
        continue
    xy = r[:2].decode()
    entries.append({"name": r[3:].decode("utf-8", "replace"), "status": xy})
    untracked += xy == "??"
    changed += xy not in ("??", "  ")
    if "R" in xy or "C" in xy:
        i += 1
print(json.dumps({"branch": branch, "entries": entries, "changed": changed, "untracked": untracked}))
)";

// Writes the Python oracle into the test home and runs it with python3 on the repository, parsing
// the one JSON line it prints; both paths go through shell_quote because the command is one
// string.
Json oracle(const gittest::GitHome& h, const std::string& repo) {
  test::write_file(h.sub("oracle.py"), kOracle);
  return Json::parse(test::run_capture("/usr/bin/python3 " + gittest::shell_quote(h.sub("oracle.py")) + " " + gittest::shell_quote(repo)));
}

// Calls git_files with the location of dir and the names, fails the test on an error answer and
// then returns a default Json so the later checks still run; otherwise returns the parsed array.
Json files(const std::string& dir, const std::vector<std::string>& names) {
  Json args = loc(dir);
  args["names"] = names;
  auto a = call("git_files", args);
  EXPECT_FALSE(a.is_error()) << a.text;
  return a.is_error() ? Json() : Json::parse(a.text);
}

// Flattens a git_files answer to "[name=status]" in answer order, the same form the parse tests
// use.
std::string statuses_of(const Json& answer) {
  std::string s;
  for (const auto& e : answer) s += "[" + e["name"].get<std::string>() + "=" + e["status"].get<std::string>() + "]";
  return s;
}

class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEED_GIT();
    QV_NEED_PYTHON();
  }
  gittest::GitHome h;
};

// The fixture holds every kind of change: work-tree edits, a staged edit, a deletion, a staged
// rename, untracked files and an ignored folder, over names with blanks at both ends, quotes,
// backslashes and non-ASCII.
TEST_F(GitRepo, MixedChangesMatchTheOracle) {
  std::string r = h.init_repo("mixed");
  const std::vector<std::string> tracked = {"mod.txt", "staged.txt", "del.txt", "old name.txt", " lead and trail ",
                                            "q\"uote\\d.txt", "\xC3\xA9t\xC3\xA9.txt", "sub/f", "sub/g", " lead/x", ".gitignore"};
  for (const auto& f : tracked) test::write_file(r + "/" + f, f == ".gitignore" ? "build/\n" : "v1 " + f + "\n");
  h.git(r, {"add", "-A"});
  h.git(r, {"commit", "-q", "-m", "files"});
  for (const char* f : {"mod.txt", "staged.txt", " lead and trail ", "q\"uote\\d.txt", "\xC3\xA9t\xC3\xA9.txt", "sub/f", " lead/x"})
    test::write_file(r + "/" + f, "v2\n");
  h.git(r, {"add", "--", "staged.txt"});
  std::filesystem::remove(r + "/del.txt");
  h.git(r, {"mv", "old name.txt", "new name.txt"});
  for (const char* f : {"new file.txt", "\xC3\xBCn\xC3\xAF.txt", "sub/new", "build/x"}) test::write_file(r + "/" + f, "n\n");

  // The oracle reads git's output by itself, so git_status must match it entry for entry and in
  // the same order.
  Json want = oracle(h, r);
  // At least 12 entries shows that the changes above still reach the status output, so the
  // comparisons below are not vacuous.
  ASSERT_GE(want["entries"].size(), 12u) << want.dump();
  auto status = call("git_status", loc(r));
  ASSERT_FALSE(status.is_error()) << status.text;
  EXPECT_EQ(Json::parse(status.text), (Json{{"branch", want["branch"]}, {"entries", want["entries"]}})) << status.text;
  EXPECT_EQ(status.text.rfind(R"({"branch":"main","entries":[{"name":)", 0), 0u) << status.text;
  auto dir = call("git_dir", loc(r));
  EXPECT_EQ(dir.text, Json({{"branch", "main"}, {"changed", want["changed"]}, {"untracked", want["untracked"]}}).dump());
  // Worked count: 9 changed are the seven edited files, the deletion and the rename; 3 untracked
  // are the two new files at the top and sub/new; build/x adds to neither count.
  EXPECT_EQ(dir.text, R"({"branch":"main","changed":9,"untracked":3})");

  // "old name.txt" is empty because a rename's origin is no entry; "sub" takes " M" from sub/f
  // ahead of the untracked sub/new; "build" and "build/x" take "!!" from the ignored folder; "
  // lead" matches " lead/x" while "lead" without its blank matches nothing.
  EXPECT_EQ(statuses_of(files(r, {"mod.txt", "staged.txt", "del.txt", "new name.txt", "old name.txt", " lead and trail ",
                                  "q\"uote\\d.txt", "\xC3\xA9t\xC3\xA9.txt", "new file.txt", "\xC3\xBCn\xC3\xAF.txt", "sub",
                                  "build", "build/x", "README", " lead", "lead", "nothing"})),
            "[mod.txt= M][staged.txt=M ][del.txt= D][new name.txt=R ][old name.txt=][ lead and trail = M]"
            "[q\"uote\\d.txt= M][\xC3\xA9t\xC3\xA9.txt= M][new file.txt=??][\xC3\xBCn\xC3\xAF.txt=??][sub= M]"
            "[build=!!][build/x=!!][README=][ lead= M][lead=][nothing=]");
  // From sub-folders: names relative to them, changes elsewhere left out.
  EXPECT_EQ(statuses_of(files(r + "/sub", {"f", "g", "new", "mod.txt"})), "[f= M][g=][new=??][mod.txt=]");
  // The sub-folder keeps its leading blank, so x is found as " lead/x".
  EXPECT_EQ(statuses_of(files(r + "/ lead", {"x"})), "[x= M]");
  // Inside an ignored folder git lists only the folder itself, which names no entry.
  EXPECT_EQ(statuses_of(files(r + "/build", {"x"})), "[x=]");
  // No names gives an empty array, not an error.
  EXPECT_EQ(files(r, {}).dump(), "[]");
}

TEST_F(GitRepo, CleanUnbornDetachedAndNoRepository) {
  std::string clean = h.init_repo("clean");
  EXPECT_EQ(call("git_dir", loc(clean)).text, R"({"branch":"main","changed":0,"untracked":0})");
  EXPECT_EQ(call("git_status", loc(clean)).text, R"({"branch":"main","entries":[]})");
  EXPECT_EQ(statuses_of(files(clean, {"README"})), "[README=]");

  std::string unborn = h.init_repo("unborn", "");
  test::write_file(unborn + "/a", "a");
  // This repository has no commit, so git's header reads "No commits yet on main" and its first
  // word is shown as the branch; the file a still counts as untracked.
  EXPECT_EQ(call("git_dir", loc(unborn)).text, R"({"branch":"No","changed":0,"untracked":1})");
  EXPECT_EQ(call("git_status", loc(unborn)).text, R"({"branch":"No","entries":[{"name":"a","status":"??"}]})");

  std::string detached = h.init_repo("detached");
  h.git(detached, {"checkout", "-q", "--detach"});
  // A detached HEAD's header is "HEAD (no branch)", so the branch reads "HEAD".
  EXPECT_EQ(call("git_dir", loc(detached)).text, R"({"branch":"HEAD","changed":0,"untracked":0})");

  std::string plain = h.sub("plain");
  std::filesystem::create_directories(plain);
  // Outside any repository both summaries answer null while git_files answers the error "Not a git
  // repository"; a folder that does not exist is also null.
  EXPECT_EQ(call("git_dir", loc(plain)).text, "null");
  EXPECT_EQ(call("git_status", loc(plain)).text, "null");
  auto f = call("git_files", [&] { Json a = loc(plain); a["names"] = Json::array(); return a; }());
  EXPECT_TRUE(f.is_error());
  EXPECT_EQ(f.text, "Not a git repository");
  EXPECT_EQ(call("git_dir", loc(h.sub("gone/away"))).text, "null");
}

// Each case fails before git runs: a bad drive wins over a bad path, and a bad path segment wins
// over bad names, so the location is checked first. A missing names key gives the argument
// reader's own message.
TEST_F(GitRepo, LocationAndArgumentErrorsComeFirst) {
  std::string r = h.init_repo("r");
  struct Case {
    const char* cmd;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"git_dir", {{"drive", "?"}, {"path", Json::array()}}, "Bad drive"},
      {"git_status", {{"drive", "C"}, {"path", {"tmp", ".."}}}, "Invalid name: .."},
      {"git_files", {{"drive", "C"}, {"path", {"a/b"}}, {"names", Json::array()}}, "Invalid name: a/b"},
      {"git_add", {{"drive", "1"}, {"path", Json::array()}, {"names", Json::array()}}, "Bad drive"},
      {"git_add", {{"drive", "C"}, {"path", {".."}}, {"names", {"/bad"}}}, "Invalid name: .."},
      {"git_commit", {{"drive", "CC"}, {"path", Json::array()}, {"message", "  "}}, "Bad drive"},
      {"git_files", {{"drive", "C"}, {"path", Json::array()}}, "invalid args `names` for command `git_files`: command git_files missing required key names"},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd, c.args);
    EXPECT_TRUE(a.is_error()) << c.cmd;
    EXPECT_EQ(a.text, c.text) << c.cmd;
  }
}

}  // namespace
}  // namespace qv
