#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace qv::shell {

namespace {

// Kept in plain ES2017 so it runs before any page script and needs no build step.
// The key lives only in this closure; it is never a property the page can enumerate.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__QUORVANTILE__) return;
  const KEY = __KEY__, LABEL = __LABEL__, ORIGIN = __ORIGIN__;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1 + Math.floor(Math.random() * 1000000);

  function rethrowLater(e) { setTimeout(function () { throw e; }, 0); }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = function () {};
      this._next = 0;
      this._held = new Map();
      this._end = -1;
      let done;
      this._closed = new Promise(function (r) { done = r; });
      this._close = done;
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
    _take(index, message, end) {
      if (end) this._end = index; else if (index >= this._next) this._held.set(index, message);
      while (this._held.has(this._next)) {
        const m = this._held.get(this._next);
        this._held.delete(this._next);
        this._next++;
        try { this.onmessage(m); } catch (e) { rethrowLater(e); }
      }
      if (this._end >= 0 && this._end === this._next) {
        channels.delete(this.id);
        this._close();
      }
    }
  }

  function headerRecord(h) {
    const out = {};
    if (!h) return out;
    const entries = typeof h.forEach === "function" && !(h instanceof Array) && typeof h.entries === "function"
      ? Array.from(h.entries()) : Object.entries(h);
    for (const [k, v] of entries) out[String(k).toLowerCase()] = String(v);
    return out;
  }

  async function call(cmd, args, options) {
    const headers = headerRecord(options && options.headers);
    headers["x-qv-key"] = KEY;
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers["content-type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers["content-type"] = "application/json";
    }
    let res;
    try {
      res = await fetch(ORIGIN + "/ipc/" + encodeURIComponent(cmd), {
        method: "POST", headers: headers, body: body, cache: "no-store"
      });
    } catch (e) {
      throw "The back end did not answer " + cmd + ": " + (e && e.message ? e.message : String(e));
    }
    const kind = res.headers.get("x-qv-answer");
    const opened = res.headers.get("x-qv-channels");
    // Every message of the call's channels is delivered before its answer.
    if (opened) {
      await Promise.all(opened.split(",").map(function (id) {
        const ch = channels.get(Number(id));
        return ch ? ch._closed : null;
      }));
    }
    if (kind === "json") return JSON.parse(await res.text());
    if (kind === "posted") return takePosted(Number(res.headers.get("x-qv-token")));
    if (kind === "bytes") return await res.arrayBuffer();
    throw await res.text();
  }

  // Large answers arrive by script evaluation, normally just before their scheme answer.
  const posted = new Map();
  function takePosted(token) {
    const got = posted.get(token);
    if (got && "value" in got) {
      posted.delete(token);
      return got.value;
    }
    return new Promise(function (resolve) { posted.set(token, { resolve: resolve }); });
  }

  function windowOp(op, args) { return call("plugin:" + op, args || {}, {}); }

  const bridge = {
    invoke: function (cmd, args, options) { return call(String(cmd), args === undefined ? {} : args, options || {}); },
    Channel: Channel,
    convertFileSrc: function (path, protocol) {
      const p = String(path).split("/").map(encodeURIComponent).join("/");
      return (protocol || "asset") + "://localhost" + (p.startsWith("/") ? p : "/" + p);
    },
    window: Object.freeze({
      label: LABEL,
      close: function () { return windowOp("window.close"); },
      setTitle: function (title) { return windowOp("window.set_title", { title: String(title) }); },
      setZoom: function (factor) { return windowOp("webview.set_zoom", { factor: Number(factor) }); },
      onDragDrop: async function (handler) {
        await windowOp("webview.drag_drop", { listen: true });
        const token = {};
        listeners.set(token, handler);
        return function () {
          listeners.delete(token);
          if (listeners.size === 0) windowOp("webview.drag_drop", { listen: false }).catch(function () {});
        };
      }
    }),
    // [token, value] or, for a text to parse, [token, null, text].
    __answer: function (parts) {
      const token = parts[0];
      const value = parts.length > 2 ? JSON.parse(String(parts[2])) : parts[1];
      const waiting = posted.get(token);
      if (waiting && waiting.resolve) {
        posted.delete(token);
        waiting.resolve(value);
      } else {
        posted.set(token, { value: value });
      }
    },
    __deliver: function (batch) {
      for (const d of batch) {
        const ch = channels.get(d[0]);
        if (ch) ch._take(d[1], d[2], d.length > 3);
      }
    },
    __dragDrop: function (event) {
      for (const h of Array.from(listeners.values())) {
        try { h(event); } catch (e) { rethrowLater(e); }
      }
    }
  };
  Object.defineProperty(window, "__QUORVANTILE__", {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

void replace(std::string& s, const std::string& what, const std::string& with) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

std::string bridge_script(const std::string& key, const std::string& window_label, const std::string& origin) {
  std::string s = kScript;
  // JSON string literals are valid script string literals (the dump escapes quotes,
  // backslashes and control characters; U+2028/2029 are legal in ES2019 strings).
  replace(s, "__KEY__", nlohmann::json(key).dump());
  replace(s, "__LABEL__", nlohmann::json(window_label).dump());
  replace(s, "__ORIGIN__", nlohmann::json(origin).dump());
  return s;
}

}  // namespace qv::shell
