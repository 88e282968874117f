/*
 * Builds the bridge script that is injected into the page, and the scripts that hand call answers
 * back to it. bridge_script fills the placeholders of the embedded ES2017 text with the
 * JSON-quoted key, label and origin and with the bulk threshold. answer_scripts turns an answer's
 * compact JSON into one __answer script. A long array instead becomes several __part scripts, cut
 * at top-level commas found by array_cuts, and then a last __answer; the page joins these with the
 * pieces held under the same token. AnswerAhead records what part_script sent ahead, so that
 * begins can check the final text before rest_scripts sends only what is left; held_scripts wraps
 * held-back elements the same way. Text containing "__proto__" is always passed as a string for
 * JSON.parse, never as a script literal.
 */
#include "shell/bridge_script.hpp"

#include <string.h>

#include <array>
#include <cstring>
#include <string_view>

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

  // The bulk road for large bodies and bytes answers, where the web process has its module:
  // its function is taken here, before any page script runs, and removed from the window.
  const SEND = typeof window.__qvBulkSend === "function" ? window.__qvBulkSend : null;
  if (SEND) delete window.__qvBulkSend;
  const BULK_FROM = __BULK_FROM__;
  function sendAhead(cmd, b) {
    // A view's own bytes only: the module takes a whole buffer.
    const whole = b instanceof ArrayBuffer ? b
      : b.byteOffset === 0 && b.buffer instanceof ArrayBuffer && b.byteLength === b.buffer.byteLength ? b.buffer
      : new Uint8Array(b.buffer, b.byteOffset, b.byteLength).slice().buffer;
    return new Promise(function (resolve, reject) {
      SEND(whole, function (token, error) {
        if (token >= 0) resolve(token);
        else reject("The back end did not answer " + cmd + ": " + error);
      });
    });
  }

  // The call road: one script message with a promise of its reply, where the shell has its
  // handler (and the module, which takes large bodies and bytes answers); taken here too.
  const HANDLERS = window.webkit && window.webkit.messageHandlers;
  const ROAD = SEND && HANDLERS && HANDLERS.qvCall && typeof HANDLERS.qvCall.postMessage === "function"
    ? HANDLERS.qvCall.postMessage.bind(HANDLERS.qvCall) : null;

  function unanswered(cmd, e) {
    return "The back end did not answer " + cmd + ": " + (e && e.message ? e.message : String(e));
  }

  async function callByMessage(cmd, args, headers) {
    let text = null;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) headers["x-qv-body"] = String(await sendAhead(cmd, args));
    else text = JSON.stringify(args === undefined ? {} : args);
    let r;
    try {
      r = await ROAD([KEY, cmd, JSON.stringify(headers), text]);
    } catch (e) {
      throw unanswered(cmd, e);
    }
    return settle(r, 0);
  }

  // Several calls with JSON arguments in one message, answered in one reply once all are: a
  // promise for each, settled in the order they were asked.
  function callsByMessage(list) {
    const message = [KEY];
    for (const c of list) message.push(c[0], JSON.stringify(c[2]), JSON.stringify(c[1] === undefined ? {} : c[1]));
    let sent;
    try {
      sent = Promise.resolve(ROAD(message));
    } catch (e) {
      sent = Promise.reject(e);
    }
    return list.map(function (c, i) {
      return sent.then(function (r) { return settle(r, i * 4); }, function (e) { throw unanswered(c[0], e); });
    });
  }

  // One call's answer at `at` in a reply: [kind, opened channels, the deliveries that waited
  // when it went out, payload].
  async function settle(reply, at) {
    const r = reply.slice(at, at + 4);
    if (r[2]) deliver(JSON.parse("[" + r[2] + "]"));
    if (r[1]) {
      await Promise.all(r[1].split(",").map(function (id) {
        const ch = channels.get(Number(id));
        return ch ? ch._closed : null;
      }));
    }
    const kind = r[0];
    if (kind === "json") return JSON.parse(r[3]);
    if (kind === "posted" || kind === "held") return take(Number(r[3]));
    throw r[3];
  }

  async function call(cmd, args, options) {
    const headers = headerRecord(options && options.headers);
    // Small raw bodies still go in a request of the scheme: by message they would take the
    // bulk road and a second message.
    if (ROAD && !((args instanceof ArrayBuffer || ArrayBuffer.isView(args)) && args.byteLength < BULK_FROM))
      return callByMessage(cmd, args, headers);
    headers["x-qv-key"] = KEY;
    if (SEND) headers["x-qv-bulk"] = "1";
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers["content-type"] = "application/octet-stream";
      if (SEND && args.byteLength >= BULK_FROM) headers["x-qv-body"] = String(await sendAhead(cmd, args));
      else body = args;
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
    // Deliveries that waited in the shell when this answer went out came along with it.
    const carried = res.headers.get("x-qv-deliver");
    if (carried) deliver(JSON.parse("[" + carried + "]"));
    // Every message of the call's channels is delivered before its answer.
    if (opened) {
      await Promise.all(opened.split(",").map(function (id) {
        const ch = channels.get(Number(id));
        return ch ? ch._closed : null;
      }));
    }
    if (kind === "json") return JSON.parse(await res.text());
    if (kind === "posted") return take(Number(res.headers.get("x-qv-token")));
    if (kind === "bytes") return await res.arrayBuffer();
    if (kind === "held") return take(Number(res.headers.get("x-qv-token")));
    throw await res.text();
  }

  // Large answers arrive by script evaluation or by the bulk road, normally just before
  // their scheme answer; the shell numbers both from one counter, so one map holds them.
  const arriving = new Map();
  const pieces = new Map();
  // The start-up marks' handler exists only while the shell records them.
  function mark(name) {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvMark;
    if (h) h.postMessage(name);
  }
  function take(token) {
    const got = arriving.get(token);
    if (got && "value" in got) {
      arriving.delete(token);
      return got.value;
    }
    return new Promise(function (resolve) { arriving.set(token, { resolve: resolve }); });
  }
  function arrive(token, value) {
    const waiting = arriving.get(token);
    if (waiting && waiting.resolve) {
      arriving.delete(token);
      waiting.resolve(value);
    } else {
      arriving.set(token, { value: value });
    }
  }

  function deliver(batch) {
    for (const d of batch) {
      const ch = channels.get(d[0]);
      if (ch) ch._take(d[1], d[2], d.length > 3);
    }
  }

  function windowOp(op, args) { return call("plugin:" + op, args || {}, {}); }

  const bridge = {
    invoke: function (cmd, args, options) { return call(String(cmd), args === undefined ? {} : args, options || {}); },
    // [[command, arguments, options], ...] asked together: on the call road the calls with JSON
    // arguments go in one message and come back in one reply; a promise for each call.
    invokeMany: function (calls) {
      const list = Array.from(calls, function (c) {
        return [String(c[0]), c[1] === undefined ? {} : c[1], headerRecord(c[2] && c[2].headers)];
      });
      const together = ROAD ? list.filter(function (c) { return !(c[1] instanceof ArrayBuffer || ArrayBuffer.isView(c[1])); }) : [];
      const asked = together.length > 1 ? callsByMessage(together) : [];
      let k = 0;
      return list.map(function (c) {
        return asked.length && c === together[k] ? asked[k++] : call(c[0], c[1], { headers: c[2] });
      });
    },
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
    // The leading pieces of a large array answer, [token, elements] or, for a text to
    // parse, [token, null, elements], in order.
    __part: function (parts) {
      const value = parts.length > 2 ? JSON.parse("[" + String(parts[2]) + "]") : parts[1];
      const got = pieces.get(parts[0]);
      if (got) got.push(value);
      else {
        mark("answer-in");
        pieces.set(parts[0], [value]);
      }
    },
    // [token, value] or, for a text to parse, [token, null, text]; after pieces, the last one.
    __answer: function (parts) {
      const token = parts[0];
      const before = pieces.get(token);
      if (!before) mark("answer-in");
      let value = parts.length > 2 ? JSON.parse(String(parts[2])) : parts[1];
      if (before) {
        pieces.delete(token);
        before.push(value);
        value = [].concat.apply([], before);
      }
      mark("answer-parsed");
      arrive(token, value);
    },
    // From the web process module: a bytes answer's ArrayBuffer.
    __held: arrive,
    __deliver: deliver,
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

// Replaces only the first match and leaves s unchanged when there is none; each placeholder is
// written once in kScript.
void replace(std::string& s, const std::string& what, const std::string& with) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

// Compact JSON as a single-quoted script string, for JSON.parse: its only ' and \ are the
// ones to escape (a line break inside a string is already escaped in compact JSON).
void append_single_quoted(std::string& script, std::string_view json) {
  script += '\'';
  // Copies the runs between escapable bytes and puts a backslash before each ' or \; for example,
  // ["it's"] is appended as '["it\'s"]'.
  for (std::size_t at = 0;;) {
    const std::size_t next = json.find_first_of("\\'", at);
    // When no escapable byte is left, next is npos and the whole tail from `at` is copied before
    // the loop ends.
    script.append(json, at, (next == std::string_view::npos ? json.size() : next) - at);
    if (next == std::string_view::npos) break;
    script += '\\';
    script += json[next];
    at = next + 1;
  }
  script += '\'';
}

// One script: the answer as the call's argument, which the engine reads with its JSON
// reader in one pass. An answer that holds the text "__proto__" goes inside a string literal
// instead (only ' and \ need escaping in compact JSON), for the page to parse with
// JSON.parse: in a script a "__proto__" key would set the object's prototype where JSON
// makes it a plain member.
std::string whole_answer_script(std::uint64_t token, const std::string& json, bool proto) {
  std::string script;
  // The escaped form grows by one byte per escaped character, so about 1/32 extra is allowed for
  // it; 96 bytes cover the call wrapper and the token digits.
  script.reserve(json.size() + (proto ? json.size() / 32 : 0) + 96);
  script += "window.__QUORVANTILE__.__answer([";
  script += std::to_string(token);
  // Plain form, e.g. window.__QUORVANTILE__.__answer([7,{"a":1}]);. The bridge sees two parts and
  // takes parts[1] as the value. The other form has three parts, and the bridge runs JSON.parse on
  // parts[2].
  if (!proto) {
    script += ',';
    script += json;
    script += "]);";
    return script;
  }
  script += ",null,";
  append_single_quoted(script, json);
  script += "]);";
  return script;
}

// Where a compact JSON array may be cut: top-level commas, each at least `piece` bytes
// after the one before. None when the text is not one well-formed array (it then goes whole).
// A listing's answer is megabytes of names and keys: plain bytes are passed over with one
// table test each, and a string's end is found with memchr, a quote counting as its end
// unless an odd run of backslashes stands before it.
std::vector<std::size_t> array_cuts(const std::string& json, std::size_t piece) {
  // Marks the six bytes that matter outside strings, so every other byte costs one table lookup in
  // the skip loop below.
  static const auto structural = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"[]{},")) t[c] = true;
    return t;
  }();
  std::vector<std::size_t> cuts;
  const std::size_t n = json.size();
  // Only text that opens with '[' can be cut. Anything else gets no cuts and is sent whole.
  if (n < 2 || json[0] != '[') return {};
  const char* const s = json.data();
  // Distances are measured from the opening bracket, so the first cut also comes at least `piece`
  // bytes in.
  std::size_t last = 0;
  int depth = 0;
  for (std::size_t i = 1; i < n; ++i) {
    while (i < n && !structural[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= n) break;
    const char c = s[i];
    if (c == '"') {
      const std::size_t open = i;
      for (;;) {
        // Finds the next quote after the current one. A missing quote means an unterminated
        // string, so the text is not one array and no cuts are returned.
        const void* q = std::memchr(s + i + 1, '"', n - i - 1);
        if (!q) return {};
        i = static_cast<std::size_t>(static_cast<const char*>(q) - s);
        // Counts the backslashes right before the quote, without going past the string's opening
        // quote. An even count, as in "a\\", ends the string. An odd count, as in "a\", escapes
        // the quote, and the search goes on from it.
        std::size_t run = i;
        while (run > open + 1 && s[run - 1] == '\\') --run;
        if (((i - run) & 1) == 0) break;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // A close at depth 0 must be the array's own ']' and the very last byte. Trailing text or a
      // stray close yields no cuts, so the answer goes whole.
      if (depth == 0) return i == n - 1 && c == ']' ? cuts : std::vector<std::size_t>{};
      --depth;
    } else if (depth == 0 && i - last >= piece) {
      cuts.push_back(i);
      last = i;
    }
  }
  // The loop ran off the end without the array's closing bracket, so the text is not well-formed.
  return {};
}

}  // namespace

