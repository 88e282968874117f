#pragma once
// drag_start: the file URIs of a drag out of the window, and the wait for the shell's job.
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// One "file://" URI per path, in order, percent-encoded as the desktop's URI lists are, so
// a newline, "#", "%" or a non-ASCII letter in a name gives one correct URI and never a
// second one. A path that is not absolute fails.
Result<std::vector<std::string>> drag_uris(const std::vector<std::string>& paths);

}  // namespace qv
