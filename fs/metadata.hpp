#pragma once
// Per-name facts for the optional columns: owner, hard links, picture size, tags.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/result.hpp"

namespace qv {

// Width and height of a PNG, GIF, JPEG or WebP picture from the first bytes of its file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(const std::uint8_t* p, std::size_t n);
// The user name of a user id, when the user database has a non-empty one.
std::optional<std::string> owner_name(std::uint32_t uid);
// The rows for `names` within `folder`, as a JSON array in the order given.
std::string meta_rows_json(const std::string& folder, const std::vector<std::string>& names);

}  // namespace qv
