/*
 * Renames or moves one item after making the target's parent folders; on success, the tag and
 * folder-size rows kept under the old path move to the new one.
 */
#include "fs/rename.hpp"

#include <cerrno>
#include <cstdio>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/folders.hpp"
#include "stores/upkeep.hpp"

namespace qv {

Result<bool> rename_item(const std::string& from, const std::string& to) {
  if (auto s = make_folders(parent_folder(to)); !s) return err(s.error());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    // These two errors answer false, so the caller copies and deletes instead.
    if (e == EXDEV || e == EEXIST) return false;
    return err(io_error_text(e));
  }
  if (from != to) {
    const std::string a = lossy_utf8(from), b = lossy_utf8(to);
    (void)move_tag_rows(a, b);
    (void)move_size_rows(a, b);
  }
  return true;
}

}  // namespace qv
