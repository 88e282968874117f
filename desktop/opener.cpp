/*
 * Builds the list of programs that can open a path or link on the desktop and tries them one after
 * another. On WSL, default_launchers puts a PowerShell launcher first, then the xdg, GNOME and KDE
 * openers. open_with_launchers starts each one in a session of its own and watches it for a short
 * while. It stops at the first launcher that exits with 0 or is still running when the watch ends.
 */
#include "desktop/opener.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/child_runner.hpp"
#include "app/drives.hpp"

namespace qv {

namespace {

// A target starting with '-' gets "./" in front, so xdg-open, gio and gnome-open do not read it as
// an option. The KDE launchers get "--" instead and keep the target as it is.
std::string dash_safe(const std::string& target) { return !target.empty() && target[0] == '-' ? "./" + target : target; }

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The script reads its target from the environment: nothing of the target is ever parsed
// as PowerShell.
constexpr const char* kPowerShellOpen = "Start-Process -FilePath $env:QV_OPEN_TARGET";

}  // namespace

bool running_on_wsl() {
  if (std::getenv("WSL_DISTRO_NAME")) return true;
  std::ifstream f("/proc/sys/kernel/osrelease");
  std::stringstream ss;
  ss << f.rdbuf();
  // Either the WSL_DISTRO_NAME variable or a kernel release string containing "microsoft" in any
  // case counts as WSL. An unreadable file gives an empty string and so false.
  return lower_ascii(ss.str()).find("microsoft") != std::string::npos;
}

std::string wsl_windows_target(const std::string& target, const std::string& distro) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) return target;
  if (target.empty() || target[0] != '/') return target;
  auto backslashed = [](std::string s) {
    for (auto& c : s)
      if (c == '/') c = '\\';
    return s;
  };
  // /mnt/c/Users/x is C:\Users\x
  if (target.size() >= 6 && target.rfind("/mnt/", 0) == 0 && std::isalpha(static_cast<unsigned char>(target[5])) &&
      (target.size() == 6 || target[6] == '/')) {
    std::string rest = target.size() > 6 ? target.substr(7) : "";
    return fmt::format("{}:\\{}", static_cast<char>(std::toupper(static_cast<unsigned char>(target[5]))),
                       backslashed(rest));
  }
  // Without a distribution name there is no share path to build, so the Linux path is passed on
  // unchanged.
  if (distro.empty()) return target;
  return "\\\\wsl.localhost\\" + distro + backslashed(target);
}

std::vector<Launcher> default_launchers(const std::string& target, bool wsl) {
  std::vector<Launcher> out;
  if (wsl) {
    const char* distro = std::getenv("WSL_DISTRO_NAME");
    const char* wslenv = std::getenv("WSLENV");
    // Hands the variable on from the Linux side to the Windows process, beside the user's own.
    std::string pass = wslenv && *wslenv ? std::string(wslenv) + ":QV_OPEN_TARGET" : "QV_OPEN_TARGET";
    out.push_back({"powershell.exe",
                   {"-NoProfile", "-NonInteractive", "-Command", kPowerShellOpen},
                   {{"QV_OPEN_TARGET", wsl_windows_target(target, distro ? distro : "")},
                    {"WSLENV", pass}}});
  }
  out.push_back({"xdg-open", {dash_safe(target)}, {}});
  out.push_back({"gio", {"open", dash_safe(target)}, {}});
  out.push_back({"gnome-open", {dash_safe(target)}, {}});
  out.push_back({"kde-open6", {"--", target}, {}});
  out.push_back({"kde-open5", {"--", target}, {}});
  out.push_back({"kde-open", {"--", target}, {}});
  return out;
}

std::string launcher_command_line(const Launcher& l) {
  auto quoted = [](const std::string& s) {
    std::string t = lossy_utf8(s), q = "\"";
    for (char c : t) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + '"';
  };
  std::string line = quoted(l.program);
  for (const auto& a : l.args) line += " " + quoted(a);
  return line;
}

Status open_with_launchers(const std::vector<Launcher>& launchers, std::chrono::milliseconds watch) {
  std::optional<std::string> first_failure, last_start_error;
  for (const auto& l : launchers) {
    LaunchSpec spec;
    spec.program = l.program;
    spec.args = l.args;
    spec.detach = Detach::Session;
    spec.extra_env = l.env;
    auto r = launch_watched(spec, watch);
    if (!r) {
      last_start_error = r.error();
      continue;
    }
    // A watch error ends the search at once; no further launcher is tried.
    if (r->watch_error) return err(*r->watch_error);
    // A launcher still running at the end of the watch counts as success, like one that exited
    // with 0. A nonzero exit keeps only the first such message, so with six failing launchers the
    // error names the first one.
    if (!r->ended || r->status == 0) return {};
    if (!first_failure) first_failure = fmt::format("Launcher {} failed with {}", launcher_command_line(l), r->status);
  }
  if (first_failure) return err(*first_failure);
  // Start errors are reported only when no launcher ran at all; the latest one wins.
  return err(last_start_error.value_or("no launcher to try"));
}

Status open_with_default_program(const std::string& target) {
  return open_with_launchers(default_launchers(target, running_on_wsl()));
}

}  // namespace qv
