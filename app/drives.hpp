#pragma once
// Drive letters and locations: the page never sends a local path, only a letter and
// path components; the back end turns them into local paths and back.
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace qv {

struct DriveLocation {
  std::string drive;
  std::vector<std::string> path;
};

struct VolumeCandidate {
  std::string folder;
  bool must_hold_entries;  // true for /mnt
};
// /media/<USER>, /run/media/<USER> (when USER is valid UTF-8), then /mnt.
std::vector<VolumeCandidate> volume_candidates();
// The volume folders under the candidates, sorted component by component.
std::vector<std::string> scan_volume_paths(const std::vector<VolumeCandidate>& candidates);

// Root drive, then volumes in letter order, then network shares; refills drive_roots.
std::vector<Drive> list_drives(AppState& st);
// (drive, components) to a local path: "Bad drive", the missing-drive text, or "Invalid name: ".
Result<std::string> resolve_drive_path(AppState& st, const std::string& drive, const std::vector<std::string>& path);
// A local path to the drive whose root contains it, longest root first.
Result<DriveLocation> locate_path(AppState& st, const std::string& path);
// Compact JSON of one drive, members id, root, label, kind.
void serialize_drive(const Drive& d, std::string& out);

// Nothing or "Invalid name: <component>" (empty, "..", "/" or NUL).
std::optional<std::string> validate_path_component(const std::string& component);
// The part file beside a target: "<target>.tb-part-<suffix>".
std::string part_file_path(const std::string& target, const std::string& suffix);

// Path bytes as UTF-8 text with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);
// HOME when set and non-empty, else the password database's home, else none.
std::optional<std::string> home_folder();
// <XDG_DATA_HOME or ~/.local/share>/Quorvantile and <XDG_CONFIG_HOME or ~/.config>/Quorvantile.
std::optional<std::string> data_folder();
std::optional<std::string> config_folder();

}  // namespace qv
