#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_fs_copy(AppState&, const CommandCall& call) { return not_built(call, "file operations"); }
Answer cmd_fs_rename(AppState&, const CommandCall& call) { return not_built(call, "file operations"); }
Answer cmd_fs_remove(AppState&, const CommandCall& call) { return not_built(call, "file operations"); }
Answer cmd_fs_mkdir(AppState&, const CommandCall& call) { return not_built(call, "file operations"); }
Answer cmd_fs_remove_many(AppState&, const CommandCall& call) { return not_built(call, "file operations"); }
Answer cmd_fs_wipe(AppState&, const CommandCall& call) { return not_built(call, "file operations"); }

}  // namespace qv
