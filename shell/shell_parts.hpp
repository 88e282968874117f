#pragma once
// What the shell's parts share: the main-thread queue, windows, channels, the pending
// calls and the Shell itself. Only the shell's own files include this.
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

#include "app/router/router.hpp"
#include "shell/bridge_script.hpp"
#include "shell/launch_key.hpp"
#include "shell/window_state.hpp"
#include "shell/shell.hpp"
#include "shell/timing_marks.hpp"

namespace qv::shell::detail {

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
  // Position and size of the last configure event, on the root window.
  GdkRectangle placed{0, 0, 0, 0};
  bool drag_listen = false;
  bool drag_active = false;
  bool drag_dropping = false;
  // Request bodies the page sent ahead of their call by the bulk road (calls.cpp), by token.
  std::map<std::uint64_t, Bytes> staged;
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
  bool takes_answer_ahead() const override { return true; }
  void answer_ahead(std::string_view elements) override;

  // Once the command has answered: what went ahead; the elements gathered but not yet sent
  // go to `held` (for an answer that left them all to the caller), or are dropped.
  AnswerAhead take_ahead(std::string* held = nullptr) {
    std::lock_guard l(mu_);
    if (held) held->swap(gathered_);
    gathered_.clear();
    gathered_.shrink_to_fit();
    return std::move(ahead_);
  }

 private:
  Shell* shell_;
  std::uint64_t window_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ShellChannel>> channels_;
  AnswerAhead ahead_;
  std::string gathered_;
};

// One call waiting for its answer, asked by a scheme request or by a script message (the
// call road, calls.cpp). Touched on the main thread only.
// Several calls the page posted in one script message: one reply holds all their answers,
// four texts each in the order they were asked, and goes once the last has answered.
struct ReplyBatch {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::uint64_t window = 0;
  std::vector<std::string> parts;
  // Calls not answered yet, and one more while the message is still being read.
  std::size_t left = 0;
};

struct Pending {
  WebKitURISchemeRequest* request = nullptr;
  // A call by script message: the page's promise, and the script context its answer is made in.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  // Or one call of several in a message: the shared reply and this call's place in it.
  std::shared_ptr<ReplyBatch> batch;
  std::size_t slot = 0;
  std::shared_ptr<CallCaller> caller;
  std::string name;
  std::uint64_t window = 0;
  // The page can take a bytes answer by the bulk road (it sent `x-qv-bulk`).
  bool bulk = false;
};

// WebKit hands a scheme response to the page in small pieces, one main-loop turn each, so a
// large answer (a folder of 100,000 entries is 9 MB of JSON) would take a second to arrive.
// A JSON answer from this size on goes to the calling window in one script evaluation
// instead; the scheme answer then only names it.
constexpr std::size_t kPostedAnswerFrom = 128 * 1024;
// The size of each script such an answer goes in (see answer_scripts).
constexpr std::size_t kPostedAnswerPiece = 256 * 1024;
// How long a channel delivery waits for others to share its script.
constexpr guint kDeliveryGatherMs = 8;
// The most delivery text an answer carries in its header.
constexpr std::size_t kCarriedDeliveries = 32 * 1024;

