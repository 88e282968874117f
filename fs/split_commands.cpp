// Splitting a file into numbered parts and combining them again.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "fs/split.hpp"

namespace qv {

// Resolves the drive location to a local path, splits it into folder and last name, and answers
// the set's plan as JSON. A path with no parent and name, such as "/", gives "Invalid path";
// errors from plan_split_parts are returned as they are.
Answer cmd_fs_combine_plan(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(local, resolve_drive_path(st, drive, path));
  auto pn = split_parent_name(local);
  if (!pn) return Answer::error("Invalid path");
  QV_TRY(plan, plan_split_parts(pn->first, pn->second));
  return Answer::json_text(serialize_combine_plan(plan));
}

// Reads every argument before it touches the disk. "fd"/"fp" name the source file and "td"/"tp"
// the target folder. "part" is the part size in bytes, and "op" is the id whose cancel flag
// split_file polls.
Answer cmd_fs_split(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(from_drive, a.text("fd"));
  QV_TRY(from_path, a.texts("fp"));
  QV_TRY(to_drive, a.text("td"));
  QV_TRY(to_path, a.texts("tp"));
  QV_TRY(part, a.u64("part"));
  QV_TRY(overwrite, a.flag("overwrite"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));
  // The id stays registered: the page sends fs_op_done when the call has settled.
  OpFlagRef cancel = op_cancel_flag(st, op);
  QV_TRY(source, resolve_drive_path(st, from_drive, from_path));
  QV_TRY(folder, resolve_drive_path(st, to_drive, to_path));
  // progress.get() hands over a raw pointer, while the shared owner `progress` stays alive until
  // this function returns. That keeps the channel valid for the whole of split_file.
  QV_TRY(result, split_file(SplitRequest{source, folder, part, overwrite}, *cancel, progress.get()));
  return Answer::json_text(serialize_split_result(result));
}

// Takes the same arguments as cmd_fs_split without "part". The answer is the plan that was
// actually combined, serialized the same way as in cmd_fs_combine_plan.
Answer cmd_fs_combine(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(from_drive, a.text("fd"));
  QV_TRY(from_path, a.texts("fp"));
  QV_TRY(to_drive, a.text("td"));
  QV_TRY(to_path, a.texts("tp"));
  QV_TRY(overwrite, a.flag("overwrite"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));
  OpFlagRef cancel = op_cancel_flag(st, op);
  QV_TRY(first, resolve_drive_path(st, from_drive, from_path));
  QV_TRY(folder, resolve_drive_path(st, to_drive, to_path));
  QV_TRY(plan, combine_files(CombineRequest{first, folder, overwrite}, *cancel, progress.get()));
  return Answer::json_text(serialize_combine_plan(plan));
}

}  // namespace qv
