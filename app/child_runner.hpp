#pragma once
// Child programs, both ways. run_child runs one to its end (or a limit, a deadline or a
// cancel) with its output captured or streamed; run_with_deadline is its form under a
// deadline and a cancel flag: the child gets its own process group, standard input from
// /dev/null and no descriptor of ours but its two pipes; on cancel or deadline the whole
// group is killed, and the child is always reaped before the call returns.
// The launch side starts children that outlive the call (openers, terminals, editors, the
// user's command lines): nothing waits for the program to finish; every started child is
// reaped by a waiter thread of its own, so no zombie is left and no process-wide reaping
// (waitpid(-1), SIGCHLD ignored) can steal the web view's own children from it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace qv {

struct ChildCommand {
  std::string program;            // a path; never looked up on PATH
  std::vector<std::string> args;  // without the program name
};

struct ChildOutput {
  std::string out;                // standard output, bytes exactly as read
  std::string err;                // standard error as text (invalid UTF-8 replaced), white space trimmed
  std::optional<int> exit_code;   // absent when a signal ended the child
  std::string err_bytes;          // standard error exactly as read
};

// True for a regular file this process may execute (a folder named like a program is not one).
bool is_executable_file(const std::string& path);
// PATH's absolute entries in order. An empty or relative entry would name a program in the
// working folder, so it is left out.
std::vector<std::string> absolute_path_entries();
// The first executable regular file called `name` in PATH's absolute entries, then in
// `fallback_dirs`.
std::optional<std::string> find_program_on_path(const std::string& name,
                                                const std::vector<std::string>& fallback_dirs = {});

inline constexpr std::chrono::milliseconds kChildDeadline{20000};
inline constexpr std::chrono::milliseconds kChildPoll{15};

// Fails with "Cancelled", "the index did not answer in time" (the deadline passed;
// the text is the caller's), or the start failure "<message> (os error N)".
Result<ChildOutput> run_with_deadline(const ChildCommand& cmd, const OpFlag& cancel,
                                      std::chrono::milliseconds deadline = kChildDeadline,
                                      const char* timeout_text = "the index did not answer in time");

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

// What a run of run_child connects and watches besides the two pipes.
struct ChildOptions {
  // Polled every `poll`; a set flag ends the run as Cancelled.
  const OpFlag* cancel = nullptr;
  std::chrono::milliseconds poll = kChildPoll;
  // None: the child may take as long as it likes.
  std::optional<std::chrono::milliseconds> deadline;
  // Bytes the child reads on standard input before its end (at most 64 KiB, written
  // before the child starts, so a child that never reads cannot stall us and its early
  // end cannot raise SIGPIPE here); none: the null device.
  std::optional<std::string> input;
  // Standard output to the null device instead of a pipe.
  bool discard_out = false;
  // Read at most this many bytes of standard output, then stop the child. Its end is not
  // judged, and standard error goes to the null device, since nobody would read it.
  std::optional<std::uint64_t> out_limit;
  // Receives standard output as it arrives instead of ChildOutput::out.
  std::function<void(std::string_view)> on_out;
  // Standard output is moved into this file as it arrives instead (by the kernel, page by
  // page, where it can; read and written on where it cannot). A failed write ends the run
  // as Failed with its errno, so a short file never passes for the whole output.
  int out_fd = -1;
  // out_fd is given to the child as its standard output itself, so it writes there with no
  // pipe between and nothing of ours moving the bytes (for a large output the reading end
  // of a pipe was most of what the run cost beyond the child's own work). A failed write is
  // then the child's to report, by its exit, so only for a child that does. With out_limit
  // the output still passes through a pipe: the bytes must be counted as they come.
  bool out_direct = false;
  // The child's working folder; empty: ours.
  std::string cwd;
};

struct ChildRun {
  enum class End {
    Exited,      // the child ended by itself (exit_code absent: by a signal)
    Stopped,     // the output limit was reached or standard output ended; the child was killed
    Cancelled,
    TimedOut,
    NotStarted,  // `error` holds the errno of the pipes, the null device or the start
    Failed,      // `error` holds the errno of watching the running child
  };
  End end = End::NotStarted;
  int error = 0;
  ChildOutput output;
  // "<system message> (os error N)" of `error`.
  std::string error_text() const;
};

// The one runner: own process group, no descriptor of ours beyond 0-2, SIGPIPE at its
// default in the child, both pipes drained together; every way out kills the group and
// reaps this one child (never any other).
ChildRun run_child(const ChildCommand& cmd, const ChildOptions& opts);

}  // namespace qv
