#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_fs_find(AppState&, const CommandCall& call) { return not_built(call, "criteria search"); }

}  // namespace qv
