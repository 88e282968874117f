// qvcall: a developer and test tool that runs commands through the real router and worker
// pool, exactly as the shell would.
//
//   qvcall [--body FILE] [--header NAME=VALUE]... NAME [JSON]
//       Prints the JSON answer (exit 0), raw bytes to standard output (exit 0), or the error
//       text on standard error (exit 1). An argument "__CHANNEL__:N" is a channel whose
//       messages go to standard error, one JSON line each.
//   qvcall -
//       Reads JSON lines {"id":..,"cmd":..,"args":{..},"bodyFile":..,"headers":{..}} from
//       standard input and answers each, as it completes, with one line on standard output:
//       {"id":..,"ok":VALUE}, {"id":..,"error":TEXT} or {"id":..,"bytes":BASE64}. Channel
//       messages go to standard error as {"channel":N,"message":VALUE}. All lines share one
//       application state, so a later line can cancel or pause an operation started earlier.
//
// QVCALL_MARKS=FILE (one call only) appends a line to FILE, after the answer is out:
// "main=T call=T answer=T written=T", CLOCK_MONOTONIC in nanoseconds when main began, when
// the call went to the router, when its answer came back and when it had been written out.
// A benchmark that notes the clock before starting qvcall and after it ended can so tell
// qvcall's own start (up to main, and main's work before the call) and end (after the
// answer is written) from the command's time, in the same process.
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/router/router.hpp"

