#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_fs_search(AppState&, const CommandCall& call) { return not_built(call, "quick search and the file index"); }
Answer cmd_index_search(AppState&, const CommandCall& call) { return not_built(call, "quick search and the file index"); }
Answer cmd_index_engine(AppState&, const CommandCall& call) { return not_built(call, "quick search and the file index"); }

}  // namespace qv
