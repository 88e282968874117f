#include "app/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_fs_list(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_stat(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_read(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_write(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_abort_write(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_attrs(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_attrs_set(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_set_folder_hidden(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_meta(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_hash(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }
Answer cmd_fs_space(AppState&, const CommandCall& call) { return not_built(call, "local file access"); }

}  // namespace qv
