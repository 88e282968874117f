// Windows: creation, their saved state, their signals and the policy on what they show.
#include "shell/shell_parts.hpp"

namespace qv::shell::detail {

// Windows

// Until the web process has painted its first frame the web view draws nothing and the window
// shows the theme's own, light background: the window takes the page's colour instead, so it
// is dark from its first frame.
void Shell::paint_window_dark(GtkWindow* win, std::uint32_t rgba) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", rgba >> 24, (rgba >> 16) & 255,
                                 (rgba >> 8) & 255, (rgba & 255) / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(win)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

Status Shell::open_window(const std::string& label) {
  auto r = create_window(label, false);
  if (!r) return Err{r.error()};
  return {};
}

Result<Window*> Shell::create_window(const std::string& label, bool automation) {
  for (auto& [id, w] : windows_)
    if (w->label == label) return err(fmt::format("a window with label `{}` already exists", label));
  const ui::WindowConfig& cfg = window_config(label);

  auto w = std::make_unique<Window>();
  w->id = next_window_++;
  w->label = label;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string src = bridge_script(key_, label, kOrigin);
  const char* allow[] = {"qv://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The page's painted frames, for the start-up figures; only while they are asked for.
  if (marks_on() && webkit_user_content_manager_register_script_message_handler(ucm, "qvMark"))
    g_signal_connect(ucm, "script-message-received::qvMark", G_CALLBACK(on_page_mark), this);

  // The page's calls, one script message each with a promise of the reply (calls.cpp). With
  // QV_CALL_ROAD=scheme the page calls through its scheme instead, as it does where this is
  // missing.
  const char* road = g_getenv("QV_CALL_ROAD");
  if (!(road && std::strcmp(road, "scheme") == 0) &&
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qvCall", nullptr)) {
    g_object_set_data(G_OBJECT(ucm), "qv-window-id", GUINT_TO_POINTER(static_cast<guint>(w->id)));
    g_signal_connect(ucm, "script-message-with-reply-received::qvCall", G_CALLBACK(on_call_message), this);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page's copy and paste of names and paths (only our own page is ever shown).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (automation_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Compositing layers through a software GL costs every frame more than painting the page
  // directly (a held cursor key in a long list ran at half the frame rate), and the first
  // frame waits for the GL set-up: without a GPU the page is painted without layers.
  // Without layers a scrolled box is painted again whole for every step: an animated wheel
  // step drew the list five times over 100 ms, and its first step waited for the animation's
  // tick. The wheel then moves the list in one step and one frame.
  if (!gpu_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  mark("view-created");
  const std::uint32_t rgba = cfg.background_rgba;
  GdkRGBA bg{(rgba >> 24) / 255.0, ((rgba >> 16) & 255) / 255.0, ((rgba >> 8) & 255) / 255.0, (rgba & 255) / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);

  w->win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  paint_window_dark(w->win, rgba);
  gtk_window_set_title(w->win, cfg.title.empty() ? config_.product_name.c_str() : cfg.title.c_str());
  // The minimum inner size is the web view's own minimum.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), cfg.min_width, cfg.min_height);
  gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), this);
  g_signal_connect(w->win, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w->win, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(w->win, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w->win, "destroy", G_CALLBACK(on_destroy), this);
  g_object_set_data(G_OBJECT(w->win), "qv-window-id", GUINT_TO_POINTER(static_cast<guint>(w->id)));

  Window* raw = w.get();
  windows_[raw->id] = std::move(w);
  restore_state(*raw, cfg);
  // A window is always shown, whatever the saved state said.
  gtk_widget_show_all(GTK_WIDGET(raw->win));
  mark("window-mapped");
  std::string url = std::string(kOrigin) + "/" + (cfg.url.empty() ? "index.html" : cfg.url);
  if (url.find("://localhost//") != std::string::npos) url = std::string(kOrigin) + cfg.url;
  webkit_web_view_load_uri(raw->view, url.c_str());
  mark("window-shown");
  return raw;
}

void Shell::restore_state(Window& w, const ui::WindowConfig& cfg) {
  auto it = saved_.find(w.label);
  if (it == saved_.end()) {
    gtk_window_set_default_size(w.win, cfg.width, cfg.height);
    gtk_window_set_position(w.win, GTK_WIN_POS_CENTER);
    w.state.width = cfg.width;
    w.state.height = cfg.height;
    return;
  }
  WindowState s = it->second;
  std::vector<Rect> areas;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary) {
    GdkRectangle r;
    gdk_monitor_get_workarea(primary, &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  }
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m == primary) continue;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  }
  Rect r = clamp_to_monitors({s.x, s.y, s.width, s.height}, areas, cfg.min_width, cfg.min_height);
  gtk_window_set_default_size(w.win, r.width, r.height);
  gtk_window_move(w.win, r.x, r.y);
  gtk_window_set_decorated(w.win, s.decorated);
  if (s.maximized) gtk_window_maximize(w.win);
  if (s.fullscreen) gtk_window_fullscreen(w.win);
  s.x = r.x, s.y = r.y, s.width = r.width, s.height = r.height;
  s.visible = true;
  w.state = s;
}

void Shell::record_state(Window& w) {
  if (w.win && gtk_widget_get_realized(GTK_WIDGET(w.win))) {
    w.state.visible = gtk_widget_get_visible(GTK_WIDGET(w.win));
    w.state.decorated = gtk_window_get_decorated(w.win);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.win));
    GdkWindowState ws = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    w.state.maximized = (ws & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w.state.fullscreen = (ws & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (!w.state.maximized && !w.state.fullscreen) {
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(w.win, &x, &y);
      gtk_window_get_size(w.win, &width, &height);
      if (x != w.state.x || y != w.state.y) {
        w.state.prev_x = w.state.x;
        w.state.prev_y = w.state.y;
      }
      w.state.x = x, w.state.y = y;
      if (width > 0 && height > 0) w.state.width = width, w.state.height = height;
    }
  }
  current_[w.label] = w.state;
}

void Shell::save_states() {
  for (auto& [id, w] : windows_) record_state(*w);
  WindowStates all = saved_;
  for (auto& [label, s] : current_) all[label] = s;
  if (!save_window_states(state_path_, all))
    std::fprintf(stderr, "Quorvantile: could not write %s: %s\n", state_path_.c_str(), std::strerror(errno));
}

gboolean Shell::on_configure(GtkWidget* widget, GdkEvent* ev, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "qv-window-id"));
  Window* w = s->find_window(id);
  if (!w) return FALSE;
  if (ev && ev->type == GDK_CONFIGURE) {
    GdkRectangle now{ev->configure.x, ev->configure.y, ev->configure.width, ev->configure.height};
    if (!gdk_rectangle_equal(&now, &w->placed)) {
      if (w->placed.width > 0) hide_tooltip(w->win);
      w->placed = now;
    }
  }
  s->record_state(*w);
  return FALSE;
}

