// The call road without a display: what the shell takes from a call message, and the page's
// half of the road (the bridge script) run in a plain script engine over a stand-in shell that
// answers when the test says so.
#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

#include "shell/bridge_script.hpp"
#include "shell/call_message.hpp"

namespace qv::shell {
namespace {

constexpr char kKey[] = "0123456789abcdefghij";

TEST(CallMessage, OnlyTheKeyOfThisRunAndWellFormedPartsGetThrough) {
  using O = std::optional<std::string>;
  struct Case {
    O key, name, headers, args;
    std::string refused;  // empty: taken
  };
  const Case cases[] = {
      {kKey, "fs_list", "{}", "{}", ""},
      {std::nullopt, "fs_list", "{}", "{}", "Forbidden"},
      {"", "fs_list", "{}", "{}", "Forbidden"},
      {"0123456789abcdefghiJ", "fs_list", "{}", "{}", "Forbidden"},
      {"0123456789abcdefghij0", "fs_list", "{}", "{}", "Forbidden"},
      {kKey, std::nullopt, "{}", "{}", "Bad call message"},
      {kKey, "", "{}", "{}", "Bad call message"},
      {kKey, "fs_list", std::nullopt, "{}", "Bad call message"},
      {kKey, "fs_list", "[]", "{}", "Bad call message"},
      {kKey, "fs_list", "{\"x-tb\": 1}", "{}", "Bad call message"},
      {kKey, "fs_list", "{not json", "{}", "Bad call message"},
      // A raw call names the body it sent ahead; one that names none has no body at all.
      {kKey, "fs_write", "{}", std::nullopt, "Bad call message"},
      {kKey, "fs_write", "{\"x-qv-body\": \"12\"}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("(none)") + " " + c.name.value_or("(none)") + " " + c.headers.value_or("(none)"));
    auto m = read_call_message(kKey, c.key, c.name, c.headers, c.args);
    if (c.refused.empty()) {
      EXPECT_TRUE(m.ok()) << m.error();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), c.refused);
    }
  }
  // Header names are lower-cased; the key is never handed on; the body token is read apart.
  auto m = read_call_message(kKey, kKey, "fs_write",
                             R"({"X-Tb": "a%20b", "x-qv-key": "k", "X-QV-Body": "42", "x-other": "ü"})", std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->headers, (std::map<std::string, std::string>{{"x-tb", "a%20b"}, {"x-other", "ü"}}));
  EXPECT_EQ(m->ahead, 42u);
  EXPECT_FALSE(m->args);
  // A token that is no number names nothing that was sent (and is refused there).
  m = read_call_message(kKey, kKey, "probe_echo", R"({"x-qv-body": "9x"})", "{}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ahead, 0u);
  EXPECT_EQ(m->args, "{}");
}

// The page's side in a script context of its own: `window` is the global object, the stand-in
// shell keeps each posted message with the functions that settle its promise, and fetch and
// the module's send only note that they were used.
class Page {
 public:
  explicit Page(bool handler) : js_(jsc_context_new()) {
    run(std::string(R"JS(
      var window = globalThis, posted = [], used = [], out = {};
      window.__qvBulkSend = function (buffer, done) { used.push("bulk " + buffer.byteLength); done(77); };
      window.fetch = function (url, init) {
        used.push("fetch " + url + " " + (typeof init.body === "string" ? "text" : init.body.byteLength));
        return Promise.resolve({
          headers: { get: function (n) { return n === "x-qv-answer" ? "json" : null; } },
          text: function () { return Promise.resolve('"by fetch"'); }
        });
      };
    )JS") + (handler ? R"JS(
      window.webkit = { messageHandlers: { qvCall: { postMessage: function (m) {
        return new Promise(function (resolve, reject) { posted.push({ m: m, resolve: resolve, reject: reject }); });
      } } } };
    )JS" : ""));
    run(bridge_script(kKey, "main", "qv://localhost"));
    run(R"JS(
      var B = window.__QUORVANTILE__;
      function settle(name) {
        return [function (v) { out[name] = ["ok", v instanceof ArrayBuffer ? "buffer " + v.byteLength : v]; },
                function (e) { out[name] = ["rejected", typeof e, e]; }];
      }
      function ask(name, cmd, args, options) {
        const s = settle(name);
        B.invoke(cmd, args, options).then(s[0], s[1]);
      }
    )JS");
  }
  ~Page() { g_object_unref(js_); }
  // Runs `script` (the engine runs the promise jobs it queued before it returns) and gives
  // the value of its last expression as JSON.
  nlohmann::json run(const std::string& script) {
    JSCValue* v = jsc_context_evaluate(js_, script.c_str(), static_cast<gssize>(script.size()));
    JSCException* e = jsc_context_get_exception(js_);
    EXPECT_EQ(e, nullptr) << (e ? jsc_exception_report(e) : "");
    if (e) jsc_context_clear_exception(js_);
    nlohmann::json out;
    if (v && !jsc_value_is_undefined(v)) {
      char* text = jsc_value_to_json(v, 0);
      out = nlohmann::json::parse(text ? text : "null", nullptr, false);
      g_free(text);
    }
    if (v) g_object_unref(v);
    return out;
  }

 private:
  JSCContext* js_;
};

TEST(CallRoad, DeliveriesAndChannelEndsReachThePageBeforeItsAnswer) {
  Page page(true);
  page.run(R"JS(
    var ch = new B.Channel(), seen = [];
    ch.onmessage = function (m) { seen.push(m); };
    B.invoke("fs_copy", { op: 1, progress: ch }, { headers: { "X-Tb": "t" } })
      .then(function (v) { out.first = [v, seen.slice()]; });
  )JS");
  // One message: the key, the name, the headers and the arguments as JSON text.
  auto m = page.run("[posted.length, posted[0].m, ch.id]");
  ASSERT_EQ(m[0], 1);
  const int id = m[2];
  EXPECT_EQ(m[1], nlohmann::json::array({kKey, "fs_copy", R"({"x-tb":"t"})",
                                         "{\"op\":1,\"progress\":\"__CHANNEL__:" + std::to_string(id) + "\"}"}));
  // The reply carries the channel's messages and its end: the answer comes after all of them.
  page.run(R"JS(posted[0].resolve(["json", String(ch.id), "[" + ch.id + ",1,\"b\"],[" + ch.id + ",0,\"a\"],[" + ch.id + ",2,null,true]", "[1,2]"]);)JS");
  EXPECT_EQ(page.run("out.first"), nlohmann::json::parse(R"([[1,2],["a","b"]])"));

