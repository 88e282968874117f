#pragma once
// At every start the program puts a `quorvantile` link into a bin folder, and when that
// folder lies in the home folder, adds it to PATH in the shell start-up files. Silent and
// best-effort: the outcome is for tests only.
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// Everything the launcher reads of the process, so tests can give it their own.
struct LauncherEnv {
  std::optional<std::string> program;  // the running program file, canonical where possible
  std::string program_error;           // when it cannot be had
  std::optional<std::string> path_var, appimage, home;
  std::vector<std::string> candidates;  // bin folders, in the order tried
};

LauncherEnv launcher_env_from_process();
// `export PATH="FOLDER:$PATH"` with \ " $ and ` in the folder escaped.
std::string export_line(const std::string& folder);
// Paths equal component by component ("/a//b/" is "/a/b").
bool same_path(const std::string& a, const std::string& b);
Status install_path_launcher(const LauncherEnv& env);
Status add_bin_dir_to_shell_rc(const std::string& folder, const std::optional<std::string>& home);
// QV_NO_PATH_LAUNCHER=1 turns the launcher off (every test and script but scripts/run.sh).
bool path_launcher_switched_off(const char* value_of_qv_no_path_launcher);
// The set-up hook's body.
void run_path_launcher_at_start();

}  // namespace qv
