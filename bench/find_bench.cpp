// find_bench: runs one fs_find call through the real router and worker pool, writing
// every channel message as a line to a fully buffered standard output (as find or rg
// write their paths), then the answer. For timing the search itself with hyperfine.
// usage: find_bench 'JSON_ARGUMENTS'
#include <cstdio>
#include <future>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/router/router.hpp"

namespace {

class StdoutChannel : public qv::Channel {
 public:
  void send(const qv::OJson& m) override { send_text(m.dump()); }
  void send_text(const std::string& t) override {
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fputc('\n', stdout);
  }
};

class BenchCaller : public qv::Caller {
 public:
  std::shared_ptr<qv::Channel> channel(std::uint32_t) override { return ch_; }
  qv::Status open_window(const std::string&) override { return qv::err("no windows"); }
  std::shared_ptr<StdoutChannel> ch_ = std::make_shared<StdoutChannel>();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: find_bench 'JSON_ARGUMENTS'\n");
    return 2;
  }
  static char buf[1 << 16];
  std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
  qv::CommandCall call;
  call.name = "fs_find";
  call.args = qv::Json::parse(argv[1]);
  call.caller = std::make_shared<BenchCaller>();
  std::promise<qv::Answer> done;
  auto fut = done.get_future();
  call.reply = [&done](qv::Answer a) { done.set_value(std::move(a)); };
  auto st = std::make_shared<qv::AppState>();
  qv::invoke_handler(st, std::move(call));
  qv::Answer a = fut.get();
  std::fprintf(a.is_error() ? stderr : stdout, "%s\n", a.text.c_str());
  std::fflush(stdout);
  return a.is_error() ? 1 : 0;
}
