#pragma once
// One command call as the shell (or qvcall, or the test bridge) hands it to the router,
// and the three forms of its answer.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/fd.hpp"
#include "app/result.hpp"

namespace qv {

using Json = nlohmann::json;
// Records sent to the page keep their members in declaration order.
using OJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Bytes held in a memory file of their own rather than in this process's memory. The kernel
// moves a child's output into one from its pipe, and on to a file or pipe again, without
// the bytes ever passing through fresh pages of ours, each of which would cost a fault and
// the kernel's clearing of it: for a large answer that was more than the pipe itself cost.
// Never written again once made.
class ByteFile {
 public:
  ByteFile(UniqueFd fd, std::size_t size) : fd_(std::move(fd)), size_(size) {}
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;
  ~ByteFile();
  int fd() const { return fd_.get(); }
  std::size_t size() const { return size_; }
  // The bytes, mapped read-only on first use and kept as long as this lives. Throws
  // std::bad_alloc when they cannot be mapped.
  std::span<const std::uint8_t> view() const;

 private:
  UniqueFd fd_;
  std::size_t size_;
  mutable std::once_flag mapped_;
  mutable const std::uint8_t* map_ = nullptr;
};

struct Answer {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;  // JSON text, or the error text
  Bytes bytes;
  // Kind::Bytes only: the bytes are held here instead, and `bytes` is empty.
  std::shared_ptr<const ByteFile> file;
  // Kind::Json only: every element of the array went to the caller's `answer_ahead`, and
  // `text` is empty; the answer is those elements, in the order handed, as one array.
  bool all_ahead = false;

  static Answer null() { return json_text("null"); }
  static Answer json_all_ahead() {
    Answer a = json_text({});
    a.all_ahead = true;
    return a;
  }
  static Answer json_text(std::string t) { return Answer{Kind::Json, std::move(t), {}}; }
  static Answer json(const OJson& j) { return json_text(j.dump()); }
  static Answer json(const Json& j) { return json_text(j.dump()); }
  static Answer bytes_of(Bytes b) { return Answer{Kind::Bytes, {}, std::move(b)}; }
  static Answer file_of(std::shared_ptr<const ByteFile> f) {
    Answer a{Kind::Bytes, {}, {}};
    a.file = std::move(f);
    return a;
  }
  static Answer error(std::string t) { return Answer{Kind::Error, std::move(t), {}}; }
  Answer() = default;
  Answer(Kind k, std::string t, Bytes b) : kind(k), text(std::move(t)), bytes(std::move(b)) {}
  // A failed Result becomes its error text.
  Answer(Err e) : kind(Kind::Error), text(std::move(e.text)) {}
  bool is_error() const { return kind == Kind::Error; }
  // A Kind::Bytes answer's bytes, wherever they are held.
  std::span<const std::uint8_t> byte_view() const { return file ? file->view() : std::span<const std::uint8_t>(bytes); }
};

// A per-call progress channel: messages arrive at the page in the order sent.
// Implementations are thread-safe; sending after the page is gone is silently dropped.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const OJson& message) = 0;
  virtual void send_text(const std::string& json_text) = 0;
};

// What a command needs of the window that called it. The GTK shell, qvcall and the
// loopback test bridge each provide one.
class Caller {
 public:
  virtual ~Caller() = default;
  // The channel named by "__CHANNEL__:<id>", or null when this caller has no such channel.
  virtual std::shared_ptr<Channel> channel(std::uint32_t id) = 0;
  // Opens a further window; an error text when refused.
  virtual Status open_window(const std::string& label) = 0;
  // Starts a native drag of these file URIs out of the calling window. The shell runs it
  // on the main thread and calls `done` once, as soon as the drag has begun or failed;
  // dropping `done` uncalled means the job never ran. Callers without a window say so.
  virtual void start_drag(std::vector<std::string> uris, std::function<void(Status)> done) {
    done(Err{"Files can be dragged out only from a window of the application; this caller has none"});
  }
  // Whether a command whose answer is one large JSON array may hand its leading elements
  // to `answer_ahead` while it still makes the rest, so that they travel meanwhile.
  virtual bool takes_answer_ahead() const { return false; }
  // Elements of the answer ahead of it: whole elements joined by ",", each call's right
  // after the last call's, the first call's from the array's start, calls never at once.
  // The command then answers the whole array, and the caller sends only what did not go
  // ahead; or, once it has handed every element, `Answer::json_all_ahead()`.
  virtual void answer_ahead(std::string_view elements) {}
};

struct CommandCall {
  std::string name;
  // Either JSON arguments (an object as a rule) or a raw body.
  Json args = Json::object();
  std::optional<Bytes> body;
  // Header names lower-cased.
  std::map<std::string, std::string> headers;
  std::shared_ptr<Caller> caller;
  // Takes the answer exactly once, from any thread.
  std::function<void(Answer)> reply;

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

}  // namespace qv
