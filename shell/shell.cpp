#include "shell/shell.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/router.hpp"
#include "fs/fileio.hpp"
#include "shell/bridge_script.hpp"
#include "shell/drag_out.hpp"
#include "shell/launch_key.hpp"
#include "shell/window_state.hpp"

namespace qv::shell {

namespace {

constexpr const char* kScheme = "qv";
constexpr const char* kOrigin = "qv://localhost";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kIpcPrefix = "/ipc/";

class Shell;

// ---------------------------------------------------------------------------------------
// Work handed to the main thread from any thread, run in the order it was posted: channel
// messages posted before an answer reach the page before that answer.

class MainQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
  }
  // Called after each drained batch, to flush what the items gathered.
  std::function<void()> after_batch;

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(q->mu_);
      batch.swap(q->items_);
      q->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    if (q->after_batch) q->after_batch();
    return G_SOURCE_REMOVE;
  }
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

struct Window {
  std::uint64_t id = 0;
  std::string label;
  GtkWindow* win = nullptr;
  WebKitWebView* view = nullptr;
  WindowState state;
  bool drag_listen = false;
  bool drag_active = false;
  bool drag_dropping = false;
};

// ---------------------------------------------------------------------------------------
// Channels: one per "__CHANNEL__:<id>" of one call. Each message gets the next index under
// the channel's lock, so the order of indexes is the order of sending; the page puts
// deliveries back into index order in any case.

class ShellChannel : public Channel {
 public:
  ShellChannel(Shell* shell, std::uint64_t window, std::uint32_t id) : shell_(shell), window_(window), id_(id) {}
  void send(const OJson& message) override { send_text(message.dump()); }
  void send_text(const std::string& json_text) override;
  // Main thread, when the call is answered: the end delivery follows every message sent
  // so far; later messages are dropped.
  void finish();
  std::uint32_t id() const { return id_; }

 private:
  Shell* shell_;
  std::uint64_t window_;
  std::uint32_t id_;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

// The caller of one call: the window it came from and the channels it opened.
class CallCaller : public Caller {
 public:
  CallCaller(Shell* shell, std::uint64_t window) : shell_(shell), window_(window) {}
  std::shared_ptr<Channel> channel(std::uint32_t id) override {
    std::lock_guard l(mu_);
    for (auto& c : channels_)
      if (c->id() == id) return c;
    channels_.push_back(std::make_shared<ShellChannel>(shell_, window_, id));
    return channels_.back();
  }
  Status open_window(const std::string& label) override;
  void start_drag(std::vector<std::string> uris, std::function<void(Status)> done) override;
  std::vector<std::shared_ptr<ShellChannel>> take_channels() {
    std::lock_guard l(mu_);
    return std::move(channels_);
  }

 private:
  Shell* shell_;
  std::uint64_t window_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ShellChannel>> channels_;
};

// One scheme request waiting for its answer. Touched on the main thread only.
struct Pending {
  WebKitURISchemeRequest* request = nullptr;
  std::shared_ptr<CallCaller> caller;
  std::string name;
  std::uint64_t window = 0;
};

// WebKit hands a scheme response to the page in small pieces, one main-loop turn each, so a
// large answer (a folder of 100,000 entries is 9 MB of JSON) would take a second to arrive.
// A JSON answer from this size on goes to the calling window in one script evaluation
// instead; the scheme answer then only names it.
constexpr std::size_t kPostedAnswerFrom = 128 * 1024;

// A GPU shows as a render node; software GL asked for by the environment counts as none.
// QV_COMPOSITING=on or off overrides the guess.
bool gpu_available() {
  const char* force = g_getenv("QV_COMPOSITING");
  if (force && std::string(force) == "on") return true;
  if (force && std::string(force) == "off") return false;
  const char* soft = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (soft && *soft && std::string(soft) != "0" && std::string(soft) != "false") return false;
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir))
    if (g_str_has_prefix(name, "renderD")) found = true;
  g_dir_close(dir);
  return found;
}

