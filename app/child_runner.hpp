#pragma once
// Runs one child program with captured output under a deadline and a cancel flag.
// The child gets its own process group, standard input from /dev/null and no
// descriptor of ours but its two pipes; on cancel or deadline the whole group is
// killed, and the child is always reaped before the call returns.
#include <chrono>
#include <optional>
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

}  // namespace qv
