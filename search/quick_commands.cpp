#include "app/args.hpp"
#include "app/handlers.hpp"
#include "search/index.hpp"
#include "search/quick.hpp"

// Command adapters of the quick search and the system index: read the arguments in
// order, run the blocking body (already on a pool thread), answer JSON or the text.
namespace qv {

Answer cmd_fs_search(AppState& st, const CommandCall& call) {
  Args a(call);
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto pattern = a.text("pattern");
  if (!pattern) return Err{pattern.error()};
  auto needle = a.opt_text("needle");
  if (!needle) return Err{needle.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto progress = a.channel("progress");
  if (!progress) return Err{progress.error()};
  auto hits = fs_search_blocking(st, *drive, *path, *pattern, *needle, *op, *progress);
  if (!hits) return Err{hits.error()};
  return Answer::json_text(search_hits_json(*hits));
}

Answer cmd_index_search(AppState& st, const CommandCall& call) {
  Args a(call);
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto pattern = a.text("pattern");
  if (!pattern) return Err{pattern.error()};
  auto needle = a.opt_text("needle");
  if (!needle) return Err{needle.error()};
  auto max = a.u64("max");
  if (!max) return Err{max.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto r = index_search_blocking(st, *drive, *path, *pattern, *needle, *max, *op);
  if (!r) return Err{r.error()};
  return Answer::json_text(index_result_json(*r));
}

Answer cmd_index_engine(AppState&, const CommandCall&) {
  auto engines = find_index_engines();
  if (engines.empty()) return Answer::null();
  return Answer::json(Json(engines.front().name));
}

}  // namespace qv
