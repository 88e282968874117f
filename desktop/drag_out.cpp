/*
 * Starts a drag of files out of a window and waits for it to end. drag_uris turns the paths into
 * file URIs, and the caller's start_drag gets them along with a callback. A DragOutcome shared
 * with that callback delivers the one result that unblocks the waiting command.
 */
#include "desktop/drag_out.hpp"

#include <future>

#include <fmt/format.h>
#include <glib.h>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"

namespace qv {

Result<std::vector<std::string>> drag_uris(const std::vector<std::string>& paths) {
  std::vector<std::string> uris;
  uris.reserve(paths.size());
  for (const auto& p : paths) {
    // These are checked before g_filename_to_uri: c_str would cut a path at an embedded NUL, and a
    // relative path has no file URI.
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
      return err(fmt::format("Only absolute paths can be dragged: {}", lossy_utf8(p)));
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!uri) return err(fmt::format("Only absolute paths can be dragged: {}", lossy_utf8(p)));
    uris.emplace_back(uri);
    g_free(uri);
  }
  return uris;
}

namespace {

// The one message between the shell's job and the waiting command. Whoever holds the
// sending side last without having sent reports the drag as cancelled.
struct DragOutcome {
  std::promise<Status> promise;
  bool sent = false;
  // Only the first send counts, because a second set_value on the promise would throw.
  void send(Status s) {
    if (sent) return;
    sent = true;
    promise.set_value(std::move(s));
  }
  ~DragOutcome() {
    if (!sent) promise.set_value(Err{"the drag was cancelled"});
  }
};

}  // namespace

Answer cmd_drag_start(AppState&, const CommandCall& call) {
  QV_TRY(paths, Args(call).texts("paths"));
  // An empty path list answers at once, without asking the caller to drag.
  if (paths.empty()) return Answer::null();
  QV_TRY(uris, drag_uris(paths));
  if (!call.caller) return Answer::error("Files can be dragged out only from a window of the application; this caller has none");
  auto outcome = std::make_shared<DragOutcome>();
  auto answer = outcome->promise.get_future();
  call.caller->start_drag(std::move(uris), [outcome](Status s) mutable { outcome->send(std::move(s)); });
  // This drops the command's own reference so the callback holds the last one. If the shell
  // discards the callback unsent, the destructor reports the drag as cancelled. Otherwise get
  // would wait forever.
  outcome.reset();
  Status s = answer.get();
  return s ? Answer::null() : Answer::error(s.error());
}

}  // namespace qv
