/*
 * Runs the fs_find command. It reads roots, criteria, an op id and a progress channel from the
 * call, maps each root's drive and path to a local path, and runs the search under an operation
 * scope whose cancel flag the search watches. The answer is the summary JSON.
 */
#include <exception>
#include <fmt/format.h>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/op_scope.hpp"
#include "app/router/handlers.hpp"
#include "search/find_records.hpp"
#include "search/find_walk.hpp"

namespace qv {

namespace {

Result<FindSummary> fs_find_blocking(const std::vector<ResolvedRoot>& roots, const Criteria& criteria,
                                     const OpFlag& cancel, Channel& channel) {
  // Any exception that escapes run_find becomes an error result carrying its what() text, so it
  // never propagates out of the command.
  try {
    return run_find(roots, criteria, cancel, channel);
  } catch (const std::exception& e) {
    // The search's own failures are values; this is an allocation failure or worse.
    return err(fmt::format("task panicked with message \"{}\"", e.what()));
  }
}

}  // namespace

Answer cmd_fs_find(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(roots_json, a.record("roots"));
  auto roots = read_roots(roots_json);
  if (!roots) return a.fail("roots", roots.error());
  QV_TRY(criteria_json, a.record("criteria"));
  auto criteria = read_criteria(criteria_json);
  if (!criteria) return a.fail("criteria", criteria.error());
  QV_TRY(op, a.u32("op"));
  QV_TRY(channel, a.channel("progress"));
  // The scope is opened only after every argument has been read, so a malformed argument returns
  // before it exists.
  OpScope scope(st, op);
  std::vector<ResolvedRoot> resolved;
  resolved.reserve(roots->size());
  for (const Root& r : *roots) {
    QV_TRY(local, resolve_drive_path(st, r.drive, r.path));
    resolved.push_back(ResolvedRoot{std::move(local), r.path, r.label});
  }
  QV_TRY(summary, fs_find_blocking(resolved, *criteria, scope.cancel(), *channel));
  return Answer::json_text(find_summary_json(summary));
}

}  // namespace qv
