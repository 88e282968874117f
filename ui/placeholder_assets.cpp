#include <cstring>

#include "ui/app_config.hpp"
#include "ui/assets.hpp"

// Placeholder until the page is built: one uncompressed-looking page, stored as a Brotli
// stream made at first use would need the encoder here, so the page is kept tiny and the
// shell treats the "identity" mime suffix as already plain.
namespace qv::ui {

namespace {
const char kIndex[] = "<!doctype html><meta charset=utf-8><title>Quorvantile</title><p>Quorvantile</p>";
}

const Asset* find_asset(std::string_view path) {
  static const Asset index{"/index.html", "text/html;identity", reinterpret_cast<const unsigned char*>(kIndex),
                           sizeof kIndex - 1};
  if (path == "/" || path == "/index.html") return &index;
  return nullptr;
}

AppConfig build_application_config() {
  AppConfig c;
  c.product_name = "Quorvantile";
  c.version = "2.9.51";
  c.identifier = "app.quorvantile";
  c.windows.push_back({"main", "index.html", "Quorvantile", 1360, 860, 760, 480, true});
  c.csp = "default-src 'self'";
  c.capabilities.push_back({"default", {"main", "win-*"}, {}});
  return c;
}

}  // namespace qv::ui
