// The web process's half of the bulk road (the shell's half is in calls.cpp): large bytes
// answers and request bodies cross between the page and the shell as one shared-memory file
// each, passed with a user message, instead of through the page's scheme, which WebKit feeds
// to the page in pieces of 8 KiB (each its own message between the processes and its own
// main-loop turn; about 50 MB/s either way).
//
// Loaded by WebKit into each web process (the shell writes it out and names its folder). It
// gives the page's main world one function, `__qvBulkSend(buffer, done)`, which the bridge
// takes and removes before any page script runs, and hands each held answer to the bridge
// as `__QUORVANTILE__.__held(token, buffer)`.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/memory_file.hpp"

namespace {

using qv::shell::memory_file;

struct Sending {
  JSCValue* done;
};

void call_done(JSCValue* done, double token, const char* error) {
  JSCValue* r = error ? jsc_value_function_call(done, G_TYPE_DOUBLE, token, G_TYPE_STRING, error, G_TYPE_NONE)
                      : jsc_value_function_call(done, G_TYPE_DOUBLE, token, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

void on_sent(GObject* page, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Sending*>(data);
  GError* e = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), res, &e);
  GVariant* p = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(t)"))) {
    guint64 token = 0;
    g_variant_get(p, "(t)", &token);
    call_done(s->done, static_cast<double>(token), nullptr);
  } else if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(s)"))) {
    const char* text = nullptr;
    g_variant_get(p, "(&s)", &text);
    call_done(s->done, -1, text);
  } else {
    call_done(s->done, -1, e ? e->message : "no reply");
  }
  if (reply) g_object_unref(reply);
  if (e) g_error_free(e);
  g_object_unref(s->done);
  delete s;
}

// __qvBulkSend(buffer, done): the buffer's bytes go to the shell, which keeps them for the call
// that names the token; done(token) follows, or done(-1, text) when they could not go.
void bulk_send(GPtrArray* args, gpointer page) {
  if (args->len < 2) return;
  auto* buffer = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  auto* done = static_cast<JSCValue*>(g_ptr_array_index(args, 1));
  if (!jsc_value_is_function(done)) return;
  if (!jsc_value_is_array_buffer(buffer)) {
    call_done(done, -1, "not an ArrayBuffer");
    return;
  }
  gsize size = 0;
  void* data = jsc_value_array_buffer_get_data(buffer, &size);
  int fd = memory_file(data, size);
  if (fd < 0) {
    call_done(done, -1, std::strerror(errno));
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* m =
      webkit_user_message_new_with_fd_list("qv-body", g_variant_new("(t)", static_cast<guint64>(size)), fds);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), m, nullptr, on_sent,
                                       new Sending{JSC_VALUE(g_object_ref(done))});
}

// A held answer from the shell: its bytes, copied into the engine's own buffer (so that its
// collector counts them) and handed to the bridge.
gboolean on_message(WebKitWebPage* page, WebKitUserMessage* m, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(m), "qv-held") != 0) return FALSE;
  GVariant* p = webkit_user_message_get_parameters(m);
  GUnixFDList* fds = webkit_user_message_get_fd_list(m);
  if (!p || !g_variant_is_of_type(p, G_VARIANT_TYPE("(t)")) || !fds || g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  guint64 token = 0;
  g_variant_get(p, "(t)", &token);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  struct stat sb {};
  void* map = MAP_FAILED;
  const bool sized = fstat(fd, &sb) == 0;
  if (sized && sb.st_size > 0)
    map = mmap(nullptr, static_cast<std::size_t>(sb.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  // An empty answer (a call by script message sends every bytes answer this way) has nothing to map.
  const bool empty = sized && sb.st_size == 0;
  // The main world of the page's main frame, as its window was last cleared.
  auto* js = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), "qv-main-world"));
  if (!js) {
    if (map != MAP_FAILED) munmap(map, static_cast<std::size_t>(sb.st_size));
    return TRUE;
  }
  JSCValue* bridge = jsc_context_get_value(js, "__QUORVANTILE__");
  if ((map != MAP_FAILED || empty) && jsc_value_is_object(bridge)) {
    const auto size = static_cast<std::size_t>(sb.st_size);
    std::string make = "new ArrayBuffer(" + std::to_string(size) + ")";
    JSCValue* buffer = jsc_context_evaluate(js, make.c_str(), static_cast<gssize>(make.size()));
    gsize room = 0;
    void* to = buffer && jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &room) : nullptr;
    if (buffer && jsc_value_is_array_buffer(buffer) && room == size) {
      if (size) std::memcpy(to, map, size);
      JSCValue* r = jsc_value_object_invoke_method(bridge, "__held", G_TYPE_DOUBLE, static_cast<double>(token),
                                                   JSC_TYPE_VALUE, buffer, G_TYPE_NONE);
      if (r) g_object_unref(r);
    }
    if (buffer) g_object_unref(buffer);
  }
  if (map != MAP_FAILED) munmap(map, static_cast<std::size_t>(sb.st_size));
  g_object_unref(bridge);
  return TRUE;
}

void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function_variadic(js, "__qvBulkSend", G_CALLBACK(bulk_send), page, nullptr,
                                                 G_TYPE_NONE);
  jsc_context_set_value(js, "__qvBulkSend", fn);
  g_object_unref(fn);
  g_object_set_data_full(G_OBJECT(page), "qv-main-world", js, g_object_unref);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  // The libraries the application named for this process's own start (shell.cpp): nothing
  // this process starts inherits them.
  const char* preload = g_getenv("LD_PRELOAD");
  if (preload && *QV_WEBKIT_PRELOAD && std::strcmp(preload, QV_WEBKIT_PRELOAD) == 0) g_unsetenv("LD_PRELOAD");
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
