// qvcall: runs one command through the real router and worker pool, for tests and
// benchmarks. Prints the JSON answer (exit 0), raw bytes to standard output, or the
// error text on standard error (exit 1). "__CHANNEL__:N" arguments are channels whose
// messages go to standard error, one JSON line each.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/router.hpp"

namespace {

class StderrChannel : public qv::Channel {
 public:
  void send(const qv::OJson& m) override { send_text(m.dump()); }
  void send_text(const std::string& t) override {
    static std::mutex mu;
    std::lock_guard l(mu);
    std::fprintf(stderr, "%s\n", t.c_str());
    std::fflush(stderr);
  }
};

class CliCaller : public qv::Caller {
 public:
  std::shared_ptr<qv::Channel> channel(std::uint32_t) override { return std::make_shared<StderrChannel>(); }
  qv::Status open_window(const std::string&) override { return qv::err("qvcall has no windows"); }
};

int usage() {
  std::fprintf(stderr, "usage: qvcall [--body FILE] [--header NAME=VALUE]... NAME [JSON]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qv::CommandCall call;
  std::string json_text = "{}";
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--body" && i + 1 < argc) {
      std::ifstream f(argv[++i], std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      call.body = qv::Bytes(std::istreambuf_iterator<char>(f), {});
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
  call.caller = std::make_shared<CliCaller>();
  std::promise<qv::Answer> done;
  auto fut = done.get_future();
  call.reply = [&done](qv::Answer a) { done.set_value(std::move(a)); };
  auto st = std::make_shared<qv::AppState>();
  const std::string name = call.name;
  if (!qv::invoke_handler(st, std::move(call))) {
    std::fprintf(stderr, "%s\n", qv::command_not_found_text(name).c_str());
    return 1;
  }
  qv::Answer a = fut.get();
  switch (a.kind) {
    case qv::Answer::Kind::Json:
      std::fwrite(a.text.data(), 1, a.text.size(), stdout);
      std::fputc('\n', stdout);
      return 0;
    case qv::Answer::Kind::Bytes:
      std::fwrite(a.bytes.data(), 1, a.bytes.size(), stdout);
      return 0;
    case qv::Answer::Kind::Error:
      std::fprintf(stderr, "%s\n", a.text.c_str());
      return 1;
  }
  return 1;
}
