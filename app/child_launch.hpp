#pragma once
// Starts child programs that outlive the call: openers, terminals, editors, the user's
// command lines. Nothing here waits for the program to finish; every started child is
// reaped by a waiter thread of its own, so no zombie is left and no process-wide reaping
// (waitpid(-1), SIGCHLD ignored) can steal the web view's own children from it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// "<message> (os error N)" with the message in the C locale, whatever the user's locale.
std::string os_error_text(int errnum);

enum class ChildStdio {
  Null,     // the null device
  Inherit,  // ours
};

enum class Detach {
  None,      // our session and process group
  Group,     // a process group of its own, led by the child
  Session,   // a session of its own (no controlling terminal)
};

struct LaunchSpec {
  // A name without "/" is looked up in PATH's absolute entries only, so nothing in the
  // working folder is ever started; anything else is used as it stands.
  std::string program;
  std::vector<std::string> args;  // without the program name
  std::optional<std::string> cwd; // exact bytes; absent: ours
  ChildStdio in = ChildStdio::Null;
  ChildStdio out = ChildStdio::Null;
  ChildStdio err = ChildStdio::Null;
  Detach detach = Detach::None;
  // Added to (or replacing in) our environment for this child only.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The program file a spec names: the PATH search for a bare name. Fails with the
// not-found text of the system.
Result<std::string> resolve_launch_program(const std::string& program);

// Starts the child and hands it to its waiter thread at once. Fails with os_error_text.
Result<pid_t> launch_detached(const LaunchSpec& spec);

// Starts the child and watches it for at most `watch`, ending as soon as it does.
struct WatchOutcome {
  bool ended = false;  // within the watch
  int status = 0;      // the raw wait status when ended
  // Testing for the child's end failed; the child is left to its waiter.
  std::optional<std::string> watch_error;
};
// Fails only when the child could not be started.
Result<WatchOutcome> launch_watched(const LaunchSpec& spec, std::chrono::milliseconds watch);

}  // namespace qv
