// Saved passwords against a real Secret Service: gnome-keyring on a private session bus,
// driven through qvcall (one process per call, as the bus connection is process-wide),
// with the items checked by secret-tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/test_support.hpp"
#include "remote/sshd_fixture.hpp"

namespace qv {
namespace {

// Any output from `command -v` counts as found, so an empty capture is the only sign that the
// program is missing from PATH.
bool have(const char* prog) { return test::run_capture(std::string("command -v ") + prog).size() > 0; }

// Each test gets its own TempHome, so the bus config, the script, HOME and the keyring files start
// out empty for every test.
class SecretStore : public ::testing::Test {
 protected:
  // A missing tool skips the test when run by hand but fails it when CI is set, so a CI image
  // without these tools cannot pass by skipping every test.
  void SetUp() override {
    for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
      if (have(p)) continue;
      if (std::getenv("CI")) FAIL() << p << " is missing: install gnome-keyring, libsecret-tools and dbus";
      GTEST_SKIP() << p << " is missing";
    }
    // ctest names the build folder; run by hand, the binary sits in its tests/ folder.
    const char* b = std::getenv("QV_BUILD_DIR");
    // QV_BUILD_DIR wins when set; otherwise qvcall is looked for one folder above the folder of
    // the running binary, found through /proc/self/exe.
    qvcall_ = b ? std::string(b) + "/qvcall"
                : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "qvcall").string();
    ASSERT_TRUE(std::filesystem::exists(qvcall_)) << qvcall_;
  }

