#include "app/router/handlers.hpp"

// Placeholders: this family is not built yet.
namespace qv {

Answer cmd_remote_list(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_stat(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_read(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_mkdir(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_remove(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_rename(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_write(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_abort_write(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_download(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }
Answer cmd_remote_upload(AppState&, const CommandCall& call) { return not_built(call, "remote connections and files"); }

}  // namespace qv
