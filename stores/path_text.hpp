#pragma once
// Prefix logic on the path texts that key both stores. On this system only "/"
// separates path components: "a\b" is a name of its own, never a path below "a".
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The text with every trailing "/" removed.
std::string_view trim_trailing_separators(std::string_view text);
// The path is the folder itself or lies below it (byte comparison, no normalisation).
// For a folder made only of separators, every path that begins with "/" lies within.
bool path_is_within(std::string_view path, std::string_view folder);
// The path's text after the folder `from` became `to`; none when it does not lie within.
std::optional<std::string> moved_path(std::string_view path, std::string_view from, std::string_view to);
// The key of an entry of a folder: the folder's text, "/" unless it already ends with
// one, then the name.
std::string child_key(std::string_view folder, std::string_view name);

}  // namespace qv
