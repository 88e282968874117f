#pragma once
// Shared pieces of the file-operation tests: a fixture with a temporary home and a
// recording channel, files of pseudo-random bytes, and runners for the cases that need
// another user (setpriv) or a file system of their own (unshare -m).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/router/router.hpp"
#include "app/test_support.hpp"

// Own namespace: the other fs tests have helpers of the same names in qv::test.
namespace qv::opstest {

using namespace qv::test;

// Writes `size` bytes of a seeded xorshift stream (distinct seeds give distinct files).
inline void write_random(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> buf(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (size > 0) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    std::uint64_t n = std::min<std::uint64_t>(size, buf.size() * 8);
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

inline std::string sha256_of(const std::string& path) {
  auto out = run_capture("sha256sum " + shell_quote(path));
  return out.substr(0, 64);
}

// True when both files hold the same bytes (cmp is the oracle).
inline bool same_bytes(const std::string& a, const std::string& b) {
  int status = 0;
  run_capture("cmp -s " + shell_quote(a) + " " + shell_quote(b), &status);
  return status == 0;
}

// n bytes of a file from offset off (fewer at its end).
inline std::string read_range(const std::string& path, std::uint64_t off, std::uint64_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(off));
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

inline struct stat lstat_of(const std::string& path) {
  struct stat sb{};
  ::lstat(path.c_str(), &sb);
  return sb;
}

inline bool exists(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0;
}

struct ShellResult {
  int status = -1;
  std::string out, err;
};

// Runs a /bin/sh line, capturing both streams.
inline ShellResult run_shell(const std::string& line) {
  char tmpl[] = "/tmp/qvops-err-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  ShellResult r;
  r.out = run_capture("(" + line + ") 2>" + shell_quote(tmpl), &r.status);
  r.err = read_file(tmpl);
  ::unlink(tmpl);
  if (r.status != -1 && WIFEXITED(r.status)) r.status = WEXITSTATUS(r.status);
  return r;
}

inline std::string qvcall_path() {
  const char* b = std::getenv("QV_BUILD_DIR");
  return std::string(b ? b : ".") + "/qvcall";
}

// The command line that runs one command through qvcall (in the C locale, so that the
// trash service's texts are the untranslated ones the tests expect).
inline std::string qvcall_line(const std::string& name, const Json& args) {
  return "env LC_ALL=C.UTF-8 " + shell_quote(qvcall_path()) + " " + name + " " + shell_quote(args.dump());
}

// Runs one command as the user nobody; the answer is on out, an error text on err.
inline ShellResult call_as_nobody(const std::string& name, const Json& args) {
  return run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + qvcall_line(name, args));
}

// The last line of qvcall's standard error: the error text of a failed command (channel
// messages come before it).
inline std::string last_line(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// A caller whose channels record and then run a hook on each message (to cancel or
// pause an operation at a chosen point).
class HookCaller : public Caller {
 public:
  class HookChannel : public RecordingChannel {
   public:
    void send_text(const std::string& t) override {
      RecordingChannel::send_text(t);
      if (hook) hook(Json::parse(t));
    }
    std::function<void(const Json&)> hook;
  };
  std::shared_ptr<HookChannel> channel_ = std::make_shared<HookChannel>();
  std::shared_ptr<Channel> channel(std::uint32_t) override { return channel_; }
  Status open_window(const std::string&) override { return err("no windows"); }
};

// A temporary home, a fresh state and one recording channel (id 1) per test.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(home.path().c_str(), 0755);
    caller = std::make_shared<HookCaller>();
  }
  std::string p(const std::string& rel) const { return home.sub(rel); }
  Json loc(const std::string& rel) const { return Json(components(p(rel))); }
  // Runs one command through the router with this test's caller and waits for it.
  Answer run(const std::string& name, Json args) { return start(name, std::move(args)).get(); }
  std::future<Answer> start(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.caller = caller;
    c.reply = [promise](Answer a) { promise->set_value(std::move(a)); };
    if (!invoke_handler(st, std::move(c))) promise->set_value(Answer::error(command_not_found_text(name)));
    return fut;
  }
  std::vector<Json> messages() { return caller->channel_->snapshot(); }
  void clear_messages() {
    std::lock_guard l(caller->channel_->mu);
    caller->channel_->messages.clear();
  }
  void on_message(std::function<void(const Json&)> h) { caller->channel_->hook = std::move(h); }

  TempHome home;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<HookCaller> caller;
};

}  // namespace qv::opstest
