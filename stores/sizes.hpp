#pragma once
// Folder sizes: measuring a tree, and the cache of measurements in the sizes store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace qv {

struct FolderSize {
  std::uint64_t size = 0, files = 0, dirs = 0;
  bool operator==(const FolderSize&) const = default;
};

struct NamedSize {
  std::string name;
  FolderSize size;
};

// A row stays valid this long (seconds) while the item's modification time is unchanged.
inline constexpr std::int64_t kSizeRowLifetime = 604800;

// The modification time in ms since 1970, following links; 0 when unreadable or before 1970.
std::int64_t folder_mtime_ms(const std::string& path);
// Walks a folder depth first without following links; stops before the next folder
// once `cancel` is set, and then reports cancelled.
FolderSize measure_folder(const std::string& path, const OpFlag& cancel, bool* cancelled);

Result<FolderSize> fs_du_blocking(AppState& st, const std::string& drive, const std::vector<std::string>& path,
                                  std::uint32_t op, bool fresh);
Result<std::vector<NamedSize>> fs_sizes_blocking(AppState& st, const std::string& drive,
                                                 const std::vector<std::string>& path,
                                                 const std::vector<std::string>& names);

}  // namespace qv
