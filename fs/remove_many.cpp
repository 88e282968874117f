/*
 * Removes several named items of one folder, either to the trash or for good, reporting progress
 * and honouring pause and cancel. remove_many resolves every path, then RemoveRun first counts
 * each item and everything below it to get the total. It then trashes each item whole, or walks it
 * depth-first on a stack of Entry values in which every folder is pushed again as a revisit
 * beneath its own contents, so it is removed after them. Every entry is reached through the
 * descriptor of a shared Folder, never through a path. Tag and size rows are forgotten only for
 * items removed for good.
 */
#include "fs/remove_many.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/fileio.hpp"
#include "fs/remove.hpp"
#include "fs/trash.hpp"
#include "stores/upkeep.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
// Unforced progress messages are sent at most once per 40 ms.
constexpr auto kProgressGap = std::chrono::milliseconds(40);
// How often a paused run checks the pause and cancel flags again.
constexpr auto kPauseSleep = std::chrono::milliseconds(100);

// An open folder of the walk, shared by the stack entries of its contents so that every
// entry is reached through its folder's descriptor, never through a path.
struct Folder {
  DIR* dir = nullptr;
  std::string rel;  // relative to the command's folder, "" for the command's folder
  // Only the base folder uses this. An O_PATH descriptor cannot be listed, so the base keeps dir
  // null.
  int held_fd = -1;  // the command's folder itself (O_PATH), when dir is null
  // Runs when the last Entry holding this folder is dropped, which closes the listing.
  ~Folder() {
    if (dir) ::closedir(dir);
    if (held_fd >= 0) ::close(held_fd);
  }
  // Gives -1 when the base folder could not be opened; count_item and delete_item both check for
  // that.
  int fd() const { return dir ? ::dirfd(dir) : held_fd; }
  std::string child(const std::string& name) const { return rel.empty() ? name : rel + "/" + name; }
};
using FolderRef = std::shared_ptr<Folder>;

struct Entry {
  FolderRef parent;
  std::string name;
  unsigned char type = DT_UNKNOWN;  // from the listing; DT_UNKNOWN means "look"
  // A revisit entry removes its folder with AT_REMOVEDIR instead of examining it.
  bool revisit = false;
  // error_count at the moment the revisit was pushed, used to tell whether anything below the
  // folder already failed.
  std::uint64_t mark = 0;
  FolderRef self;  // a folder's own listing, kept until its revisit
};

Entry first_visit(FolderRef parent, std::string name, unsigned char type = DT_UNKNOWN) {
  Entry e;
  e.parent = std::move(parent);
  e.name = std::move(name);
  e.type = type;
  return e;
}

// Reads every entry of an open folder (without "." and "..") as (name, type).
bool list_all(DIR* d, std::vector<std::pair<std::string, unsigned char>>& out) {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    // Gives false only when readdir set errno. The names read so far stay in out.
    if (!e) return errno == 0;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.emplace_back(n, e->d_type);
  }
}

// Opens entry `name` of `parent` as a folder, never through a link.
DIR* open_dir_at(int parent, const std::string& name, int* fd_out = nullptr) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return d;
}

class RemoveRun {
 public:
  // Only a reference to req is kept, so the request must outlive the run.
  RemoveRun(const RemoveManyRequest& req, OpFlagRef cancel, OpFlagRef pause)
      : req_(req), cancel_(std::move(cancel)), pause_(std::move(pause)) {}

