#pragma once
// Removing one local item, to the trash or for good. Permanent removal works on folder
// descriptors (openat/unlinkat, links never followed), so a link swapped into the tree
// while it is being removed is removed as a link and never leads out of the tree.
#include <sys/types.h>

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace qv {

inline constexpr const char* kRootRefusalText = "Refusing to delete a drive root";

// Lexically: false for "", "/" and paths of nothing but separators and "." components.
bool path_has_parent(const std::string& path);
// True when the components, "." skipped, name nothing below the drive's root.
bool names_drive_root(const std::vector<std::string>& components);

// Removes the item at `path`: the root refusal first, then the trash or the permanent
// removal with its one permission repair.
Status remove_path(const std::string& path, bool trash);
// The permanent removal of entry `name` of the open folder `dirfd`, as remove_path.
Status remove_entry_at(int dirfd, const std::string& name);

// Adds the owner's write bit (only that one) when missing; used by every repair.
mode_t with_owner_write(mode_t mode);

// The fs_remove command's body: the path as components below the drive's root.
Status remove_location(AppState& st, const std::string& drive, const std::vector<std::string>& path, bool trash);

}  // namespace qv
