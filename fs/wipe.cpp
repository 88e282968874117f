#include "fs/wipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/fileio.hpp"
#include "fs/remove.hpp"

namespace qv {

namespace {

// The tree of one item as collected: folders by id, every entry in post-order. Entries
// are named relative to their folder, and folders are opened through their parent's
// descriptor with O_NOFOLLOW, so a link swapped in after collection is never followed.
struct Tree {
  struct FolderNode {
    int parent;  // folder id, -1 for the command's folder
    std::string name;
  };
  struct Item {
    int parent;
    std::string name;
  };
  std::vector<FolderNode> folders;
  std::vector<Item> post;  // children before their folder
  std::vector<int> post_folder;  // folder id of a post entry, -1 for other entries
};

// Descriptors of a tree's folders, opened on demand through the parent's descriptor.
class FolderFds {
 public:
  FolderFds(const Tree& t, int base, bool repair) : tree_(t), base_(base), repair_(repair) {}
  // The descriptor of folder id (or the base for -1); -1 when it cannot be opened.
  int get(int id) {
    if (id < 0) return base_;
    if (static_cast<size_t>(id) >= fds_.size()) fds_.resize(tree_.folders.size());
    if (fds_[id]) return fds_[id].get();
    int parent = get(tree_.folders[id].parent);
    if (parent < 0) return -1;
    int fd = ::openat(parent, tree_.folders[id].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (repair_) {
      // Entries can only be deleted from a writable folder: the owner's write bit is
      // added to the folder before its contents are wiped.
      struct stat sb{};
      if (::fstat(fd, &sb) == 0 && !(sb.st_mode & S_IWUSR)) (void)::fchmod(fd, with_owner_write(sb.st_mode));
    }
    fds_[id].reset(fd);
    return fd;
  }
  void close(int id) {
    if (id >= 0 && static_cast<size_t>(id) < fds_.size()) fds_[id].reset();
  }

 private:
  const Tree& tree_;
  int base_;
  bool repair_;
  std::vector<UniqueFd> fds_;
};

// Collects the item and everything below it, each folder after its contents. A status
// that cannot be read anywhere ends the collection with its text; a folder that cannot
// be listed contributes only itself.
Result<Tree> collect_tree_post_order(int base, const std::string& name) {
  Tree t;
  struct Pending {
    int parent;
    std::string name;
    int folder = -1;
    bool expanded = false;
  };
  std::vector<Pending> stack;
  stack.push_back({-1, name});
  FolderFds fds(t, base, false);
  while (!stack.empty()) {
    size_t top = stack.size() - 1;
    if (stack[top].expanded) {
      Pending p = std::move(stack[top]);
      stack.pop_back();
      t.post.push_back({p.parent, p.name});
      t.post_folder.push_back(p.folder);
      fds.close(p.folder);
      continue;
    }
    stack[top].expanded = true;
    int pfd = fds.get(stack[top].parent);
    struct stat sb{};
    if (pfd < 0 || ::fstatat(pfd, stack[top].name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
      return err(io_error_text(pfd < 0 ? ENOENT : errno));
    if (!S_ISDIR(sb.st_mode)) continue;
    int id = static_cast<int>(t.folders.size());
    t.folders.push_back({stack[top].parent, stack[top].name});
    stack[top].folder = id;
    int fd = fds.get(id);
    if (fd < 0) continue;
    int lfd = ::dup(fd);
    DIR* d = lfd >= 0 ? ::fdopendir(lfd) : nullptr;
    if (!d) {
      if (lfd >= 0) ::close(lfd);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    // Pushed in reverse so that they are collected in listing order.
    for (auto it = names.rbegin(); it != names.rend(); ++it) stack.push_back({id, std::move(*it)});
  }
  return t;
}

// The entry's path below the command's folder, for the texts that name it.
std::string shown_path(const Tree& t, const Tree::Item& item) {
  std::string out = item.name;
  for (int id = item.parent; id >= 0; id = t.folders[static_cast<size_t>(id)].parent)
    out = t.folders[static_cast<size_t>(id)].name + "/" + out;
  return out;
}

}  // namespace

OJson WipeTotals::to_json() const {
  OJson j;
  j["files"] = files;
  j["dirs"] = dirs;
  j["bytes"] = bytes;
  return j;
}

Result<std::uint64_t> wipe_file_at(int dirfd, const std::string& name, std::uint32_t passes, const OpFlag& cancel,
                                   const std::string& shown) {
  struct stat sb{};
  if (::fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return err(io_error_text(errno));
  if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return std::uint64_t{0};
  if (sb.st_nlink > 1) return err(fmt::format(fmt::runtime(kOtherLinksText), shown.empty() ? name : shown));
  if (!(sb.st_mode & S_IWUSR) &&
      ::fchmodat(dirfd, name.c_str(), with_owner_write(sb.st_mode), AT_SYMLINK_NOFOLLOW) != 0)
    return err(io_error_text(errno));
  // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO swapped in since the status is refused
  // or not waited for, and checked again below.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(io_error_text(errno));
  struct stat now{};
  if (::fstat(fd.get(), &now) != 0) return err(io_error_text(errno));
  if (!S_ISREG(now.st_mode) || now.st_dev != sb.st_dev || now.st_ino != sb.st_ino) return std::uint64_t{0};
  // Overwriting in place would empty every other name of the file too.
  if (now.st_nlink > 1) return err(fmt::format(fmt::runtime(kOtherLinksText), shown.empty() ? name : shown));
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  std::vector<char> buffer(kWipeBuffer, 0);
  const std::uint32_t p = passes == 0 ? 1 : passes;
  for (std::uint32_t k = 0; k < p; ++k) {
    std::memset(buffer.data(), k % 2 == 0 ? 0x00 : 0xFF, buffer.size());
    for (std::uint64_t off = 0; off < size;) {
      if (cancel.get()) return err("Cancelled");
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), size - off));
      if (!pwrite_all(fd.get(), buffer.data(), n, static_cast<off_t>(off))) return err(io_error_text(errno));
      off += n;
    }
  }
  if (::ftruncate(fd.get(), 0) != 0) return err(io_error_text(errno));
  (void)::fsync(fd.get());
  return size;
}

Result<WipeTotals> wipe_items(AppState& st, const WipeRequest& req) {
  auto cancel = op_cancel_flag(st, req.op);
  const std::uint32_t passes = req.passes == 0 ? 1 : req.passes;
  // Every name is checked before anything is destroyed: a bad name late in the list
  // must not leave the items before it wiped.
  auto folder = resolve_drive_path(st, req.drive, req.path);
  if (!folder) return err(folder.error());
  for (const auto& name : req.names) {
    // "." would name the folder itself (the drive root when the folder is the root).
    if (name == ".") return err("Invalid name: .");
    auto parts = req.path;
    parts.push_back(name);
    auto item = resolve_drive_path(st, req.drive, parts);
    if (!item) return err(item.error());
  }
  WipeTotals totals;
  std::string linked_texts;
  std::uint64_t linked = 0;
  UniqueFd base;
  int base_errno = 0;
  if (!req.names.empty()) {
    base.reset(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) base_errno = errno;
  }
  for (const auto& name : req.names) {
    if (!base) return err(io_error_text(base_errno));
    auto tree = collect_tree_post_order(base.get(), name);
    if (!tree) return err(tree.error());
    FolderFds fds(*tree, base.get(), true);
    for (size_t i = 0; i < tree->post.size(); ++i) {
      if (cancel->get()) return err("Cancelled");
      const auto& entry = tree->post[i];
      const int folder_id = tree->post_folder[i];
      int pfd = fds.get(entry.parent);
      struct stat sb{};
      if (pfd < 0 || ::fstatat(pfd, entry.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        fds.close(folder_id);
        continue;
      }
      if (S_ISDIR(sb.st_mode)) {
        fds.close(folder_id);
        if (::unlinkat(pfd, entry.name.c_str(), AT_REMOVEDIR) == 0) ++totals.dirs;
      } else if (S_ISREG(sb.st_mode) && sb.st_size > 0 && sb.st_nlink > 1) {
        // Left in place and reported once the rest is wiped.
        if (linked_texts.empty()) linked_texts = fmt::format(fmt::runtime(kOtherLinksText), shown_path(*tree, entry));
        ++linked;
        continue;
      } else {
        auto wiped = wipe_file_at(pfd, entry.name, passes, *cancel, shown_path(*tree, entry));
        if (!wiped) return err(wiped.error());
        if (auto s = remove_entry_at(pfd, entry.name); !s) return err(s.error());
        ++totals.files;
        totals.bytes += *wiped;
      }
      if (req.progress) req.progress->send(totals.to_json());
    }
  }
  op_forget(st, req.op);
  if (linked == 1) return err(linked_texts + ".");
  if (linked > 1) return err(fmt::format("{}, and {} more such files were left in place too.", linked_texts, linked - 1));
  return totals;
}

}  // namespace qv
