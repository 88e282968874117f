// The platform file manager's context-menu entry exists only where that file manager is
// Explorer; here the switch has nothing to change.
#include "app/args.hpp"
#include "app/router/handlers.hpp"

namespace qv {

Answer cmd_integration_set(AppState&, const CommandCall& call) {
  QV_TRY(enabled, Args(call).flag("enabled"));
  (void)enabled;
  return Answer::error("Explorer's menu exists on Windows only.");
}

}  // namespace qv
