/*
 * Exercises the trust file on real files under a temporary home. The tests check the exact
 * serialised text and its mode, the handling of several malformed files, saves from many threads,
 * where the file is placed, refusal of an unusable or shared folder, and the key and fingerprint
 * formats. The fingerprint is compared with output from the ssh-keygen, openssl and python3 tools.
 */
#include "remote/known_hosts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Lists the files in dir whose names start with the damaged-copy prefix that load_known_hosts
// uses.
std::vector<std::string> damaged_copies(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("known_hosts.json.damaged-") == 0) out.push_back(e.path().string());
  return out;
}

TEST(TrustFile, WritesTheFormatAndReadsItBack) {
  test::TempHome home;
  TrustFileLocation at{home.sub("cfg/Quorvantile/known_hosts.json"), false};
  EXPECT_EQ(known_hosts_text({}), "{}");
  // The first save also creates the missing "cfg/Quorvantile" folders.
  ASSERT_TRUE(save_known_host_at(at, "fileserver:22", "SHA256:abc"));
  EXPECT_EQ(test::read_file(at.file), "{\n  \"fileserver:22\": \"SHA256:abc\"\n}");
  // A key containing a quote checks JSON escaping. Saving "fileserver:22" again replaces its
  // value, so two entries remain.
  ASSERT_TRUE(save_known_host_at(at, "b\"q:2222", "SHA256:x/y+z"));
  ASSERT_TRUE(save_known_host_at(at, "fileserver:22", "SHA256:new"));
  auto m = load_known_hosts(at);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("fileserver:22"), "SHA256:new");
  EXPECT_EQ(m->at("b\"q:2222"), "SHA256:x/y+z");
  // The file parses with Python's json module as the same object.
  std::string py = test::run_capture("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                     "print(sorted(d.items()))' " + at.file);
  EXPECT_EQ(py, "[('b\"q:2222', 'SHA256:x/y+z'), ('fileserver:22', 'SHA256:new')]\n");
  struct stat sb {};
  ASSERT_EQ(stat(at.file.c_str(), &sb), 0);
  // 0600 comes from the open of the temporary, and the rename keeps that mode.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Only the file and no temporary is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.sub("cfg/Quorvantile")), fs::directory_iterator()), 1);
  // Duplicate names keep their last value; trailing white space is fine.
  test::write_file(at.file, "{\"a:1\": \"x\", \"a:1\": \"y\"} \n\t\r");
  EXPECT_EQ(load_known_hosts(at)->at("a:1"), "y");
}

TEST(TrustFile, DamagedFormsAreSetAsideNeverReadAsEmpty) {
  // Each form must be rejected: an array, a non-string value, trailing text, an unclosed brace, a
  // bare string, and two objects in a row.
  const char* forms[] = {"[]", "{\"a:22\": 5}", "{\"a:22\": \"x\"} trailing", "{", "\"text\"", "{\"a\":\"b\"}{}"};
  for (const char* form : forms) {
    // A fresh home for each form, so exactly one damaged copy is expected.
    test::TempHome home;
    TrustFileLocation at{home.sub("Q/known_hosts.json"), false};
    test::write_file(at.file, form);
    auto r = lookup_known_host_at(at, "a:22");
    ASSERT_FALSE(r.ok()) << form;
    auto copies = damaged_copies(home.sub("Q"));
    ASSERT_EQ(copies.size(), 1u) << form;
    EXPECT_NE(r.error().find(at.file), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(copies[0]), std::string::npos) << r.error();
    EXPECT_EQ(test::read_file(copies[0]), form);
    EXPECT_FALSE(fs::exists(at.file));
    // The next look-up sees a first contact; a save writes a fresh file beside the copy.
    EXPECT_FALSE(lookup_known_host_at(at, "a:22")->has_value());
    test::write_file(at.file, form);
    ASSERT_FALSE(save_known_host_at(at, "a:22", "SHA256:k"));  // damaged again: set aside, not overwritten
    // Whether or not the timestamp repeats, the first copy is kept and a second one appears beside
    // it.
    EXPECT_EQ(damaged_copies(home.sub("Q")).size(), 2u) << form;
    // With the damaged file moved away, the retry loads an empty map and writes only the new
    // entry.
    ASSERT_TRUE(save_known_host_at(at, "a:22", "SHA256:k"));
    EXPECT_EQ(test::read_file(at.file), "{\n  \"a:22\": \"SHA256:k\"\n}");
  }
}