// The script that hands a large answer to the page. Written as the one argument of a call
// (`__answer([token, JSON])`), the engine reads it with its JSON reader in one pass. An answer
// that holds the text "__proto__" goes inside a string literal instead (only ' and \ need
// escaping in compact JSON), for the page to parse with JSON.parse: in a script a
// "__proto__" key would set the object's prototype where JSON makes it a plain member.
std::string posted_answer_script(std::uint64_t token, const std::string& json) {
  std::string script;
  script.reserve(json.size() + json.size() / 32 + 96);
  script += "window.__QUORVANTILE__.__answer([";
  script += std::to_string(token);
  if (json.find("\"__proto__\"") == std::string::npos) {
    script += ',';
    script += json;
    script += "]);";
    return script;
  }
  script += ",null,'";
  for (std::size_t at = 0;;) {
    std::size_t next = json.find_first_of("\\'", at);
    script.append(json, at, (next == std::string::npos ? json.size() : next) - at);
    if (next == std::string::npos) break;
    script += '\\';
    script += json[next];
    at = next + 1;
  }
  script += "']);";
  return script;
}

// Makes sure every call gets exactly one answer, even when a handler drops its reply slot.
struct ReplySlot {
  Shell* shell;
  std::shared_ptr<Pending> pending;
  std::atomic<bool> done{false};
  void answer(Answer a);
  ~ReplySlot() {
    if (!done.load()) answer(Answer::error(fmt::format("The command {} ended without an answer", pending->name)));
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

SoupMessageHeaders* base_headers() {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  return h;
}

void finish_with(WebKitURISchemeRequest* req, int status, const char* content_type, GBytes* bytes,
                 SoupMessageHeaders* headers) {
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  // The header set replaces what set_content_type recorded, so the type goes in both.
  soup_message_headers_replace(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

void finish_text(WebKitURISchemeRequest* req, int status, const std::string& text) {
  finish_with(req, status, "text/plain; charset=utf-8", g_bytes_new(text.data(), text.size()), base_headers());
}

// ---------------------------------------------------------------------------------------

class Shell {
 public:
  Shell(ui::AppConfig config, RunOptions opts, std::string key, std::shared_ptr<AppState> st)
      : config_(std::move(config)), opts_(std::move(opts)), key_(std::move(key)), st_(std::move(st)) {
    queue_.after_batch = [this] { flush_all(); };
  }

  int run(bool automation);
  Status open_window(const std::string& label);
  void post(std::function<void()> fn) { queue_.post(std::move(fn)); }
  // Main thread: the toplevel of a window, null once it is closed.
  GtkWidget* window_widget(std::uint64_t id) {
    Window* w = find_window(id);
    return w ? GTK_WIDGET(w->win) : nullptr;
  }

  // Main thread: a channel delivery fragment for a window, sent with the next flush.
  void add_delivery(std::uint64_t window, std::string fragment) {
    auto& buf = deliveries_[window];
    if (!buf.empty()) buf += ',';
    buf += fragment;
  }
  // `posted`: for a large JSON answer, the script that hands it to the page (made on the
  // worker that answered, so the main loop only sends it), and its token.
  void answer(const std::shared_ptr<Pending>& p, Answer a, std::string posted = {}, std::uint64_t token = 0);
  std::uint64_t next_posted_token() { return posted_seq_.fetch_add(1) + 1; }

 private:
  Result<Window*> create_window(const std::string& label, bool automation);
  const ui::WindowConfig& window_config(const std::string& label) const;
  Window* find_window(WebKitWebView* view);
  Window* find_window(std::uint64_t id);
  void flush(std::uint64_t window);
  void flush_all() {
    std::vector<std::uint64_t> ids;
    for (auto& [id, buf] : deliveries_)
      if (!buf.empty()) ids.push_back(id);
    for (auto id : ids) flush(id);
  }
  void record_state(Window& w);
  void save_states();
  void restore_state(Window& w, const ui::WindowConfig& cfg);
  bool shell_op_allowed(const Window& w, const std::string& op) const;

  // Scheme handlers.
  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer self);
  void serve_page(WebKitURISchemeRequest* req, const std::string& path);
  void begin_call(WebKitURISchemeRequest* req, Window* w, const std::string& path);
  void dispatch(WebKitURISchemeRequest* req, std::uint64_t window, std::string name,
                std::map<std::string, std::string> headers, Bytes body, bool raw);
  friend struct BodyRead;
  void shell_op(Window& w, const std::string& op, const Json& args, std::shared_ptr<ReplySlot> slot);

  // Signals.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                   gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEvent* ev, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* ev, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* ev, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason r, gpointer self);
  static void on_automation_started(WebKitWebContext* ctx, WebKitAutomationSession* s, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* s, gpointer self);
  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint t, gpointer self);
  static void on_drag_leave(GtkWidget* w, GdkDragContext* c, guint t, gpointer self);
  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint t, gpointer self);
  static void on_drag_data(GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* d, guint info,
                           guint t, gpointer self);
  bool external_file_drag(Window* w, GdkDragContext* c);
  void emit_drag(Window& w, const std::string& type, int x, int y, const std::vector<std::string>* paths);

  ui::AppConfig config_;
  RunOptions opts_;
  std::string key_;
  std::shared_ptr<AppState> st_;
  MainQueue queue_;
  WebKitWebContext* ctx_ = nullptr;
  std::string state_path_;
  WindowStates saved_;    // as read at start
  WindowStates current_;  // as the windows are now (and were, for closed ones)
  std::map<std::uint64_t, std::unique_ptr<Window>> windows_;
  std::map<std::uint64_t, std::string> deliveries_;
  std::uint64_t next_window_ = 1;
  std::atomic<std::uint64_t> posted_seq_{0};
  bool automation_ = false;
  int automation_views_ = 0;
};

void ShellChannel::send_text(const std::string& json_text) {
  std::lock_guard l(mu_);
  if (closed_) return;
  std::uint64_t index = next_++;
  std::string fragment = fmt::format("[{},{},{}]", id_, index, json_text);
  Shell* shell = shell_;
  std::uint64_t window = window_;
  shell->post([shell, window, fragment = std::move(fragment)]() mutable {
    shell->add_delivery(window, std::move(fragment));
  });
}

void ShellChannel::finish() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  shell_->add_delivery(window_, fmt::format("[{},{},null,true]", id_, next_));
}