// GTK leaves a shown tooltip where it was drawn while its window moves or changes size
// under it (the pointer itself did not move, so nothing tells GTK to take it away): the
// page's title tooltips would hang over the wrong place until the pointer moves.
void Shell::hide_tooltip(GtkWindow* owner) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* t = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(t) == GTK_WINDOW_POPUP && gtk_window_get_transient_for(t) == owner &&
        gtk_widget_get_visible(GTK_WIDGET(t)) && g_strcmp0(gtk_widget_class_get_css_name(GTK_WIDGET_GET_CLASS(t)), "tooltip") == 0)
      gtk_widget_hide(GTK_WIDGET(t));
  }
  g_list_free(all);
}

gboolean Shell::on_window_state(GtkWidget* widget, GdkEventWindowState*, gpointer self) {
  return on_configure(widget, nullptr, self);
}

gboolean Shell::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  on_configure(widget, nullptr, self);
  return FALSE;
}

void Shell::on_destroy(GtkWidget* widget, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "qv-window-id"));
  auto it = s->windows_.find(id);
  if (it != s->windows_.end()) {
    s->current_[it->second->label] = it->second->state;
    s->deliveries_.erase(id);
    s->windows_.erase(it);
  }
  if (s->windows_.empty()) gtk_main_quit();
}

void Shell::on_view_close(WebKitWebView* view, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (Window* w = s->find_window(view)) {
    s->record_state(*w);
    gtk_widget_destroy(GTK_WIDGET(w->win));
  }
}

void Shell::on_page_mark(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  gchar* text = jsc_value_to_string(v);
  std::string name = std::string("page:") + (text ? text : "");
  g_free(text);
  if (valid_mark_name(name)) mark(name);
}

void Shell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer) {
  // Said on stderr, so a report of a window that went blank once can tell a crash from
  // WebKit's own limits.
  const char* reason = why == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                       : why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                         : "WebKit ended it";
  g_printerr("quorvantile: the page's web process ended (%s); the page is loaded again\n", reason);
  // A crashed page comes back instead of leaving an empty window.
  webkit_web_view_reload(view);
}

// Only our own origin may be shown; external links go through the opener command.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string u = uri ? uri : "";
  const std::string own = std::string(kOrigin) + "/";
  if (u == kOrigin || u.rfind(own, 0) == 0) return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

}  // namespace qv::shell::detail
