#pragma once
// Maps command names to handlers: synchronous ones answer inline on the calling (main)
// thread, the rest run on the worker pool and answer from there.
#include <memory>
#include <string_view>

#include "app/app_state.hpp"
#include "app/command.hpp"

namespace qv {

struct CommandEntry {
  std::string_view name;
  bool sync;
  Answer (*handler)(AppState&, const CommandCall&);
};

// The entry for a name, or null. Exact, case-sensitive.
const CommandEntry* find_command(std::string_view name);

// False when the name is not in the table; the caller then answers "Command {} not found".
bool invoke_handler(const std::shared_ptr<AppState>& st, CommandCall call);

// Answers a call whose name is not in the table.
std::string command_not_found_text(std::string_view name);

}  // namespace qv
