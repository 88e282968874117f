// Dragging files out of a window into other programs, begun on the main thread.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/shell_parts.hpp"

// The drag picture: the application's icon, 512 x 512 with alpha, kept in the program.
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global qv_app_icon_png\n"
        "qv_app_icon_png:\n"
        ".incbin \"" QV_APP_ICON_PATH "\"\n"
        ".global qv_app_icon_png_end\n"
        "qv_app_icon_png_end:\n"
        ".byte 0\n"
        ".previous\n");
extern "C" const unsigned char qv_app_icon_png[];
extern "C" const unsigned char qv_app_icon_png_end[];

namespace qv::shell::detail {

namespace {

// What one drag needs until it ends; freed by whichever end comes first.
struct DragOut {
  GtkWidget* window = nullptr;
  std::vector<std::string> uris;
  gulong data_handler = 0, failed_handler = 0, end_handler = 0;
  bool finished = false;
};

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
  auto* d = static_cast<DragOut*>(p);
  std::vector<gchar*> list;
  for (auto& u : d->uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

// Runs from an idle callback after the drag's last signal, so the handlers are not
// disconnected while GTK is still emitting them.
gboolean finish_later(gpointer p) {
  auto* d = static_cast<DragOut*>(p);
  g_signal_handler_disconnect(d->window, d->data_handler);
  g_signal_handler_disconnect(d->window, d->failed_handler);
  g_signal_handler_disconnect(d->window, d->end_handler);
  gtk_drag_source_unset(d->window);
  g_object_unref(d->window);
  delete d;
  return G_SOURCE_REMOVE;
}

void finish(DragOut* d) {
  if (d->finished) return;
  d->finished = true;
  g_idle_add(finish_later, d);
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer p) {
  finish(static_cast<DragOut*>(p));
  return FALSE;  // not handled: GTK shows its usual failed-drag feedback
}

// The drop itself comes before the receiver asks for the data, so the source stays set up
// until the drag has ended.
void on_end(GtkWidget*, GdkDragContext*, gpointer p) { finish(static_cast<DragOut*>(p)); }

void set_icon(GdkDragContext* ctx) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const auto size = static_cast<gsize>(qv_app_icon_png_end - qv_app_icon_png);
  if (gdk_pixbuf_loader_write(loader, qv_app_icon_png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_drag_set_icon_pixbuf(ctx, pix, 0, 0);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// Makes the window a drag source for these URIs and begins the drag at the pointer. The
// window stops being a drag source when the drag ends, dropped or not.
void begin_drag_out(GtkWidget* window, std::vector<std::string> uris, const std::function<void(Status)>& done) {
  if (!gtk_widget_get_window(window)) {
    done(Err{"the window has no native window to drag from"});
    return;
  }
  static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(window, GDK_BUTTON1_MASK, kUriList, 1, GDK_ACTION_COPY);
  auto* d = new DragOut;
  d->window = GTK_WIDGET(g_object_ref(window));
  d->uris = std::move(uris);
  d->data_handler = g_signal_connect(window, "drag-data-get", G_CALLBACK(on_data_get), d);
  GtkTargetList* targets = gtk_drag_source_get_target_list(window);
  auto give_up = [&](const char* text) {
    g_signal_handler_disconnect(window, d->data_handler);
    gtk_drag_source_unset(window);
    g_object_unref(d->window);
    delete d;
    done(Err{text});
  };
  if (!targets) return give_up("empty drag target list");
  GdkDragContext* ctx = gtk_drag_begin_with_coordinates(window, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  if (!ctx) return give_up("failed to start drag");
  d->failed_handler = g_signal_connect(window, "drag-failed", G_CALLBACK(on_failed), d);
  d->end_handler = g_signal_connect(window, "drag-end", G_CALLBACK(on_end), d);
  set_icon(ctx);
  done({});
}

}  // namespace

void Shell::start_drag(std::uint64_t window, std::vector<std::string> uris, std::function<void(Status)> done) {
  post([this, window, uris = std::move(uris), done = std::move(done)]() mutable {
    Window* w = find_window(window);
    if (!w) return done(Err{"the window that started the drag is closed"});
    begin_drag_out(GTK_WIDGET(w->win), std::move(uris), done);
  });
}

}  // namespace qv::shell::detail
