/*
 * Builds the list of terminal programs with their arguments for a folder and starts them in order
 * until one launches, detached into its own process group with the folder as working directory.
 * For the root kind, each program runs sh with a fixed script that changes to the folder and then
 * execs sudo -s. cmd_sys_terminal resolves the drive location first, then answers null or the
 * launch error.
 */
#include "desktop/terminal.hpp"

#include "app/args.hpp"
#include "app/child_runner.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"

namespace qv {

namespace {

// The folder is $1, never part of the script text; "--" keeps a name starting with "-" from being
// read as a cd option, and exec replaces sh with sudo.
constexpr const char* kRootScript = "cd -- \"$1\" && exec sudo -s";

}  // namespace

std::vector<TerminalLaunch> terminal_launches(const std::string& folder, bool root) {
  struct Row {
    const char* program;
    const char* separator;  // before "sh" in the root variant; null for none
  };
  static constexpr Row kRows[] = {
      {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"}, {"xfce4-terminal", "-x"},
      {"kitty", nullptr},            {"alacritty", "-e"},      {"xterm", "-e"},
  };
  std::vector<TerminalLaunch> out;
  for (const auto& r : kRows) {
    TerminalLaunch t{r.program, {}};
    if (root) {
      if (r.separator) t.args.emplace_back(r.separator);
      // The second "sh" becomes $0, so the folder lands in $1.
      t.args.insert(t.args.end(), {"sh", "-c", kRootScript, "sh", folder});
    }
    out.push_back(std::move(t));
  }
  return out;
}

Status sys_terminal_blocking(const std::string& folder, const std::string& kind) {
  // Only the exact text "root" picks the sudo variant; a missing kind counts as empty.
  for (auto& t : terminal_launches(folder, kind == "root")) {
    LaunchSpec spec;
    spec.program = t.program;
    spec.args = std::move(t.args);
    spec.cwd = folder;
    spec.detach = Detach::Group;
    // The first successful launch ends the search; if every launch fails, the fixed error below is
    // returned.
    if (launch_detached(spec)) return {};
  }
  return err("No terminal program found (tried x-terminal-emulator, gnome-terminal, konsole, xterm ...).");
}

Answer cmd_sys_terminal(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(kind, a.opt_text("kind"));
  QV_TRY(folder, resolve_drive_path(st, drive, path));
  auto r = sys_terminal_blocking(folder, kind.value_or(""));
  return r ? Answer::null() : Answer::error(r.error());
}

}  // namespace qv
