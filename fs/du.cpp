/*
 * Sizes a local item for the folder-size command. A folder is walked with measure_folder, anything
 * else is sized from its own lstat. A complete result is saved with store_folder_size and reused
 * through stored_folder_size unless `fresh` is set. The cancel flag is checked at the start of
 * each folder, so a cancelled walk returns partial totals, which are never stored.
 */
#include "fs/du.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/errors.hpp"
#include "fs/walk.hpp"

namespace qv {

FolderSize measure_folder(const std::string& root, const OpFlag& cancel, bool* cancelled) {
  FolderSize total;
  *cancelled = false;
  auto walk = WalkRoot::open(root);
  if (!walk) return total;
  walk_folders(*walk, 0, [&](WalkFolder<int>& f) {
    if (cancel.get()) {
      *cancelled = true;
      return false;
    }
    // Lengths come from the entry's own status, read relative to the open folder.
    for (const WalkEntry& e : f.entries) {
      if (e.type == DT_DIR) {
        ++total.dirs;
        // Folders are counted but not sized; adding one to f.descend is what makes the walk visit
        // it.
        f.descend.emplace_back(e.name, 0);
        continue;
      }
      ++total.files;
      struct stat sb{};
      // AT_SYMLINK_NOFOLLOW sizes a link itself, not its target. An entry whose status cannot be
      // read still counts as a file but adds no bytes.
      if (::fstatat(f.fd, e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0)
        total.size += static_cast<std::uint64_t>(sb.st_size);
    }
    return true;
  });
  return total;
}

Result<FolderSize> fs_du_blocking(const std::string& local, const OpFlag& cancel, bool fresh) {
  if (!fresh)
    if (auto kept = stored_folder_size(local)) return *kept;
  struct stat sb{};
  if (::lstat(local.c_str(), &sb) != 0) return err(io_error_text(errno));
  FolderSize m;
  if (S_ISDIR(sb.st_mode)) {
    bool cancelled = false;
    m = measure_folder(local, cancel, &cancelled);
    // Partial totals are answered but never stored.
    if (cancelled) return m;
  } else {
    m = FolderSize{static_cast<std::uint64_t>(sb.st_size), 1, 0};
  }
  store_folder_size(local, m);
  return m;
}

}  // namespace qv
