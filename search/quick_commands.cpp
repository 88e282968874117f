#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/op_scope.hpp"
#include "app/router/handlers.hpp"
#include "search/index.hpp"
#include "search/quick.hpp"

// Command adapters of the quick search and the system index: read the arguments in
// order, take the operation id, resolve the drive, run the blocking body (already on a
// pool thread), answer JSON or the text.
namespace qv {

Answer cmd_fs_search(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(pattern, a.text("pattern"));
  QV_TRY(needle, a.opt_text("needle"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));
  OpScope scope(st, op);
  QV_TRY(local, resolve_drive_path(st, drive, path));
  return Answer::json_text(search_hits_json(fs_search_blocking(local, path, pattern, needle, scope.cancel(), progress)));
}

Answer cmd_index_search(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(pattern, a.text("pattern"));
  QV_TRY(needle, a.opt_text("needle"));
  QV_TRY(max, a.u64("max"));
  QV_TRY(op, a.u32("op"));
  OpScope scope(st, op);
  QV_TRY(local, resolve_drive_path(st, drive, path));
  QV_TRY(r, query_index(local, path, pattern, needle, max, scope.cancel()));
  return Answer::json_text(index_result_json(r));
}

Answer cmd_index_engine(AppState&, const CommandCall&) {
  auto engines = find_index_engines();
  if (engines.empty()) return Answer::null();
  return Answer::json(Json(engines.front().name));
}

}  // namespace qv