TEST(TrustFile, ConcurrentSavesAreAllKept) {
  test::TempHome home;
  TrustFileLocation at{home.sub("Q/known_hosts.json"), false};
  // The process-wide lock orders saves within one process; here the callers share one.
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      std::lock_guard l(mu);
      ASSERT_TRUE(save_known_host_at(at, "host" + std::to_string(i) + ":22", "SHA256:" + std::to_string(i)));
    });
  }
  for (auto& t : ts) t.join();
  // Each save reloads the file, so all 16 keys survive only because the saves never overlap.
  EXPECT_EQ(load_known_hosts(at)->size(), 16u);
}

TEST(TrustFile, LocationFollowsTheEnvironment) {
  test::TempHome home;
  // An absolute XDG_CONFIG_HOME is used directly, with the program's folder appended.
  setenv("XDG_CONFIG_HOME", "/x", 1);
  EXPECT_EQ(trust_file_location().file, "/x/Quorvantile/known_hosts.json");
  // A relative or empty value is ignored. The expected path is then .config under the test home,
  // still not the private fallback.
  for (const char* ignored : {"relative/cfg", ""}) {
    setenv("XDG_CONFIG_HOME", ignored, 1);
    EXPECT_EQ(trust_file_location().file, home.sub("home/.config/Quorvantile/known_hosts.json")) << ignored;
    EXPECT_FALSE(trust_file_location().private_folder);
  }
}

TEST(TrustFile, UnwritableFolderAndSharedFallback) {
  test::TempHome home;
  // A file where the folder should be: the system's text with its number.
  test::write_file(home.sub("blocker"), "");
  TrustFileLocation at{home.sub("blocker/Q/known_hosts.json"), false};
  // mkdir of "blocker/Q" fails with ENOTDIR because blocker is a regular file, and the error holds
  // only the system text.
  auto r = save_known_host_at(at, "a:22", "SHA256:k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // The temporary-folder fallback is made private, and refused when someone else's.
  TrustFileLocation priv{home.sub("tmp/Quorvantile/known_hosts.json"), true};
  ASSERT_TRUE(save_known_host_at(priv, "a:22", "SHA256:k"));
  struct stat sb {};
  ASSERT_EQ(stat(home.sub("tmp/Quorvantile").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // Opening the folder to other users makes the next save refuse it. Look-ups fail too, since
  // load_known_hosts checks the fallback folder before reading.
  chmod(home.sub("tmp/Quorvantile").c_str(), 0777);
  auto shared = save_known_host_at(priv, "a:22", "SHA256:k");
  ASSERT_FALSE(shared.ok());
  EXPECT_NE(shared.error().find("shared with other users"), std::string::npos);
  EXPECT_FALSE(lookup_known_host_at(priv, "a:22").ok());
}

TEST(TrustFile, TrustKeyAndFingerprint) {
  // A spec without a port. The expected keys show that no port, 22 and 0 all give port 22, that
  // 2222 is kept, and that the host is lower-cased.
  auto s = parse_spec(Json{{"proto", "sftp"}, {"host", "FileServer"}, {"user", "ann"}, {"path", "/x"}});
  EXPECT_EQ(trust_key(*s), "fileserver:22");
  s->port = 22;
  EXPECT_EQ(trust_key(*s), "fileserver:22");
  s->port = 0;
  EXPECT_EQ(trust_key(*s), "fileserver:22");
  s->port = 2222;
  EXPECT_EQ(trust_key(*s), "fileserver:2222");
  // The fingerprint of a real key against ssh-keygen: digest of the wire-form blob.
  test::TempHome home;
  // The second field of the .pub line is the base64 wire-form blob. Its trailing newline is
  // dropped before decoding, and the SHA-256 comes back as hex digits.
  test::run_capture("ssh-keygen -q -t ed25519 -N '' -f " + home.sub("k") + " </dev/null");
  std::string blob_b64 = test::run_capture("cut -d' ' -f2 " + home.sub("k.pub"));
  std::string digest = test::run_capture("printf %s '" + blob_b64.substr(0, blob_b64.size() - 1) +
                                         "' | base64 -d | openssl dgst -sha256 -binary | od -An -tx1 | tr -d ' \\n'");
  std::string raw;
  // Turns the hex pairs back into the 32 raw digest bytes that host_key_fingerprint expects.
  for (size_t i = 0; i + 1 < digest.size(); i += 2) raw += static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16));
  // ssh-keygen -l prints the "SHA256:..." fingerprint as its second field; the final newline is
  // removed.
  std::string want = test::run_capture("ssh-keygen -lf " + home.sub("k.pub") + " | cut -d' ' -f2");
  want.pop_back();
  EXPECT_EQ(host_key_fingerprint(raw), want);
}

}  // namespace
}  // namespace qv
