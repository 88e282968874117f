// Splitting a file into numbered parts and combining them again.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/handlers.hpp"
#include "fs/split.hpp"

namespace qv {

Answer cmd_fs_combine_plan(AppState& st, const CommandCall& call) {
  Args a(call);
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  QV_TRY(local, resolve_drive_path(st, *drive, *path));
  auto pn = split_parent_name(local);
  if (!pn) return Answer::error("Invalid path");
  QV_TRY(plan, plan_split_parts(pn->first, pn->second));
  return Answer::json_text(serialize_combine_plan(plan));
}

Answer cmd_fs_split(AppState& st, const CommandCall& call) {
  Args a(call);
  auto fd = a.text("fd");
  if (!fd) return Err{fd.error()};
  auto fp = a.texts("fp");
  if (!fp) return Err{fp.error()};
  auto td = a.text("td");
  if (!td) return Err{td.error()};
  auto tp = a.texts("tp");
  if (!tp) return Err{tp.error()};
  auto part = a.u64("part");
  if (!part) return Err{part.error()};
  auto overwrite = a.flag("overwrite");
  if (!overwrite) return Err{overwrite.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto progress = a.channel("progress");
  if (!progress) return Err{progress.error()};
  // The id stays registered: the page sends fs_op_done when the call has settled.
  OpFlagRef cancel = op_cancel_flag(st, *op);
  QV_TRY(source, resolve_drive_path(st, *fd, *fp));
  QV_TRY(folder, resolve_drive_path(st, *td, *tp));
  QV_TRY(result, split_file(SplitRequest{source, folder, *part, *overwrite}, *cancel, progress->get()));
  return Answer::json_text(serialize_split_result(result));
}

Answer cmd_fs_combine(AppState& st, const CommandCall& call) {
  Args a(call);
  auto fd = a.text("fd");
  if (!fd) return Err{fd.error()};
  auto fp = a.texts("fp");
  if (!fp) return Err{fp.error()};
  auto td = a.text("td");
  if (!td) return Err{td.error()};
  auto tp = a.texts("tp");
  if (!tp) return Err{tp.error()};
  auto overwrite = a.flag("overwrite");
  if (!overwrite) return Err{overwrite.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto progress = a.channel("progress");
  if (!progress) return Err{progress.error()};
  OpFlagRef cancel = op_cancel_flag(st, *op);
  QV_TRY(first, resolve_drive_path(st, *fd, *fp));
  QV_TRY(folder, resolve_drive_path(st, *td, *tp));
  QV_TRY(plan, combine_files(CombineRequest{first, folder, *overwrite}, *cancel, progress->get()));
  return Answer::json_text(serialize_combine_plan(plan));
}

}  // namespace qv