// A GPU shows as a render node; software GL asked for by the environment counts as none.
// QV_COMPOSITING=on or off overrides the guess.
inline bool gpu_available() {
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

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

inline SoupMessageHeaders* base_headers() {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  return h;
}

inline void finish_with(WebKitURISchemeRequest* req, int status, const char* content_type, GBytes* bytes,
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

inline void finish_text(WebKitURISchemeRequest* req, int status, const std::string& text) {
  finish_with(req, status, "text/plain; charset=utf-8", g_bytes_new(text.data(), text.size()), base_headers());
}

// ---------------------------------------------------------------------------------------

class Shell {
 public:
  Shell(ui::AppConfig config, RunOptions opts, std::string key, std::shared_ptr<AppState> st)
      : config_(std::move(config)), opts_(std::move(opts)), key_(std::move(key)), st_(std::move(st)) {
    queue_.after_batch = [this] { flush_soon(); };
  }
  ~Shell() {
    if (flush_timer_) g_source_remove(flush_timer_);
  }

  int run(bool automation);
  Status open_window(const std::string& label);
  // Any thread: a drag of these URIs out of the window, begun on the main thread; `done`
  // gets the outcome once the drag has begun or failed.
  void start_drag(std::uint64_t window, std::vector<std::string> uris, std::function<void(Status)> done);
  void post(std::function<void()> fn) { queue_.post(std::move(fn)); }

  // Main thread: a channel delivery fragment for a window, sent with the next flush.
  void add_delivery(std::uint64_t window, std::string fragment) {
    auto& buf = deliveries_[window];
    if (!buf.empty()) buf += ',';
    buf += fragment;
  }
  // `posted`: for a large JSON answer, the scripts that hand it to the page in order (made
  // on the worker that answered, so the main loop only sends them), and its token.
  void answer(const std::shared_ptr<Pending>& p, Answer a, std::vector<std::string> posted = {},
              std::uint64_t token = 0);
  std::uint64_t next_posted_token() { return posted_seq_.fetch_add(1) + 1; }
  // Main thread: one script evaluated in a window, if it is still open.
  void run_script(std::uint64_t window, const std::string& script);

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
  // Deliveries wait a few milliseconds for company: a transfer sends a message for every
  // piece, and each script costs the web process a parse and a run of its own, so a
  // message a script took as much of its time as the page's work for the transfer.
  // An answer takes its window's waiting deliveries along (see answer), so none of a
  // call's messages waits longer than its answer.
  void flush_soon() {
    if (flush_timer_ || deliveries_.empty()) return;
    flush_timer_ = g_timeout_add(kDeliveryGatherMs, +[](gpointer self) -> gboolean {
      auto* s = static_cast<Shell*>(self);
      s->flush_timer_ = 0;
      s->flush_all();
      return G_SOURCE_REMOVE;
    }, this);
  }
  // The waiting deliveries of a window as the header value an answer carries them in, or
  // empty when they are not plain printable ASCII or too long for a header (they then go
  // by script before the answer, as every delivery did before).
  std::string take_carried(std::uint64_t window);
  static void paint_window_dark(GtkWindow* win, std::uint32_t rgba);
  void record_state(Window& w);
  void save_states();
  void restore_state(Window& w, const ui::WindowConfig& cfg);
  bool shell_op_allowed(const Window& w, const std::string& op) const;

  // The call road: a script message from the page with a promise for its answer (calls.cpp).
  static gboolean on_call_message(WebKitUserContentManager* ucm, JSCValue* v, WebKitScriptMessageReply* reply,
                                  gpointer self);
  void answer_by_reply(const std::shared_ptr<Pending>& p, Answer a, std::vector<std::string> posted,
                       std::uint64_t token, std::string opened, std::string carried);
  // One call of a batch answered: its four texts kept, and the reply sent with the last.
  void answer_in_batch(const std::shared_ptr<ReplyBatch>& b, std::size_t slot, std::string kind, std::string opened,
                       std::string payload);
  void batch_answered(const std::shared_ptr<ReplyBatch>& b);
  void begin_batch(Window* w, JSCValue* v, WebKitScriptMessageReply* reply, JSCContext* js, guint calls);

  // Scheme handlers.
  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer self);
  void serve_page(WebKitURISchemeRequest* req, const std::string& path);
  void begin_call(WebKitURISchemeRequest* req, Window* w, const std::string& path);
  void dispatch(WebKitURISchemeRequest* req, std::uint64_t window, std::string name,
                std::map<std::string, std::string> headers, Bytes body, bool raw,
                std::shared_ptr<Pending> pending = nullptr);
  friend struct BodyRead;
  void shell_op(Window& w, const std::string& op, const Json& args, std::shared_ptr<ReplySlot> slot);

  // Signals.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                   gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEvent* ev, gpointer self);
  static void hide_tooltip(GtkWindow* owner);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* ev, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* ev, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_page_mark(WebKitUserContentManager* ucm, WebKitJavascriptResult* r, gpointer self);
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* m, gpointer self);
  // Sends the memory file `fd` (taken) as the held answer `token`.
  void hand_over(Window& w, std::uint64_t token, int fd);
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
  guint flush_timer_ = 0;
  std::uint64_t next_window_ = 1;
  std::atomic<std::uint64_t> posted_seq_{0};
  bool automation_ = false;
  int automation_views_ = 0;
  bool page_served_ = false;
  bool first_answer_ = false;
};


}  // namespace qv::shell::detail
