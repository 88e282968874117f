#pragma once
// Drive letters and locations: the page never sends a local path, only a letter and
// path components; the back end turns them into local paths and back.
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/paths.hpp"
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

}  // namespace qv