Status CallCaller::open_window(const std::string& label) { return shell_->open_window(label); }

void CallCaller::start_drag(std::vector<std::string> uris, std::function<void(Status)> done) {
  Shell* shell = shell_;
  std::uint64_t window = window_;
  shell->post([shell, window, uris = std::move(uris), done = std::move(done)]() mutable {
    GtkWidget* w = shell->window_widget(window);
    if (!w) return done(Err{"the window that started the drag is closed"});
    begin_drag_out(w, std::move(uris), done);
  });
}

void ReplySlot::answer(Answer a) {
  if (done.exchange(true)) return;
  Shell* s = shell;
  auto p = pending;
  std::string script;
  std::uint64_t token = 0;
  if (a.kind == Answer::Kind::Json && a.text.size() >= kPostedAnswerFrom) {
    token = s->next_posted_token();
    script = posted_answer_script(token, a.text);
    a.text.clear();
    a.text.shrink_to_fit();
  }
  s->post([s, p, a = std::move(a), script = std::move(script), token]() mutable {
    s->answer(p, std::move(a), std::move(script), token);
  });
}

void Shell::answer(const std::shared_ptr<Pending>& p, Answer a, std::string posted, std::uint64_t token) {
  if (!p->request) return;
  std::string opened;
  if (p->caller) {
    auto channels = p->caller->take_channels();
    for (auto& c : channels) {
      c->finish();
      if (!opened.empty()) opened += ',';
      opened += std::to_string(c->id());
    }
  }
  // The messages (and the end deliveries) go out before the answer itself.
  for (auto& [id, w] : windows_)
    if (deliveries_.count(id)) flush(id);

  SoupMessageHeaders* h = base_headers();
  if (!opened.empty()) soup_message_headers_append(h, "x-qv-channels", opened.c_str());
  GBytes* bytes = nullptr;
  const char* type = "application/json";
  switch (a.kind) {
    case Answer::Kind::Json: {
      Window* w = token ? find_window(p->window) : nullptr;
      if (token && !w) {
        // The window that asked is gone: nobody is left to take the answer.
        soup_message_headers_append(h, "x-qv-answer", "error");
        type = "text/plain; charset=utf-8";
        static const char kGone[] = "The window that asked for this answer is closed";
        bytes = g_bytes_new(kGone, sizeof kGone - 1);
      } else if (token) {
        // Sent before the scheme answer; the page takes either order.
        webkit_web_view_evaluate_javascript(w->view, posted.data(), static_cast<gssize>(posted.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        soup_message_headers_append(h, "x-qv-answer", "posted");
        soup_message_headers_append(h, "x-qv-token", std::to_string(token).c_str());
        bytes = g_bytes_new(nullptr, 0);
      } else {
        soup_message_headers_append(h, "x-qv-answer", "json");
        bytes = g_bytes_new(a.text.data(), a.text.size());
      }
      break;
    }
    case Answer::Kind::Bytes: {
      soup_message_headers_append(h, "x-qv-answer", "bytes");
      type = "application/octet-stream";
      auto* owned = new Bytes(std::move(a.bytes));
      bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         [](gpointer v) { delete static_cast<Bytes*>(v); }, owned);
      break;
    }
    case Answer::Kind::Error:
      soup_message_headers_append(h, "x-qv-answer", "error");
      type = "text/plain; charset=utf-8";
      bytes = g_bytes_new(a.text.data(), a.text.size());
      break;
  }
  finish_with(p->request, 200, type, bytes, h);
  g_object_unref(p->request);
  p->request = nullptr;
}

void Shell::flush(std::uint64_t id) {
  auto it = deliveries_.find(id);
  if (it == deliveries_.end()) return;
  std::string batch = std::move(it->second);
  deliveries_.erase(it);
  Window* w = find_window(id);
  if (!w || batch.empty()) return;
  std::string script = "window.__QUORVANTILE__&&window.__QUORVANTILE__.__deliver([" + batch + "]);";
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

Window* Shell::find_window(WebKitWebView* view) {
  for (auto& [id, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

Window* Shell::find_window(std::uint64_t id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

const ui::WindowConfig& Shell::window_config(const std::string& label) const {
  for (const auto& w : config_.windows)
    if (w.label == label) return w;
  // Later windows show the page of the first configured window with its sizes.
  return config_.windows.front();
}

// ---------------------------------------------------------------------------------------
// Windows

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
  if (!gpu_available()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  GdkRGBA bg{4 / 255.0, 9 / 255.0, 28 / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &bg);

  w->win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->win, cfg.title.empty() ? config_.product_name.c_str() : cfg.title.c_str());
  // The minimum inner size is the web view's own minimum.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), cfg.min_width, cfg.min_height);
  gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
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
  std::string url = std::string(kOrigin) + "/" + (cfg.url.empty() ? "index.html" : cfg.url);
  if (url.find("://localhost//") != std::string::npos) url = std::string(kOrigin) + cfg.url;
  webkit_web_view_load_uri(raw->view, url.c_str());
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

gboolean Shell::on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "qv-window-id"));
  if (Window* w = s->find_window(id)) s->record_state(*w);
  return FALSE;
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

void Shell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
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

// ---------------------------------------------------------------------------------------
// Native file drops from other programs, reported to a page that listens for them.

bool Shell::external_file_drag(Window* w, GdkDragContext* c) {
  if (!w || !w->drag_listen || gtk_drag_get_source_widget(c) != nullptr) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(c); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  return false;
}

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

gboolean Shell::on_drag_motion(GtkWidget* widget, GdkDragContext* c, gint x, gint y, guint t, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  Window* w = s->find_window(WEBKIT_WEB_VIEW(widget));
  if (!s->external_file_drag(w, c)) return FALSE;
  gdk_drag_status(c, GDK_ACTION_COPY, t);
  w->drag_active = true;
  s->emit_drag(*w, "over", x, y, nullptr);
  return TRUE;
}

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

gboolean Shell::on_drag_drop(GtkWidget* widget, GdkDragContext* c, gint, gint, guint t, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  Window* w = s->find_window(WEBKIT_WEB_VIEW(widget));
  if (!s->external_file_drag(w, c)) return FALSE;
  w->drag_dropping = true;
  gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), t);
  return TRUE;
}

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

// ---------------------------------------------------------------------------------------
// The page's scheme: GET serves the embedded files, POST /ipc/<name> is a command call.

void Shell::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  std::string method = m ? m : "GET";
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  if (method == "POST" && path.rfind(kIpcPrefix, 0) == 0) {
    Window* w = s->find_window(webkit_uri_scheme_request_get_web_view(req));
    s->begin_call(req, w, path);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    finish_text(req, 405, "Method not allowed");
    return;
  }
  s->serve_page(req, path);
}

void Shell::serve_page(WebKitURISchemeRequest* req, const std::string& path) {
  auto a = serve_asset(opts_.find_asset, path);
  if (!a) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page file for %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  if (a->content_type.rfind("text/html", 0) == 0) {
    // Pages outside the embedded table (test builds) get the configured policy as it stands.
    std::string policy = opts_.page_policy ? opts_.page_policy(config_, path) : std::string();
    if (policy.empty()) policy = config_.csp;
    if (!policy.empty()) soup_message_headers_append(h, "Content-Security-Policy", policy.c_str());
  }
  auto* body = new std::string(std::move(a->body));
  GBytes* bytes =
      g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer v) { delete static_cast<std::string*>(v); }, body);
  finish_with(req, 200, a->content_type.c_str(), bytes, h);
}

