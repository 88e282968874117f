#pragma once
// Listing one local folder and the status of one local path, as FsEntry records.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.hpp"
#include "fs/entries.hpp"

namespace qv {

// The folder's entries as a JSON array, in the order the folder yields them. Opening
// follows links; a record whose status cannot be read is listed with zeros; a read
// error part-way ends the listing with what was gathered.
// `ahead`, when given, is handed the leading entries while later ones are still read: each
// call one or more whole elements of the answer joined by ",", every call the ones after
// the last call's, in order, never all of them at once from two threads. The answer is still
// the whole array; with `all_ahead`, every element goes to `ahead` (the last ones once all
// are read) and the answer is the empty text.
using ListedAhead = std::function<void(std::string_view elements)>;
Result<std::string> list_folder_json(const std::string& folder, const ListedAhead& ahead = {},
                                     bool all_ahead = false);
// The entry of one path, following links (a broken link reports the link itself);
// none when nothing is there (ENOENT, ENOTDIR).
Result<std::optional<FsEntry>> stat_path(const std::string& path);
// The last component of a local path ("" for "/"), as UTF-8 text.
std::string last_component_text(const std::string& path);

}  // namespace qv
