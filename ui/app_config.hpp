#pragma once
// The application's configuration: identity, windows, content security policy and the
// shell operations each window may call.
#include <string>
#include <vector>

namespace qv::ui {

struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the embedded assets
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool create = true;  // created at start
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // labels or globs ("main", "win-*")
  std::vector<std::string> permissions;  // shell operations the windows may call
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the content security policy, exact
  std::vector<Capability> capabilities;
};

AppConfig build_application_config();

}  // namespace qv::ui