std::vector<std::string> answer_scripts(std::uint64_t token, const std::string& json, std::size_t piece) {
  static constexpr char kProto[] = "\"__proto__\"";
  // Searches for the quoted name anywhere in the text, as a key or inside a value. Any match
  // disables cutting and selects the string-literal form.
  const bool proto = ::memmem(json.data(), json.size(), kProto, sizeof kProto - 1) != nullptr;
  std::vector<std::size_t> cuts;
  // A piece of 0, or an answer no longer than one piece, is never cut.
  if (!proto && piece > 0 && json.size() > piece) cuts = array_cuts(json, piece);
  std::vector<std::string> out;
  // No cuts, either because cutting was skipped or because array_cuts found the text not
  // well-formed: one whole script.
  if (cuts.empty()) {
    out.push_back(whole_answer_script(token, json, proto));
    return out;
  }
  const std::string id = std::to_string(token);
  // Starts past the '['. Each piece is the text between cuts, without the comma at the cut. For
  // example, cuts {5,9} of [1,22,333,4] give __part([7,[1,22]]), then __part([7,[333]]), then
  // __answer([7,[4]]). The bridge concatenates these into [1,22,333,4].
  std::size_t from = 1;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const bool last = k == cuts.size();
    const std::size_t to = last ? json.size() : cuts[k];
    std::string script;
    script.reserve(to - from + id.size() + 48);
    script += last ? "window.__QUORVANTILE__.__answer([" : "window.__QUORVANTILE__.__part([";
    script += id;
    script += ",[";
    script.append(json, from, to - from);
    // The last slice runs to the end of json and so already holds the array's ']'. Only the call's
    // closing is added here, while earlier pieces need their inner array closed too.
    script += last ? "]);" : "]]);";
    out.push_back(std::move(script));
    from = to + 1;
  }
  return out;
}

