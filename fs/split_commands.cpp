#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_fs_split(AppState&, const CommandCall& call) { return not_built(call, "split and combine"); }
Answer cmd_fs_combine_plan(AppState&, const CommandCall& call) { return not_built(call, "split and combine"); }
Answer cmd_fs_combine(AppState&, const CommandCall& call) { return not_built(call, "split and combine"); }

}  // namespace qv
