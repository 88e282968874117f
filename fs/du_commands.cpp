// The folder-size command: argument reading, the operation id and the hand-over to the walk.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/op_scope.hpp"
#include "app/router/handlers.hpp"
#include "fs/du.hpp"

namespace qv {

Answer cmd_fs_du(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(op, a.u32("op"));
  QV_TRY(fresh, a.opt_flag("fresh"));
  OpScope scope(st, op);
  QV_TRY(local, resolve_drive_path(st, drive, path));
  QV_TRY(size, fs_du_blocking(local, scope.cancel(), fresh.value_or(false)));
  OJson j = OJson::object();
  j["size"] = size.size;
  j["files"] = size.files;
  j["dirs"] = size.dirs;
  return Answer::json(j);
}

}  // namespace qv
