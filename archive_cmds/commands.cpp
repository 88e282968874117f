/*
 * Five archive command handlers, each answering through not_built with the family name "archive
 * commands", whatever state or call they receive.
 */
#include "app/router/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_zip_extract(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_sz_find(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_sz_list(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_sz_read(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }
Answer cmd_sz_create(AppState&, const CommandCall& call) { return not_built(call, "archive commands"); }

}  // namespace qv
