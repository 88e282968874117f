#pragma once
// Runs commands through the real router in tests, with a caller that records every
// channel message, and temporary folders that HOME and the XDG variables point at.
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"

namespace qv::test {

class RecordingChannel : public Channel {
 public:
  void send(const OJson& m) override { send_text(m.dump()); }
  void send_text(const std::string& t) override {
    std::lock_guard l(mu);
    messages.push_back(Json::parse(t));
  }
  std::vector<Json> snapshot() {
    std::lock_guard l(mu);
    return messages;
  }
  std::mutex mu;
  std::vector<Json> messages;
};

class TestCaller : public Caller {
 public:
  // Makes channel `id` known; its messages are recorded.
  std::shared_ptr<RecordingChannel> make_channel(std::uint32_t id);
  std::shared_ptr<Channel> channel(std::uint32_t id) override;
  Status open_window(const std::string& label) override;
  std::vector<std::string> opened;

 private:
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<RecordingChannel>> channels_;
};

struct CallOptions {
  std::optional<Bytes> body;
  std::map<std::string, std::string> headers;
  std::shared_ptr<TestCaller> caller;
};

// Runs one command and waits for its answer. A name not in the table answers
// "Command {} not found" as the shell does.
Answer call(const std::shared_ptr<AppState>& st, const std::string& name, const Json& args,
            CallOptions opts = {});
// Starts a command and returns the future of its answer (to cancel or pause it meanwhile).
std::future<Answer> start(const std::shared_ptr<AppState>& st, const std::string& name, const Json& args,
                          CallOptions opts = {});

// A fresh temporary folder removed at destruction; HOME, XDG_DATA_HOME, XDG_CONFIG_HOME
// and TMPDIR point inside it while it lives.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return root_; }
  std::string sub(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file with the given content, creating parent folders.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Runs a shell line (test oracles such as sha256sum), returns its standard output.
std::string run_capture(const std::string& line, int* status = nullptr);
// A peer program a test compares against (a path, or a name looked up on PATH). Outside CI
// a missing one lets the test skip; under CI=true it fails with the Debian package to
// install, so a machine without the peer can never pass by skipping.
bool need_program(const std::string& program, const std::string& package);
#define QV_NEED_PROGRAM(program, package)                                                       \
  if (!::qv::test::need_program(program, package)) GTEST_SKIP() << (program) << " is missing"; \
  do {                                                                                          \
  } while (0)

// A server program started for a test that writes the port it listens on, as a decimal
// number, as the first thing on its standard output; killed when the object goes. `port`
// stays 0 when it could not be started or said nothing.
struct PortServer {
  explicit PortServer(const std::vector<std::string>& argv);
  ~PortServer();
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;
  int pid = -1;
  int port = 0;
};

// One shell word: the text single-quoted, its own quotes escaped.
std::string shell_quote(const std::string& s);
// The location argument of a local path on drive C: {"drive":"C","path":[components]}.
Json loc(const std::string& abs_path);
// The local path as components below "/" (drive C).
std::vector<std::string> components(const std::string& abs_path);

}  // namespace qv::test
