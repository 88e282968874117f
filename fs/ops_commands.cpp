// The file-operation commands: argument reading and the hand-over to their bodies.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "fs/copy.hpp"
#include "fs/folders.hpp"
#include "fs/remove.hpp"
#include "fs/remove_many.hpp"
#include "fs/rename.hpp"
#include "fs/wipe.hpp"

namespace qv {

// Reads both locations, the operation id and the optional verify flag and progress channel, then
// copies one file. The operation id selects the cancel flag given to the copy. An empty target
// path is refused only after both locations resolve, so resolution errors are reported first.
// verify defaults to false.
Answer cmd_fs_copy(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(from_drive, a.text("fd"));
  QV_TRY(from_path, a.texts("fp"));
  QV_TRY(to_drive, a.text("td"));
  QV_TRY(to_path, a.texts("tp"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(verify, a.opt_flag("verify"));
  QV_TRY(progress, a.channel("progress"));

  CopyRequest req;
  req.cancel = op_cancel_flag(st, op);
  QV_TRY(source, resolve_drive_path(st, from_drive, from_path));
  QV_TRY(target, resolve_drive_path(st, to_drive, to_path));
  if (to_path.empty()) return Err{"Invalid path"};
  req.source = std::move(source);
  req.target = std::move(target);
  req.verify = verify.value_or(false);
  req.progress = progress;
  QV_CHECK(copy_one_file(req));
  return Answer::null();
}

// Unlike copy, empty paths are refused before resolving; the answer is the JSON form of
// rename_item's result.
Answer cmd_fs_rename(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(from_drive, a.text("fd"));
  QV_TRY(from_path, a.texts("fp"));
  QV_TRY(to_drive, a.text("td"));
  QV_TRY(to_path, a.texts("tp"));
  if (from_path.empty() || to_path.empty()) return Err{"Invalid path"};
  QV_TRY(from, resolve_drive_path(st, from_drive, from_path));
  QV_TRY(to, resolve_drive_path(st, to_drive, to_path));
  QV_TRY(renamed, rename_item(from, to));
  return Answer::json(Json(renamed));
}

// trash is read with flag rather than opt_flag, and the location goes to remove_location
// unresolved.
Answer cmd_fs_remove(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(trash, a.flag("trash"));
  QV_CHECK(remove_location(st, drive, path, trash));
  return Answer::null();
}

Answer cmd_fs_mkdir(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(local, resolve_drive_path(st, drive, path));
  QV_CHECK(make_folders(local));
  return Answer::null();
}

// The location and names are handed to remove_many unresolved; the answer is its result's to_json.
Answer cmd_fs_remove_many(AppState& st, const CommandCall& call) {
  Args a(call);
  RemoveManyRequest req;
  QV_LOCATION(a, drive, path);
  QV_TRY(names, a.texts("names"));
  QV_TRY(trash, a.flag("trash"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));
  req.drive = std::move(drive);
  req.path = std::move(path);
  req.names = std::move(names);
  req.trash = trash;
  req.op = op;
  req.progress = progress;
  QV_TRY(result, remove_many(st, req));
  return Answer::json(result.to_json());
}

// Built like remove_many, with a pass count in place of the trash flag; the answer is the totals
// wipe_items returns.
Answer cmd_fs_wipe(AppState& st, const CommandCall& call) {
  Args a(call);
  WipeRequest req;
  QV_LOCATION(a, drive, path);
  QV_TRY(names, a.texts("names"));
  QV_TRY(passes, a.u32("passes"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));
  req.drive = std::move(drive);
  req.path = std::move(path);
  req.names = std::move(names);
  req.passes = passes;
  req.op = op;
  req.progress = progress;
  QV_TRY(totals, wipe_items(st, req));
  return Answer::json(totals.to_json());
}

}  // namespace qv
