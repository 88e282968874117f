#include "app/router/handlers.hpp"

// Placeholders: the chunked remote writes are not built yet.
namespace qv {

Answer cmd_remote_write(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_abort_write(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }

}  // namespace qv
