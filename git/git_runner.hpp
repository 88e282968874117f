#pragma once
// The one road to the external git program. Every git command of the program runs
// through run_git, from the blocking work of its command.
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// Runs `git [global_options...] -C folder args...` with the program's own environment,
// standard input from the null device and both outputs captured, and waits however long
// git takes. Succeeds with standard output (invalid UTF-8 replaced, not trimmed); fails
// with "git was not found on this computer.", "nul byte found in provided data", a start
// failure "<message> (os error N)", or git's standard error trimmed ("git failed." when
// it is blank).
Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                            const std::vector<std::string>& global_options = {});

// Whether "git --version" starts and succeeds; asked once per process, on the first
// run_git, and never again (a git installed later needs a restart of the program).
bool probe_git();

}  // namespace qv