  RemoveManyResult run(const std::vector<std::string>& item_paths) {
    base_ = std::make_shared<Folder>();
    // O_PATH is used because the command's folder may be searchable without being readable, and
    // its entries can still be removed.
    base_->held_fd = ::open(folder_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Saved so that delete_item can report why the folder was unreachable.
    base_errno_ = base_->held_fd < 0 ? errno : 0;

    std::vector<std::uint64_t> counts;
    for (const auto& name : req_.names) {
      std::uint64_t before = total_;
      // A cancel during counting returns with cancelled set and nothing removed.
      if (!count_item(name)) return finish();
      counts.push_back(total_ - before);
    }
    // front() needs at least one name; remove_many only builds a run when names is non-empty.
    send_progress("count", true, [&] { return req_.names.front(); });

    for (size_t i = 0; i < req_.names.size(); ++i) {
      wait_while_paused();
      if (cancel_->get()) {
        result_.cancelled = true;
        return finish();
      }
      const std::string& name = req_.names[i];
      const std::uint64_t errors_before = result_.error_count;
      // A refused root counts as an error, so the item is never listed as removed.
      if (!path_has_parent(item_paths[i])) {
        record_error(name, kRootRefusalText);
        continue;
      }
      if (req_.trash) {
        send_progress("trash", true, [&] { return name; });
        auto s = move_to_trash(item_paths[i]);
        // A trash move takes the whole item at once, so done_ advances by that item's counted
        // size.
        if (s) done_ += counts[i];
        else record_error(name, recycle_bin_text(s.error()));
        send_progress("trash", true, [&] { return name; });
      } else {
        bool finished = delete_item(name);
        send_progress("delete", true, [&] { return name; });
        if (!finished) return finish();
      }
      // An item is listed as removed only when handling it recorded no new error.
      if (result_.error_count == errors_before) result_.removed.push_back(name);
    }
    return finish();
  }

  // Must be called before run, which opens folder_path_.
  void set_folder(std::string p) { folder_path_ = std::move(p); }

 private:
  RemoveManyResult finish() { return std::move(result_); }

  template <class NameFn>
  void send_progress(const char* phase, bool forced, NameFn&& name) {
    auto now = Clock::now();
    // Forced messages always go out and restart the gap. For example, after a send at 0 ms, an
    // unforced call at 30 ms is dropped and one at 45 ms is sent.
    if (!forced && last_sent_ && now - *last_sent_ < kProgressGap) return;
    last_sent_ = now;
    if (!req_.progress) return;
    OJson m;
    m["phase"] = phase;
    m["done"] = done_;
    m["total"] = total_;
    m["name"] = lossy_utf8(name());
    req_.progress->send(m);
  }

  void record_error(const std::string& rel, const std::string& message) {
    ++result_.error_count;
    // error_count keeps rising, but stored messages stop at kMaxRemoveErrors.
    if (result_.errors.size() < kMaxRemoveErrors) result_.errors.push_back(lossy_utf8(rel) + ": " + message);
  }

  void wait_while_paused() {
    while (pause_->get() && !cancel_->get()) std::this_thread::sleep_for(kPauseSleep);
  }

  // Counts the item and everything below it; false when cancelled.
  bool count_item(const std::string& name) {
    // Every entry popped counts as one, even when it vanished or its folder cannot be opened. Such
    // entries are just not descended into.
    std::vector<Entry> stack;
    stack.push_back(first_visit(base_, name));
    while (!stack.empty()) {
      Entry e = std::move(stack.back());
      stack.pop_back();
      if (cancel_->get()) {
        result_.cancelled = true;
        return false;
      }
      ++total_;
      if (e.parent->fd() < 0) continue;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat sb{};
        if (::fstatat(e.parent->fd(), e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A link reported by fstatat becomes DT_REG here, so it is never followed.
        type = S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
      }
      if (type != DT_DIR) continue;
      auto folder = std::make_shared<Folder>();
      folder->rel = e.parent->child(e.name);
      folder->dir = open_dir_at(e.parent->fd(), e.name);
      if (folder->dir) {
        std::vector<std::pair<std::string, unsigned char>> entries;
        // A failed listing is ignored, and whatever was read still counts.
        list_all(folder->dir, entries);
        for (auto& [n, t] : entries) stack.push_back(first_visit(folder, std::move(n), t));
      }
      send_progress("count", false, [&] { return folder->rel; });
    }
    return true;
  }

  // The delete walk of one item, children before their folder; false when cancelled.
  bool delete_item(const std::string& name) {
    if (base_->fd() < 0) {
      // The folder itself cannot be reached: its items are gone, or out of reach.
      if (base_errno_ == ENOENT) ++done_;
      else record_error(name, io_error_text(base_errno_));
      return true;
    }
    std::vector<Entry> stack;
    stack.push_back(first_visit(base_, name));
    while (!stack.empty()) {
      wait_while_paused();
      if (cancel_->get()) {
        result_.cancelled = true;
        return false;
      }
      Entry e = std::move(stack.back());
      stack.pop_back();
      const int pfd = e.parent->fd();
      const char* n = e.name.c_str();
      if (e.revisit) {
        e.self.reset();
        // The revisit was pushed before the children, so by now all of them have been popped.
        // Resetting self drops the last reference and closes the listing before the folder is
        // removed.
        if (::unlinkat(pfd, n, AT_REMOVEDIR) == 0 || errno == ENOENT) {
          ++done_;
        } else {
          int err_no = errno;
          // One stuck file gives one error, not one more per folder around it.
          if (result_.error_count == e.mark) record_error(e.parent->child(e.name), io_error_text(err_no));
        }
        send_progress("delete", false, [&] { return e.parent->child(e.name); });
        continue;
      }
      unsigned char type = e.type;
      struct stat sb{};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(pfd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) ++done_;
          else record_error(e.parent->child(e.name), io_error_text(errno));
          continue;
        }
        have_stat = true;
        type = S_ISDIR(sb.st_mode) ? DT_DIR : S_ISLNK(sb.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        auto folder = std::make_shared<Folder>();
        folder->rel = e.parent->child(e.name);
        folder->dir = open_dir_at(pfd, e.name);
        // A folder that vanished counts as done.
        if (!folder->dir && errno == ENOENT) {
          ++done_;
          continue;
        }
        // ENOTDIR or ELOOP means the name now holds a file or link. That case falls through below,
        // and any other open failure is an error.
        if (folder->dir || (errno != ENOTDIR && errno != ELOOP)) {
          const int open_errno = folder->dir ? 0 : errno;
          // The revisit is pushed even when the open failed, so removal is still tried. Its mark
          // predates the error recorded next, so that attempt adds no second error.
          Entry again{e.parent, e.name, DT_DIR, true, result_.error_count, folder};
          stack.push_back(std::move(again));
          if (!folder->dir) {
            record_error(folder->rel, io_error_text(open_errno));
            continue;
          }
          // The folder's write bit is what lets its entries go: repair it before them.
          struct stat fsb{};
          // The chmod result is ignored; a refusal shows up later as failed unlinks.
          if (::fstat(folder->fd(), &fsb) == 0 && !(fsb.st_mode & S_IWUSR))
            (void)::fchmod(folder->fd(), with_owner_write(fsb.st_mode));
          std::vector<std::pair<std::string, unsigned char>> entries;
          // The pending revisit still tries the folder. Its failure is not recorded twice because
          // the mark is now behind error_count.
          if (!list_all(folder->dir, entries)) {
            record_error(folder->rel, io_error_text(errno));
            continue;
          }
          for (auto& [cn, ct] : entries) stack.push_back(first_visit(folder, std::move(cn), ct));
          continue;
        }
        // Swapped for a file or a link since it was listed: removed as what it is now.
        have_stat = false;
        // With have_stat cleared, delete_file stats the entry again as it is now.
        type = DT_REG;
      }
      if (type == DT_LNK) {
        if (::unlinkat(pfd, n, 0) == 0 || errno == ENOENT) {
          ++done_;
        } else {
          int unlink_errno = errno;
          // If the name now holds a folder, unlink fails and rmdir is tried. When both fail, the
          // unlink's error is the one reported.
          if (::unlinkat(pfd, n, AT_REMOVEDIR) == 0) ++done_;
          else record_error(e.parent->child(e.name), io_error_text(unlink_errno));
        }
      } else {
        delete_file(e, pfd, have_stat ? &sb : nullptr);
      }
      send_progress("delete", false, [&] { return e.parent->child(e.name); });
    }
    return true;
  }

  // Unlinks, and on EACCES or EPERM retries once after adding the owner's write bit. It does not
  // retry for links or for entries that already had that bit.
  void delete_file(const Entry& e, int pfd, const struct stat* known) {
    const char* n = e.name.c_str();
    if (::unlinkat(pfd, n, 0) == 0 || errno == ENOENT) {
      ++done_;
      return;
    }
    int first = errno;
    struct stat sb{};
    // Reuses the stat taken when the listing gave no type, avoiding a second fstatat.
    if (known) sb = *known;
    else if (::fstatat(pfd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) ++done_;
      else record_error(e.parent->child(e.name), io_error_text(first));
      return;
    }
    if ((sb.st_mode & S_IWUSR) || (first != EACCES && first != EPERM) || S_ISLNK(sb.st_mode)) {
      record_error(e.parent->child(e.name), io_error_text(first));
      return;
    }
    if (::fchmodat(pfd, n, with_owner_write(sb.st_mode), AT_SYMLINK_NOFOLLOW) != 0) {
      record_error(e.parent->child(e.name), io_error_text(errno));
      return;
    }
    if (::unlinkat(pfd, n, 0) == 0 || errno == ENOENT) ++done_;
    else record_error(e.parent->child(e.name), io_error_text(errno));
  }

  const RemoveManyRequest& req_;
  OpFlagRef cancel_, pause_;
  std::string folder_path_;
  FolderRef base_;
  int base_errno_ = 0;
  RemoveManyResult result_;
  std::optional<Clock::time_point> last_sent_;
  std::uint64_t done_ = 0, total_ = 0;
};

}  // namespace

