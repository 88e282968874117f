// The file-operation commands: argument reading and the hand-over to their bodies.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/handlers.hpp"
#include "fs/copy.hpp"
#include "fs/folders.hpp"
#include "fs/remove.hpp"
#include "fs/remove_many.hpp"
#include "fs/rename.hpp"
#include "fs/wipe.hpp"

namespace qv {

Answer cmd_fs_copy(AppState& st, const CommandCall& call) {
  Args a(call);
  auto fd = a.text("fd");
  if (!fd) return Err{fd.error()};
  auto fp = a.texts("fp");
  if (!fp) return Err{fp.error()};
  auto td = a.text("td");
  if (!td) return Err{td.error()};
  auto tp = a.texts("tp");
  if (!tp) return Err{tp.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto verify = a.opt_flag("verify");
  if (!verify) return Err{verify.error()};
  auto progress = a.channel("progress");
  if (!progress) return Err{progress.error()};

  CopyRequest req;
  req.cancel = op_cancel_flag(st, *op);
  auto source = resolve_drive_path(st, *fd, *fp);
  if (!source) return Err{source.error()};
  auto target = resolve_drive_path(st, *td, *tp);
  if (!target) return Err{target.error()};
  if (tp->empty()) return Err{"Invalid path"};
  req.source = std::move(*source);
  req.target = std::move(*target);
  req.verify = verify->value_or(false);
  req.progress = *progress;
  if (auto s = copy_one_file(req); !s) return Err{s.error()};
  return Answer::null();
}

Answer cmd_fs_rename(AppState& st, const CommandCall& call) {
  Args a(call);
  auto fd = a.text("fd");
  if (!fd) return Err{fd.error()};
  auto fp = a.texts("fp");
  if (!fp) return Err{fp.error()};
  auto td = a.text("td");
  if (!td) return Err{td.error()};
  auto tp = a.texts("tp");
  if (!tp) return Err{tp.error()};
  if (fp->empty() || tp->empty()) return Err{"Invalid path"};
  auto from = resolve_drive_path(st, *fd, *fp);
  if (!from) return Err{from.error()};
  auto to = resolve_drive_path(st, *td, *tp);
  if (!to) return Err{to.error()};
  auto renamed = rename_item(*from, *to);
  if (!renamed) return Err{renamed.error()};
  return Answer::json(Json(*renamed));
}

Answer cmd_fs_remove(AppState& st, const CommandCall& call) {
  Args a(call);
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto trash = a.flag("trash");
  if (!trash) return Err{trash.error()};
  if (auto s = remove_location(st, *drive, *path, *trash); !s) return Err{s.error()};
  return Answer::null();
}

Answer cmd_fs_mkdir(AppState& st, const CommandCall& call) {
  Args a(call);
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto local = resolve_drive_path(st, *drive, *path);
  if (!local) return Err{local.error()};
  if (auto s = make_folders(*local); !s) return Err{s.error()};
  return Answer::null();
}

Answer cmd_fs_remove_many(AppState& st, const CommandCall& call) {
  Args a(call);
  RemoveManyRequest req;
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto names = a.texts("names");
  if (!names) return Err{names.error()};
  auto trash = a.flag("trash");
  if (!trash) return Err{trash.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto progress = a.channel("progress");
  if (!progress) return Err{progress.error()};
  req.drive = std::move(*drive);
  req.path = std::move(*path);
  req.names = std::move(*names);
  req.trash = *trash;
  req.op = *op;
  req.progress = *progress;
  auto result = remove_many(st, req);
  if (!result) return Err{result.error()};
  return Answer::json(result->to_json());
}

Answer cmd_fs_wipe(AppState& st, const CommandCall& call) {
  Args a(call);
  WipeRequest req;
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto names = a.texts("names");
  if (!names) return Err{names.error()};
  auto passes = a.u32("passes");
  if (!passes) return Err{passes.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto progress = a.channel("progress");
  if (!progress) return Err{progress.error()};
  req.drive = std::move(*drive);
  req.path = std::move(*path);
  req.names = std::move(*names);
  req.passes = *passes;
  req.op = *op;
  req.progress = *progress;
  auto totals = wipe_items(st, req);
  if (!totals) return Err{totals.error()};
  return Answer::json(totals->to_json());
}

}  // namespace qv
