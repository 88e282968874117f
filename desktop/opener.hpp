#pragma once
// The desktop's default-program opener: tries a fixed list of launcher programs in order
// and watches each one briefly, so a launcher that fails at once (no handler for the
// type, no display) gives way to the next instead of failing silently.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/result.hpp"

namespace qv {

struct Launcher {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set for this launcher only
};

inline constexpr std::chrono::milliseconds kLauncherWatch{250};

// True on Windows Subsystem for Linux (the kernel names itself so).
bool running_on_wsl();
// What PowerShell on the Windows side is handed for a target: links unchanged, a path
// under /mnt/<letter> as that drive's path, any other path through the distribution's
// network share.
std::string wsl_windows_target(const std::string& target, const std::string& distro);
// The launchers for a target, in the order tried.
std::vector<Launcher> default_launchers(const std::string& target, bool wsl);
// The program and each argument in double quotes, one space between.
std::string launcher_command_line(const Launcher& l);

// Success, or the first launcher failure "Launcher {} failed with {}", or the latest
// start error "<message> (os error N)".
Status open_with_launchers(const std::vector<Launcher>& launchers,
                           std::chrono::milliseconds watch = kLauncherWatch);
Status open_with_default_program(const std::string& target);

}  // namespace qv