// Reads a request body without blocking the main loop: large non-blocking reads while data
// is there, a poll source when the stream has to wait.
struct BodyRead {
  Shell* shell;
  WebKitURISchemeRequest* req;
  std::uint64_t window;
  std::string name;
  std::map<std::string, std::string> headers;
  bool raw;
  GInputStream* in;
  Bytes data;
  std::size_t len = 0;

  // True when finished (dispatched or failed); false when it waits for more.
  bool pump() {
    GPollableInputStream* p = G_POLLABLE_INPUT_STREAM(in);
    for (;;) {
      if (data.size() - len < (1u << 20)) data.resize(std::max<std::size_t>(data.size() * 2, len + (4u << 20)));
      GError* e = nullptr;
      gssize n = g_pollable_input_stream_read_nonblocking(p, data.data() + len, data.size() - len, nullptr, &e);
      if (n > 0) {
        len += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        data.resize(len);
        shell->dispatch(req, window, std::move(name), std::move(headers), std::move(data), raw);
        return true;
      }
      if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_error_free(e);
        GSource* src = g_pollable_input_stream_create_source(p, nullptr);
        g_source_set_callback(src, G_SOURCE_FUNC(+[](GObject*, gpointer self) -> gboolean {
                                auto* r = static_cast<BodyRead*>(self);
                                if (!r->pump()) return G_SOURCE_CONTINUE;
                                delete r;
                                return G_SOURCE_REMOVE;
                              }),
                              this, nullptr);
        g_source_attach(src, nullptr);
        g_source_unref(src);
        return false;
      }
      finish_text(req, 400, fmt::format("The request body could not be read: {}", e ? e->message : "?"));
      if (e) g_error_free(e);
      return true;
    }
  }
  ~BodyRead() {
    g_object_unref(in);
    g_object_unref(req);
  }
};

