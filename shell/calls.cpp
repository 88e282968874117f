// The command bridge: channels, answers, request bodies, dispatch and the shell's own operations.
#include "shell/shell_parts.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <new>
#include <span>

#include <gio/gunixfdlist.h>

#include "app/errors.hpp"
#include "shell/call_message.hpp"
#include "shell/memory_file.hpp"

namespace qv::shell::detail {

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
  shell_->start_drag(window_, std::move(uris), std::move(done));
}

// Elements gather until they fill a piece of the usual size, which goes to the page at once.
void CallCaller::answer_ahead(std::string_view elements) {
  std::string script;
  {
    std::lock_guard l(mu_);
    if (!gathered_.empty()) gathered_ += ',';
    gathered_ += elements;
    if (gathered_.size() < kPostedAnswerPiece) return;
    if (!ahead_.token) ahead_.token = shell_->next_posted_token();
    ahead_.add(gathered_);
    script = part_script(ahead_.token, gathered_);
    gathered_.clear();
  }
  Shell* s = shell_;
  s->post([s, window = window_, script = std::move(script)] { s->run_script(window, script); });
}

void ReplySlot::answer(Answer a) {
  if (done.exchange(true)) return;
  Shell* s = shell;
  auto p = pending;
  std::vector<std::string> scripts;
  std::uint64_t token = 0;
  std::string held;
  const AnswerAhead ahead = p->caller ? p->caller->take_ahead(&held) : AnswerAhead{};
  if (a.kind == Answer::Kind::Json && a.all_ahead) {
    // Every element came through answer_ahead: what has not gone yet ends the array there,
    // or, when nothing went, is the whole array.
    a.all_ahead = false;
    if (ahead.token) scripts = held_scripts(ahead.token, held, kPostedAnswerPiece);
    else a.text = "[" + held + "]";
  } else if (a.kind == Answer::Kind::Json && ahead.token && ahead.begins(a.text)) {
    scripts = rest_scripts(ahead.token, a.text, ahead.sent, kPostedAnswerPiece);
  }
  if (!scripts.empty()) {
    token = ahead.token;
    a.text.clear();
    a.text.shrink_to_fit();
  } else if (a.kind == Answer::Kind::Json && a.text.size() >= kPostedAnswerFrom) {
    // (Pieces that went ahead of an answer that does not begin with them stay unclaimed.)
    token = s->next_posted_token();
    scripts = answer_scripts(token, a.text, kPostedAnswerPiece);
    a.text.clear();
    a.text.shrink_to_fit();
  }
  s->post([s, p, a = std::move(a), scripts = std::move(scripts), token]() mutable {
    s->answer(p, std::move(a), std::move(scripts), token);
  });
}

