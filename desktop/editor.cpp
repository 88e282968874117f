/*
 * Finds an external editor and starts one on a file. default_editor takes the first usable entry
 * from default_editor_candidates, tried in order. The candidates start beside the running
 * executable, found through /proc/self/exe, and then fall back to fixed system paths.
 * sys_open_editor_blocking checks the program and the file, then launches the editor detached and
 * does not wait for it.
 */
#include "desktop/editor.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/child_runner.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "app/text_case.hpp"

namespace qv {

namespace {

std::string join(const std::string& folder, const std::string& name) {
  // Adds a slash only when needed: join("/a/", "b") and join("/a", "b") both give "/a/b".
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

std::optional<std::string> parent_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  // parent_of("/x") gives "/". parent_of("/") and a name with no slash, such as "a", give nothing.
  if (slash == 0) return p.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return p.substr(0, slash);
}

}  // namespace

bool editor_program_usable(const std::string& program) {
  struct stat sb{};
  // A path that stat finds as a file or folder passes. Failing that, only a bare name with no
  // slash passes.
  if (::stat(program.c_str(), &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))) return true;
  return program.find('/') == std::string::npos;
}

std::vector<std::string> default_editor_candidates(const std::optional<std::string>& exe_path) {
  std::vector<std::string> out;
  if (exe_path) {
    if (auto dir = parent_of(*exe_path)) {
      // For an executable at /opt/q/bin/app, this tries /opt/q/bin/Zembra.exe and its case
      // variants, then /opt/q/Zembra/Zembra.exe.
      for (const char* n : {"Zembra.exe", "zembra.exe", "ZemBRA.exe"}) out.push_back(lossy_utf8(join(*dir, n)));
      if (auto up = parent_of(*dir)) out.push_back(lossy_utf8(join(join(*up, "Zembra"), "Zembra.exe")));
    }
  }
  // Every fixed candidate holds a slash, so it is chosen only if it exists.
  for (const char* p : {"/usr/bin/zembra", "/usr/local/bin/zembra", "/opt/zembra/zembra", "/usr/bin/gedit",
                        "/usr/bin/kate", "/usr/bin/xed", "/usr/bin/nano"})
    out.emplace_back(p);
  return out;
}

std::optional<std::string> default_editor(const std::optional<std::string>& exe_path) {
  for (auto& c : default_editor_candidates(exe_path))
    if (editor_program_usable(c)) return c;
  return std::nullopt;
}

std::optional<std::string> running_executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // A result that fills the buffer may be truncated, so it counts as failure. readlink adds no
  // NUL, so the length is passed explicitly.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

Status sys_open_editor_blocking(const std::string& program_text, const std::string& file) {
  std::string program(trim_white_space(program_text));
  if (program.empty()) return err("No external editor is set. Choose one in Config > External editor.");
  struct stat sb{};
  if (::stat(file.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return err(fmt::format("{} no longer exists.", file));
  // A bare program name skips the existence check and goes straight to the launch.
  if (program.find('/') != std::string::npos && !editor_program_usable(program))
    return err(fmt::format("The editor {} was not found. Choose another one in Config > External editor.", program));
  LaunchSpec spec;
  spec.program = program;
  spec.args = {file};
  auto r = launch_detached(spec);
  if (!r) return err(fmt::format("Cannot start {}: {}", program, r.error()));
  return {};
}

Answer cmd_sys_default_editor(AppState&, const CommandCall&) {
  auto e = default_editor(running_executable_path());
  // Answers null when no candidate is usable.
  return e ? Answer::json(Json(*e)) : Answer::null();
}

Answer cmd_sys_open_editor(AppState&, const CommandCall& call) {
  Args a(call);
  QV_TRY(program, a.text("program"));
  QV_TRY(file, a.text("file"));
  auto r = sys_open_editor_blocking(program, file);
  return r ? Answer::null() : Answer::error(r.error());
}

}  // namespace qv
