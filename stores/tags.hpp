#pragma once
// The tag operations behind the tag commands and the metadata lookup.
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// Stores the tags joined by line feeds; an empty joined text deletes the row.
Status set_tags(const std::string& path, const std::vector<std::string>& tags);
// Every distinct tag, in ascending byte order.
Result<std::vector<std::string>> all_tags();
// The tags of one path, or the store's error text.
Result<std::vector<std::string>> find_tags(const std::string& path);

}  // namespace qv
