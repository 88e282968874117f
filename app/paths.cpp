// Path components, part-file names and the per-user folders.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/paths.hpp"

namespace qv {

// "." passes here and is left to callers to skip. An empty name, "..", a slash or a null byte
// gives the error text with the name appended.
std::optional<std::string> validate_path_component(const std::string& c) {
  if (c.empty() || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos)
    return "Invalid name: " + c;
  return std::nullopt;
}

std::string part_file_path(const std::string& target, const std::string& suffix) {
  // The last component, as the path library sees it.
  std::string t = target;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  auto slash = t.rfind('/');
  std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
  // A last component of ".", ".." or the root names a folder, so the part file goes inside it:
  // "/a/.." gives "/a/../.tb-part-x1", while "/a/b.txt" gives "/a/b.txt.tb-part-x1".
  if (last.empty() || last == ".." || last == "." || t == "/") {
    std::string base = target;
    if (base.empty() || base.back() != '/') base += '/';
    return base + ".tb-part-" + suffix;
  }
  return t + ".tb-part-" + suffix;
}

std::optional<std::string> home_folder() {
  const char* h = std::getenv("HOME");
  // A non-empty HOME is taken as it is, even when relative; the password entry for the user is
  // consulted only when HOME is unset or empty.
  if (h && *h) return std::string(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return std::nullopt;
}

namespace {
std::optional<std::string> xdg_folder(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  std::string base;
  // The XDG variable counts only when it is absolute; otherwise the fallback under home is used,
  // and with no home there is no folder.
  if (v && *v && v[0] == '/') {
    base = v;
  } else {
    auto home = home_folder();
    if (!home) return std::nullopt;
    base = *home + "/" + fallback;
  }
  return base + "/Quorvantile";
}
}  // namespace

std::optional<std::string> data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

}  // namespace qv
