#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_vex_index(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_vex_read(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_vex_extract(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_vex_create(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_vex_cover(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_vex_legal(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_vex_accept_legal(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_vex_encrypted(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }

}  // namespace qv
