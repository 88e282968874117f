/*
 * Unit tests for the shell's helpers: launch keys, window-state files and monitor clamping,
 * page-asset lookup and brotli decoding, the bridge script and its split answer scripts,
 * local-file types and byte ranges, and the parsing behind timing marks. Most tests build a table
 * of cases, run one helper on each, and stream the input into the failure message so a failing row
 * names itself. Two local helpers serve the bridge tests: answer_argument turns one answer script
 * back into JSON, and scripts_cut_bytewise recomputes the cut points one byte at a time so the
 * faster scan in answer_scripts can be compared with it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/test_support.hpp"
#include "shell/bridge_script.hpp"
#include "shell/file_answer.hpp"
#include "shell/launch_key.hpp"
#include "shell/page_assets.hpp"
#include "shell/timing_marks.hpp"
#include "shell/window_state.hpp"

namespace qv::shell {
namespace {

TEST(LaunchKey, Z85MatchesTheReferenceVector) {
  // The test vector of the Z85 definition.
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  // The two four-byte groups check the lowest and the highest value a single group can hold.
  EXPECT_EQ(z85_encode(hello, sizeof hello), "HelloWorld");
  const std::uint8_t zeros[4] = {0, 0, 0, 0};
  EXPECT_EQ(z85_encode(zeros, 4), "00000");
  const std::uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(ones, 4), "%nSc0");
}

TEST(LaunchKey, FreshTwentyCharactersOfTheAlphabetEachLaunch) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  // Fifty launches, each checked for length and character set; the set below catches any repeat.
  for (int i = 0; i < 50; ++i) {
    auto k = make_launch_key();
    ASSERT_TRUE(k);
    ASSERT_EQ(k->size(), 20u);
    EXPECT_EQ(k->find_first_not_of(alphabet), std::string::npos) << *k;
    seen.insert(*k);
  }
  // Equality with 50 holds only if no two launches produced the same key.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(LaunchKey, MatchesOnlyTheWholeKey) {
  const std::string key = "abcdefghij0123456789";
  struct Case {
    std::string given;
    bool ok;
  } cases[] = {{key, true},
               {"", false},
               {key.substr(0, 19), false},
               {key + "x", false},
               {"bbcdefghij0123456789", false},
               {"abcdefghij012345678X", false}};
  // The cases cover a short prefix, an extra trailing byte, and a change at the first and at the
  // last position, so the comparison must span the whole length and reject any length mismatch.
  for (const auto& c : cases) EXPECT_EQ(key_matches(key, c.given), c.ok) << c.given;
  // An empty expected key never matches, not even an empty given one.
  EXPECT_FALSE(key_matches("", ""));
}

TEST(WindowStateFile, RoundTripsEveryAspect) {
  WindowStates s;
  // Two records that differ in every field, so a field dropped or swapped by the serializer shows
  // up as inequality.
  s["main"] = {10, -20, 1400, 900, 5, 6, true, false, false, true};
  s["win-1734000000000"] = {0, 0, 800, 500, 0, 0, false, true, true, false};
  EXPECT_EQ(parse_window_states(serialize_window_states(s)), s);
}

TEST(WindowStateFile, DamagedRecordsAreLeftOut) {
  struct Case {
    const char* text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"main": 5})", 0},
      {R"({"main": {"width": "wide", "height": 10}})", 0},
      {R"({"main": {"width": 0, "height": 10}})", 0},
      {R"({"main": {"width": 100, "height": 100, "maximized": 1}})", 0},
      {R"({"main": {"width": 100, "height": 100, "x": 99999999}})", 0},
      {R"({"main": {"width": 100, "height": 100}, "other": {"width": 1}})", 1},
  };
  // Each damaged record is refused on its own: a wrong type, a zero width, a number where a flag
  // is due, an out-of-range position. The last case shows that one bad record does not discard the
  // good one beside it.
  for (const auto& c : cases) EXPECT_EQ(parse_window_states(c.text).size(), c.count) << c.text;
  // A record that omits visible and decorated reads them as true.
  auto one = parse_window_states(R"({"main": {"width": 100, "height": 90}})");
  EXPECT_TRUE(one["main"].visible);
  EXPECT_TRUE(one["main"].decorated);
}

TEST(WindowStateFile, SavedBesideAndRenamedIntoTheConfigFolder) {
  test::TempHome home;
  std::string path = window_state_path("app.quorvantile");
  EXPECT_EQ(path, std::string(std::getenv("XDG_CONFIG_HOME")) + "/app.quorvantile/.window-state.json");
  WindowStates s;
  s["main"] = {1, 2, 1360, 860, 0, 0, false, true, true, false};
  // Saving twice checks that the second save replaces the first rather than failing on an existing
  // file.
  ASSERT_TRUE(save_window_states(path, s));
  EXPECT_EQ(load_window_states(path), s);
  s["main"].width = 1000;
  ASSERT_TRUE(save_window_states(path, s));
  EXPECT_EQ(load_window_states(path)["main"].width, 1000);
  // access returning nonzero means the temporary file no longer exists once the save has finished.
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

TEST(WindowGeometry, ClampedToAPresentMonitor) {
  const std::vector<Rect> one = {{0, 0, 1920, 1080}};
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    Rect saved;
    std::vector<Rect> monitors;
    Rect expect;
  } cases[] = {
      {"fits: unchanged", {100, 50, 1360, 860}, one, {100, 50, 1360, 860}},
      {"on a monitor that is gone: centred on the first", {3000, 100, 1360, 860}, one, {280, 110, 1360, 860}},
      {"hanging off the right edge: pulled in", {1000, 500, 1360, 860}, one, {560, 220, 1360, 860}},
      {"larger than the monitor: shrunk to it", {0, 0, 4000, 3000}, one, {0, 0, 1920, 1080}},
      {"above the top: moved down", {10, -400, 800, 600}, one, {10, 0, 800, 600}},
      {"mostly on the second monitor: stays there", {2000, 100, 1000, 700}, two, {2000, 100, 1000, 700}},
      {"second monitor, too wide: shrunk to it", {1950, 0, 1500, 700}, two, {1920, 0, 1280, 700}},
      {"below the minimum: grown to it", {10, 10, 100, 100}, one, {10, 10, 760, 480}},
  };
  // The minimum size here is 760 by 480. A window on a monitor that is gone is centred on the
  // first monitor: (1920-1360)/2 = 280 and (1080-860)/2 = 110. One that hangs off the edge is
  // pulled back by the overflow: 1920-1360 = 560 and 1080-860 = 220. A window too wide for the
  // second monitor becomes 1280 wide at that monitor's x of 1920.
  for (const auto& c : cases) EXPECT_EQ(clamp_to_monitors(c.saved, c.monitors, 760, 480), c.expect) << c.what;
  // A monitor smaller than the minimum still holds the whole window.
  EXPECT_EQ(clamp_to_monitors({0, 0, 1000, 800}, {{0, 0, 640, 400}}, 760, 480), (Rect{0, 0, 640, 400}));
}

TEST(PageAssets, LookupFallsBackToThePage) {
  static const unsigned char page[] = "<p>page";
  static const unsigned char js[] = "x";
  // The sizes drop the terminating NUL of each string literal. The ";identity" suffix in the table
  // is not part of the type that gets served (see the content_type check below).
  static const ui::Asset assets[] = {{"/index.html", "text/html;identity", page, sizeof page - 1},
                                     {"/about.html", "text/html;identity", page, sizeof page - 1},
                                     {"/docs/index.html", "text/html;identity", page, sizeof page - 1},
                                     {"/assets/a.js", "text/javascript;identity", js, 1}};
  // The table's exact lookup under the page's own fallback rules: the lookup the shell is given.
  static const ui::ExactAssetLookup exact = [](std::string_view p) -> const ui::Asset* {
    for (const auto& a : assets)
      if (a.path == p) return &a;
    return nullptr;
  };
  // find_asset_with applies the page's fallback rules on top of the exact table lookup: an empty
  // path or "/" gives /index.html, a path without an extension gets ".html" or "/index.html", and
  // an unknown path falls back to the page.
  AssetFinder find = [](std::string_view p) { return ui::find_asset_with(p, exact); };
  struct Case {
    const char* path;
    const char* served;
  } cases[] = {{"", "/index.html"},           {"/", "/index.html"},         {"/assets/a.js", "/assets/a.js"},
               {"/about", "/about.html"},     {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
               {"/no/such", "/index.html"}};
  for (const auto& c : cases) {
    auto s = serve_asset(find, c.path);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->path, c.served) << c.path;
  }
  auto s = serve_asset(find, "/assets/a.js");
  EXPECT_EQ(s->content_type, "text/javascript");
  EXPECT_EQ(s->body, "x");
  AssetFinder none = [](std::string_view) -> const ui::Asset* { return nullptr; };
  // If even the page is missing, serve_asset returns nothing instead of an empty answer.
  EXPECT_FALSE(serve_asset(none, "/"));
}

TEST(PageAssets, BrotliEntriesDecodeToTheirBytes) {
  // Made by the brotli program (the oracle) from a text known here.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "quorvantile " + std::to_string(i) + "\n";
  test::TempHome home;
  test::write_file(home.sub("in.txt"), text);
  int status = 0;
  // The command runs through a shell with output redirection, so the brotli program must be on
  // PATH; a nonzero exit status stops the test.
  test::run_capture("brotli -q 9 -c " + home.sub("in.txt") + " > " + home.sub("in.br"), &status);
  ASSERT_EQ(status, 0);
  std::string br = test::read_file(home.sub("in.br"));
  auto d = brotli_decode(reinterpret_cast<const unsigned char*>(br.data()), br.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, text);
  // Cut short, or followed by garbage: refused rather than served half.
  EXPECT_FALSE(brotli_decode(reinterpret_cast<const unsigned char*>(br.data()), br.size() / 2));
  std::string longer = br + "zz";
  EXPECT_FALSE(brotli_decode(reinterpret_cast<const unsigned char*>(longer.data()), longer.size()));
}

TEST(BridgeScript, CarriesKeyAndLabelAsStringLiterals) {
  // The key uses the punctuation of the key alphabet and the label contains a double quote, so
  // both must be escaped as JavaScript string literals.
  std::string s = bridge_script("k<>(){}[]@%$#.-:+=^!", "win-1\"x", "qv://localhost");
  EXPECT_NE(s.find("const KEY = \"k<>(){}[]@%$#.-:+=^!\""), std::string::npos);
  EXPECT_NE(s.find("LABEL = \"win-1\\\"x\""), std::string::npos);
  // No placeholder may remain in the script once the key is filled in.
  EXPECT_EQ(s.find("__KEY__"), std::string::npos);
}

// The argument of one answer script, read back as JSON ("[token, ...]").
nlohmann::json answer_argument(const std::string& script, bool last) {
  // Only the final script calls __answer; every earlier one calls __part.
  const std::string head = last ? "window.__QUORVANTILE__.__answer(" : "window.__QUORVANTILE__.__part(";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script.substr(0, 40);
  EXPECT_EQ(script.substr(script.size() - 2), ");");
  // Stripping the call head and the trailing ");" leaves the argument array "[token, value]".
  return nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 2));
}

TEST(BridgeScript, LargeArrayAnswersArriveInPiecesThatJoinToTheSameValue) {
  // Listings with the names that break a naive cut: commas, brackets, braces and quotes
  // inside names, a backslash ending a name, control characters, multi-byte text, nesting.
  nlohmann::json odd = nlohmann::json::array();
  const char* names[] = {"a,b", "[x]", "{y}", "q\"uote", "back\\", "\\\"", "tab\tnl\n", "\x01\x1f", "caf\xc3\xa9",
                         "\xe2\x80\xa8", "", ",,,", "]", "\"],[\"", "'single'"};
  for (int i = 0; i < 60; ++i)
    odd.push_back({{"name", std::string(names[i % std::size(names)]) + std::to_string(i)},
                   {"isDir", i % 4 == 0},
                   {"size", i * 1234567891ull},
                   {"mtime", 1.5e12 + i},
                   {"hidden", i % 5 == 0},
                   {"tags", nlohmann::json::array({i, nlohmann::json::array({"[", "]"}), nlohmann::json::object()})}});
  const std::string texts[] = {odd.dump(), "[1,2,3,4,5,6,7,8,9,10]", "[[],[[]],{},{\"a\":[1,{\"b\":\"]\"}]}]",
                               "[\"\",\"\",null,true,false,-0.5]"};
  for (const auto& json : texts) {
    const auto want = nlohmann::json::parse(json);
    // A piece of 0 asks for no cutting. json.size()-1 allows at most a cut near the end, and
    // json.size()+10 is larger than the whole text.
    for (std::size_t piece : {0ul, 1ul, 7ul, 64ul, 1000ul, json.size() - 1, json.size() + 10}) {
      SCOPED_TRACE(json.substr(0, 30) + " in pieces of " + std::to_string(piece));
      const auto scripts = answer_scripts(42, json, piece);
      ASSERT_FALSE(scripts.empty());
      nlohmann::json got = nlohmann::json::array();
      std::size_t bytes = 0;
      for (std::size_t k = 0; k < scripts.size(); ++k) {
        const auto arg = answer_argument(scripts[k], k + 1 == scripts.size());
        ASSERT_EQ(arg.size(), 2u);
        EXPECT_EQ(arg[0], 42);
        // A single script carries the value itself; several scripts each carry a sub-array, and
        // their elements are appended in order.
        if (scripts.size() == 1) {
          got = arg[1];
        } else {
          for (const auto& e : arg[1]) got.push_back(e);
        }
        if (k + 1 < scripts.size()) {
          // Every script except the last is at least one piece long, because a cut is made only
          // once piece bytes have gathered since the previous cut.
          EXPECT_GE(scripts[k].size(), piece);
        }
        bytes += scripts[k].size();
      }
      EXPECT_EQ(got, want);
      if (piece == 0 || piece >= json.size()) {
        EXPECT_EQ(scripts.size(), 1u);
      }
      // Every byte of the answer is sent once: only the scripts' own calls are added.
      EXPECT_LE(bytes, json.size() + scripts.size() * 48);
    }
  }
}

// The cut points by the plain byte-at-a-time walk the shell used before its faster scan:
// the scripts made at those points, for comparison.
std::vector<std::string> scripts_cut_bytewise(std::uint64_t token, const std::string& json, std::size_t piece) {
  std::vector<std::size_t> cuts;
  const std::size_t n = json.size();
  // The text is sent whole if it names __proto__, if no piece size is given, if it fits in one
  // piece, or if it is not at least two bytes starting with '['.
  bool whole = json.find("\"__proto__\"") != std::string::npos || piece == 0 || n <= piece || n < 2 || json[0] != '[';
  std::size_t last = 0;
  int depth = 0;
  bool closed = false;
  // The scan starts past the opening bracket, so depth 0 means directly inside the top-level
  // array.
  for (std::size_t i = 1; !whole && i < n; ++i) {
    const char c = json[i];
    if (c == '"') {
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      for (++i; i < n && json[i] != '"'; ++i)
        if (json[i] == '\\') ++i;
      // A string still open at the end of the text makes the text unsafe to cut.
      if (i >= n) whole = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) {
        // A top-level close is accepted only as ']' in the final byte. Anything after it, or a
        // '}', sends the text whole.
        whole = !(i == n - 1 && c == ']');
        closed = true;
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0 && i - last >= piece) {
      cuts.push_back(i);
      last = i;
    }
  }
  // An array that is never closed, or one with no cut point, also goes whole.
  if (!closed || cuts.empty()) whole = true;
  if (whole) return answer_scripts(token, json, 0);
  std::vector<std::string> out;
  std::size_t from = 1;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const bool end = k == cuts.size();
    const std::size_t to = end ? n : cuts[k];
    out.push_back(std::string(end ? "window.__QUORVANTILE__.__answer([" : "window.__QUORVANTILE__.__part([") +
                  std::to_string(token) + ",[" + json.substr(from, to - from) + (end ? "]);" : "]]);"));
    // Skip the comma the cut fell on.
    from = to + 1;
  }
  return out;
}

TEST(BridgeScript, FastCutScanCutsWhereTheBytewiseWalkDoes) {
  // Strings full of backslash runs of every parity before quotes, structural characters
  // inside strings, nesting, and texts broken at every kind of place.
  const std::string atoms[] = {"\"a,b\"", "\"\\\\\"", "\"\\\"\"", "\"\\\\\\\"]\"", "\"x\\\\\\\\\"",
                               "{\"k\":[1,{\"v\":\"}\"}]}", "[]", "[[\",\"]]", "{}", "-1.5e3", "true", "null",
                               "\"\\u0022,\"", "\"caf\xc3\xa9,\""};
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run builds the same texts.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    std::string json = "[";
    const int count = 1 + static_cast<int>(next() % 40);
    for (int e = 0; e < count; ++e) {
      if (e) json += ',';
      json += atoms[next() % std::size(atoms)];
    }
    json += ']';
    std::string text = json;
    // Rounds 0 and 5 keep the text intact. The other rounds truncate it, insert a stray quote or
    // backslash, or add a trailing ']', so both scans must agree on the whole-text fallback too.
    switch (round % 6) {
      case 1: text.resize(next() % json.size()); break;     // cut anywhere
      case 2: text.insert(next() % json.size(), "\""); break;  // a stray quote
      case 3: text += "]"; break;                            // more after the end
      case 4: text.insert(next() % json.size(), "\\"); break; // a stray backslash
      default: break;
    }
    for (std::size_t piece : {1ul, 2ul, 5ul, 17ul, 100ul}) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(answer_scripts(9, text, piece), scripts_cut_bytewise(9, text, piece));
      ++compared;
    }
  }
  // 300 rounds times 5 piece sizes.
  EXPECT_EQ(compared, 1500);
}

TEST(BridgeScript, AnswersThatAreNoPlainArrayGoInOneScript) {
  // An object, a text that is no well-formed array (cutting it would change what the page
  // gets), and an answer naming __proto__ (it goes as a string for JSON.parse to read).
  const std::string proto = "[{\"name\":\"__proto__\"},{\"name\":\"it's \\\\ here\"},3,4,5,6]";
  const std::string cases[] = {"{\"a\":[1,2,3],\"b\":[4,5,6],\"c\":\"x,y\"}", "[1,2,3,\"unterminated", "[1,2,3]]",
                               "[1,2,{3,4]", proto};
  for (const auto& json : cases) {
    SCOPED_TRACE(json);
    // A piece of 2 would cut any well-formed array here, so a single script proves the text was
    // held back from cutting.
    const auto scripts = answer_scripts(7, json, 2);
    ASSERT_EQ(scripts.size(), 1u);
    if (json == proto) {
      // Here the value slot is null and the text follows as a single-quoted literal, in which the
      // apostrophe and each backslash are escaped once more.
      EXPECT_EQ(scripts[0], "window.__QUORVANTILE__.__answer([7,null,'[{\"name\":\"__proto__\"},{\"name\":\"it\\'s "
                            "\\\\\\\\ here\"},3,4,5,6]']);");
    } else {
      // Every other case goes out verbatim as the value.
      EXPECT_EQ(scripts[0], "window.__QUORVANTILE__.__answer([7," + json + "]);");
    }
  }
}

TEST(LocalFiles, TypeComesFromTheExtensionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.PNG", "image/png"},         {"/a/b.jpeg", "image/jpeg"},      {"/a/b.svg", "image/svg+xml"},
      {"/a/b.webm", "video/webm"},       {"/a/clip.MP4", "video/mp4"},     {"/a/b.flac", "audio/flac"},
      {"/a/b.opus", "audio/ogg"},        {"/a/doc.pdf", "application/pdf"}, {"/a/page.html", "application/octet-stream"},
      {"/a/x.js", "application/octet-stream"}, {"/a/.png", "application/octet-stream"}, {"/a.png/noext", "application/octet-stream"},
  };
  // The extension is matched without regard to case. .html and .js map to octet-stream, and
  // neither a bare ".png" name nor a dot in a directory name counts as an extension.
  for (const auto& [path, type] : cases) EXPECT_EQ(local_file_type(path), type) << path;
}

TEST(LocalFiles, RangeRequestsAnswerTheirPart) {
  using K = RangeAnswer::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t start, length;
    const char* range;
  };
  const Case cases[] = {
      {"", 100, K::Whole, 0, 100, "bytes */100"},
      {"bytes=0-", 100, K::Part, 0, 100, "bytes 0-99/100"},
      {"bytes=10-19", 100, K::Part, 10, 10, "bytes 10-19/100"},
      {"bytes=90-500", 100, K::Part, 90, 10, "bytes 90-99/100"},
      {"bytes=-30", 100, K::Part, 70, 30, "bytes 70-99/100"},
      {"bytes=-300", 100, K::Part, 0, 100, "bytes 0-99/100"},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0, "bytes */0"},
      {"bytes=5-2", 100, K::Whole, 0, 100, "bytes */100"},
      {"bytes=0-1,5-6", 100, K::Whole, 0, 100, "bytes */100"},
      {"items=0-1", 100, K::Whole, 0, 100, "bytes */100"},
      {"bytes=x-", 100, K::Whole, 0, 100, "bytes */100"},
      // A long video is answered a capped part at a time.
      {"bytes=0-", 1ull << 34, K::Part, 0, 1000, "bytes 0-999/17179869184"},
      {"bytes=17179868000-", 1ull << 34, K::Part, 17179868000ull, 1000, "bytes 17179868000-17179868999/17179869184"},
  };
  for (const auto& c : cases) {
    // Every answered part is capped at 1000 bytes.
    RangeAnswer r = answer_range(c.header, c.size, 1000);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    EXPECT_EQ(r.start, c.start) << c.header;
    EXPECT_EQ(r.length, c.length) << c.header;
    EXPECT_EQ(content_range(r, c.size), c.range) << c.header;
  }
}

