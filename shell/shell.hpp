#pragma once
// The GTK 3 / WebKitGTK shell: windows with web views, the page's custom scheme, the
// command bridge and its channels, window-state persistence and browser automation.
// It holds no command logic: every application command goes to the router.
#include <functional>
#include <memory>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "shell/page_assets.hpp"
#include "ui/app_config.hpp"

namespace qv::shell {

struct RunOptions {
  std::function<ui::AppConfig()> build_config = ui::build_application_config;
  AssetFinder find_asset = ui::find_asset;
  // The policy header of a page: the configured policy with the page's script hashes.
  std::function<std::string(const ui::AppConfig&, std::string_view)> page_policy = ui::page_policy;
  // Test builds may answer extra commands before the router sees them; returns true when
  // it took the call (and then answers it through the call's reply slot).
  std::function<bool(const std::shared_ptr<AppState>&, CommandCall&)> before_router;
  // Runs once on the main thread when the loop is ready, after the configured windows
  // exist (the PATH launcher goes here).
  std::function<void()> setup;
};

// The program: start-up, the event loop until the last window closes, the saved window
// states. Returns the process's exit status.
int run(int argc, char** argv, RunOptions options = {});

}  // namespace qv::shell
