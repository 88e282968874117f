/*
 * Keeps each window's remembered geometry in a JSON file and puts a remembered rectangle back onto
 * a monitor that is present now. parse_window_states reads a JSON object keyed by window label and
 * keeps only records whose present members have the right type and range and whose size is
 * positive. serialize_window_states writes every record back with its members in a fixed order.
 * save_window_states creates the folder chain, writes a temporary file beside the target and
 * renames it over the target. clamp_to_monitors chooses the work area that the saved rectangle
 * overlaps most, then fits the rectangle inside it.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace qv::shell {

namespace {

using Json = nlohmann::json;

template <typename T>
bool read_member(const Json& o, const char* key, T& out) {
  auto it = o.find(key);
  // A member that is present but has the wrong type rejects the whole record, not just that
  // member.
  if (it == o.end()) return true;  // absent members keep their defaults
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    if (!it->is_number_integer()) return false;
    auto v = it->get<long long>();
    // The ±1,000,000 bound keeps the cast to int from losing bits.
    if (v < -1000000 || v > 1000000) return false;
    out = static_cast<int>(v);
  }
  return true;
}

long long overlap(const Rect& a, const Rect& b) {
  // Example: a = {0,0,100,100} and b = {50,50,100,100} give w = 50 and h = 50, so 2500; rectangles
  // that only touch or lie apart give 0.
  long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

WindowStates parse_window_states(const std::string& text) {
  WindowStates out;
  // With exceptions off, bad text parses to a discarded value, which is not an object, so the
  // result is an empty map.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [label, rec] : j.items()) {
    if (!rec.is_object()) continue;
    WindowState s;
    bool ok = read_member(rec, "x", s.x) && read_member(rec, "y", s.y) && read_member(rec, "width", s.width) &&
              read_member(rec, "height", s.height) && read_member(rec, "prev_x", s.prev_x) &&
              read_member(rec, "prev_y", s.prev_y) && read_member(rec, "maximized", s.maximized) &&
              read_member(rec, "visible", s.visible) && read_member(rec, "decorated", s.decorated) &&
              read_member(rec, "fullscreen", s.fullscreen);
    // Width and height default to 0, so a record that lacks either one is dropped here as well.
    if (!ok || s.width <= 0 || s.height <= 0) continue;
    out[label] = s;
  }
  return out;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    j[label] = {{"x", s.x},
                {"y", s.y},
                {"width", s.width},
                {"height", s.height},
                {"prev_x", s.prev_x},
                {"prev_y", s.prev_y},
                {"maximized", s.maximized},
                {"visible", s.visible},
                {"decorated", s.decorated},
                {"fullscreen", s.fullscreen}};
  }
  // Indented by two spaces, with a final newline.
  return j.dump(2) + "\n";
}

std::string window_state_path(const std::string& identifier) {
  std::string base;
  // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME/.config, or
  // "//.config" when HOME is unset or empty.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/") + "/.config";
  }
  return base + "/" + identifier + "/.window-state.json";
}

WindowStates load_window_states(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file gives no states.
  if (!f) return {};
  std::string text((std::istreambuf_iterator<char>(f)), {});
  return parse_window_states(text);
}

bool save_window_states(const std::string& path, const WindowStates& states) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  // Make the folder chain (mode 0700: the file tells where the user's windows are).
  for (size_t pos = 1; pos <= slash; ++pos) {
    if (pos == slash || path[pos] == '/') {
      std::string dir = path.substr(0, pos);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  std::string tmp = path + ".tmp";
  std::string text = serialize_window_states(states);
  // O_NOFOLLOW refuses to open through a symbolic link at the temporary name; the file gets mode
  // 0600.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  // Repeats for short writes and retries after EINTR; any other error removes the temporary file.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The rename happens only after close succeeds, so the target is replaced only by fully written
  // text.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

Rect clamp_to_monitors(const Rect& saved, const std::vector<Rect>& work_areas, int min_width, int min_height) {
  // With no monitors known, the saved rectangle is returned unchanged.
  if (work_areas.empty()) return saved;
  const Rect* best = nullptr;
  long long best_area = 0;
  for (const auto& m : work_areas) {
    long long a = overlap(saved, m);
    // Only a strictly larger overlap wins, so on a tie the earlier work area in the list is kept.
    if (a > best_area) best_area = a, best = &m;
  }
  bool centre = best == nullptr;
  const Rect& m = best ? *best : work_areas.front();
  Rect r = saved;
  // Example: saved width 3000 on a 1920-wide area with minimum 400 gives max(1920, 400) = 1920;
  // saved width 200 gives 400. The minimum is itself capped at the area's width.
  r.width = std::max(std::min(r.width, m.width), std::min(min_width, m.width));
  r.height = std::max(std::min(r.height, m.height), std::min(min_height, m.height));
  if (centre) {
    r.x = m.x + (m.width - r.width) / 2;
    r.y = m.y + (m.height - r.height) / 2;
  } else {
    // The upper bound is never below m.x, because r.width ≤ m.width. Example: area
    // {0,0,1920,1080}, x = 1800, width 400 gives clamp(1800, 0, 1520) = 1520.
    r.x = std::clamp(r.x, m.x, m.x + m.width - r.width);
    r.y = std::clamp(r.y, m.y, m.y + m.height - r.height);
  }
  return r;
}

}  // namespace qv::shell
