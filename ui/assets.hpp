#pragma once
// The page's files, embedded Brotli-compressed at build time and served by the shell's
// custom scheme.
#include <cstddef>
#include <span>
#include <string_view>

namespace qv::ui {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app-1234.js", ...
  std::string_view mime;  // content type to answer with
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;
  std::size_t plain_size = 0;  // bytes after decompression
  bool page = false;           // an HTML page: answered with the policy header
};

// The asset for a request path, or null; the lookup rules live with the table.
// An empty path or "/" is the page; an unknown path tries path + ".html",
// path + "/index.html" and finally "/index.html" itself.
const Asset* find_asset(std::string_view path);

// The exact-key lookup without fallbacks (null when the key is not in the table).
const Asset* find_asset_exact(std::string_view key);

// find_asset's rules over any exact lookup, so a test can give a table of its own.
using ExactAssetLookup = const Asset* (*)(std::string_view key);
const Asset* find_asset_with(std::string_view path, ExactAssetLookup exact);

// Every entry, in key order.
std::span<const Asset> all_assets();

// "'sha256-BASE64'" of each embedded script's uncompressed bytes: the service worker,
// the main bundle, then any further script modules.
std::span<const std::string_view> script_hashes();

// Extra policy sources of a page (none: the page carries no inline script).
std::span<const std::string_view> page_hashes(std::string_view path);

}  // namespace qv::ui
