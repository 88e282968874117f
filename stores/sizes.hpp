#pragma once
// The cache of folder sizes in the sizes store (the measuring is fs/du.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// The stored size of a local item while its row is valid: younger than kSizeRowLifetime
// and the item's modification time unchanged.
std::optional<FolderSize> stored_folder_size(const std::string& local);
// Stores a measurement; a failure is dropped, since the measurement is still answered.
void store_folder_size(const std::string& local, const FolderSize& size);

// The valid stored sizes of the named items of a local folder, in the order asked;
// names that are no single path component are left out.
std::vector<NamedSize> fs_sizes_blocking(const std::string& local, const std::vector<std::string>& names);

}  // namespace qv