std::string part_script(std::uint64_t token, std::string_view elements) {
  static constexpr std::string_view kProto = "\"__proto__\"";
  std::string script;
  script.reserve(elements.size() + 64);
  script += "window.__QUORVANTILE__.__part([";
  script += std::to_string(token);
  // Elements arrive joined by commas without brackets. The plain form wraps them in a literal
  // array, e.g. __part([7,[1,22]]);.
  if (elements.find(kProto) == std::string_view::npos) {
    script += ",[";
    script += elements;
    script += "]]);";
    return script;
  }
  // As in whole_answer_script: text for JSON.parse, never a script's object literal.
  script += ",null,";
  // Here the bridge itself adds the brackets, running JSON.parse on "[" plus the text plus "]", so
  // only the bare elements are quoted.
  append_single_quoted(script, elements);
  script += "]);";
  return script;
}

namespace {

std::string piece_ends(std::string_view piece) {
  constexpr std::size_t kEnd = 32;
  // Keeps up to 64 bytes of a piece: a piece of at most 64 bytes whole, otherwise its first and
  // last 32. For example, a 100-byte piece keeps bytes 0–31 and 68–99.
  if (piece.size() <= 2 * kEnd) return std::string(piece);
  return std::string(piece.substr(0, kEnd)).append(piece.substr(piece.size() - kEnd));
}

}  // namespace

