/*
 * Each of the five git command handlers ignores the application state and the call's arguments,
 * and answers through not_built with the family name "git".
 */
#include "app/router/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_git_dir(AppState&, const CommandCall& call) { return not_built(call, "git"); }
Answer cmd_git_status(AppState&, const CommandCall& call) { return not_built(call, "git"); }
Answer cmd_git_files(AppState&, const CommandCall& call) { return not_built(call, "git"); }
Answer cmd_git_add(AppState&, const CommandCall& call) { return not_built(call, "git"); }
Answer cmd_git_commit(AppState&, const CommandCall& call) { return not_built(call, "git"); }

}  // namespace qv
