// The shell with three probe commands answered before the router, so the bridge test can
// check what the real commands cannot show yet: the exact raw body and headers that
// arrived, many ordered channel messages from another thread, and a bytes answer.
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include <openssl/sha.h>

#include "app/args.hpp"
#include "app/pool.hpp"
#include "shell/shell.hpp"

namespace {

std::string hex_sha256(const qv::Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) s += k[c >> 4], s += k[c & 15];
  return s;
}

bool probe(const std::shared_ptr<qv::AppState>&, qv::CommandCall& call) {
  if (call.name == "probe_echo") {
    qv::OJson out = qv::OJson::object();
    out["raw"] = call.body.has_value();
    out["size"] = call.body ? call.body->size() : 0;
    out["sha256"] = call.body ? hex_sha256(*call.body) : "";
    const std::string* tb = call.header("x-tb");
    out["xtb"] = tb ? qv::OJson(*tb) : qv::OJson(nullptr);
    out["key_seen"] = call.header("x-qv-key") != nullptr;
    out["args"] = call.body ? qv::OJson(nullptr) : qv::OJson::parse(call.args.dump());
    call.reply(qv::Answer::json(out));
    return true;
  }
  if (call.name == "probe_channel") {
    qv::Args a(call);
    auto n = a.u32("n");
    if (!n) return call.reply(qv::Err{n.error()}), true;
    auto ch = a.channel("progress");
    if (!ch) return call.reply(qv::Err{ch.error()}), true;
    // `text` rides in every message; `hold` ms pass between the last message and the answer.
    auto text = a.opt_text("text");
    if (!text) return call.reply(qv::Err{text.error()}), true;
    auto hold = a.opt_u32("hold");
    if (!hold) return call.reply(qv::Err{hold.error()}), true;
    qv::spawn_blocking([n = *n, ch = *ch, text = *text, hold = hold->value_or(0), reply = call.reply] {
      for (std::uint32_t i = 0; i < n; ++i) {
        qv::OJson m{{"i", i}};
        if (text) m["text"] = *text;
        ch->send(m);
      }
      if (hold) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
      reply(qv::Answer::json(qv::OJson(n)));
    });
    return true;
  }
  if (call.name == "probe_bytes") {
    qv::Args a(call);
    auto n = a.u32("n");
    if (!n) return call.reply(qv::Err{n.error()}), true;
    qv::Bytes b(*n);
    for (std::uint32_t i = 0; i < *n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    // `file`: the bytes held in a memory file, as a command answers what a child wrote.
    if (call.args.value("file", false)) {
      qv::UniqueFd fd(::memfd_create("probe", MFD_CLOEXEC));
      if (!fd || ::write(fd.get(), b.data(), b.size()) != static_cast<ssize_t>(b.size()))
        return call.reply(qv::Err{"memfd"}), true;
      call.reply(qv::Answer::file_of(std::make_shared<const qv::ByteFile>(std::move(fd), b.size())));
      return true;
    }
    call.reply(qv::Answer::bytes_of(std::move(b)));
    return true;
  }
  if (call.name == "probe_open") {
    qv::Args a(call);
    auto label = a.text("label");
    if (!label) return call.reply(qv::Err{label.error()}), true;
    auto s = call.caller->open_window(*label);
    call.reply(s ? qv::Answer::null() : qv::Answer::error(s.error()));
    return true;
  }
  return false;
}

// Test-only page files, served by the probe build alone: a page that loads a module
// script the way the real page loads its bundle, and carries an inline script that the
// policy must block.
const char kProbePage[] =
    "<!doctype html><meta charset=utf-8><title>probe</title>"
    "<script type=module crossorigin src=\"./assets/probe-1.js\"></script>"
    "<script>window.__inlineRan = true;</script><p>probe";
const char kProbeModule[] = "import {v} from './probe-2.js'; window.__probeModule = v;";
const char kProbeModule2[] = "export const v = 'loaded';";

const qv::ui::Asset* probe_assets(std::string_view path) {
  static const qv::ui::Asset assets[] = {
      {"/probe.html", "text/html;identity", reinterpret_cast<const unsigned char*>(kProbePage), sizeof kProbePage - 1},
      {"/assets/probe-1.js", "text/javascript;identity", reinterpret_cast<const unsigned char*>(kProbeModule),
       sizeof kProbeModule - 1},
      {"/assets/probe-2.js", "text/javascript;identity", reinterpret_cast<const unsigned char*>(kProbeModule2),
       sizeof kProbeModule2 - 1}};
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return qv::ui::find_asset(path);
}

}  // namespace

int main(int argc, char** argv) {
  qv::shell::RunOptions o;
  o.build_config = [] {
    auto c = qv::ui::build_application_config();
    c.csp = "default-src 'self'; script-src 'self'; img-src 'self' asset:";
    for (auto& cap : c.capabilities)
      cap.permissions = {"window:close", "window:set-title", "webview:set-zoom", "webview:drag-drop"};
    return c;
  };
  o.before_router = probe;
  o.find_asset = probe_assets;
  return qv::shell::run(argc, argv, std::move(o));
}
