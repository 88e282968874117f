/*
 * Defines every desktop-integration command handler as a stub. Each of the thirteen ignores the
 * application state and passes the call, with the same family label, to not_built, so any sys_,
 * integration, drag or update command gets that answer from here.
 */
#include "app/router/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

// The label names the family, not the command. Which command was asked for reaches not_built only
// through call.
Answer cmd_sys_open(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_open_url(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_reveal(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_run(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_terminal(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_open_editor(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_default_editor(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_file_icons(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_video_thumb(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_sys_video_frame(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_integration_set(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_drag_start(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }
Answer cmd_app_check_update(AppState&, const CommandCall& call) { return not_built(call, "desktop integration"); }

}  // namespace qv
