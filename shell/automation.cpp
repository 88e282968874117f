// Browser automation (WebKitWebDriver): the driver asks for each web view it controls.
#include "shell/shell_parts.hpp"

namespace qv::shell::detail {

// Names the session after the configured product and hooks create-web-view, so the driver can ask
// for windows.
void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->config_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // The first requested view reuses the label of the first configured window; later ones get
  // win-automation-1, -2 and so on. The counter is bumped before creation, so a failed window
  // still uses up its number.
  std::string label = s->automation_views_ == 0 ? s->config_.windows.front().label
                                                : fmt::format("win-automation-{}", s->automation_views_);
  ++s->automation_views_;
  auto w = s->create_window(label, true);
  // If window creation fails, null goes back to the session.
  if (!w) return nullptr;
  return (*w)->view;
}

}  // namespace qv::shell::detail