namespace {

std::mutex g_out_mu;

void write_line(FILE* f, const std::string& s) {
  std::lock_guard l(g_out_mu);
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

class StderrChannel : public qv::Channel {
 public:
  StderrChannel(std::uint32_t id, bool tagged) : id_(id), tagged_(tagged) {}
  void send(const qv::OJson& m) override { send_text(m.dump()); }
  void send_text(const std::string& t) override {
    write_line(stderr, tagged_ ? "{\"channel\":" + std::to_string(id_) + ",\"message\":" + t + "}" : t);
  }

 private:
  std::uint32_t id_;
  bool tagged_;
};

class CliCaller : public qv::Caller {
 public:
  explicit CliCaller(bool tagged) : tagged_(tagged) {}
  std::shared_ptr<qv::Channel> channel(std::uint32_t id) override {
    return std::make_shared<StderrChannel>(id, tagged_);
  }
  qv::Status open_window(const std::string&) override { return qv::err("qvcall has no windows"); }

 private:
  bool tagged_;
};

std::string base64(std::span<const std::uint8_t> b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == b.size()) {
    unsigned v = b[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Bytes held in a memory file go to a file, pipe or socket by the kernel, never through our
// memory. A device takes them by write from a mapping instead: sendfile would walk every
// page through a pipe of its own first, even to a device that drops them (the null device
// takes all at once, no page of the mapping touched). Anything sendfile refuses (an
// appending file, say) is written from the mapping as well.
void write_file_out(const qv::ByteFile& f) {
  std::fflush(stdout);
  off_t at = 0;
  const auto size = static_cast<off_t>(f.size());
  struct stat sb{};
  const bool device = ::fstat(STDOUT_FILENO, &sb) == 0 && S_ISCHR(sb.st_mode);
  while (!device && at < size) {
    const ssize_t n = ::sendfile(STDOUT_FILENO, f.fd(), &at, static_cast<std::size_t>(size - at));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (at < size) {
    auto rest = f.view().subspan(static_cast<std::size_t>(at));
    std::fwrite(rest.data(), 1, rest.size(), stdout);
  }
}

bool read_body(const std::string& path, qv::Bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The times of one call, written only when QVCALL_MARKS names a file.
struct Marks {
  const char* file = nullptr;
  std::int64_t main = 0, call = 0, answer = 0, written = 0;
  void save() {
    written = monotonic_ns();
    if (FILE* f = std::fopen(file, "a")) {
      std::fprintf(f, "main=%lld call=%lld answer=%lld written=%lld\n", static_cast<long long>(main),
                   static_cast<long long>(call), static_cast<long long>(answer), static_cast<long long>(written));
      std::fclose(f);
    }
  }
};

// Prints one call's answer as the usage above says, and answers the exit status. The answer
// is let go on return: freeing a large one belongs to its writing, not to qvcall's exit.
int print_answer(qv::Answer a) {
  switch (a.kind) {
    case qv::Answer::Kind::Json:
      std::fwrite(a.text.data(), 1, a.text.size(), stdout);
      std::fputc('\n', stdout);
      return 0;
    case qv::Answer::Kind::Bytes:
      if (a.file) {
        write_file_out(*a.file);
      } else {
        std::fwrite(a.bytes.data(), 1, a.bytes.size(), stdout);
      }
      return 0;
    case qv::Answer::Kind::Error:
      std::fprintf(stderr, "%s\n", a.text.c_str());
      return 1;
  }
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: qvcall [--body FILE] [--header NAME=VALUE]... NAME [JSON]\n       qvcall -\n");
  return 2;
}

// Many lines in, one answer line out per call, as each completes.
int run_lines() {
  auto st = std::make_shared<qv::AppState>();
  auto caller = std::make_shared<CliCaller>(true);
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    qv::Json req;
    try {
      req = qv::Json::parse(line);
    } catch (const std::exception& e) {
      write_line(stdout, qv::Json{{"error", std::string("bad request line: ") + e.what()}}.dump());
      continue;
    }
    if (!req.is_object()) {
      write_line(stdout, qv::Json{{"error", "bad request line: not a JSON object"}}.dump());
      continue;
    }
    const bool has_id = req.contains("id");
    qv::Json id = req.value("id", qv::Json());
    // A malformed line is answered with its id (when it has one) and the rest go on.
    auto refuse = [&](const std::string& text) {
      qv::Json out = qv::Json::object();
      if (has_id) out["id"] = id;
      out["error"] = "bad request line: " + text;
      write_line(stdout, out.dump());
    };
    qv::CommandCall call;
    if (!req.contains("cmd") || !req["cmd"].is_string()) {
      refuse("\"cmd\" must be a text");
      continue;
    }
    call.name = req["cmd"].get<std::string>();
    call.args = req.value("args", qv::Json::object());
    if (req.contains("bodyFile")) {
      if (!req["bodyFile"].is_string()) {
        refuse("\"bodyFile\" must be a text");
        continue;
      }
      qv::Bytes b;
      if (!read_body(req["bodyFile"].get<std::string>(), b)) {
        write_line(stdout, qv::Json{{"id", id}, {"error", "cannot read bodyFile"}}.dump());
        continue;
      }
      call.body = std::move(b);
    }
    if (req.contains("headers")) {
      const qv::Json& h = req["headers"];
      bool texts = h.is_object();
      if (texts)
        for (auto& [k, v] : h.items()) texts = texts && v.is_string();
      if (!texts) {
        refuse("\"headers\" must be an object of texts");
        continue;
      }
      for (auto& [k, v] : h.items()) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        call.headers[name] = v.get<std::string>();
      }
    }
    call.caller = caller;
    {
      std::lock_guard l(mu);
      ++pending;
    }
    call.reply = [id, &mu, &cv, &pending](qv::Answer a) {
      qv::OJson out;
      out["id"] = id;
      switch (a.kind) {
        case qv::Answer::Kind::Json: out["ok"] = qv::OJson::parse(a.text); break;
        case qv::Answer::Kind::Bytes: out["bytes"] = base64(a.byte_view()); break;
        case qv::Answer::Kind::Error: out["error"] = a.text; break;
      }
      write_line(stdout, out.dump());
      std::lock_guard l(mu);
      --pending;
      cv.notify_all();
    };
    const std::string name = call.name;
    auto reply = call.reply;
    if (!qv::invoke_handler(st, std::move(call))) reply(qv::Answer::error(qv::command_not_found_text(name)));
  }
  std::unique_lock l(mu);
  cv.wait(l, [&] { return pending == 0; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Marks marks;
  marks.main = monotonic_ns();
  marks.file = std::getenv("QVCALL_MARKS");
  if (argc == 2 && std::string(argv[1]) == "-") return run_lines();
  qv::CommandCall call;
  std::string json_text = "{}";
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--body" && i + 1 < argc) {
      qv::Bytes b;
      if (!read_body(argv[++i], b)) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      call.body = std::move(b);
    } else if (a == "--header" && i + 1 < argc) {
      std::string h = argv[++i];
      auto eq = h.find('=');
      if (eq == std::string::npos) return usage();
      std::string name = h.substr(0, eq);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      call.headers[name] = h.substr(eq + 1);
    } else {
      break;
    }
  }
  if (i >= argc) return usage();
  call.name = argv[i++];
  if (i < argc) json_text = argv[i];
  try {
    call.args = qv::Json::parse(json_text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bad JSON arguments: %s\n", e.what());
    return 2;
  }
  call.caller = std::make_shared<CliCaller>(false);
  std::promise<qv::Answer> done;
  auto fut = done.get_future();
  call.reply = [&done](qv::Answer a) { done.set_value(std::move(a)); };
  auto st = std::make_shared<qv::AppState>();
  const std::string name = call.name;
  marks.call = monotonic_ns();
  if (!qv::invoke_handler(st, std::move(call))) {
    std::fprintf(stderr, "%s\n", qv::command_not_found_text(name).c_str());
    return 1;
  }
  qv::Answer a = fut.get();
  marks.answer = monotonic_ns();
  const int status = print_answer(std::move(a));
  if (marks.file) {
    // What is still buffered belongs to the answer's writing, not to the exit.
    std::fflush(stdout);
    marks.save();
  }
  return status;
}