void Shell::begin_call(WebKitURISchemeRequest* req, Window* w, const std::string& path) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  const char* given = in ? soup_message_headers_get_one(in, "x-qv-key") : nullptr;
  if (!w || !given || !key_matches(key_, given)) {
    finish_text(req, 403, "Forbidden");
    return;
  }
  gchar* name = g_uri_unescape_string(path.c_str() + std::strlen(kIpcPrefix), nullptr);
  if (!name) {
    finish_text(req, 400, "Bad command name");
    return;
  }
  std::map<std::string, std::string> headers;
  soup_message_headers_foreach(
      in,
      [](const char* n, const char* v, gpointer out) {
        std::string key = lower(n);
        if (key == "x-qv-key") return;
        (*static_cast<std::map<std::string, std::string>*>(out))[key] = v;
      },
      &headers);
  const char* ct = soup_message_headers_get_content_type(in, nullptr);
  bool raw = !(ct && std::strcmp(ct, "application/json") == 0);

  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  if (!body || !G_IS_POLLABLE_INPUT_STREAM(body) ||
      !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(body))) {
    // No body at all (an empty POST), or one that cannot be polled: only the first is expected.
    if (body) {
      finish_text(req, 400, "The request body could not be read");
      g_object_unref(body);
    } else {
      dispatch(req, w->id, name, std::move(headers), {}, raw);
    }
    g_free(name);
    return;
  }
  auto* r = new BodyRead{this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), w->id, name, std::move(headers), raw,
                         body, {}};
  g_free(name);
  goffset announced = soup_message_headers_get_content_length(in);
  if (announced > 0 && announced <= (1ll << 31)) r->data.resize(static_cast<std::size_t>(announced) + 1);
  if (r->pump()) delete r;
}

