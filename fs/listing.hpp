#pragma once
// Listing one local folder and the status of one local path, as FsEntry records.
#include <optional>
#include <string>

#include "app/result.hpp"
#include "fs/entries.hpp"

namespace qv {

// The folder's entries as a JSON array, in the order the folder yields them. Opening
// follows links; a record whose status cannot be read is listed with zeros; a read
// error part-way ends the listing with what was gathered.
Result<std::string> list_folder_json(const std::string& folder);
// The entry of one path, following links (a broken link reports the link itself);
// none when nothing is there (ENOENT, ENOTDIR).
Result<std::optional<FsEntry>> stat_path(const std::string& path);
// The last component of a local path ("" for "/"), as UTF-8 text.
std::string last_component_text(const std::string& path);

}  // namespace qv
