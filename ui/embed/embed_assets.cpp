// Build step: turns the page's build output folder into the embedded asset table.
// Every file is Brotli-compressed on its own; the bytes go into one blob that the
// generated source pulls in with .incbin, and the keys get a perfect-hash index.
// Usage: embed_assets DIST_DIR OUT_CPP OUT_BIN
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key, mime;
  std::size_t offset = 0, size = 0, plain = 0;
  bool page = false, script = false;
  std::string hash;  // 'sha256-...' for scripts
};

std::string mime_for(const std::string& key) {
  static const std::map<std::string, std::string> by_ext = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  auto dot = key.rfind('.');
  if (dot != std::string::npos) {
    auto it = by_ext.find(key.substr(dot));
    if (it != by_ext.end()) return it->second;
  }
  return "application/octet-stream";
}

std::uint64_t fnv1a(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string sha256_source(const std::vector<std::uint8_t>& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_assets DIST_DIR OUT_CPP OUT_BIN\n");
    return 2;
  }
  const fs::path dist = argv[1];
  if (!fs::is_directory(dist)) {
    std::fprintf(stderr, "embed_assets: %s is not a folder (build the page first)\n", argv[1]);
    return 1;
  }
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.push_back(e.path());
  std::vector<Entry> entries;
  std::vector<std::uint8_t> blob;
  for (auto& f : files) {
    Entry e;
    e.key = "/" + fs::relative(f, dist).generic_string();
    e.mime = mime_for(e.key);
    e.page = e.key.size() > 5 && e.key.substr(e.key.size() - 5) == ".html";
    e.script = e.mime.rfind("text/javascript", 0) == 0;
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(in)), {});
    if (e.script) e.hash = sha256_source(plain);
    std::size_t cap = BrotliEncoderMaxCompressedSize(plain.size());
    if (cap == 0) cap = plain.size() + 1024;
    std::vector<std::uint8_t> out(cap);
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               plain.data(), &out_size, out.data())) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", f.c_str());
      return 1;
    }
    e.offset = blob.size();
    e.size = out_size;
    e.plain = plain.size();
    blob.insert(blob.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_size));
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; })) {
    std::fprintf(stderr, "embed_assets: %s has no index.html\n", argv[1]);
    return 1;
  }

  // Script hashes: the service worker, the main bundle, then the other modules by key.
  std::vector<const Entry*> scripts;
  for (auto& e : entries)
    if (e.script) scripts.push_back(&e);
  auto rank = [](const Entry* e) {
    if (e->key == "/sw.js") return 0;
    if (e->key.rfind("/assets/index-", 0) == 0) return 1;
    return 2;
  };
  std::stable_sort(scripts.begin(), scripts.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });

  // Perfect hash: a table of twice the entries (a power of two) and the first seed that
  // puts every key in its own slot.
  std::size_t slots = 1;
  while (slots < entries.size() * 2) slots <<= 1;
  // n keys all land in distinct slots of m with a chance of about exp(-n²/2m): start at a
  // size where a seed turns up within some thousands of tries, instead of millions of
  // hopeless seeds at each smaller size first (minutes of the build for 700 files).
  const double n = static_cast<double>(entries.size());
  while (n * n / (2.0 * static_cast<double>(slots)) > 8.0) slots <<= 1;
  std::uint64_t seed = 0;
  std::vector<int> table;
  for (;; ++seed) {
    table.assign(slots, -1);
    bool ok = true;
    for (std::size_t i = 0; i < entries.size() && ok; ++i) {
      auto s = fnv1a(entries[i].key, seed) & (slots - 1);
      if (table[s] >= 0) ok = false;
      else table[s] = static_cast<int>(i);
    }
    if (ok) break;
    if (seed > 10'000'000) {
      slots <<= 1;
      seed = 0;
    }
  }

  {
    std::ofstream bin(argv[3], std::ios::binary | std::ios::trunc);
    bin.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    if (!bin) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  std::ostringstream o;
  o << "// Generated by embed_assets from the page's build output. Do not edit.\n"
    << "#include <cstdint>\n#include \"ui/assets.hpp\"\n\n"
    << "__asm__(\".section .rodata\\n.balign 16\\n.local qv_ui_asset_blob\\nqv_ui_asset_blob:\\n.incbin \"\n"
    << "        " << cpp_string(cpp_string(fs::absolute(argv[3]).string())) << "\n"
    << "        \"\\n.byte 0\\n.previous\\n\");\n"
    << "extern \"C\" const unsigned char qv_ui_asset_blob[] __asm__(\"qv_ui_asset_blob\");\n\n"
    << "namespace qv::ui {\nnamespace {\n\n"
    << "constexpr std::uint64_t kSeed = " << seed << "ull;\n"
    << "constexpr std::size_t kSlots = " << slots << ";\n"
    << "const Asset kAssets[] = {\n";
  for (auto& e : entries)
    o << "    {" << cpp_string(e.key) << ", " << cpp_string(e.mime) << ", qv_ui_asset_blob + " << e.offset << ", "
      << e.size << ", " << e.plain << ", " << (e.page ? "true" : "false") << "},\n";
  o << "};\nconstexpr short kTable[kSlots] = {";
  for (std::size_t i = 0; i < slots; ++i) o << (i ? "," : "") << table[i];
  o << "};\nconst std::string_view kScriptHashes[] = {";
  for (auto* s : scripts) o << cpp_string(s->hash) << ", ";
  o << "\"\"};\n"
    << "constexpr std::size_t kScriptCount = " << scripts.size() << ";\n\n"
    << "std::uint64_t fnv1a(std::string_view s, std::uint64_t seed) {\n"
    << "  std::uint64_t h = 1469598103934665603ull ^ seed;\n"
    << "  for (unsigned char c : s) { h ^= c; h *= 1099511628211ull; }\n  return h;\n}\n\n"
    << "}  // namespace\n\n"
    << "const Asset* find_asset_exact(std::string_view key) {\n"
    << "  short i = kTable[fnv1a(key, kSeed) & (kSlots - 1)];\n"
    << "  return i >= 0 && kAssets[i].path == key ? &kAssets[i] : nullptr;\n}\n\n"
    << "std::span<const Asset> all_assets() { return {kAssets, std::size(kAssets)}; }\n\n"
    << "std::span<const std::string_view> script_hashes() { return {kScriptHashes, kScriptCount}; }\n\n"
    << "}  // namespace qv::ui\n";
  std::ofstream cpp(argv[2], std::ios::trunc);
  cpp << o.str();
  if (!cpp) {
    std::fprintf(stderr, "embed_assets: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("embed_assets: %zu files, %zu compressed bytes\n", entries.size(), blob.size());
  return 0;
}
