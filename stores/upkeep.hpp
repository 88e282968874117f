#pragma once
// What the file commands ask of the two stores: keep rows in step with renames and
// removals, and the tags of one path. Paths are absolute local path texts.
#include <cstdint>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// Every tags row at or below `from` rewritten below `to`; the number of rows rewritten.
Result<std::uint64_t> move_tag_rows(const std::string& from, const std::string& to);
// Every folder-size row at or below `from` rewritten below `to`.
Status move_size_rows(const std::string& from, const std::string& to);
// Deletes every row at or below the path.
Status forget_tag_rows(const std::string& path);
Status forget_size_rows(const std::string& path);
// The same, answering the number of rows deleted.
Result<std::uint64_t> forget_tag_rows_counted(const std::string& path);
Result<std::uint64_t> forget_size_rows_counted(const std::string& path);
// The tags of one path (empty when none or when the store cannot be opened).
std::vector<std::string> lookup_tags(const std::string& path);
// A stored tags text split at newlines, empty pieces dropped.
std::vector<std::string> split_tags(const std::string& stored);

}  // namespace qv
