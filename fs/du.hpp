#pragma once
// Measuring a folder tree for fs_du; the measurements are kept in the sizes store.
#include <cstdint>
#include <string>

#include "app/app_state.hpp"
#include "app/result.hpp"
#include "stores/sizes.hpp"

namespace qv {

// Walks a folder depth first without following links; stops before the next folder
// once `cancel` is set, and then reports cancelled.
FolderSize measure_folder(const std::string& path, const OpFlag& cancel, bool* cancelled);

// The size of a local item: a valid stored row unless `fresh`, else measured (a link or
// file counts as one file) and stored, unless the walk was cancelled.
Result<FolderSize> fs_du_blocking(const std::string& local, const OpFlag& cancel, bool fresh);

}  // namespace qv