void Shell::dispatch(WebKitURISchemeRequest* req, std::uint64_t window, std::string name,
                     std::map<std::string, std::string> headers, Bytes body, bool raw) {
  auto pending = std::make_shared<Pending>();
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  pending->caller = std::make_shared<CallCaller>(this, window);
  pending->name = name;
  pending->window = window;
  auto slot = std::make_shared<ReplySlot>();
  slot->shell = this;
  slot->pending = pending;

  CommandCall call;
  call.name = name;
  call.headers = std::move(headers);
  call.caller = pending->caller;
  if (raw) {
    call.body = std::move(body);
  } else if (!body.empty()) {
    call.args = Json::parse(body.begin(), body.end(), nullptr, false);
    if (call.args.is_discarded()) {
      slot->answer(Answer::error(fmt::format("The arguments of {} are not valid JSON", name)));
      return;
    }
  }
  call.reply = [slot](Answer a) { slot->answer(std::move(a)); };

  if (name.rfind("plugin:", 0) == 0) {
    Window* w = find_window(window);
    if (!w) return;  // the window went while the body was read; the slot answers
    shell_op(*w, name.substr(7), call.args, slot);
    return;
  }
  if (opts_.before_router && opts_.before_router(st_, call)) return;
  if (!invoke_handler(st_, std::move(call))) slot->answer(Answer::error(command_not_found_text(name)));
}

// ---------------------------------------------------------------------------------------
// The shell's own operations, open to the windows a grant of the configuration names.

bool Shell::shell_op_allowed(const Window& w, const std::string& op) const {
  // Windows opened later ("win-…") get what the main window gets: the page is the same, and
  // its Quit, zoom and drops should work there too.
  const bool later = w.label.rfind("win-", 0) == 0;
  for (const auto& cap : config_.capabilities) {
    bool window_ok = false;
    for (const auto& pattern : cap.windows)
      if (g_pattern_match_simple(pattern.c_str(), w.label.c_str()) ||
          (later && g_pattern_match_simple(pattern.c_str(), "main")))
        window_ok = true;
    if (!window_ok) continue;
    for (const auto& p : cap.permissions)
      if (p == op) return true;
  }
  return false;
}

void Shell::shell_op(Window& w, const std::string& op, const Json& args, std::shared_ptr<ReplySlot> slot) {
  static const std::map<std::string, std::string> kPermission = {{"window.close", "window:close"},
                                                                 {"window.set_title", "window:set-title"},
                                                                 {"webview.set_zoom", "webview:set-zoom"},
                                                                 {"webview.drag_drop", "webview:drag-drop"}};
  auto perm = kPermission.find(op);
  if (perm == kPermission.end()) {
    slot->answer(Answer::error(fmt::format("Shell operation {} not found", op)));
    return;
  }
  if (!shell_op_allowed(w, perm->second)) {
    slot->answer(Answer::error(fmt::format("{} not allowed for window {}", perm->second, w.label)));
    return;
  }
  if (op == "window.close") {
    slot->answer(Answer::null());
    GtkWidget* win = GTK_WIDGET(w.win);
    record_state(w);
    // After the answer has gone out.
    post([win] { gtk_widget_destroy(win); });
  } else if (op == "window.set_title") {
    auto it = args.find("title");
    if (it == args.end() || !it->is_string()) {
      slot->answer(Answer::error("set_title needs a text `title`"));
      return;
    }
    gtk_window_set_title(w.win, it->get<std::string>().c_str());
    slot->answer(Answer::null());
  } else if (op == "webview.set_zoom") {
    auto it = args.find("factor");
    if (it == args.end() || !it->is_number() || !(it->get<double>() > 0) || it->get<double>() > 10) {
      slot->answer(Answer::error("set_zoom needs a number `factor` above 0 and at most 10"));
      return;
    }
    webkit_web_view_set_zoom_level(w.view, it->get<double>());
    slot->answer(Answer::null());
  } else if (op == "webview.drag_drop") {
    auto it = args.find("listen");
    w.drag_listen = it == args.end() || !it->is_boolean() || it->get<bool>();
    slot->answer(Answer::null());
  }
}

// ---------------------------------------------------------------------------------------
// Local files for the page ("asset://localhost/<absolute path>"): pictures and media.