  // An end that has not come yet holds the answer back until it comes.
  page.run(R"JS(
    var c2 = new B.Channel(), seen2 = [];
    c2.onmessage = function (m) { seen2.push(m); };
    ask("second", "fs_copy", { progress: c2 });
    posted[1].resolve(["json", String(c2.id), "[" + c2.id + ",0,\"x\"]", "7"]);
  )JS");
  EXPECT_EQ(page.run("[out.second === undefined, seen2]"), nlohmann::json::parse(R"([true,["x"]])"));
  page.run(R"JS(B.__deliver([[c2.id, 1, null, true]]);)JS");
  EXPECT_EQ(page.run("out.second"), nlohmann::json::parse(R"(["ok",7])"));
}

TEST(CallRoad, EachKindOfReplySettlesItsCallAsTheSchemeDid) {
  Page page(true);
  page.run(R"JS(
    ask("error", "nope_nope", {});
    ask("gone", "fs_list", {});
    ask("posted", "fs_list", {});
    ask("posted_late", "fs_list", {});
    ask("held", "fs_read", {});
    ask("lost", "fs_list", {});
    posted[0].resolve(["error", "", "", "Command nope_nope not found"]);
    posted[1].resolve(["error", "", "", "The window that asked for this answer is closed"]);
    B.__answer([31, [{ name: "a" }]]);
    posted[2].resolve(["posted", "", "", "31"]);
    posted[3].resolve(["posted", "", "", "32"]);
    posted[4].resolve(["held", "", "", "33"]);
    posted[5].reject(new Error("the page went away"));
  )JS");
  EXPECT_EQ(page.run("[out.posted_late, out.held]"), nlohmann::json::parse("[null,null]"));
  page.run(R"JS(B.__part([32, [1]]); B.__answer([32, [2, 3]]); B.__held(33, new ArrayBuffer(70000));)JS");
  EXPECT_EQ(page.run("out"), nlohmann::json::parse(R"({
    "error": ["rejected", "string", "Command nope_nope not found"],
    "gone": ["rejected", "string", "The window that asked for this answer is closed"],
    "posted": ["ok", [{"name": "a"}]],
    "posted_late": ["ok", [1, 2, 3]],
    "held": ["ok", "buffer 70000"],
    "lost": ["rejected", "string", "The back end did not answer fs_list: the page went away"]})"));
}

TEST(CallRoad, CallsAskedTogetherGoInOneMessageAndEachSettlesFromTheOneReply) {
  Page page(true);
  page.run(R"JS(
    function askMany(prefix, calls) {
      B.invokeMany(calls).forEach(function (p, i) { const s = settle(prefix + i); p.then(s[0], s[1]); });
    }
    var ch = new B.Channel(), seen = [];
    ch.onmessage = function (m) { seen.push(m); };
    askMany("m", [["fs_list", { drive: "C" }], ["fs_stat", { a: 1 }, { headers: { "X-Tb": "t" } }],
                  ["fs_write", new Uint8Array(1000)], ["fs_copy", { progress: ch }], ["fs_list", {}]]);
  )JS");
  // The JSON calls in one message, in the order asked; the small raw body by the scheme.
  auto m = page.run("[posted.length, posted[0].m, used, ch.id]");
  ASSERT_EQ(m[0], 1);
  const std::string id = std::to_string(m[3].get<int>());
  EXPECT_EQ(m[1], nlohmann::json::array({kKey, "fs_list", "{}", R"({"drive":"C"})", "fs_stat", R"({"x-tb":"t"})",
                                         R"({"a":1})", "fs_copy", "{}", R"({"progress":"__CHANNEL__:)" + id + "\"}",
                                         "fs_list", "{}", "{}"}));
  EXPECT_EQ(m[2], nlohmann::json::parse(R"(["fetch qv://localhost/ipc/fs_write 1000"])"));
  // Four texts a call: the waiting deliveries ride in the first, each call's channels in its own.
  page.run(R"JS(
    B.__answer([40, [{ name: "big" }]]);
    posted[0].resolve(["json", "", "[" + ch.id + ",0,\"a\"],[" + ch.id + ",1,null,true]", "[1]",
                       "error", "", "", "Not found",
                       "json", String(ch.id), "", "{\"copied\":true}",
                       "posted", "", "", "40"]);
  )JS");
  EXPECT_EQ(page.run("[out, seen]"), nlohmann::json::parse(R"([{
    "m0": ["ok", [1]],
    "m1": ["rejected", "string", "Not found"],
    "m2": ["ok", "by fetch"],
    "m3": ["ok", {"copied": true}],
    "m4": ["ok", [{"name": "big"}]]}, ["a"]])"));

  // A message that gets no reply fails each of its calls by its own name; a single JSON call
  // goes as the plain message of one call.
  page.run(R"JS(
    askMany("n", [["fs_list", {}], ["fs_stat", {}]]);
    posted[1].reject(new Error("the page went away"));
    askMany("o", [["fs_stat", { b: 2 }]]);
  )JS");
  EXPECT_EQ(page.run("[out.n0, out.n1, posted[2].m]"), nlohmann::json::parse(std::string(R"([
    ["rejected", "string", "The back end did not answer fs_list: the page went away"],
    ["rejected", "string", "The back end did not answer fs_stat: the page went away"],
    [")") + kKey + R"(", "fs_stat", "{}", "{\"b\":2}"]])"));
}

// A big listing's first elements go to the page while the back end still reads the rest;
// the answer then carries only what did not go. The page must end with the very array the
// answer would have given in one piece: names that break a naive join, an element keyed
// "__proto__" (a script's object literal would make it the prototype), every split point.
TEST(CallRoad, ElementsSentAheadJoinWithTheRestIntoTheWholeAnswer) {
  nlohmann::json list = nlohmann::json::array();
  const char* names[] = {"a,b", "]", "q\"uote", "back\\", "it's", "\u2028", "caf\xc3\xa9", "", "__proto__"};
  for (int i = 0; i < 40; ++i)
    list.push_back({{"name", std::string(names[i % std::size(names)]) + std::to_string(i)},
                    {"isDir", i % 3 == 0},
                    {"size", i * 1000003},
                    {"mtime", 1.7e12 + i}});
  list[17] = nlohmann::json::parse(R"({"__proto__":{"polluted":1},"name":"x"})");
  std::vector<std::string> elements;
  for (const auto& e : list) elements.push_back(e.dump());
  const std::string json = list.dump();
  int calls = 0;
  // The rest comes either cut from the whole answer, or from the elements held back when the
  // command left every element to the caller (none of them when all went ahead).
  for (bool held : {false, true})
  for (std::size_t group : {1u, 3u, 16u})
    for (std::size_t ahead : {1u, 17u, 18u, 39u, 40u}) {
      for (std::size_t piece : {0u, 50u, 100000u}) {
        SCOPED_TRACE("groups of " + std::to_string(group) + ", " + std::to_string(ahead) + " ahead, pieces of " +
                     std::to_string(piece) + (held ? ", the rest held back" : ""));
        Page page(true);
        page.run(R"JS(ask("listed", "fs_list", {});)JS");
        const std::uint64_t token = 50 + calls++;
        AnswerAhead sent;
        sent.token = token;
        for (std::size_t at = 0; at < ahead; at += group) {
          std::string text;
          for (std::size_t k = at; k < std::min(ahead, at + group); ++k) text += (k > at ? "," : "") + elements[k];
          sent.add(text);
          page.run(part_script(token, text));
        }
        ASSERT_TRUE(sent.begins(json));
        std::string back;
        for (std::size_t k = ahead; k < elements.size(); ++k) back += (k > ahead ? "," : "") + elements[k];
        const auto rest = held ? held_scripts(token, back, piece) : rest_scripts(token, json, sent.sent, piece);
        ASSERT_FALSE(rest.empty());
        for (const auto& script : rest) page.run(script);
        page.run("posted[0].resolve([\"posted\", \"\", \"\", \"" + std::to_string(token) + "\"]);");
        EXPECT_EQ(page.run("out.listed[0]"), "ok");
        EXPECT_EQ(page.run("out.listed[1]"), list);
        // The element keyed "__proto__" holds it as its own member, as JSON.parse makes it.
        EXPECT_EQ(page.run("[Object.getPrototypeOf(out.listed[1][17]) === Object.prototype, ({}).polluted]"),
                  nlohmann::json::parse("[true,null]"));
      }
    }
  // An answer that does not begin with what went ahead is not cut after it.
  AnswerAhead sent;
  sent.token = 1;
  sent.add(elements[0] + "," + elements[1]);
  EXPECT_TRUE(sent.begins(json));
  std::string other = json;
  other[5] = other[5] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(sent.begins(other));
  EXPECT_FALSE(sent.begins("[" + elements[0] + "]"));
  EXPECT_FALSE(sent.begins(elements[0]));
  EXPECT_TRUE(rest_scripts(1, json, elements[0].size() - 1, 0).empty());
  EXPECT_TRUE(rest_scripts(1, json, 0, 0).empty());
}

TEST(CallRoad, BodiesGoByTheirSizeAndTheHandlerIsTheOneOfTheStart) {
  Page page(true);
  page.run(R"JS(
    window.webkit.messageHandlers.qvCall.postMessage = function () { used.push("replaced"); return Promise.resolve(); };
    ask("small", "fs_write", new Uint8Array(1000), { headers: { "x-tb": "s" } });
    ask("large", "fs_write", new Uint8Array(70000), { headers: { "x-tb": "l" } });
  )JS");
  // A small body goes in a request of the scheme; a large one ahead by the module, then by message.
  EXPECT_EQ(page.run("used"), nlohmann::json::parse(R"(["fetch qv://localhost/ipc/fs_write 1000", "bulk 70000"])"));
  EXPECT_EQ(page.run("posted.map(function (p) { return p.m; })"),
            nlohmann::json::array({nlohmann::json::array({kKey, "fs_write", R"({"x-tb":"l","x-qv-body":"77"})",
                                                          nullptr})}));
  EXPECT_EQ(page.run("out.small"), nlohmann::json::parse(R"(["ok","by fetch"])"));
}

TEST(CallRoad, WithoutTheHandlerEveryCallGoesByTheScheme) {
  Page page(false);
  page.run(R"JS(
    ask("plain", "fs_list", { drive: "C" });
    B.invokeMany([["fs_list", {}], ["fs_stat", {}]]).forEach(function (p, i) { const s = settle("many" + i); p.then(s[0], s[1]); });
  )JS");
  EXPECT_EQ(page.run("[used, out.plain, out.many0, out.many1]"),
            nlohmann::json::parse(R"([["fetch qv://localhost/ipc/fs_list text", "fetch qv://localhost/ipc/fs_list text",
                                      "fetch qv://localhost/ipc/fs_stat text"],
                                     ["ok", "by fetch"], ["ok", "by fetch"], ["ok", "by fetch"]])"));
}

}  // namespace
}  // namespace qv::shell
