// Test-only loopback bridge: serves the embedded page on 127.0.0.1 and answers the page's
// command calls through the real router, so the page runs in a browser against the real
// back end. Calls must carry the random per-run key; channel messages go out on an
// event stream, or the calls, their answers and channel messages all go over one WebSocket
// (/__socket). Never part of the application.
//
// Usage: qv_loopback_bridge [--port N]
// Prints "http://127.0.0.1:PORT KEY" on one line, then serves until standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <brotli/decode.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/router/router.hpp"
#include "ui/app_config.hpp"
#include "ui/assets.hpp"
#include "shell/file_answer.hpp"

namespace {

std::string g_key;
std::shared_ptr<qv::AppState> g_state;
qv::ui::AppConfig g_config;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// All of the pieces in one call where the socket takes them: a frame's head and its body
// then leave in one segment.
bool send_iov(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n <= 0) return false;
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// Where a channel's deliveries go: the event stream's hub, or the socket of the call.
class DeliverySink {
 public:
  virtual ~DeliverySink() = default;
  virtual void publish(const std::string& json) = 0;
};

// Every open event stream gets every channel delivery; the page ignores channels it
// does not know. As the desktop shell gathers the deliveries of one turn of its main loop
// into one script, the hub gathers what arrives within a few milliseconds into one event
// (a JSON array): a byte-moving command sends a message for every piece, and an event for
// each cost the browser more than the transfer. Before any answer the command's deliveries
// are sent at once (`flush`), so they still go out ahead of it.
class EventHub : public DeliverySink {
 public:
  EventHub() : flusher_([this] { run(); }) { flusher_.detach(); }

  void add(int fd) {
    std::lock_guard l(mu_);
    fds_.insert(fd);
  }
  void publish(const std::string& json) override {
    std::lock_guard l(mu_);
    if (!batch_.empty()) batch_ += ',';
    batch_ += json;
    wake_.notify_one();
  }
  void flush() {
    std::lock_guard l(mu_);
    send_batch();
  }

