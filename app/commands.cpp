/*
 * Defines twelve command handlers with the router's common signature. Each ignores the shared
 * AppState and answers with what not_built returns for its call under the family name "core".
 */
#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

// Every handler below has this same body, so none reads or changes shared state, and the answer
// depends only on the call handed to not_built.
Answer cmd_integration_status(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_app_new_window(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_fs_cancel(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_fs_pause(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_fs_op_done(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_fs_abs(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_fs_locate(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_fs_info(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_sys_env_vars(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_fs_add_share(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_vex_progress(AppState&, const CommandCall& call) { return not_built(call, "core"); }
Answer cmd_vex_cancel(AppState&, const CommandCall& call) { return not_built(call, "core"); }

}  // namespace qv
