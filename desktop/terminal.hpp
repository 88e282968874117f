#pragma once
// sys_terminal: a terminal window in a folder, or a root shell there through sudo, from the
// first terminal program of a fixed list that starts.
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

struct TerminalLaunch {
  std::string program;
  std::vector<std::string> args;
};

// The seven programs in the order tried, with their arguments for the folder. `root` gives
// the sudo variant: the folder goes to the script as "$1", exactly as its bytes are, so a
// name that is not UTF-8 can never make the root shell start somewhere else.
std::vector<TerminalLaunch> terminal_launches(const std::string& folder, bool root);

Status sys_terminal_blocking(const std::string& folder, const std::string& kind);

}  // namespace qv