namespace {

const char kWindowGone[] = "The window that asked for this answer is closed";

// A large answer's scripts, evaluated in the asking window before its answer goes.
void run_scripts(Window& w, const std::vector<std::string>& scripts) {
  for (const auto& script : scripts)
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace

void Shell::run_script(std::uint64_t window, const std::string& script) {
  if (Window* w = find_window(window)) run_scripts(*w, {script});
}

void Shell::answer(const std::shared_ptr<Pending>& p, Answer a, std::vector<std::string> posted,
                   std::uint64_t token) {
  if (!first_answer_) {
    first_answer_ = true;
    mark("first-answer");
  }
  if (!posted.empty()) mark("answer-posted");
  if (marks_on()) mark("answered:" + p->name);
  if (!p->request && !p->reply && !p->batch) return;
  std::string opened;
  if (p->caller) {
    auto channels = p->caller->take_channels();
    for (auto& c : channels) {
      c->finish();
      if (!opened.empty()) opened += ',';
      opened += std::to_string(c->id());
    }
  }
  if (p->reply || p->batch) {
    // The reply is a script value, not a header: all of the asking window's waiting
    // deliveries ride in it, whatever their text and length (a batch's in its last answer).
    std::string carried;
    if (auto it = p->reply ? deliveries_.find(p->window) : deliveries_.end(); it != deliveries_.end()) {
      carried = std::move(it->second);
      deliveries_.erase(it);
    }
    flush_all();
    answer_by_reply(p, std::move(a), std::move(posted), token, std::move(opened), std::move(carried));
    return;
  }
  // The messages (and the end deliveries) reach the page before the answer itself: the
  // asking window's ride in the answer's header, which the page hands on before it looks at
  // the answer; other windows' go out now.
  const std::string carried = take_carried(p->window);
  flush_all();

  SoupMessageHeaders* h = base_headers();
  if (!opened.empty()) soup_message_headers_append(h, "x-qv-channels", opened.c_str());
  if (!carried.empty()) soup_message_headers_append(h, "x-qv-deliver", carried.c_str());
  GBytes* bytes = nullptr;
  const char* type = "application/json";
  // Large bytes take the bulk road in a memory file: the answer's own when it is held in
  // one (sent as it is, never copied), else a new one.
  Window* bulk_window = nullptr;
  int bulk_fd = -1;
  if (a.kind == Answer::Kind::Bytes && p->bulk && (a.file ? a.file->size() : a.bytes.size()) >= kBulkFrom &&
      (bulk_window = find_window(p->window)))
    bulk_fd = a.file ? ::fcntl(a.file->fd(), F_DUPFD_CLOEXEC, 0) : memory_file(a.bytes.data(), a.bytes.size());
  // Otherwise bytes held in a memory file go to the page from a mapping of it, which lives
  // as long as the page's copy of the answer does; one that cannot be mapped is an error.
  std::span<const std::uint8_t> held;
  if (a.kind == Answer::Kind::Bytes && a.file && bulk_fd < 0) {
    try {
      held = a.file->view();
    } catch (const std::bad_alloc&) {
      a = Answer::error(os_error_text(ENOMEM));
    }
  }
  switch (a.kind) {
    case Answer::Kind::Json: {
      Window* w = token ? find_window(p->window) : nullptr;
      if (token && !w) {
        // The window that asked is gone: nobody is left to take the answer.
        soup_message_headers_append(h, "x-qv-answer", "error");
        type = "text/plain; charset=utf-8";
        bytes = g_bytes_new(kWindowGone, sizeof kWindowGone - 1);
      } else if (token) {
        // Sent before the scheme answer; the page takes either order.
        run_scripts(*w, posted);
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
      if (bulk_fd >= 0) {
        const std::uint64_t held_token = next_posted_token();
        hand_over(*bulk_window, held_token, bulk_fd);
        // On its way by the bulk road; the page takes it in either order with this answer.
        soup_message_headers_append(h, "x-qv-answer", "held");
        soup_message_headers_append(h, "x-qv-token", std::to_string(held_token).c_str());
        bytes = g_bytes_new(nullptr, 0);
        break;
      }
      soup_message_headers_append(h, "x-qv-answer", "bytes");
      type = "application/octet-stream";
      if (a.file) {
        using Held = std::shared_ptr<const ByteFile>;
        auto* owner = new Held(std::move(a.file));
        bytes = g_bytes_new_with_free_func(held.data(), held.size(),
                                           [](gpointer v) { delete static_cast<Held*>(v); }, owner);
        break;
      }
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

// The call road. The page posts [key, name, headers as JSON text, arguments as JSON text, or
// null when the body went ahead by the bulk road] to the "qvCall" script message handler and
// gets a promise of the reply, [kind, opened channels, carried deliveries, payload]: one
// message each way between the processes and no request or response objects, where a call
// through the page's scheme costs WebKit's loader a request, a response and a body stream.
namespace {

JSCValue* reply_value(JSCContext* js, const std::string& kind, const std::string& opened, const std::string& carried,
                      const std::string& payload) {
  // JSON text and the delivery fragments never hold a NUL (JSON escapes every control character).
  const char* parts[] = {kind.c_str(), opened.c_str(), carried.c_str(), payload.c_str(), nullptr};
  return jsc_value_new_array_from_strv(js, parts);
}

void reply_with(WebKitScriptMessageReply* reply, JSCValue* v) {
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// The text at `i` of the message, none when it is not a text.
std::optional<std::string> text_at(JSCValue* array, guint i) {
  JSCValue* v = jsc_value_object_get_property_at_index(array, i);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    GBytes* b = jsc_value_to_string_as_bytes(v);
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
    out.emplace(d ? d : "", n);
    g_bytes_unref(b);
  }
  if (v) g_object_unref(v);
  return out;
}

// [key, then name, headers and arguments for each call]: a message of more than one call is a
// batch, answered by one reply once all of them are.
guint calls_in(JSCValue* v) {
  JSCValue* len = jsc_value_object_get_property(v, "length");
  const gint32 n = len ? jsc_value_to_int32(len) : 0;
  if (len) g_object_unref(len);
  return n > 4 && (n - 1) % 3 == 0 ? static_cast<guint>(n - 1) / 3 : 1;
}

}  // namespace

gboolean Shell::on_call_message(WebKitUserContentManager* ucm, JSCValue* v, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* s = static_cast<Shell*>(self);
  JSCContext* js = jsc_value_get_context(v);
  const guint calls = jsc_value_is_array(v) ? calls_in(v) : 1;
  auto refuse = [&](const std::string& text) {
    if (calls == 1) {
      reply_with(reply, reply_value(js, "error", "", "", text));
      return TRUE;
    }
    std::vector<const char*> parts;
    for (guint i = 0; i < calls; i++) parts.insert(parts.end(), {"error", "", "", text.c_str()});
    parts.push_back(nullptr);
    reply_with(reply, jsc_value_new_array_from_strv(js, parts.data()));
    return TRUE;
  };
  // Only our own page in our own web view may call, with the key of this run, as on the scheme.
  Window* w = s->find_window(static_cast<std::uint64_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(ucm), "qv-window-id"))));
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  const std::string own = std::string(kOrigin) + "/";
  if (!w || !uri || std::strncmp(uri, own.c_str(), own.size()) != 0 || !jsc_value_is_array(v)) return refuse("Forbidden");
  if (calls > 1) {
    s->begin_batch(w, v, reply, js, calls);
    return TRUE;
  }
  auto m = read_call_message(s->key_, text_at(v, 0), text_at(v, 1), text_at(v, 2), text_at(v, 3));
  if (!m) return refuse(m.error());
  Bytes body;
  const bool raw = !m->args;
  if (m->ahead) {
    auto it = w->staged.find(*m->ahead);
    if (it == w->staged.end())
      return refuse("The request body could not be read: nothing was sent ahead under its token");
    body = std::move(it->second);
    w->staged.erase(it);
  } else {
    body.assign(m->args->begin(), m->args->end());
  }
  auto pending = std::make_shared<Pending>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(js));
  // The page on this road always has the module: large bytes answers go to it as memory files.
  pending->bulk = true;
  s->dispatch(nullptr, w->id, std::move(m->name), std::move(m->headers), std::move(body), raw, std::move(pending));
  return TRUE;
}

void Shell::answer_by_reply(const std::shared_ptr<Pending>& p, Answer a, std::vector<std::string> posted,
                            std::uint64_t token, std::string opened, std::string carried) {
  std::string kind = "error";
  std::string payload;
  Window* w = find_window(p->window);
  if (!w) {
    payload = kWindowGone;
  } else if (a.kind == Answer::Kind::Json && token) {
    // Sent before the reply; the page takes either order.
    run_scripts(*w, posted);
    kind = "posted";
    payload = std::to_string(token);
  } else if (a.kind == Answer::Kind::Json) {
    kind = "json";
    payload = std::move(a.text);
  } else if (a.kind == Answer::Kind::Bytes) {
    // By the bulk road whatever their size (a reply carries no ArrayBuffer), the answer's own
    // memory file when it is held in one.
    int fd = a.file ? ::fcntl(a.file->fd(), F_DUPFD_CLOEXEC, 0) : memory_file(a.bytes.data(), a.bytes.size());
    if (fd < 0) {
      payload = os_error_text(errno);
    } else {
      const std::uint64_t held = next_posted_token();
      hand_over(*w, held, fd);
      kind = "held";
      payload = std::to_string(held);
    }
  } else {
    payload = std::move(a.text);
  }
  if (p->batch) {
    auto b = std::move(p->batch);
    answer_in_batch(b, p->slot, std::move(kind), std::move(opened), std::move(payload));
    return;
  }
  reply_with(p->reply, reply_value(p->js, kind, opened, carried, payload));
  webkit_script_message_reply_unref(p->reply);
  p->reply = nullptr;
  g_object_unref(p->js);
  p->js = nullptr;
}

// A batch: every call read and dispatched as a call of its own (one the message does not hold
// well is answered with its refusal in its place), and the reply made once the last answers.
// The page asks this for calls it wants back together, such as the listings of a walk:
// one message each way instead of one a call.
void Shell::begin_batch(Window* w, JSCValue* v, WebKitScriptMessageReply* reply, JSCContext* js, guint calls) {
  auto b = std::make_shared<ReplyBatch>();
  b->reply = webkit_script_message_reply_ref(reply);
  b->js = JSC_CONTEXT(g_object_ref(js));
  b->window = w->id;
  b->parts.resize(std::size_t{calls} * 4);
  b->left = std::size_t{calls} + 1;
  const auto given = text_at(v, 0);
  for (guint i = 0; i < calls; i++) {
    auto m = read_call_message(key_, given, text_at(v, 1 + 3 * i), text_at(v, 2 + 3 * i), text_at(v, 3 + 3 * i));
    if (!m) {
      answer_in_batch(b, i, "error", "", m.error());
      continue;
    }
    Bytes body;
    const bool raw = !m->args;
    if (m->ahead) {
      auto it = w->staged.find(*m->ahead);
      if (it == w->staged.end()) {
        answer_in_batch(b, i, "error", "", "The request body could not be read: nothing was sent ahead under its token");
        continue;
      }
      body = std::move(it->second);
      w->staged.erase(it);
    } else {
      body.assign(m->args->begin(), m->args->end());
    }
    auto pending = std::make_shared<Pending>();
    pending->batch = b;
    pending->slot = i;
    pending->bulk = true;
    dispatch(nullptr, w->id, std::move(m->name), std::move(m->headers), std::move(body), raw, std::move(pending));
  }
  batch_answered(b);
}

void Shell::answer_in_batch(const std::shared_ptr<ReplyBatch>& b, std::size_t slot, std::string kind,
                            std::string opened, std::string payload) {
  b->parts[slot * 4] = std::move(kind);
  b->parts[slot * 4 + 1] = std::move(opened);
  b->parts[slot * 4 + 3] = std::move(payload);
  batch_answered(b);
}

void Shell::batch_answered(const std::shared_ptr<ReplyBatch>& b) {
  if (--b->left) return;
  // The window's waiting deliveries ride in the first answer, which the page takes first.
  if (auto it = deliveries_.find(b->window); it != deliveries_.end()) {
    b->parts[2] = std::move(it->second);
    deliveries_.erase(it);
  }
  flush_all();
  std::vector<const char*> parts;
  parts.reserve(b->parts.size() + 1);
  for (const auto& t : b->parts) parts.push_back(t.c_str());
  parts.push_back(nullptr);
  reply_with(b->reply, jsc_value_new_array_from_strv(b->js, parts.data()));
  webkit_script_message_reply_unref(b->reply);
  b->reply = nullptr;
  g_object_unref(b->js);
  b->js = nullptr;
}

// The bulk road. A bytes answer goes to the window's web process as a shared-memory file with
// a "qv-held" message naming its token; the module there hands it to the bridge.
void Shell::hand_over(Window& w, std::uint64_t token, int fd) {
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* m =
      webkit_user_message_new_with_fd_list("qv-held", g_variant_new("(t)", static_cast<guint64>(token)), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(w.view, m, nullptr, nullptr, nullptr);
}

// A "qv-body" message from the module: a request body in a shared-memory file, kept for the
// call that names the token the reply gives (`x-qv-body`).
gboolean Shell::on_user_message(WebKitWebView* view, WebKitUserMessage* m, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (std::strcmp(webkit_user_message_get_name(m), "qv-body") != 0) return FALSE;
  auto refuse = [m](const std::string& text) {
    webkit_user_message_send_reply(m, webkit_user_message_new("qv-body", g_variant_new("(s)", text.c_str())));
    return TRUE;
  };
  Window* w = s->find_window(view);
  GVariant* p = webkit_user_message_get_parameters(m);
  GUnixFDList* fds = webkit_user_message_get_fd_list(m);
  if (!w || !p || !g_variant_is_of_type(p, G_VARIANT_TYPE("(t)")) || !fds || g_unix_fd_list_get_length(fds) != 1)
    return refuse("Bad body message");
  guint64 size = 0;
  g_variant_get(p, "(t)", &size);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return refuse("Bad body message");
  struct stat sb {};
  Bytes body;
  bool ok = ::fstat(fd, &sb) == 0 && static_cast<guint64>(sb.st_size) == size;
  if (ok && size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ok = map != MAP_FAILED;
    if (ok) {
      body.assign(static_cast<const std::uint8_t*>(map), static_cast<const std::uint8_t*>(map) + size);
      ::munmap(map, size);
    }
  }
  ::close(fd);
  if (!ok) return refuse("The body could not be read");
  const std::uint64_t token = s->next_posted_token();
  w->staged[token] = std::move(body);
  webkit_user_message_send_reply(m, webkit_user_message_new("qv-body", g_variant_new("(t)", static_cast<guint64>(token))));
  return TRUE;
}

std::string Shell::take_carried(std::uint64_t window) {
  auto it = deliveries_.find(window);
  if (it == deliveries_.end()) return {};
  const std::string& batch = it->second;
  if (batch.size() > kCarriedDeliveries) return {};
  for (char c : batch)
    if (c < 0x20 || c > 0x7e) return {};
  std::string out = std::move(it->second);
  deliveries_.erase(it);
  return out;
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

// Reads a request body without blocking the main loop: non-blocking reads while data is
// there, a poll source when the stream has to wait. The buffer is sized to the announced
// length (one byte more, so that the read seeing the end has room) and grows only when full:
// nearly every call is a small JSON body, and a buffer of megabytes zeroed and unmapped for
// each one cost the main thread more than the rest of the call.
constexpr std::size_t kUnannouncedBody = 16 * 1024;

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
      if (len == data.size()) data.resize(std::max(data.size() * 2, kUnannouncedBody));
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
        if (key == "x-qv-key" || key == "x-qv-body") return;
        (*static_cast<std::map<std::string, std::string>*>(out))[key] = v;
      },
      &headers);
  const char* ct = soup_message_headers_get_content_type(in, nullptr);
  bool raw = !(ct && std::strcmp(ct, "application/json") == 0);

  // A body sent ahead by the bulk road: the request itself carries none.
  if (const char* ahead = soup_message_headers_get_one(in, "x-qv-body")) {
    auto it = w->staged.find(std::strtoull(ahead, nullptr, 10));
    if (it == w->staged.end()) {
      finish_text(req, 400, "The request body could not be read: nothing was sent ahead under its token");
    } else {
      Bytes staged = std::move(it->second);
      w->staged.erase(it);
      dispatch(req, w->id, name, std::move(headers), std::move(staged), raw);
    }
    g_free(name);
    return;
  }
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
                     std::map<std::string, std::string> headers, Bytes body, bool raw,
                     std::shared_ptr<Pending> pending) {
  if (marks_on()) mark("call:" + name);
  const bool bulk = headers.erase("x-qv-bulk") > 0;
  if (!pending) {
    pending = std::make_shared<Pending>();
    pending->bulk = bulk;
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  }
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

}  // namespace qv::shell::detail
