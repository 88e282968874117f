#pragma once
// Attributes in the terms of the attribute dialog: read-only (the write bits) and the
// two times; hidden, system and archive have no counterpart here.
#include <optional>
#include <string>

#include "app/args.hpp"

namespace qv {

struct AttrChange {
  std::optional<bool> readonly, hidden, system, archive;
  std::optional<double> mtime, atime;
};

// The `change` argument: an object of up to six optional fields (null = unchanged,
// other keys ignored) or an array of exactly six values in field order.
Result<AttrChange> read_attr_change(const Args& a, const char* key);
// AttrInfo {readonly, hidden, system, archive, mtime, atime} as compact JSON.
Result<std::string> read_attributes_json(const std::string& path);
Status apply_attr_change(const std::string& path, const AttrChange& c);

}  // namespace qv
