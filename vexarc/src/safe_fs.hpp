#pragma once
// Writing extracted entries below a destination folder through descriptors: every step
// is openat with O_NOFOLLOW from the folder above, so no name, link or race can make a
// write land outside the destination.
#include <string>
#include <vector>

#include "io.hpp"
#include "vexarc/archive.hpp"

namespace vexarc {

// The process's file-creation mask, read without changing it.
std::uint32_t process_umask();

std::string join_path_components(const std::string& base, const std::vector<std::string>& comps, std::size_t upto = SIZE_MAX);

class ExtractTarget {
 public:
  // Creates the destination and its missing parents (the destination itself may be
  // reached through links), and holds it open.
  static ArcResult<ExtractTarget> open(const std::string& dest);

  // Walks (and creates) the folders of comps; the reason text when a link is met or a
  // folder cannot be made. `what` words a creation failure ("Cannot create folder" style).
  struct WalkError {
    bool link = false;
    std::string text;  // "'{}' is a symbolic link", or the failing path and system text
    std::string path;
  };
  Outcome<Fd, WalkError> walk(const std::vector<std::string>& comps, std::size_t count, bool create) const;

  // A file being written: created new, or a temporary that replaces the target at commit.
  struct Output {
    Fd fd, dir;
    std::string name, tmp, path;
    bool replace = false;
  };
  // Creates the output for a file entry. On refusal `warning` is the complete warning text.
  Outcome<Output, std::string> create_file(const std::vector<std::string>& comps, const std::string& stored_name,
                                           OverwriteMode overwrite_mode, bool foreign_wording = false) const;
  // Sets the time and permission bits on the open file, then moves a temporary over its
  // target. The stored bits go through the process's umask, as they would for a file
  // the user made, and never carry set-user-ID, set-group-ID or sticky bits.
  IoStatus commit(Output& o, std::int64_t mtime, std::uint32_t attributes, bool set_mode, bool time_above_zero = false) const;
  void discard(Output& o) const;
  // Applies a folder's time (failures ignored).
  void set_folder_time(const std::vector<std::string>& comps, std::int64_t mtime, bool time_above_zero = false) const;

  const std::string& path() const { return dest_; }

 private:
  std::string dest_;
  Fd fd_;
  std::uint32_t umask_ = 022;  // the process's, taken when the target is opened

};

}  // namespace vexarc
