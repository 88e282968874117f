#include <exception>
#include <fmt/format.h>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/handlers.hpp"
#include "search/find_records.hpp"
#include "search/find_walk.hpp"

namespace qv {

namespace {

Result<FindSummary> fs_find_blocking(AppState& st, const std::vector<Root>& roots, const Criteria& criteria,
                                     std::uint32_t op, Channel& channel) {
  OpFlagRef cancel = op_cancel_flag(st, op);
  std::vector<ResolvedRoot> resolved;
  resolved.reserve(roots.size());
  for (const Root& r : roots) {
    auto local = resolve_drive_path(st, r.drive, r.path);
    if (!local) {
      op_forget(st, op);
      return Err{local.error()};
    }
    resolved.push_back(ResolvedRoot{std::move(local).value(), r.path, r.label});
  }
  Result<FindSummary> out = err("");
  try {
    out = run_find(resolved, criteria, *cancel, channel);
  } catch (const std::exception& e) {
    // The search's own failures are values; this is an allocation failure or worse.
    out = err(fmt::format("task panicked with message \"{}\"", e.what()));
  }
  op_forget(st, op);
  return out;
}

}  // namespace

Answer cmd_fs_find(AppState& st, const CommandCall& call) {
  Args a(call);
  auto roots_json = a.record("roots");
  if (!roots_json) return Err{roots_json.error()};
  auto roots = read_roots(*roots_json);
  if (!roots) return a.fail("roots", roots.error());
  auto criteria_json = a.record("criteria");
  if (!criteria_json) return Err{criteria_json.error()};
  auto criteria = read_criteria(*criteria_json);
  if (!criteria) return a.fail("criteria", criteria.error());
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto channel = a.channel("progress");
  if (!channel) return Err{channel.error()};
  auto summary = fs_find_blocking(st, *roots, *criteria, *op, **channel);
  if (!summary) return Err{summary.error()};
  return Answer::json_text(find_summary_json(*summary));
}

}  // namespace qv
