#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_tags_set(AppState&, const CommandCall& call) { return not_built(call, "tags and folder sizes"); }
Answer cmd_tags_all(AppState&, const CommandCall& call) { return not_built(call, "tags and folder sizes"); }
Answer cmd_tags_move(AppState&, const CommandCall& call) { return not_built(call, "tags and folder sizes"); }
Answer cmd_fs_sizes(AppState&, const CommandCall& call) { return not_built(call, "tags and folder sizes"); }
Answer cmd_fs_du(AppState&, const CommandCall& call) { return not_built(call, "tags and folder sizes"); }

}  // namespace qv
