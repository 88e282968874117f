#pragma once
// The one directory walker of the file operations, the searches and the folder sizes.
// Every folder below the root is opened relative to the root's descriptor with no link
// followed on the way, so a folder swapped for a link while the walk runs is never
// entered; each walk keeps one folder open at a time besides the root.
#include <dirent.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "app/fd.hpp"
#include "app/result.hpp"

namespace qv {

struct WalkEntry {
  std::string name;    // the file system's bytes
  unsigned char type;  // readdir's type; an unknown one asked of the entry: DT_DIR, else DT_REG
};

// The root of a walk. A link at the root itself is followed: it is the folder the user chose.
class WalkRoot {
 public:
  // io_error_text texts when the root cannot be opened as a folder.
  static Result<WalkRoot> open(const std::string& path);
  int fd() const { return fd_.get(); }
  // The folder `rel` below the root ("" for the root itself, pieces joined with '/'),
  // opened without following any link; empty with errno set on failure.
  UniqueFd open_folder(const std::string& rel) const;

 private:
  explicit WalkRoot(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Every entry of the open folder but "." and "..", in the order the system lists them.
// False when the folder could not be read at all.
bool read_folder(int folder_fd, std::vector<WalkEntry>& out);
// rel + "/" + name, or name alone below the root.
std::string join_below(const std::string& rel, const std::string& name);

// One folder as the walk hands it to the visitor.
template <class Tag>
struct WalkFolder {
  int fd = -1;                     // -1 when the folder could not be opened
  std::string rel;                 // below the root, raw bytes
  Tag tag;                         // what the visitor attached when it asked for the folder
  std::vector<WalkEntry> entries;  // empty when unopened
  std::vector<std::pair<std::string, Tag>> descend;  // filled by the visitor: (name, tag)
};

// Depth first, with an explicit stack: the visitor sees each folder, may push sub-folders
// onto `descend` (the last pushed is walked first), and returns false to stop the walk.
template <class Tag, class Visit>
void walk_folders(const WalkRoot& root, Tag root_tag, Visit&& visit) {
  std::vector<std::pair<std::string, Tag>> stack;
  stack.emplace_back(std::string(), std::move(root_tag));
  WalkFolder<Tag> f;
  while (!stack.empty()) {
    f.rel = std::move(stack.back().first);
    f.tag = std::move(stack.back().second);
    stack.pop_back();
    f.entries.clear();
    f.descend.clear();
    UniqueFd fd = root.open_folder(f.rel);
    f.fd = fd.get();
    if (fd && !read_folder(fd.get(), f.entries)) f.entries.clear();
    if (!visit(f)) return;
    for (auto& d : f.descend) stack.emplace_back(join_below(f.rel, d.first), std::move(d.second));
  }
}

}  // namespace qv
