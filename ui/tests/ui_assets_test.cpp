// The embedded asset table against the page build it came from, and the configuration.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "ui/app_config.hpp"
#include "ui/assets.hpp"

namespace fs = std::filesystem;
using namespace qv::ui;

namespace {

fs::path dist() {
  // The page build this table was made from.
  const char* d = std::getenv("QV_UI_DIST");
  return d ? fs::path(d) : fs::path(QV_UI_DIST_DIR);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string decompress(const Asset& a) {
  // The buffer is sized to the recorded plain size, and the decoder takes n as its capacity and
  // replaces it with the bytes it wrote. The resize trims the result if the stream decodes
  // shorter. A stream needing more room than plain_size fails, and the EXPECT reports that failure
  // with the path.
  std::string out(a.plain_size, '\0');
  size_t n = out.size();
  auto r = BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS) << a.path;
  out.resize(n);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  // Base64 of the 32-byte digest is 44 characters plus the terminator EVP_EncodeBlock writes, so
  // 64 bytes is enough; n leaves out the terminator. The quoted result is 8 + 44 + 1 = 53
  // characters, the length checked in the script hash test.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

}  // namespace

// The table is checked against the build in both directions: each entry must decode to the file at
// its path, and the set of table paths must equal the set of files on disk. Both extra entries and
// missing ones fail.
TEST(AssetTable, EveryBuiltFileIsEmbeddedAndDecodesToItsBytes) {
  ASSERT_FALSE(dist().empty()) << "QV_UI_DIST is not set";
  std::set<std::string> on_disk;
  for (auto& e : fs::recursive_directory_iterator(dist()))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist()).generic_string());
  std::set<std::string> in_table;
  for (const Asset& a : all_assets()) {
    in_table.insert(std::string(a.path));
    // Table paths start with "/", so substr(1) drops it before joining onto the build directory.
    // The disk keys get the same leading slash and generic separators so the two sets compare
    // equal on every platform.
    EXPECT_EQ(decompress(a), slurp(dist() / std::string(a.path).substr(1))) << a.path;
    // The compressed form may be at most 63 bytes larger than the plain size, which leaves room
    // for tiny files that brotli cannot shrink.
    EXPECT_LT(a.size, a.plain_size + 64) << a.path;
  }
  EXPECT_EQ(in_table, on_disk);
}

// find_asset answers empty, unknown and directory-like paths with /index.html, and it tolerates a
// missing leading slash and a query string. find_asset_exact matches only a full key, so "/index"
// resolves to the page through find_asset but to nothing here.
TEST(AssetTable, LookupRules) {
  const Asset* index = find_asset_exact("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->page);
  struct Case {
    const char* path;
    const char* expect;
  } cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},           {"/index.html", "/index.html"},
      {"/index", "/index.html"},     {"/no/such/file", "/index.html"}, {"/sw.js", "/sw.js"},
      {"sw.js", "/sw.js"},           {"/sw.js?v=2", "/sw.js"},       {"/manifest.webmanifest", "/manifest.webmanifest"},
      {"/icon.svg", "/icon.svg"},    {"/assets/", "/index.html"},
  };
  for (auto& c : cases) {
    const Asset* a = find_asset(c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->path, c.expect) << c.path;
  }
  EXPECT_EQ(find_asset_exact("/nope"), nullptr);
  EXPECT_EQ(find_asset_exact("/index"), nullptr);
}

// The guide's pictures come from the source tree as they are: each committed picture is an
// entry under /guide/img/ with the same bytes, and the English set the guide falls back on is whole.
TEST(AssetTable, EmbedsEveryGuidePictureAsCommitted) {
  // The pictures are read from the source tree, not the build, so a committed picture left out of
  // the table fails here even when the build directory is stale.
  const fs::path img = fs::path(QV_UI_SRC_DIR) / "assets/static/guide/img";
  size_t english = 0;
  for (auto& e : fs::recursive_directory_iterator(img)) {
    if (!e.is_regular_file() || e.path().extension() != ".webp") continue;
    const std::string key = "/guide/img/" + fs::relative(e.path(), img).generic_string();
    const Asset* a = find_asset_exact(key);
    ASSERT_NE(a, nullptr) << key << " is not in the table (rebuild the page)";
    EXPECT_EQ(std::string(a->mime), "image/webp") << key;
    EXPECT_EQ(decompress(*a), slurp(e.path())) << key;
    // rfind with start position 0 can only match at index 0, so it works as a prefix test; the
    // same idiom appears throughout this file.
    if (key.rfind("/guide/img/en/", 0) == 0) english++;
  }
  EXPECT_EQ(english, 15u);
}

TEST(AssetTable, ContentTypes) {
  for (const Asset& a : all_assets()) {
    std::string p(a.path), m(a.mime);
    // The size check comes first so that compare is never asked to start before the beginning of
    // the string.
    auto ends = [&](const char* s) { return p.size() >= strlen(s) && p.compare(p.size() - strlen(s), strlen(s), s) == 0; };
    if (ends(".html")) {
      // The text types are matched by prefix so that a charset parameter may follow them, while
      // the image, font and manifest types must match exactly.
      EXPECT_EQ(m.rfind("text/html", 0), 0u) << p;
    }
    if (ends(".js")) {
      EXPECT_EQ(m.rfind("text/javascript", 0), 0u) << p;
    }
    if (ends(".css")) {
      EXPECT_EQ(m.rfind("text/css", 0), 0u) << p;
    }
    if (ends(".svg")) {
      EXPECT_EQ(m, "image/svg+xml") << p;
    }
    if (ends(".webmanifest")) {
      EXPECT_EQ(m, "application/manifest+json") << p;
    }
    if (ends(".woff2")) {
      EXPECT_EQ(m, "font/woff2") << p;
    }
    if (ends(".webp")) {
      EXPECT_EQ(m, "image/webp") << p;
    }
    EXPECT_EQ(m.find(";identity"), std::string::npos) << p;
  }
}