void AnswerAhead::add(std::string_view piece) {
  pieces.push_back({piece.size(), piece_ends(piece)});
  // The first piece adds only its size; each later one adds one more for the comma before it.
  // Pieces of 10 and then 20 bytes give sent 10, then 31.
  sent += (sent ? 1 : 0) + piece.size();
}

// Checks only each piece's size and its kept ends at its expected place, not every byte. Pieces
// start after the '[' and are one comma apart.
bool AnswerAhead::begins(const std::string& json) const {
  if (pieces.empty() || json.empty() || json[0] != '[') return false;
  std::size_t at = 1;
  for (const auto& piece : pieces) {
    if (json.size() < at + piece.size || piece_ends(std::string_view(json).substr(at, piece.size)) != piece.ends)
      return false;
    // Steps over the piece and the comma that follows it.
    at += piece.size + 1;
  }
  // After the last piece, at is one past the comma after it. Taking away that step and the '['
  // gives the bytes of pieces and commas, which must equal sent: pieces of 10 and 20 end at 33,
  // and 33 − 2 = 31.
  return at - 2 == sent;
}

std::vector<std::string> rest_scripts(std::uint64_t token, const std::string& json, std::size_t sent,
                                      std::size_t piece) {
  // Needs the '[', the sent bytes and at least one byte after them.
  if (json.size() < sent + 2 || json[0] != '[') return {};
  const char after = json[1 + sent];
  // Nothing sent ahead, or a byte other than ',' or ']' right after the sent bytes, means sent
  // does not end at an element's end.
  if (sent == 0 || (after != ',' && after != ']')) return {};
  // Rebuilds the rest as its own array: "[" plus everything after the comma, which already ends
  // with the ']', or "[]" when no element is left. For example, [1,22,333] with sent 4 gives
  // [333]. The bridge then joins this with the pieces held under the token.
  std::string rest = "[";
  if (after == ',') rest.append(json, 2 + sent, std::string::npos);
  else rest += ']';
  return answer_scripts(token, rest, piece);
}

// Wraps the held elements in brackets. No elements give "[]", whose answer adds nothing to the
// pieces already held.
std::vector<std::string> held_scripts(std::uint64_t token, const std::string& elements, std::size_t piece) {
  std::string rest;
  rest.reserve(elements.size() + 2);
  rest += '[';
  rest += elements;
  rest += ']';
  return answer_scripts(token, rest, piece);
}

std::string bridge_script(const std::string& key, const std::string& window_label, const std::string& origin) {
  // A fresh copy of the template, filled in place.
  std::string s = kScript;
  // JSON string literals are valid script string literals (the dump escapes quotes,
  // backslashes and control characters; U+2028/2029 are legal in ES2019 strings).
  replace(s, "__KEY__", nlohmann::json(key).dump());
  replace(s, "__LABEL__", nlohmann::json(window_label).dump());
  replace(s, "__ORIGIN__", nlohmann::json(origin).dump());
  // The threshold goes in as a plain number literal, which the script compares against byteLength.
  replace(s, "__BULK_FROM__", std::to_string(kBulkFrom));
  return s;
}

}  // namespace qv::shell
