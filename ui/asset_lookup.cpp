#include <string>

#include "ui/assets.hpp"

namespace qv::ui {

const Asset* find_asset(std::string_view path) { return find_asset_with(path, find_asset_exact); }

const Asset* find_asset_with(std::string_view path, ExactAssetLookup find_asset_exact) {
  // The request path only: a query or fragment never names another file.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string key(path);
  if (key.empty() || key[0] != '/') key.insert(0, "/");
  if (key == "/") key = "/index.html";
  if (const Asset* a = find_asset_exact(key)) return a;
  if (const Asset* a = find_asset_exact(key + ".html")) return a;
  if (const Asset* a = find_asset_exact(key.back() == '/' ? key + "index.html" : key + "/index.html")) return a;
  // Any unknown path is answered with the page.
  return find_asset_exact("/index.html");
}

std::span<const std::string_view> page_hashes(std::string_view) { return {}; }

}  // namespace qv::ui