void Shell::on_asset_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* p = webkit_uri_scheme_request_get_path(req);
  gchar* path = p ? g_uri_unescape_string(p, nullptr) : nullptr;
  auto fail = [req](const std::string& text) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
  };
  if (!path || path[0] != '/') {
    g_free(path);
    fail("Not an absolute path");
    return;
  }
  auto fd = open_regular_read(path);
  if (!fd) {
    g_free(path);
    fail(fd.error());
    return;
  }
  struct stat sb {};
  ::fstat(fd->get(), &sb);
  // Back to blocking reads: the stream is read by GIO's own threads.
  int raw = fd->release();
  ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path, nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  GInputStream* in = g_unix_input_stream_new(raw, TRUE);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, sb.st_size);
  webkit_uri_scheme_response_set_content_type(resp, mime ? mime : "application/octet-stream");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Access-Control-Allow-Origin", kOrigin);
  soup_message_headers_replace(h, "Content-Type", mime ? mime : "application/octet-stream");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_free(mime);
  g_free(type);
  g_free(path);
}

// ---------------------------------------------------------------------------------------
// Browser automation (WebKitWebDriver): the driver asks for each web view it controls.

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
  std::string label = s->automation_views_ == 0 ? s->config_.windows.front().label
                                                : fmt::format("win-automation-{}", s->automation_views_);
  ++s->automation_views_;
  auto w = s->create_window(label, true);
  if (!w) return nullptr;
  return (*w)->view;
}

// ---------------------------------------------------------------------------------------

int Shell::run(bool automation) {
  automation_ = automation;
  state_path_ = window_state_path(config_.identifier);
  saved_ = load_window_states(state_path_);

  // The web view's own storage (local storage, IndexedDB) persists in the per-user folders.
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  std::string data_dir = std::string(data_home) + "/" + config_.identifier;
  std::string cache_dir = std::string(cache_home) + "/" + config_.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  ctx_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(ctx_, kScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx_, kAssetScheme, on_asset_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);

  if (automation) {
    webkit_web_context_set_automation_allowed(ctx_, TRUE);
    g_signal_connect(ctx_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  auto quit = [](gpointer self) -> gboolean {
    auto* s = static_cast<Shell*>(self);
    for (auto& [id, w] : s->windows_) s->record_state(*w);
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, this);
  g_unix_signal_add(SIGINT, quit, this);

  // Ready: the configured windows, in order. Under automation the driver asks for them.
  if (!automation) {
    for (const auto& wc : config_.windows) {
      if (!wc.create) continue;
      auto w = create_window(wc.label, false);
      if (!w) {
        std::fprintf(stderr, "Failed to setup app: %s\n", w.error().c_str());
        return 1;
      }
    }
  }
  // The set-up hook reports no failure of its own; its failures never stop start-up.
  if (opts_.setup) opts_.setup();
  gtk_main();
  save_states();
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

namespace {

struct ConfigThread {
  std::function<ui::AppConfig()> build;
  ui::AppConfig result;
  std::string failure;
};

void* build_config_thread(void* p) {
  pthread_setname_np(pthread_self(), "app-context");
  auto* t = static_cast<ConfigThread*>(p);
  try {
    t->result = t->build();
  } catch (const std::exception& e) {
    t->failure = e.what();
  }
  return nullptr;
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  auto key = make_launch_key();
  if (!key) {
    std::fprintf(stderr, "Quorvantile: the system's random source failed\n");
    return 1;
  }
  auto st = std::make_shared<AppState>();

  // The configuration is built on a thread of its own with an 8 MiB stack.
  ConfigThread ct{options.build_config, {}, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  int rc = pthread_create(&th, &attr, build_config_thread, &ct);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 1;
  }
  pthread_join(th, nullptr);
  if (!ct.failure.empty() || ct.result.windows.empty()) {
    std::fprintf(stderr, "Quorvantile: the application configuration could not be built%s%s\n",
                 ct.failure.empty() ? "" : ": ", ct.failure.c_str());
    return 1;
  }

  g_set_prgname("quorvantile");
  g_set_application_name(ct.result.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Quorvantile: cannot open the display\n");
    return 1;
  }
  static Shell* shell = new Shell(std::move(ct.result), std::move(options), std::move(*key), std::move(st));
  return shell->run(automation);
}

}  // namespace qv::shell
