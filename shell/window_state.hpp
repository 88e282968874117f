#pragma once
// What is remembered of each window between runs (".window-state.json"), and how a
// remembered geometry is brought back onto a monitor that is present now.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::shell {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowState {
  // The normal (not maximized, not full-screen) geometry: inner size, outer position.
  int x = 0, y = 0, width = 0, height = 0;
  // The position before the latest move.
  int prev_x = 0, prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;  // by window label

// Reads the file's text; labels whose record is damaged are left out, and a text that
// is not a JSON object gives no states at all.
WindowStates parse_window_states(const std::string& text);
std::string serialize_window_states(const WindowStates& states);

// The file: <config folder>/<identifier>/.window-state.json.
std::string window_state_path(const std::string& identifier);
WindowStates load_window_states(const std::string& path);
// Written beside the target and renamed over it, so a crash never leaves half a file.
bool save_window_states(const std::string& path, const WindowStates& states);

// The geometry to restore: on the monitor the saved rectangle overlaps most (the first
// monitor when it overlaps none, centred there), no larger than that monitor's work area
// and no smaller than the minimum, moved so that it lies wholly on it.
Rect clamp_to_monitors(const Rect& saved, const std::vector<Rect>& work_areas, int min_width, int min_height);

}  // namespace qv::shell
