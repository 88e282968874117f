#pragma once
// Every command handler, declared from the one table. Each family's commands file
// defines its own; the router at the top includes this and nothing of the families.
#include "app/app_state.hpp"
#include "app/command.hpp"

namespace qv {

using Handler = Answer (*)(AppState& st, const CommandCall& call);

#define QV_CMD(name, sync) Answer cmd_##name(AppState& st, const CommandCall& call);
#include "app/router/command_list.inc"
#undef QV_CMD

// The answer of a command whose subsystem this build does not contain yet.
Answer not_built(const CommandCall& call, const char* subsystem);

}  // namespace qv
