#pragma once
// The page's files, embedded Brotli-compressed at build time and served by the shell's
// custom scheme.
#include <cstddef>
#include <string_view>

namespace qv::ui {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app-1234.js", ...
  std::string_view mime;  // content type to answer with
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;
};

// The asset for a request path, or null; the lookup rules live with the table.
const Asset* find_asset(std::string_view path);

}  // namespace qv::ui
