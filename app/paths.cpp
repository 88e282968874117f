#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/drives.hpp"

namespace qv {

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
  if (last.empty() || last == ".." || last == "." || t == "/") {
    std::string base = target;
    if (base.empty() || base.back() != '/') base += '/';
    return base + ".tb-part-" + suffix;
  }
  return t + ".tb-part-" + suffix;
}

std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Replace the maximal invalid prefix with one U+FFFD, as the standard recommends.
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      unsigned b = j < n ? p[j] : 0;
      unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= n || b < l || b > h) { ok = false; break; }
    }
    if (ok) {
      out.append(s, i, static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      i = j;
    }
  }
  return out;
}

std::optional<std::string> home_folder() {
  const char* h = std::getenv("HOME");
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
