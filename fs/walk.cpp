/*
 * Opens the root of a walk and the folders below it, and lists one folder's entries. A link at the
 * root is followed when it is opened. open_folder resolves a relative path beneath the root's
 * descriptor with openat2 and refuses links on the way. When that call is unavailable or refused,
 * it falls back to one O_NOFOLLOW openat per component. read_folder lists through a duplicate
 * descriptor and works out entry types the listing left unknown; join_below builds the relative
 * paths that walk_folders pushes.
 */
#include "fs/walk.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "app/errors.hpp"

namespace qv {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

Result<WalkRoot> WalkRoot::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) return err(io_error_text(errno));
  return WalkRoot(std::move(fd));
}

UniqueFd WalkRoot::open_folder(const std::string& rel) const {
  // The root comes back as a fresh duplicate, so the caller's UniqueFd can close it without
  // closing fd_.
  if (rel.empty()) return UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  open_how how{};
  how.flags = kFolderFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // After four EAGAIN answers the loop ends and the component-by-component path below is used
  // instead.
  for (int tries = 0; tries < 4; ++tries) {
    long fd = ::syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A rename elsewhere on the file system makes the kernel ask for a retry.
    if (errno == EAGAIN) continue;
    // Any other failure, such as ENOENT, ENOTDIR or ELOOP for a link on the way, is final and
    // leaves errno set.
    if (errno != ENOSYS && errno != EPERM) return UniqueFd();
    break;
  }
  // Kernels before 5.6 (or a filter that refuses the call): one component at a time.
  UniqueFd at(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  // A failed openat leaves `at` empty, which ends the loop; for "x/y", x is opened, then y, and
  // start becomes 4, past size 3.
  while (at && start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string piece = rel.substr(start, slash - start);
    at = UniqueFd(::openat(at.get(), piece.c_str(), kFolderFlags | O_NOFOLLOW));
    start = slash + 1;
  }
  return at;
}

bool read_folder(int folder_fd, std::vector<WalkEntry>& out) {
  // fdopendir takes the descriptor, so the listing reads through a copy of it.
  int own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat sb{};
      // An entry gone since the listing is skipped; anything not a folder, a link included, is
      // recorded as DT_REG.
      if (::fstatat(folder_fd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
    }
    out.push_back({n, type});
  }
  ::closedir(d);
  return true;
}

std::string join_below(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

}  // namespace qv