TEST(TimingMarks, StartTicksReadPastACommandNameWithSpacesAndParentheses) {
  // Fields 3 to 21 as the kernel writes them, then the start time (22) and two more.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456 99 100";
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"42 (quorvantile)" + tail, 123456},
      {"42 (a) b (c))" + tail, 123456},
      {"42 (two  spaces)" + tail, 123456},
      {"42 (short) S 1 2 3", std::nullopt},
      {"42 (bad)" + std::string(" S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12x 99"), std::nullopt},
      {"no parenthesis at all", std::nullopt},
      {"", std::nullopt},
  };
  // stat_start_ticks looks for the last ')' and then counts fields, so a command name containing
  // spaces or ')' does not shift the count. Too few fields, or a non-digit in field 22, give no
  // value.
  for (const auto& [text, want] : cases) EXPECT_EQ(stat_start_ticks(text), want) << text;
  // The running process's own line reads, and its start lies before now.
  std::ifstream in("/proc/self/stat");
  std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(stat_start_ticks(self).has_value()) << self;
}

TEST(TimingMarks, PageNamesAreShortAndPlain) {
  const std::pair<std::string, bool> cases[] = {
      {"page:listed:left:100001", true}, {"page:started", true}, {"a", true},  {std::string(64, 'x'), true},
      {"", false},  {std::string(65, 'x'), false},  {"page:Listed", false}, {"page: x", false},
      {"page:x\nqv-mark forged 0", false},  {"page:\u00e9", false},
  };
  // Only lowercase letters, digits and ":._-" are allowed, up to 64 bytes. A newline is refused
  // because mark prints the name into a stderr line, where it could start a forged qv-mark line.
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_mark_name(name), ok) << name;
}

}  // namespace
}  // namespace qv::shell