  // Runs `script` (sh) on a fresh bus; with `keyring`, an unlocked gnome-keyring serves
  // the secrets. $Q is qvcall; HOME and the XDG folders lie in the test folder.
  std::string run(const std::string& script, bool keyring = true) {
    // The config is written again on every call; it listens only on a socket under the test's tmp
    // folder and allows every send and own, so no call reaches the user's own session bus.
    std::string conf = home_.sub("bus.conf");
    test::write_file(conf,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:tmpdir=" + home_.sub("tmp") +
                         "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    std::string body = "export Q=" + test::quote(qvcall_) + "\n";
    // The daemon is unlocked with a fixed password on stdin, then the script polls up to 50 times,
    // 0.1 s apart (about 5 s), until a search succeeds, so the first call of the script does not
    // race the daemon's start.
    if (keyring)
      body += "printf %s test-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
              "for i in $(seq 50); do secret-tool search --all x y >/dev/null 2>&1 && break; sleep 0.1; done\n";
    body += script;
    test::write_file(home_.sub("script.sh"), body);
    // DISPLAY and WAYLAND_DISPLAY are removed so no graphical prompt can appear; the script's
    // stderr joins its stdout, which puts error texts into the compared output, while the stderr
    // of dbus-run-session itself is dropped.
    std::string line = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + test::quote(home_.sub("home")) +
                       " XDG_RUNTIME_DIR=" + test::quote(home_.sub("tmp")) + " dbus-run-session --config-file=" +
                       test::quote(conf) + " -- sh -c " +
                       test::quote("sh " + test::quote(home_.sub("script.sh")) + " 2>&1") + " 2>/dev/null";
    return test::run_capture(line);
  }

  test::TempHome home_;
  std::string qvcall_;
};

// The result is left open after the spec object; callers append further request fields and the
// closing brace, e.g. spec("h") + "}" gives {"spec":{"proto":"dav","host":"h","user":"u"}}.
std::string spec(const std::string& host, const std::string& extra = "") {
  return "{\"spec\":{\"proto\":\"dav\",\"host\":\"" + host + "\",\"user\":\"u\"" + extra + "}";
}

TEST_F(SecretStore, SaveCheckForgetAndVariantsShareOneEntry) {
  const std::string out = run(
      "$Q remote_has_password '" + spec("host") + "}'\n"
      "$Q remote_forget_password '" + spec("host") + "}'\n"
      "$Q remote_forget_password '" + spec("host") + "}'\n"
      "$Q remote_connect '" + spec("host") + ",\"password\":\"s3cret\",\"save\":true,\"trust\":null}'\n"
      "echo lookup=$(secret-tool lookup service Quorvantile username 'http://u@host:80' target default)\n"
      "$Q remote_has_password '" + spec("HOST", ",\"port\":80") + "}'\n"
      "$Q remote_has_password '" + spec(" host") + "}'\n"
      "secret-tool search service Quorvantile username 'http://u@host:80' 2>&1 | grep -E '^(label|attribute.application)'\n"
      "$Q remote_connect '" + spec("empty") + ",\"password\":\"\",\"save\":true,\"trust\":null}'\n"
      "$Q remote_has_password '" + spec("empty") + "}'\n"
      "$Q remote_connect '" + spec("Host") + ",\"password\":\"typed\",\"save\":false,\"trust\":null}'\n"
      "$Q remote_has_password '" + spec("host") + "}'\n"
      "echo lookup=$(secret-tool lookup service Quorvantile username 'http://u@host:80' target default)\n");
  // Each qvcall is a new process with its own session counter, so every connect reports id 1.
  const std::string want =
      "false\n"
      "null\n"
      "null\n"
      "{\"id\":1,\"home\":[],\"warning\":null}\n"
      "lookup=s3cret\n"
      "true\n"
      "false\n"
      "label = http://u@host:80@Quorvantile:default (libsecret 0.20.5)\n"
      "attribute.application = libsecret 0.20.5\n"
      "{\"id\":1,\"home\":[],\"warning\":null}\n"
      "true\n"
      "{\"id\":1,\"home\":[],\"warning\":null}\n"
      "false\n"
      "lookup=\n";
  EXPECT_EQ(out, want);
}

// The item written by secret-tool has no target attribute, yet has finds it and connect uses it.
// With no typed password, save true writes nothing, so the count stays 1. Forget then removes that
// same item.
TEST_F(SecretStore, StoredPasswordIsUsedNotStoredAgainAndItemsWithoutTargetAreFound) {
  // An item of another writer, without the target attribute, in the default collection.
  const std::string out = run(
      "printf %s other | secret-tool store --label=x service Quorvantile username 'http://u@h:80'\n"
      "$Q remote_has_password '" + spec("h") + "}'\n"
      "$Q remote_connect '" + spec("h") + ",\"password\":null,\"save\":true,\"trust\":null}'\n"
      "secret-tool search --all service Quorvantile 2>/dev/null | grep -c '^label'\n"
      "$Q remote_forget_password '" + spec("h") + "}'\n"
      "$Q remote_has_password '" + spec("h") + "}'\n");
  EXPECT_EQ(out, "true\n{\"id\":1,\"home\":[],\"warning\":null}\n1\nnull\nfalse\n");
}

// The two items differ only in the extra attribute n, so both match the account. Forget fails with
// exit status 1 and removes neither, has reports false, and the count of 2 shows that both items
// are still there.
TEST_F(SecretStore, SeveralMatchingItemsAreAFailureNotAGuess) {
  const std::string out = run(
      "printf %s a | secret-tool store --label=a service Quorvantile username 'http://u@d:80' target default n 1\n"
      "printf %s b | secret-tool store --label=b service Quorvantile username 'http://u@d:80' target default n 2\n"
      "$Q remote_forget_password '" + spec("d") + "}'; echo rc=$?\n"
      "$Q remote_has_password '" + spec("d") + "}'\n"
      "secret-tool search --all service Quorvantile 2>/dev/null | grep -c '^label'\n");
  // Only substrings are checked, because the message goes on past this fixed prefix.
  EXPECT_NE(out.find("Entry is matched by 2 credentials: "), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1\nfalse\n2\n"), std::string::npos) << out;
}

// Without the keyring no provider is on the bus. Has reports false. Forget returns the store's
// description. Connect still succeeds in both cases: with save the warning carries the "Cannot
// save the password: " prefix, and with save false it carries the failed forget's bare
// description.
TEST_F(SecretStore, NoProviderOnTheBus) {
  const std::string out = run(
      "$Q remote_has_password '" + spec("x") + "}'\n"
      "$Q remote_forget_password '" + spec("x") + "}'\n"
      "$Q remote_connect '" + spec("x") + ",\"password\":\"p\",\"save\":true,\"trust\":null}'\n"
      "$Q remote_connect '" + spec("x") + ",\"password\":\"p\",\"save\":false,\"trust\":null}'\n",
      false);
  EXPECT_EQ(out,
            "false\n"
            "Platform secure storage failure: no secret service provider or dbus session found\n"
            "{\"id\":1,\"home\":[],\"warning\":\"Cannot save the password: Platform secure storage failure: no secret "
            "service provider or dbus session found\"}\n"
            "{\"id\":1,\"home\":[],\"warning\":\"Platform secure storage failure: no secret service provider or dbus "
            "session found\"}\n");
}

}  // namespace
}  // namespace qv
