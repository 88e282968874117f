#pragma once
// The application's configuration: identity, windows, content security policy and the
// shell operations each window may call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ui {

struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the embedded assets
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool create = true;  // created at start
  // What the window table fixes beyond size; windows opened later take the defaults.
  bool centered = true;
  std::uint32_t background_rgba = 0x04091cffu;  // shown before the page paints
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool file_drop = true;       // files dropped from other programs reach the page
  bool zoom_hotkeys = false;   // the page implements zoom itself
  bool ephemeral = false;      // the web view's storage persists
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // labels or globs ("main", "win-*")
  std::vector<std::string> permissions;  // shell operations the windows may call
};

struct WindowStateConfig {
  std::string file = ".window-state.json";  // in the shell's per-application configuration folder
  // The kinds of state kept per window label, all six.
  bool size = true, position = true, maximized = true, visible = true, decorations = true, fullscreen = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the content security policy, exact
  std::vector<Capability> capabilities;

  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string description;
  std::string short_name;
  WindowStateConfig window_state;
  // The window icon: 32 x 32, 8-bit RGBA, rows top to bottom (4096 bytes).
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
};

AppConfig build_application_config();

// True when a grant names the operation for a window of that label ("win-*" matches
// every label beginning with "win-").
bool capability_allows(const AppConfig& config, std::string_view window_label, std::string_view operation);

// The policy header for a page path: the configuration's policy with the embedded
// scripts' hashes after 'self' in script-src; empty for anything that is not a page.
std::string page_policy(const AppConfig& config, std::string_view path);

}  // namespace qv::ui
