// The git commands: argument reading, the location, and the hand-over to their bodies.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "git/git_stage.hpp"
#include "git/git_status.hpp"

namespace qv {

namespace {

// Reads the drive and path arguments through QV_LOCATION and turns them into a folder with
// resolve_drive_path; either failure returns from this helper at once.
Result<std::string> folder_of(AppState& st, const Args& a) {
  QV_LOCATION(a, drive, path);
  return resolve_drive_path(st, drive, path);
}

}  // namespace

Answer cmd_git_dir(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(folder, folder_of(st, a));
  auto summary = git_summary_at(folder);
  // A missing summary is answered with JSON null, not an error, so a folder outside any repository
  // reads as null; git_status below does the same.
  return summary ? Answer::json_text(to_json(*summary)) : Answer::null();
}

Answer cmd_git_status(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(folder, folder_of(st, a));
  auto status = git_status_at(folder);
  return status ? Answer::json_text(to_json(*status)) : Answer::null();
}

Answer cmd_git_files(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  // Names are read after the location but before resolve_drive_path, so a bad drive or path
  // segment is reported ahead of bad names, and both ahead of anything git does.
  QV_TRY(names, a.texts("names"));
  QV_TRY(folder, resolve_drive_path(st, drive, path));
  QV_TRY(entries, git_files_at(folder, names));
  return Answer::json_text(to_json(entries));
}

Answer cmd_git_add(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(names, a.texts("names"));
  QV_TRY(folder, resolve_drive_path(st, drive, path));
  // QV_CHECK returns the failure of git_add_at as the answer; on success the command answers null.
  QV_CHECK(git_add_at(folder, names));
  return Answer::null();
}

Answer cmd_git_commit(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(message, a.text("message"));
  QV_TRY(folder, resolve_drive_path(st, drive, path));
  QV_CHECK(git_commit_at(folder, message));
  return Answer::null();
}

}  // namespace qv