 private:
  static constexpr auto kGather = std::chrono::milliseconds(8);

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      wake_.wait(l, [this] { return !batch_.empty(); });
      l.unlock();
      std::this_thread::sleep_for(kGather);
      l.lock();
      send_batch();
    }
  }
  // Under mu_.
  void send_batch() {
    if (batch_.empty()) return;
    std::string frame = "data: [" + batch_ + "]\n\n";
    batch_.clear();
    for (auto it = fds_.begin(); it != fds_.end();) {
      if (!send_all(*it, frame)) {
        ::close(*it);
        it = fds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::set<int> fds_;
  std::string batch_;
  std::thread flusher_;
};

EventHub& g_hub = *new EventHub;  // never destroyed: its thread runs until the process ends
const std::shared_ptr<DeliverySink> g_hub_sink(std::shared_ptr<void>(), &g_hub);
// The page's road to this bridge: one WebSocket that carries the calls, their answers and
// the channel deliveries. A fetch costs Chromium some milliseconds of its own work (the
// network service's request machinery, the renderer's response objects), a message on an
// open socket a tenth of that; and one ordered stream puts a call's deliveries ahead of its
// answer without any waiting on the page's side.
//
// Page to bridge: a text message {"id","key","command","headers","args"}; with "bytes":true
// instead of "args", the next message (binary) is the call's raw body. A text message that is
// an array of such calls (JSON arguments only) asks for them together.
// Bridge to page, all binary, the first byte telling what follows:
//   'D' + a JSON array of deliveries (as on the event stream)
//   'J' + the call's id (4 bytes, little-endian) + the answer's JSON text
//   'E' + id + the error text
//   'B' + id, and the next message holds the answer's bytes as they are;
//   'F' + id + a name: the answer's bytes (a large one) are fetched from /__answer/NAME.
//   'G' + the JSON and error answers of calls asked together, once all are in: for each its
//       kind ('J' or 'E'), id, the text's length (4 bytes, little-endian) and the text.
// Binary, as a text message must be well-formed UTF-8 and a file name in an error need not be;
// the page decodes as a fetch's text() does, replacing what is malformed.
// Large bytes answers are fetched: a browser takes a big body faster from its HTTP stack than
// as one socket message (which a driver's protocol also copies whole, encoded, into every
// frame event), and two of them then come in side by side. The answer waits under a random
// name until the page asks for it once (GET /__answer/NAME with the key).
constexpr size_t kInlineBytes = 256 * 1024;
std::mutex g_kept_mu;
std::map<std::string, qv::Answer> g_kept;
std::string random_key();

std::string keep_answer(qv::Answer a) {
  std::string name = random_key();
  std::lock_guard l(g_kept_mu);
  g_kept.emplace(name, std::move(a));
  return name;
}

std::optional<qv::Answer> take_answer(const std::string& name) {
  std::lock_guard l(g_kept_mu);
  auto it = g_kept.find(name);
  if (it == g_kept.end()) return std::nullopt;
  qv::Answer a = std::move(it->second);
  g_kept.erase(it);
  return a;
}

class SocketConn : public DeliverySink, public std::enable_shared_from_this<SocketConn> {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }

  void publish(const std::string& json) override;
  // Sends what is gathered; the gathering thread's call after its wait.
  void flush() {
    std::lock_guard l(mu_);
    send_batch();
  }
  void answer(std::uint32_t id, qv::Answer a) {
    std::lock_guard l(mu_);
    send_batch();  // the call's deliveries and channel ends go first
    char head[5];
    head[1] = static_cast<char>(id & 0xff);
    head[2] = static_cast<char>((id >> 8) & 0xff);
    head[3] = static_cast<char>((id >> 16) & 0xff);
    head[4] = static_cast<char>((id >> 24) & 0xff);
    switch (a.kind) {
      case qv::Answer::Kind::Json:
        head[0] = 'J';
        send_frame(0x2, {head, 5}, a.text);
        break;
      case qv::Answer::Kind::Error:
        head[0] = 'E';
        send_frame(0x2, {head, 5}, a.text);
        break;
      case qv::Answer::Kind::Bytes: {
        auto v = a.byte_view();
        if (v.size() >= kInlineBytes) {
          head[0] = 'F';
          send_frame(0x2, {head, 5}, keep_answer(std::move(a)));
          break;
        }
        head[0] = 'B';
        send_frame(0x2, {head, 5}, {}) &&
            send_frame(0x2, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), {});
        break;
      }
    }
  }
  void error(std::uint32_t id, const std::string& text) { answer(id, qv::Answer::error(text)); }
  // The answers of calls asked together, JSON or error texts, in one message:
  // 'G' then for each its kind ('J' or 'E'), id and length (4 bytes each, little-endian), text.
  void answer_group(const std::vector<std::pair<std::uint32_t, qv::Answer>>& answers) {
    std::lock_guard l(mu_);
    send_batch();
    std::string frame = "G";
    auto put32 = [&frame](std::uint64_t v) {
      for (int i = 0; i < 4; ++i) frame += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (const auto& [id, a] : answers) {
      frame += a.kind == qv::Answer::Kind::Json ? 'J' : 'E';
      put32(id);
      put32(a.text.size());
      frame += a.text;
    }
    send_frame(0x2, frame, {});
  }
  void control(std::uint8_t op, std::string_view payload) {
    std::lock_guard l(mu_);
    send_frame(op, payload, {});
  }
  void shut() {
    std::lock_guard l(mu_);
    dead_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  int fd() const { return fd_; }

 private:
  // Under mu_.
  void send_batch() {
    if (batch_.empty()) return;
    std::string frame = "D[" + batch_ + "]";
    batch_.clear();
    send_frame(0x2, frame, {});
  }
  // One unmasked, unfragmented frame of a + b, under mu_.
  bool send_frame(std::uint8_t op, std::string_view a, std::string_view b) {
    if (dead_) return false;
    std::uint64_t len = a.size() + b.size();
    unsigned char h[10];
    size_t hn = 2;
    h[0] = static_cast<unsigned char>(0x80 | op);
    if (len < 126) {
      h[1] = static_cast<unsigned char>(len);
    } else if (len < 65536) {
      h[1] = 126;
      h[2] = static_cast<unsigned char>(len >> 8);
      h[3] = static_cast<unsigned char>(len);
      hn = 4;
    } else {
      h[1] = 127;
      for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
      hn = 10;
    }
    iovec iov[3] = {{h, hn}, {const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    if (!send_iov(fd_, iov, 3)) dead_ = true;
    return !dead_;
  }

  int fd_;
  std::mutex mu_;
  std::string batch_;
  bool dead_ = false;
};

// Sends each socket's gathered deliveries kGather after the first of them, unless an
// answer took them along before.
class Gatherer {
 public:
  Gatherer() { std::thread([this] { run(); }).detach(); }
  void later(std::weak_ptr<SocketConn> c) {
    std::lock_guard l(mu_);
    due_.push_back({std::chrono::steady_clock::now() + kGather, std::move(c)});
    wake_.notify_one();
  }

 private:
  static constexpr auto kGather = std::chrono::milliseconds(8);

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      wake_.wait(l, [this] { return !due_.empty(); });
      auto [at, conn] = due_.front();
      due_.pop_front();
      l.unlock();
      std::this_thread::sleep_until(at);
      if (auto c = conn.lock()) c->flush();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<SocketConn>>> due_;
};

Gatherer& g_gatherer = *new Gatherer;  // never destroyed, like the hub

void SocketConn::publish(const std::string& json) {
  bool first;
  {
    std::lock_guard l(mu_);
    first = batch_.empty();
    if (!first) batch_ += ',';
    batch_ += json;
  }
  if (first) g_gatherer.later(weak_from_this());
}

class StreamChannel : public qv::Channel {
 public:
  StreamChannel(std::uint32_t id, std::shared_ptr<DeliverySink> sink) : id_(id), sink_(std::move(sink)) {}
  void send(const qv::OJson& m) override { send_text(m.dump()); }
  void send_text(const std::string& t) override {
    std::lock_guard l(mu_);
    sink_->publish(R"({"channel":)" + std::to_string(id_) + R"(,"index":)" + std::to_string(next_++) +
                   R"(,"message":)" + t + "}");
  }
  void end() {
    std::lock_guard l(mu_);
    sink_->publish(R"({"channel":)" + std::to_string(id_) + R"(,"index":)" + std::to_string(next_++) +
                   R"(,"end":true})");
  }

 private:
  std::uint32_t id_;
  std::shared_ptr<DeliverySink> sink_;
  std::mutex mu_;
  std::uint32_t next_ = 0;
};

class LoopbackCaller : public qv::Caller {
 public:
  explicit LoopbackCaller(std::shared_ptr<DeliverySink> sink = g_hub_sink) : sink_(std::move(sink)) {}
  std::shared_ptr<qv::Channel> channel(std::uint32_t id) override {
    std::lock_guard l(mu_);
    auto& ch = channels_[id];
    if (!ch) ch = std::make_shared<StreamChannel>(id, sink_);
    return ch;
  }
  qv::Status open_window(const std::string&) override { return qv::err("The test bridge opens no windows"); }
  // Ends every channel the call opened; answers their ids ("1,5").
  std::string end_all() {
    std::lock_guard l(mu_);
    std::string ids;
    for (auto& [id, ch] : channels_) {
      ch->end();
      ids += (ids.empty() ? "" : ",") + std::to_string(id);
    }
    channels_.clear();
    return ids;
  }

 private:
  std::shared_ptr<DeliverySink> sink_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<StreamChannel>> channels_;
};

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;
  std::string body;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool read_request(int fd, std::string& buf, Request& r) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (buf.size() > (1 << 20)) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  size_t len = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) len = std::stoull(it->second);
  while (buf.size() < len) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  r.body = buf.substr(0, len);
  buf.erase(0, len);
  return true;
}

// Answers keep the connection open: a call then costs the browser no new connection (and
// us no new thread), which on a busy machine is most of a small call's time.
bool respond(int fd, int status, const std::string& type, const std::string& body,
             const std::map<std::string, std::string>& extra = {}) {
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Error";
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  h += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  h += "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n";
  for (auto& [k, v] : extra) h += k + ": " + v + "\r\n";
  h += "\r\n";
  return send_all(fd, h) && send_all(fd, body);
}

bool serve_asset(int fd, const Request& r) {
  std::string path = r.target.substr(0, r.target.find_first_of("?#"));
  const qv::ui::Asset* a = qv::ui::find_asset(percent_decode(path));
  if (!a) return respond(fd, 404, "text/plain", "Not found");
  std::string out(a->plain_size, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(a->size, a->data, &n, reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return respond(fd, 500, "text/plain", "Broken asset");
  out.resize(n);
  std::map<std::string, std::string> extra;
  if (a->page) {
    // Here the file route stands for the shell's file scheme, and it is on the page's own origin.
    std::string policy = qv::ui::page_policy(g_config, a->path);
    if (auto at = policy.find("frame-src asset:"); at != std::string::npos) policy.insert(at + 10, "'self' ");
    // The calls' socket is on the page's host too.
    if (auto host = r.headers.find("host"); host != r.headers.end())
      if (auto at = policy.find("connect-src 'self'"); at != std::string::npos) policy.insert(at + 18, " ws://" + host->second);
    extra["Content-Security-Policy"] = policy;
  }
  return respond(fd, 200, std::string(a->mime), r.method == "HEAD" ? std::string() : out, extra);
}

// Local files as the shell's file scheme answers them (type by extension, nosniff, ranges),
// so the page's file-address road runs in a browser too. Behind the key like the calls.
bool serve_file(int fd, const Request& r) {
  std::string target = r.target;
  auto q = target.find('?');
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  if (query.find("key=" + g_key) == std::string::npos) return respond(fd, 403, "text/plain", "Forbidden");
  std::string path = percent_decode(target.substr(std::string("/__file").size(), q - std::string("/__file").size()));
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sb {};
  if (file < 0 || ::fstat(file, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    if (file >= 0) ::close(file);
    return respond(fd, 404, "text/plain", "Not found");
  }
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  auto it = r.headers.find("range");
  auto range = qv::shell::answer_range(it == r.headers.end() ? "" : it->second, size, qv::shell::kRangeCap);
  std::string type = qv::shell::local_file_type(path);
  std::uint64_t start = range.kind == qv::shell::RangeAnswer::Kind::Part ? range.start : 0;
  std::uint64_t length = range.kind == qv::shell::RangeAnswer::Kind::Unsatisfiable ? 0 : range.length;
  int status = range.kind == qv::shell::RangeAnswer::Kind::Whole ? 200
               : range.kind == qv::shell::RangeAnswer::Kind::Part ? 206 : 416;
  std::string h = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : status == 206 ? " Partial Content" : " Range Not Satisfiable");
  h += "\r\nContent-Type: " + (status == 416 ? std::string("text/plain") : type) + "\r\nContent-Length: " + std::to_string(length);
  h += "\r\nX-Content-Type-Options: nosniff\r\nAccept-Ranges: bytes\r\n";
  if (status != 200) h += "Content-Range: " + qv::shell::content_range(range, size) + "\r\n";
  h += "\r\n";
  if (!send_all(fd, h) || r.method == "HEAD") {
    ::close(file);
    return r.method == "HEAD";
  }
  std::string buf(1 << 16, '\0');
  bool whole = true;
  for (std::uint64_t at = start, end = start + length; at < end;) {
    ssize_t n = ::pread(file, buf.data(), std::min<std::uint64_t>(buf.size(), end - at), static_cast<off_t>(at));
    if (n <= 0 || !send_all(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      whole = false;  // a short body: only closing the connection tells the browser
      break;
    }
    at += static_cast<std::uint64_t>(n);
  }
  ::close(file);
  return whole;
}

bool serve_command(int fd, const Request& r, const std::string& name) {
  auto key = r.headers.find("x-qv-key");
  if (key == r.headers.end() || key->second != g_key) return respond(fd, 403, "text/plain", "Forbidden");
  auto caller = std::make_shared<LoopbackCaller>();
  qv::CommandCall call;
  call.name = name;
  call.caller = caller;
  for (auto& [k, v] : r.headers)
    if (k == "x-tb") call.headers[k] = v;
  auto type = r.headers.find("content-type");
  if (type != r.headers.end() && type->second.rfind("application/octet-stream", 0) == 0) {
    call.body = qv::Bytes(r.body.begin(), r.body.end());
  } else {
    try {
      call.args = r.body.empty() ? qv::Json::object() : qv::Json::parse(r.body);
    } catch (const std::exception&) {
      return respond(fd, 200, "text/plain; charset=utf-8", "Invalid JSON arguments", {{"x-qv-answer", "error"}});
    }
  }
  auto done = std::make_shared<std::promise<qv::Answer>>();
  auto fut = done->get_future();
  call.reply = [done](qv::Answer a) { done->set_value(std::move(a)); };
  if (!qv::invoke_handler(g_state, std::move(call)))
    return respond(fd, 200, "text/plain; charset=utf-8", qv::command_not_found_text(name), {{"x-qv-answer", "error"}});
  qv::Answer a = fut.get();
  // As in the desktop shell: every channel message and end goes out before the answer.
  std::map<std::string, std::string> extra;
  if (auto ids = caller->end_all(); !ids.empty()) extra["x-qv-channels"] = ids;
  g_hub.flush();
  switch (a.kind) {
    case qv::Answer::Kind::Json:
      extra["x-qv-answer"] = "json";
      return respond(fd, 200, "application/json", a.text, extra);
    case qv::Answer::Kind::Bytes:
      extra["x-qv-answer"] = "bytes";
      return respond(fd, 200, "application/octet-stream", std::string(a.byte_view().begin(), a.byte_view().end()), extra);
    case qv::Answer::Kind::Error:
      extra["x-qv-answer"] = "error";
      return respond(fd, 200, "text/plain; charset=utf-8", a.text, extra);
  }
  return false;
}

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// One message of the socket: reassembled from its frames, unmasked; control frames are
// answered on the way. False when the connection ends.
struct Message {
  std::uint8_t op = 0;
  std::string data;
};

bool read_message(SocketConn& conn, std::string& buf, Message& m) {
  auto need = [&](size_t n) {
    while (buf.size() < n) {
      char tmp[65536];
      ssize_t got = ::recv(conn.fd(), tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
    }
    return true;
  };
  m = Message{};
  for (;;) {
    if (!need(2)) return false;
    auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
    std::uint64_t len = b1 & 0x7f;
    size_t at = 2;
    if (len == 126) {
      if (!need(4)) return false;
      len = (static_cast<std::uint64_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
      at = 4;
    } else if (len == 127) {
      if (!need(10)) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
      at = 10;
    }
    if (!(b1 & 0x80) || len > (std::uint64_t{1} << 31)) return false;  // a page always masks
    unsigned char mask[4];
    if (!need(at + 4)) return false;
    std::memcpy(mask, buf.data() + at, 4);
    at += 4;
    if (!need(at + len)) return false;
    std::string payload = buf.substr(at, len);
    buf.erase(0, at + len);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    std::uint8_t op = b0 & 0x0f;
    if (op == 0x8) {
      conn.control(0x8, payload.substr(0, 2));
      return false;
    }
    if (op == 0x9) {
      conn.control(0xA, payload);
      continue;
    }
    if (op == 0xA) continue;
    if (op != 0x0) m.op = op;
    m.data += payload;
    if (b0 & 0x80) return true;
  }
}

void run_socket_call(const std::shared_ptr<SocketConn>& conn, std::uint32_t id, const std::string& name,
                     qv::CommandCall call) {
  auto caller = std::make_shared<LoopbackCaller>(conn);
  call.name = name;
  call.caller = caller;
  // The channel ends and the answer leave in that order on the one socket.
  call.reply = [conn, caller, id](qv::Answer a) {
    caller->end_all();
    conn->answer(id, a);
  };
  auto reply = call.reply;
  if (!qv::invoke_handler(g_state, std::move(call))) reply(qv::Answer::error(qv::command_not_found_text(name)));
}

// Calls asked together in one message: each runs as a call of its own, and their JSON and
// error answers go back in one message once the last is in (a bytes answer goes on its own
// as it comes, as it would alone).
struct SocketGroup {
  std::shared_ptr<SocketConn> conn;
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, qv::Answer>> answers;
  size_t left = 0;

  void answered(size_t slot, std::uint32_t id, qv::Answer a) {
    if (a.kind == qv::Answer::Kind::Bytes) {
      conn->answer(id, std::move(a));
      a = qv::Answer::null();
      id = 0;  // nobody waits for it in the group
    }
    std::unique_lock l(mu);
    answers[slot] = {id, std::move(a)};
    if (--left) return;
    std::vector<std::pair<std::uint32_t, qv::Answer>> all;
    for (auto& x : answers)
      if (x.first) all.push_back(std::move(x));
    l.unlock();
    conn->answer_group(all);
  }
};

// A call's head as the page sent it: its id, or none when the head is no call at all (the
// socket then closes); a refusal is answered here.
std::optional<std::uint32_t> read_socket_call(qv::Json& head, qv::CommandCall& call, std::string& name,
                                              const std::function<void(std::uint32_t, qv::Answer)>& refuse) {
  if (!head.is_object() || !head.contains("id") || !head["id"].is_number_unsigned()) return std::nullopt;
  auto id = head["id"].get<std::uint32_t>();
  auto key = head.find("key");
  if (key == head.end() || !key->is_string() || key->get_ref<const std::string&>() != g_key) {
    refuse(id, qv::Answer::error("Forbidden"));
    return id;
  }
  auto command = head.find("command");
  if (command == head.end() || !command->is_string()) {
    refuse(id, qv::Answer::error(qv::command_not_found_text("")));
    return id;
  }
  if (auto h = head.find("headers"); h != head.end() && h->is_object())
    for (auto& [k, v] : h->items())
      if (lower(k) == "x-tb" && v.is_string()) call.headers["x-tb"] = v.get<std::string>();
  auto args = head.find("args");
  call.args = args == head.end() ? qv::Json::object() : std::move(*args);
  name = command->get<std::string>();
  return id;
}

void run_socket_group(const std::shared_ptr<SocketConn>& conn, qv::Json& heads) {
  auto group = std::make_shared<SocketGroup>();
  group->conn = conn;
  group->answers.resize(heads.size());
  group->left = heads.size() + 1;
  for (size_t i = 0; i < heads.size(); ++i) {
    qv::CommandCall call;
    std::string name;
    bool refused = false;
    auto id = read_socket_call(heads[i], call, name, [&](std::uint32_t id, qv::Answer a) {
      refused = true;
      group->answered(i, id, std::move(a));
    });
    if (!id) {
      group->answered(i, 0, qv::Answer::error("Bad call"));
      continue;
    }
    if (refused) continue;
    auto caller = std::make_shared<LoopbackCaller>(conn);
    call.name = name;
    call.caller = caller;
    call.reply = [group, caller, i, id = *id](qv::Answer a) {
      caller->end_all();
      group->answered(i, id, std::move(a));
    };
    auto reply = call.reply;
    if (!qv::invoke_handler(g_state, std::move(call))) reply(qv::Answer::error(qv::command_not_found_text(name)));
  }
  // The count's one extra: no answer sends the group before every call is under way.
  std::unique_lock l(group->mu);
  if (--group->left) return;
  std::vector<std::pair<std::uint32_t, qv::Answer>> all;
  for (auto& x : group->answers)
    if (x.first) all.push_back(std::move(x));
  l.unlock();
  conn->answer_group(all);
}

void serve_socket(int fd, const Request& r, std::string buf) {
  auto ws_key = r.headers.find("sec-websocket-key");
  if (r.target.find("key=" + g_key) == std::string::npos || ws_key == r.headers.end()) {
    respond(fd, 403, "text/plain", "Forbidden");
    ::close(fd);
    return;
  }
  std::string accept_src = ws_key->second + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(accept_src.data()), accept_src.size(), digest);
  if (!send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                        base64(digest, sizeof digest) + "\r\n\r\n")) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<SocketConn>(fd);  // closes fd when the last answer in flight is sent
  Message m;
  while (read_message(*conn, buf, m)) {
    if (m.op != 0x1) break;  // a call starts with its text message
    qv::Json head;
    try {
      head = qv::Json::parse(m.data);
    } catch (const std::exception&) {
      break;
    }
    if (head.is_array()) {
      run_socket_group(conn, head);
      continue;
    }
    if (!head.is_object() || !head.contains("id") || !head["id"].is_number_unsigned()) break;
    auto id = head["id"].get<std::uint32_t>();
    qv::CommandCall call;
    bool bytes = head.value("bytes", false);
    if (bytes) {
      if (!read_message(*conn, buf, m) || m.op != 0x2) break;
      call.body = qv::Bytes(m.data.begin(), m.data.end());
    }
    auto key = head.find("key");
    if (key == head.end() || !key->is_string() || key->get_ref<const std::string&>() != g_key) {
      conn->error(id, "Forbidden");
      continue;
    }
    auto command = head.find("command");
    if (command == head.end() || !command->is_string()) {
      conn->error(id, qv::command_not_found_text(""));
      continue;
    }
    if (auto h = head.find("headers"); h != head.end() && h->is_object())
      for (auto& [k, v] : h->items())
        if (lower(k) == "x-tb" && v.is_string()) call.headers["x-tb"] = v.get<std::string>();
    if (!bytes) {
      auto args = head.find("args");
      call.args = args == head.end() ? qv::Json::object() : std::move(*args);
    }
    run_socket_call(conn, id, command->get<std::string>(), std::move(call));
  }
  conn->shut();
}

void handle(int fd) {
  std::string buf;
  Request r;
  const std::string cmd_prefix = "/ipc/";
  for (bool keep = true; keep;) {
    r = Request{};
    if (!read_request(fd, buf, r)) break;
    if (auto c = r.headers.find("connection"); c != r.headers.end() && lower(c->second) == "close") keep = false;
    bool ok;
    if (r.method == "POST" && r.target.rfind(cmd_prefix, 0) == 0) {
      ok = serve_command(fd, r, percent_decode(r.target.substr(cmd_prefix.size())));
    } else if ((r.method == "GET" || r.method == "POST") && r.target.rfind("/__answer/", 0) == 0) {
      auto key = r.headers.find("x-qv-key");
      std::optional<qv::Answer> a;
      if (key != r.headers.end() && key->second == g_key) a = take_answer(r.target.substr(10));
      if (!a) {
        bool known = key != r.headers.end() && key->second == g_key;
        ok = respond(fd, known ? 404 : 403, "text/plain", known ? "Not found" : "Forbidden");
      } else {
        auto v = a->byte_view();
        ok = respond(fd, 200, "application/octet-stream", std::string(v.begin(), v.end()), {{"x-qv-answer", "bytes"}});
      }
    } else if (r.method == "GET" && r.target.rfind("/__socket", 0) == 0) {
      serve_socket(fd, r, std::move(buf));
      return;  // the socket's own loop closed it
    } else if (r.method == "GET" && r.target.rfind("/__events", 0) == 0) {
      if (r.target.find("key=" + g_key) == std::string::npos) {
        ok = respond(fd, 403, "text/plain", "Forbidden");
      } else {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n: open\n\n");
        g_hub.add(fd);
        return;  // the hub owns the socket now
      }
    } else if ((r.method == "GET" || r.method == "HEAD") && r.target.rfind("/__file/", 0) == 0) {
      ok = serve_file(fd, r);
    } else if (r.method == "GET" || r.method == "HEAD") {
      ok = serve_asset(fd, r);
    } else {
      ok = respond(fd, 404, "text/plain", "Not found");
    }
    keep = keep && ok;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

std::string random_key() {
  unsigned char b[16];
  std::ifstream f("/dev/urandom", std::ios::binary);
  f.read(reinterpret_cast<char*>(b), sizeof b);
  std::string out;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  signal(SIGPIPE, SIG_IGN);
  g_key = random_key();
  g_state = std::make_shared<qv::AppState>();
  g_config = qv::ui::build_application_config();

  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    std::perror("qv_loopback_bridge: bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("http://127.0.0.1:%d %s\n", ntohs(addr.sin_port), g_key.c_str());
  std::fflush(stdout);

  // Ends when the test that started it closes our standard input (or goes away).
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    int fd = ::accept(s, nullptr, nullptr);
    if (fd < 0) continue;
    // An answer goes out as its head and then its body; without this the body waits for
    // the peer's delayed acknowledgement of the head, some 40 ms a call.
    int nodelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    std::thread(handle, fd).detach();
  }
}