// The counts must match, each hash must be that of some embedded .js file, and the order is fixed:
// the service worker first, then the main bundle.
TEST(AssetTable, ScriptHashesMatchTheScriptsInOrder) {
  std::vector<std::string> expected_sw, all;
  for (const Asset& a : all_assets())
    if (std::string(a.path).size() > 3 && std::string(a.path).substr(a.path.size() - 3) == ".js")
      all.push_back(sha256_source(decompress(a)));
  auto hashes = script_hashes();
  ASSERT_EQ(hashes.size(), all.size());
  ASSERT_GE(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], sha256_source(slurp(dist() / "sw.js")));
  std::string main_bundle;
  // The main bundle is the index-*.js file in assets/. If several files match, the last one the
  // iterator yields is used; if none match, the hash of an empty string is compared.
  for (auto& e : fs::directory_iterator(dist() / "assets"))
    if (e.path().filename().string().rfind("index-", 0) == 0 && e.path().extension() == ".js") main_bundle = slurp(e.path());
  EXPECT_EQ(hashes[1], sha256_source(main_bundle));
  for (auto h : hashes) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_NE(std::find(all.begin(), all.end(), std::string(h)), all.end());
  }
}

TEST(AppConfigTest, IdentityWindowAndPolicy) {
  AppConfig c = build_application_config();
  EXPECT_EQ(c.product_name, "Quorvantile");
  EXPECT_EQ(c.version, "2.9.51");
  EXPECT_EQ(c.identifier, "com.brelvax.quorvantile");
  EXPECT_EQ(c.identifier.size(), 23u);
  // Minor and patch take two decimal digits each, so 2.9.51 gives 2*10000 + 9*100 + 51 = 20951.
  EXPECT_EQ(c.version_major * 10000 + c.version_minor * 100 + c.version_patch, 20951);
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorvantile");
  EXPECT_EQ(w.width, 1360);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_EQ(w.background_rgba, 0x04091cffu);
  EXPECT_TRUE(w.file_drop);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_EQ(c.csp.size(), 377u);
  // Frames of PDF documents come from local files or object addresses, and from nothing else.
  EXPECT_NE(c.csp.find("; frame-src asset: blob:; "), std::string::npos);
  // The end of the "script-src 'self'" part of this prefix is where the page policy test expects
  // the script hashes to be inserted.
  EXPECT_EQ(c.csp.rfind("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'", 0), 0u);
  EXPECT_EQ(c.csp.back(), 't');  // no trailing semicolon
  EXPECT_EQ(c.window_state.file, ".window-state.json");
  EXPECT_TRUE(c.window_state.size && c.window_state.position && c.window_state.maximized && c.window_state.visible &&
              c.window_state.decorations && c.window_state.fullscreen);
}

// The hashes go right after "script-src 'self'", each preceded by a space. Only paths that
// find_asset answers with the page get a policy; other files, such as the worker and the icon, get
// an empty string.
TEST(AppConfigTest, PagePolicyCarriesTheScriptHashesOnly) {
  AppConfig c = build_application_config();
  std::string p = page_policy(c, "/index.html");
  std::string hashes;
  for (auto h : script_hashes()) hashes += " " + std::string(h);
  std::string expected = c.csp;
  expected.insert(std::string("default-src 'self'; script-src 'self'").size(), hashes);
  EXPECT_EQ(p, expected);
  EXPECT_EQ(page_policy(c, "/"), expected);
  EXPECT_EQ(page_policy(c, "/unknown/path"), expected);  // answered with the page
  EXPECT_EQ(page_policy(c, "/sw.js"), "");
  EXPECT_EQ(page_policy(c, "/icon.svg"), "");
}

TEST(AppConfigTest, EveryWindowGetsTheSameShellOperations) {
  AppConfig c = build_application_config();
  std::set<std::string> ops;
  // Permissions from all capabilities are pooled into one set, so the count is of distinct
  // operations.
  for (auto& cap : c.capabilities) ops.insert(cap.permissions.begin(), cap.permissions.end());
  EXPECT_EQ(ops.size(), 98u);
  for (const char* op : {"window:close", "webview:set-zoom", "webview:drag-drop", "window:set-title"}) {
    EXPECT_TRUE(capability_allows(c, "main", op)) << op;
    EXPECT_TRUE(capability_allows(c, "win-1718000000000", op)) << op;
    // "mainx" being refused below shows that window labels are not matched as a bare prefix of
    // "main".
    EXPECT_FALSE(capability_allows(c, "other", op)) << op;
  }
  EXPECT_FALSE(capability_allows(c, "main", "shell:execute"));
  EXPECT_FALSE(capability_allows(c, "mainx", "window:close"));
}

TEST(AppConfigTest, WindowIcon) {
  AppConfig c = build_application_config();
  EXPECT_EQ(c.icon_width, 32);
  EXPECT_EQ(c.icon_height, 32);
  // A 32 by 32 RGBA image takes 32*32*4 = 4096 bytes.
  ASSERT_EQ(c.icon_rgba.size(), 4096u);
  // Pixel (x, y) starts at byte (y*32 + x)*4, so (16, 3) starts at byte 448. Index 3 is the alpha
  // channel and index 2 the blue one.
  auto px = [&](int x, int y) { return &c.icon_rgba[static_cast<size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(px(0, 0)[3], 0);       // outside the rounded square
  EXPECT_EQ(px(16, 3)[3], 255);    // inside it
  EXPECT_GT(px(7, 16)[2], 150);    // the bright left panel is blue
}
