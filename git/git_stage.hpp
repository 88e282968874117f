#pragma once
// The only two git commands that change a repository: staging the paths the user ticked
// and committing what is staged with the user's message. git's own complaint is their
// error text.
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// A name git may stage: relative, one line, and no empty, "." or ".." piece.
bool valid_stage_name(const std::string& name);

// "Invalid path: NAME" for the first bad name, else one `git add` for all names in order,
// which git reads literally (no pathspec magic) relative to the folder. An empty list
// starts nothing.
Status git_add_at(const std::string& folder, const std::vector<std::string>& names);

// "Commit message is empty." when nothing but white space was typed, else one
// `git commit -m` with the message trimmed at both ends.
Status git_commit_at(const std::string& folder, const std::string& message);

}  // namespace qv