OJson RemoveManyResult::to_json() const {
  OJson j;
  j["removed"] = removed;
  j["errors"] = errors;
  j["errorCount"] = error_count;
  j["cancelled"] = cancelled;
  return j;
}

Result<RemoveManyResult> remove_many(AppState& st, const RemoveManyRequest& req) {
  auto cancel = op_cancel_flag(st, req.op);
  auto pause = op_pause_flag(st, req.op);
  auto folder = resolve_drive_path(st, req.drive, req.path);
  // Every item path is resolved before anything is removed, so one invalid name rejects the whole
  // request with nothing touched.
  if (!folder) return err(folder.error());
  std::vector<std::string> item_paths;
  for (const auto& name : req.names) {
    if (name.empty()) return err("Invalid name");
    // "." would name the folder itself (the drive root when the folder is the root).
    if (name == ".") return err("Invalid name: .");
    auto parts = req.path;
    parts.push_back(name);
    auto item = resolve_drive_path(st, req.drive, parts);
    if (!item) return err(item.error());
    item_paths.push_back(std::move(*item));
  }
  RemoveManyResult result;
  // An empty list skips the run, which needs names.front().
  if (!req.names.empty()) {
    RemoveRun run(req, cancel, pause);
    run.set_folder(*folder);
    result = run.run(item_paths);
  }
  op_forget(st, req.op);
  if (!req.trash) {
    for (size_t i = 0; i < req.names.size(); ++i) {
      bool gone = false;
      // A linear search by name, so an item counts as gone if its name appears anywhere in
      // removed.
      for (const auto& r : result.removed) gone = gone || r == req.names[i];
      if (!gone) continue;
      const std::string text = lossy_utf8(item_paths[i]);
      (void)forget_tag_rows(text);
      (void)forget_size_rows(text);
    }
  }
  return result;
}

}  // namespace qv
