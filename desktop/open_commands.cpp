/*
 * Carries the sys_open, sys_open_url, sys_reveal and sys_run commands from their arguments to the
 * desktop. Opening a path or a link goes through the opener's launcher list and reports its first
 * failure. Revealing starts xdg-open on the folder that reveal_folder picks and does not wait for
 * it. Running hands a line to /bin/sh in the chosen folder. Each command turns success into a null
 * answer and a failed Status into an error answer with its text.
 */
#include "desktop/open_commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/child_runner.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "app/text_case.hpp"
#include "desktop/opener.hpp"

namespace qv {

bool is_openable_link(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  std::u32string chars;
  // The link is decoded to code points, so multi-byte white space such as U+3000 is caught as well
  // as the ASCII blanks.
  utf8_to_chars(url, chars);
  for (char32_t c : chars)
    if (c == U'"' || is_white_space(c)) return false;
  return true;
}

std::string reveal_folder(const std::string& path) {
  struct stat sb{};
  // stat follows links, so a symlink to a folder is returned as given. A missing path gives its
  // parent, even when the parent is missing too: "/tmp/gone/x" becomes "/tmp/gone", and "/x"
  // becomes "/".
  if (::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return path;
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status sys_open_blocking(const std::string& path) {
  auto r = open_with_default_program(path);
  if (!r) return err(fmt::format("Cannot open {}: {}", lossy_utf8(path), r.error()));
  return {};
}

Status sys_open_url_blocking(const std::string& url) {
  if (!is_openable_link(url)) return err("Only http(s) links can be opened");
  auto r = open_with_default_program(url);
  if (!r) return err(fmt::format("Cannot open {}: {}", url, r.error()));
  return {};
}

Status sys_reveal_blocking(const std::string& path) {
  LaunchSpec spec;
  spec.program = "xdg-open";
  spec.args = {reveal_folder(path)};
  spec.in = spec.out = spec.err = ChildStdio::Inherit;
  auto r = launch_detached(spec);
  if (!r) return err(r.error());
  return {};
}

Status sys_run_blocking(const std::string& folder, const std::string& line) {
  LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", line};
  spec.cwd = folder;
  spec.in = ChildStdio::Inherit;
  // The shell gets a process group of its own but stays in this session. launch_detached never
  // reports the line's exit status, so an empty or unknown command still answers null.
  spec.detach = Detach::Group;
  auto r = launch_detached(spec);
  if (!r) return err(fmt::format("Cannot run \"{}\": {}", line, r.error()));
  return {};
}

namespace {

Result<std::string> location(AppState& st, const Args& a) {
  QV_LOCATION(a, drive, path);
  return resolve_drive_path(st, drive, path);
}

Answer null_or(const Status& s) { return s ? Answer::null() : Answer::error(s.error()); }

}  // namespace

Answer cmd_sys_open(AppState& st, const CommandCall& call) {
  QV_TRY(path, location(st, Args(call)));
  return null_or(sys_open_blocking(path));
}

Answer cmd_sys_open_url(AppState&, const CommandCall& call) {
  QV_TRY(url, Args(call).text("url"));
  return null_or(sys_open_url_blocking(url));
}

Answer cmd_sys_reveal(AppState& st, const CommandCall& call) {
  QV_TRY(path, location(st, Args(call)));
  return null_or(sys_reveal_blocking(path));
}

Answer cmd_sys_run(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(line, a.text("line"));
  QV_TRY(folder, resolve_drive_path(st, drive, path));
  return null_or(sys_run_blocking(folder, line));
}

}  // namespace qv
