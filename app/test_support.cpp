/*
 * Test helpers: commands run through the router with a promise that carries the handler's reply, a
 * recording caller, a temporary home whose variables are restored afterwards, file and shell
 * helpers, and a spawned server whose port is read from a pipe.
 */
#include "app/test_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/child_runner.hpp"
#include "app/router/router.hpp"

namespace qv::test {

bool need_program(const std::string& program, const std::string& package) {
  // A name with a slash is checked as a path for execute permission; a bare name is searched on
  // PATH.
  bool found = program.find('/') != std::string::npos ? ::access(program.c_str(), X_OK) == 0
                                                      : find_program_on_path(program).has_value();
  if (found) return true;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true")
    ADD_FAILURE() << program << " is missing: install the Debian package " << package;
  return false;
}

std::shared_ptr<RecordingChannel> TestCaller::make_channel(std::uint32_t id) {
  std::lock_guard l(mu_);
  auto ch = std::make_shared<RecordingChannel>();
  channels_[id] = ch;
  return ch;
}

std::shared_ptr<Channel> TestCaller::channel(std::uint32_t id) {
  std::lock_guard l(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

Status TestCaller::open_window(const std::string& label) {
  std::lock_guard l(mu_);
  for (auto& o : opened)
    if (o == label) return err("a window with label `" + label + "` already exists");
  opened.push_back(label);
  return {};
}

std::future<Answer> start(const std::shared_ptr<AppState>& st, const std::string& name, const Json& args,
                          CallOptions opts) {
  // The promise is held by a shared pointer so the reply callback keeps it alive after start
  // returns; a promise takes one value, so a second reply would throw.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  CommandCall c;
  c.name = name;
  c.args = args;
  c.body = std::move(opts.body);
  c.headers = std::move(opts.headers);
  c.caller = opts.caller ? opts.caller : std::make_shared<TestCaller>();
  c.reply = [promise](Answer a) { promise->set_value(std::move(a)); };
  // An unknown command never reaches a handler, so the future is satisfied here with the not-found
  // text.
  if (!invoke_handler(st, std::move(c))) promise->set_value(Answer::error(command_not_found_text(name)));
  return fut;
}

Answer call(const std::shared_ptr<AppState>& st, const std::string& name, const Json& args, CallOptions opts) {
  return start(st, name, args, std::move(opts)).get();
}

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
    const char* old = std::getenv(v);
    // An unset variable is saved as nullopt, so the destructor unsets it instead of setting it to
    // an empty string.
    saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::filesystem::create_directories(root_ + "/home/.local/share");
  std::filesystem::create_directories(root_ + "/home/.config");
  std::filesystem::create_directories(root_ + "/tmp");
  setenv("HOME", (root_ + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/home/.config").c_str(), 1);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
}

TempHome::~TempHome() {
  for (auto& [k, v] : saved_) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }
  std::error_code ec;
  // Make everything removable first: tests leave read-only folders behind.
  std::string line = "chmod -R u+rwx '" + root_ + "' 2>/dev/null";
  // The exit status is ignored, and remove_all takes an error code so the destructor never throws.
  if (std::system(line.c_str())) {}
  std::filesystem::remove_all(root_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string run_capture(const std::string& line, int* status) {
  std::string out;
  FILE* p = popen(line.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the raw wait status from pclose, zero when the command exited with status zero.
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

std::vector<std::string> components(const std::string& abs_path) {
  std::vector<std::string> out;
  std::stringstream ss(abs_path);
  std::string part;
  while (std::getline(ss, part, '/'))
    if (!part.empty()) out.push_back(part);
  return out;
}

PortServer::PortServer(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, standard output becomes the pipe's write end and the read end is closed.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // The words are copied because posix_spawn takes non-const char pointers; args[0] is used as a
  // path, with no PATH search.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t p = -1;
  if (posix_spawn(&p, args[0], &fa, nullptr, args.data(), environ) == 0) pid = p;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  FILE* f = ::fdopen(fds[0], "r");
  // Only the first decimal number is read; anything else leaves port at 0.
  if (f && std::fscanf(f, "%d", &port) != 1) port = 0;
  if (f) std::fclose(f);
  else ::close(fds[0]);
}

PortServer::~PortServer() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Each quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Json loc(const std::string& abs_path) { return Json{{"drive", "C"}, {"path", components(abs_path)}}; }

}  // namespace qv::test
