// Native file drops from other programs, reported to a page that listens for them.
#include "shell/shell_parts.hpp"

namespace qv::shell::detail {

// True only when the window listens for drops, the drag comes from outside this process (no source
// widget), and it offers text/uri-list. Drags begun inside the app, including a drag out of this
// same window, are left to the web view.
bool Shell::external_file_drag(Window* w, GdkDragContext* c) {
  if (!w || !w->drag_listen || gtk_drag_get_source_widget(c) != nullptr) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(c); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  return false;
}

// Sends the event to the page by evaluating a script and ignores its result; "leave" carries no
// position. For example, x = 100 at scale factor 2 is reported as 200.
void Shell::emit_drag(Window& w, const std::string& type, int x, int y, const std::vector<std::string>* paths) {
  OJson ev = {{"type", type}};
  // Device pixels, as the page divides by its device pixel ratio.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
  if (type != "leave") ev["position"] = {{"x", x * scale}, {"y", y * scale}};
  if (paths) ev["paths"] = *paths;
  std::string script = "window.__QUORVANTILE__&&window.__QUORVANTILE__.__dragDrop(" + ev.dump() + ");";
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Reports every motion of an outside file drag as "over" and accepts it as a copy. It sets
// drag_active so that a later leave knows the page was told about this drag.
gboolean Shell::on_drag_motion(GtkWidget* widget, GdkDragContext* c, gint x, gint y, guint t, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  Window* w = s->find_window(WEBKIT_WEB_VIEW(widget));
  if (!s->external_file_drag(w, c)) return FALSE;
  gdk_drag_status(c, GDK_ACTION_COPY, t);
  w->drag_active = true;
  s->emit_drag(*w, "over", x, y, nullptr);
  return TRUE;
}

// The leave report waits for a posted task, because the drop handler runs after this and sets
// drag_dropping first. A new motion sets drag_active again, and either case cancels the "leave".
void Shell::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  Window* w = s->find_window(WEBKIT_WEB_VIEW(widget));
  if (!w || !w->drag_active) return;
  w->drag_active = false;
  // The web view never saw this drag enter; it must not see it leave either.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before every drop: report it only when no drop follows.
  std::uint64_t id = w->id;
  s->post([s, id] {
    Window* w = s->find_window(id);
    if (w && !w->drag_dropping && !w->drag_active) s->emit_drag(*w, "leave", 0, 0, nullptr);
  });
}

// Marks the window as dropping so the leave queued just before is not reported, then asks for the
// URI list. The paths arrive in on_drag_data.
gboolean Shell::on_drag_drop(GtkWidget* widget, GdkDragContext* c, gint, gint, guint t, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  Window* w = s->find_window(WEBKIT_WEB_VIEW(widget));
  if (!s->external_file_drag(w, c)) return FALSE;
  w->drag_dropping = true;
  gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), t);
  return TRUE;
}

// Keeps only URIs that convert to local file names; any others are skipped. An empty list still
// sends "drop". The drag is then finished as a successful copy and the signal is stopped, so the
// web view does not receive the data too.
void Shell::on_drag_data(GtkWidget* widget, GdkDragContext* c, gint x, gint y, GtkSelectionData* d, guint, guint t,
                         gpointer self) {
  auto* s = static_cast<Shell*>(self);
  Window* w = s->find_window(WEBKIT_WEB_VIEW(widget));
  if (!s->external_file_drag(w, c)) return;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(d)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  w->drag_active = false;
  w->drag_dropping = false;
  s->emit_drag(*w, "drop", x, y, &paths);
  gtk_drag_finish(c, TRUE, FALSE, t);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace qv::shell::detail
