#pragma once
// Renaming or moving one item within a file system, and making folders.
#include <string>

#include "app/result.hpp"

namespace qv {

// True when renamed (the tag and folder-size rows follow the item); false when the move
// needs a copy and a delete (another file system, or the system's "exists"); else a text.
Result<bool> rename_item(const std::string& from, const std::string& to);

}  // namespace qv
