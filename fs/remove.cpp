#include "fs/remove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/fileio.hpp"
#include "fs/trash.hpp"
#include "stores/upkeep.hpp"

namespace qv {

namespace {

std::vector<std::string> lexical_components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

bool permission_error(int e) { return e == EACCES || e == EPERM; }

// One folder being emptied: its open listing and its name in the folder above.
struct OpenFolder {
  DIR* dir = nullptr;
  std::string name;
  bool removed_some = false;
  int fd() const { return ::dirfd(dir); }
};

// Opens entry `name` of `parent` as a folder without following a link.
DIR* open_folder_at(int parent, const std::string& name, bool repair) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (repair) {
    // The folder's own write bit is what lets its entries go, so it is repaired before
    // its contents are touched.
    struct stat sb{};
    if (::fstat(fd, &sb) == 0 && !(sb.st_mode & S_IWUSR)) (void)::fchmod(fd, with_owner_write(sb.st_mode));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return d;
}

// Unlinks a non-folder entry; with `repair`, a refusal is met once with the owner's write bit.
int unlink_entry(int dirfd, const char* name, bool repair) {
  if (::unlinkat(dirfd, name, 0) == 0) return 0;
  int e = errno;
  if (e == ENOENT) return 0;
  if (!repair || !permission_error(e)) return e;
  struct stat sb{};
  if (::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(sb.st_mode) || (sb.st_mode & S_IWUSR)) return e;
  if (::fchmodat(dirfd, name, with_owner_write(sb.st_mode), AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Removes folder `name` of `parent` and everything below it; 0 or the first error number.
// Entries that vanish meanwhile are not errors.
int remove_tree_at(int parent, const std::string& name, bool repair) {
  std::vector<OpenFolder> stack;
  auto close_all = [&] {
    for (auto& f : stack) ::closedir(f.dir);
    stack.clear();
  };
  DIR* root = open_folder_at(parent, name, repair);
  if (!root) {
    int e = errno;
    if (e == ENOENT) return 0;
    // Swapped for a link or a file since it was examined: remove that instead.
    if (e == ENOTDIR || e == ELOOP) return unlink_entry(parent, name.c_str(), repair);
    return e;
  }
  stack.push_back({root, name, false});
  while (!stack.empty()) {
    OpenFolder& top = stack.back();
    errno = 0;
    dirent* ent = ::readdir(top.dir);
    if (!ent) {
      if (errno != 0) {
        int e = errno;
        close_all();
        return e;
      }
      const int above = stack.size() > 1 ? stack[stack.size() - 2].fd() : parent;
      if (::unlinkat(above, top.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        ::closedir(top.dir);
        stack.pop_back();
        continue;
      }
      int e = errno;
      if (e == ENOTEMPTY && top.removed_some) {
        // Some file systems skip entries when a folder changes while it is read: read it again.
        top.removed_some = false;
        ::rewinddir(top.dir);
        continue;
      }
      close_all();
      return e;
    }
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat sb{};
      if (::fstatat(top.fd(), n, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        int e = errno;
        close_all();
        return e;
      }
      type = S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
    }
    top.removed_some = true;
    if (type == DT_DIR) {
      DIR* child = open_folder_at(top.fd(), n, repair);
      if (child) {
        stack.push_back({child, n, false});
        continue;
      }
      int e = errno;
      if (e == ENOENT) continue;
      if (e != ENOTDIR && e != ELOOP) {
        close_all();
        return e;
      }
    }
    if (int e = unlink_entry(top.fd(), n, repair); e != 0) {
      close_all();
      return e;
    }
  }
  return 0;
}

}  // namespace

mode_t with_owner_write(mode_t mode) { return (mode & 07777) | S_IWUSR; }

bool path_has_parent(const std::string& path) { return !lexical_components(path).empty(); }

bool names_drive_root(const std::vector<std::string>& components) {
  for (const auto& c : components)
    if (c != ".") return false;
  return true;
}

Status remove_entry_at(int dirfd, const std::string& name) {
  struct stat sb{};
  if (::fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return err(io_error_text(errno));
  if (S_ISLNK(sb.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
    int e = errno;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return {};
    return err(io_error_text(e));
  }
  if (S_ISDIR(sb.st_mode)) {
    int e = remove_tree_at(dirfd, name, false);
    if (e == 0) return {};
    if (!permission_error(e)) return err(io_error_text(e));
    e = remove_tree_at(dirfd, name, true);
    if (e == 0) return {};
    return err(io_error_text(e));
  }
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
  int e = errno;
  if ((sb.st_mode & S_IWUSR) || !permission_error(e)) return err(io_error_text(e));
  if (::fchmodat(dirfd, name.c_str(), with_owner_write(sb.st_mode), AT_SYMLINK_NOFOLLOW) != 0)
    return err(io_error_text(errno));
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return err(io_error_text(errno));
  return {};
}

Status remove_path(const std::string& path, bool trash) {
  auto parts = lexical_components(path);
  if (parts.empty()) return err(kRootRefusalText);
  if (trash) {
    auto s = move_to_trash(path);
    if (!s) return err(recycle_bin_text(s.error()));
    return {};
  }
  std::string parent(path[0] == '/' ? 1 : 0, '/');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    parent += parts[i];
    parent += '/';
  }
  if (parent.empty()) parent.push_back('.');
  // O_PATH: entries of a folder that may be searched but not read can still be removed.
  UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(io_error_text(errno));
  return remove_entry_at(dir.get(), parts.back());
}

Status remove_location(AppState& st, const std::string& drive, const std::vector<std::string>& path, bool trash) {
  // "." components resolve to the folder above them; a path of nothing else is the root.
  if (names_drive_root(path)) return err(kRootRefusalText);
  auto local = resolve_drive_path(st, drive, path);
  if (!local) return err(local.error());
  if (auto s = remove_path(*local, trash); !s) return s;
  if (!trash) {
    const std::string text = lossy_utf8(*local);
    (void)forget_tag_rows(text);
    (void)forget_size_rows(text);
  }
  return {};
}

}  // namespace qv
