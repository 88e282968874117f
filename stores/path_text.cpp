/*
 * Compares and rewrites path keys as plain text. A path lies within a folder when the folder's
 * text, without trailing slashes, is its prefix and is followed by "/". moved_path swaps that
 * prefix for the new folder's text. child_key joins a folder and a name with exactly one "/"
 * between them.
 */
#include "stores/path_text.hpp"

namespace qv {

std::string_view trim_trailing_separators(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool path_is_within(std::string_view path, std::string_view folder) {
  std::string_view f = trim_trailing_separators(folder);
  // A folder such as "///" trims to empty.
  if (f.empty()) return !path.empty() && path.front() == '/';
  if (path == f) return true;
  // The folder followed by a lone separator is a different key, not an entry below it.
  if (path.size() < f.size() + 2) return false;
  // Example: the folder "/a" does not contain "/ab", since path[2] is 'b' and not '/'.
  return path.substr(0, f.size()) == f && path[f.size()] == '/';
}

std::optional<std::string> moved_path(std::string_view path, std::string_view from, std::string_view to) {
  if (!path_is_within(path, from)) return std::nullopt;
  std::string_view f = trim_trailing_separators(from);
  std::string out(trim_trailing_separators(to));
  // Example: path "/a/b/c", from "/a/" and to "/x" give "/x/b/c".
  out.append(path.substr(f.size()));
  return out;
}

std::string child_key(std::string_view folder, std::string_view name) {
  std::string key(folder);
  // An empty folder gives "/" + name.
  if (key.empty() || key.back() != '/') key += '/';
  key.append(name);
  return key;
}

}  // namespace qv
