/*
 * Puts a symbolic link to the running program, or to its AppImage file, into a bin folder so the
 * program can be started by name from a shell. launcher_env_from_process gathers the executable
 * path, PATH, APPIMAGE and HOME. install_path_launcher does nothing when the program already runs
 * under the link name from a folder on PATH. Otherwise it tries /usr/local/bin and then
 * ~/.local/bin. A folder under the home also gets an export line in the shell start-up files.
 * Paths are compared component by component, not as text.
 */
#include "desktop/path_launcher.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app/child_runner.hpp"
#include "app/errors.hpp"
#include "app/drives.hpp"
#include "app/text_case.hpp"
#include "desktop/editor.hpp"

namespace qv {

namespace {

constexpr const char* kLinkName = "quorvantile";

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Components without empty and "." pieces; the leading "/" kept as a component of its own.
std::vector<std::string> components_of(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  size_t at = 0;
  while (at <= p.size()) {
    size_t next = p.find('/', at);
    if (next == std::string::npos) next = p.size();
    std::string c = p.substr(at, next - at);
    // A "." is dropped only after the first component, so "./a" keeps its "." while "/a/./b"
    // becomes "/", "a", "b". Empty pieces from repeated or trailing slashes are skipped, so
    // "/a//b/" equals "/a/b".
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(std::move(c));
    at = next + 1;
  }
  return out;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

std::optional<std::string> parent_folder(const std::string& p) {
  auto c = components_of(p);
  // Fewer than two components means there is no parent, so "/" and a bare "a" give nothing. "/a"
  // gives "/", and "a/b" gives "a".
  if (c.size() < 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    if (c[i] == "/") out = "/";
    else out += (out.empty() || out == "/" ? "" : "/") + c[i];
  }
  return out;
}

std::string file_name(const std::string& p) {
  auto c = components_of(p);
  return c.empty() || c.back() == "/" ? std::string() : c.back();
}

bool lies_under(const std::string& folder, const std::string& home) {
  auto f = components_of(folder), h = components_of(home);
  // This is a prefix test on whole components, so "/home/u2" does not lie under "/home/u".
  if (h.size() > f.size()) return false;
  for (size_t i = 0; i < h.size(); ++i)
    if (h[i] != f[i]) return false;
  return true;
}

bool mkdir_all(const std::string& p) {
  struct stat sb{};
  if (::stat(p.c_str(), &sb) == 0) return S_ISDIR(sb.st_mode);
  // Parents are made first, recursively, so an existing non-folder anywhere up the chain fails the
  // whole call.
  if (auto parent = parent_folder(p))
    if (*parent != p && !mkdir_all(*parent)) return false;
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  // EEXIST is accepted when a folder appeared between the stat and the mkdir.
  return errno == EEXIST && ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

std::optional<std::string> read_link(const std::string& p) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> read_whole(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    at += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) { return components_of(a) == components_of(b); }

std::string export_line(const std::string& folder) {
  std::string escaped;
  for (char c : lossy_utf8(folder)) {
    // Inside double quotes the shell still expands $ and `; \ and " would end or bend
    // the quoting. Escaped, the folder is taken literally.
    if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return "export PATH=\"" + escaped + ":$PATH\"";
}

LauncherEnv launcher_env_from_process() {
  LauncherEnv e;
  // Links in the executable path are resolved where possible. When the path is unknown and errno
  // is 0, ENOENT's text is reported.
  if (auto exe = running_executable_path()) e.program = canonical(*exe).value_or(*exe);
  else e.program_error = os_error_text(errno ? errno : ENOENT);
  e.path_var = env_var("PATH");
  e.appimage = env_var("APPIMAGE");
  e.home = env_var("HOME");
  e.candidates.emplace_back("/usr/local/bin");
  if (e.home) e.candidates.push_back(join(*e.home, ".local/bin"));
  return e;
}

Status add_bin_dir_to_shell_rc(const std::string& folder, const std::optional<std::string>& home) {
  // Only folders inside the home get an export line. Nothing is written for /usr/local/bin, or
  // when HOME is unset.
  if (!home || !lies_under(folder, *home)) return {};
  const std::string line = export_line(folder);
  const std::string want(trim_white_space(line));
  bool held = false;
  for (const char* name : {".zshrc", ".bashrc", ".profile"}) {
    std::string file = join(*home, name);
    struct stat sb{};
    if (::stat(file.c_str(), &sb) != 0) continue;
    auto text = read_whole(file);
    // A file that cannot be read, or whose bytes change under lossy UTF-8 conversion, is left
    // untouched and does not count as holding the line.
    if (!text || lossy_utf8(*text) != *text) continue;
    bool has = false;
    size_t at = 0;
    while (at <= text->size() && !has) {
      size_t nl = text->find('\n', at);
      if (nl == std::string::npos) nl = text->size();
      std::string_view l(text->data() + at, nl - at);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      // A line matches after a trailing carriage return and surrounding white space are trimmed,
      // so CRLF files and indented copies are not appended twice.
      has = trim_white_space(l) == want;
      at = nl + 1;
    }
    if (has) {
      held = true;
      continue;
    }
    // Appended, never rewritten: a full disk cannot cut the user's file short, and a
    // start-up file that is a link stays one.
    std::string add = (!text->empty() && text->back() != '\n' ? "\n" : "") + line + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return err(fmt::format("cannot update {}: {}", lossy_utf8(file), os_error_text(errno)));
    auto w = write_all(fd, add);
    ::close(fd);
    if (!w) return err(fmt::format("cannot update {}: {}", lossy_utf8(file), w.error()));
    held = true;
  }
  // When none of the three files exists, a new .profile is created with O_EXCL. lstat leaves a
  // dangling link named .profile alone instead of creating through it.
  if (!held) {
    std::string profile = join(*home, ".profile");
    struct stat sb{};
    if (::lstat(profile.c_str(), &sb) != 0) {
      int fd = ::open(profile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return err(fmt::format("cannot create {}: {}", lossy_utf8(profile), os_error_text(errno)));
      auto w = write_all(fd, line + "\n");
      ::close(fd);
      if (!w) return err(fmt::format("cannot create {}: {}", lossy_utf8(profile), w.error()));
    }
  }
  return {};
}

Status install_path_launcher(const LauncherEnv& env) {
  if (!env.program) return err(env.program_error);
  const std::string& program = *env.program;
  // The program already runs under the link name from a folder listed in PATH, so there is nothing
  // to install.
  if (file_name(program) == kLinkName && env.path_var) {
    if (auto parent = parent_folder(program)) {
      const std::string& pv = *env.path_var;
      size_t at = 0;
      while (at <= pv.size()) {
        size_t next = pv.find(':', at);
        if (next == std::string::npos) next = pv.size();
        if (same_path(pv.substr(at, next - at), *parent)) return {};
        at = next + 1;
      }
    }
  }
  std::string target = program;
  // The link points at the AppImage file instead of the running executable only when APPIMAGE
  // names an existing regular file and is valid UTF-8.
  if (env.appimage && lossy_utf8(*env.appimage) == *env.appimage) {
    struct stat sb{};
    if (::stat(env.appimage->c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
      target = canonical(*env.appimage).value_or(*env.appimage);
  }
  std::string last = "no writable bin directory";
  for (const auto& folder : env.candidates) {
    if (!mkdir_all(folder)) continue;
    std::string link = join(folder, kLinkName);
    // A link already pointing at the target is kept, and only the start-up file step runs. A link
    // pointing elsewhere is removed and replaced.
    if (auto stored = read_link(link)) {
      if (same_path(*stored, target)) return add_bin_dir_to_shell_rc(folder, env.home);
      (void)::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) == 0) return add_bin_dir_to_shell_rc(folder, env.home);
    // When symlink fails, for example because a regular file holds the name, the next folder is
    // tried. The final error names only the last folder's failure.
    last = fmt::format("{}: {}", lossy_utf8(link), os_error_text(errno));
  }
  return err(fmt::format("could not add `{}` to PATH ({})", kLinkName, last));
}

// Only the exact value "1" switches the launcher off; "0", "yes" or an empty value leave it on.
bool path_launcher_switched_off(const char* value) { return value && std::string_view(value) == "1"; }

void run_path_launcher_at_start() {
  // Install errors are dropped at start-up.
  if (path_launcher_switched_off(std::getenv("QV_NO_PATH_LAUNCHER"))) return;
  (void)install_path_launcher(launcher_env_from_process());
}

}  // namespace qv
