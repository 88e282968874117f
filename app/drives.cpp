/*
 * Maps between local paths and the drive letters the page uses. list_drives builds the letter list
 * and rewrites st.drive_roots under drive_roots_mu: C for the root, D onward for the volume
 * folders that scan_volume_paths finds under volume_candidates, then shares. resolve_drive_path
 * and locate_path read that map, and call list_drives to fill it when a letter is missing or the
 * map is empty. serialize_drive writes one Drive as JSON text.
 */
#include "app/drives.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/shares.hpp"

namespace qv {

namespace {

// Empty components are dropped, so "/a//b/" gives a, b and "/" gives none, while "." and ".." are
// kept. The loop runs up to i == size so that a last component with no slash after it is still
// taken.
std::vector<std::string> split_components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Component-wise order: a name that is a proper prefix of another comes first.
bool path_less(const std::string& a, const std::string& b) {
  // Unlike plain string order, this puts "/a/b" before "/a-b": "a" is a prefix of "a-b", whereas
  // bytewise '-' sorts below '/'.
  auto ca = split_components(a), cb = split_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::optional<std::string> canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool has_any_entry(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  // Cleared so that the null readdir returns at the end of the folder can be told apart from a
  // read failure, which sets errno.
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    any = true;
    break;
  }
  if (!any && errno != 0) any = true;  // a failure reading the first entry counts as one
  closedir(d);
  return any;
}

bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

}  // namespace

std::vector<VolumeCandidate> volume_candidates() {
  std::vector<VolumeCandidate> candidates;
  const char* user = std::getenv("USER");
  if (user && *user && valid_utf8(user)) {
    candidates.push_back({std::string("/media/") + user, false});
    candidates.push_back({std::string("/run/media/") + user, false});
  }
  candidates.push_back({"/mnt", true});
  return candidates;
}

std::vector<std::string> scan_volume_paths(const std::vector<VolumeCandidate>& candidates) {
  // Each entry is compared against this, so a link back to the root, such as a link to / under
  // /mnt, is never offered as a volume.
  const auto root_canon = canonical("/");
  std::vector<std::string> kept;
  for (const auto& cand : candidates) {
    DIR* d = opendir(cand.folder.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = cand.folder + "/" + std::string(name);
      struct stat sb{};
      if (stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
      if (canonical(path) == root_canon) continue;
      // An empty mount point under /mnt is no volume; empty folders elsewhere are.
      if (cand.must_hold_entries && !has_any_entry(path)) continue;
      kept.push_back(path);
    }
    closedir(d);
  }
  std::sort(kept.begin(), kept.end(), path_less);
  return kept;
}

std::vector<Drive> list_drives(AppState& st) {
  std::vector<Drive> drives{{"C", "/", "", "root"}};
  const auto kept = scan_volume_paths(volume_candidates());
  // Letters run from 'D' + 0 to 'D' + 22, which is Z, so at most 23 volumes are listed. Any volume
  // after the 23rd in sorted order gets no letter.
  for (size_t i = 0; i < kept.size() && i < 23; ++i) {
    auto slash = kept[i].rfind('/');
    std::string label = lossy_utf8(kept[i].substr(slash + 1));
    drives.push_back({std::string(1, static_cast<char>('D' + i)), lossy_utf8(kept[i]), label, "volume"});
  }
  append_shares(st, drives);
  {
    std::lock_guard lock(st.drive_roots_mu);
    // The map is replaced whole, so a letter from an earlier listing that is absent now stops
    // resolving.
    st.drive_roots.clear();
    for (const auto& d : drives) st.drive_roots[d.id] = d.root;
  }
  return drives;
}

Result<std::string> resolve_drive_path(AppState& st, const std::string& drive, const std::vector<std::string>& path) {
  std::string letter = drive;
  for (auto& c : letter)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') return err("Bad drive");
  auto lookup = [&]() -> std::optional<std::string> {
    std::lock_guard lock(st.drive_roots_mu);
    auto it = st.drive_roots.find(letter);
    if (it == st.drive_roots.end()) return std::nullopt;
    return it->second;
  };
  auto root = lookup();
  // An unknown letter refills the map once and is looked up again before it is reported missing.
  if (!root) {
    list_drives(st);
    root = lookup();
  }
  if (!root) return err("The system cannot find the drive specified (" + letter + ":).");
  // A share name is no path on this system: resolving it would land in the working folder.
  if (root->empty() || (*root)[0] != '/')
    return err("The network share " + *root + " is not mounted on this computer. Mount it and open its folder.");
  std::string out = *root;
  // The first bad component ends the call, and "." adds nothing. No slash is doubled after the
  // root "/", so C with etc, hosts gives /etc/hosts.
  for (const auto& c : path) {
    if (auto bad = validate_path_component(c)) return err(*bad);
    if (c == ".") continue;
    if (out.empty() || out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

Result<DriveLocation> locate_path(AppState& st, const std::string& path) {
  bool empty;
  {
    std::lock_guard lock(st.drive_roots_mu);
    empty = st.drive_roots.empty();
  }
  if (empty) list_drives(st);
  if (path.rfind("\\\\", 0) == 0) add_share_for_locate(st, path);

  std::lock_guard lock(st.drive_roots_mu);
  const std::string* best_letter = nullptr;
  size_t best_len = 0;
  std::vector<std::string> best_rest;
  const auto pc = split_components(path);
  const bool absolute = !path.empty() && path[0] == '/';
  for (const auto& [letter, root] : st.drive_roots) {
    bool root_abs = !root.empty() && root[0] == '/';
    // An absolute path never matches a share root, and a relative path never matches a local root.
    // A relative path that starts with a share root's text goes on to the text match.
    if (root_abs != absolute) {
      // A share name is matched as plain text below.
      if (!(root.rfind("\\\\", 0) == 0 && path.rfind(root, 0) == 0)) continue;
    }
    std::vector<std::string> rest;
    if (root_abs) {
      auto rc = split_components(root);
      // Matching whole components keeps /mnt/abc off the root /mnt/ab.
      if (rc.size() > pc.size() || !std::equal(rc.begin(), rc.end(), pc.begin())) continue;
      rest.assign(pc.begin() + static_cast<long>(rc.size()), pc.end());
    } else {
      if (path.rfind(root, 0) != 0) continue;
      std::string tail = path.substr(root.size());
      if (!tail.empty() && tail[0] != '/' && tail[0] != '\\') continue;
      for (auto& c : tail)
        if (c == '\\') c = '/';
      rest = split_components(tail);
    }
    // The longest root text wins, so /mnt/a/x goes to /mnt/a rather than /. Of equally long roots,
    // the first in map order stays.
    if (!best_letter || root.size() > best_len) {
      best_letter = &letter;
      best_len = root.size();
      best_rest = std::move(rest);
    }
  }
  if (!best_letter) return err(lossy_utf8(path) + " is not on a known drive.");
  DriveLocation loc{*best_letter, {}};
  // "." and ".." are dropped, not applied, so /home/u/../x gives home, u, x.
  for (auto& c : best_rest)
    if (c != "." && c != "..") loc.path.push_back(lossy_utf8(c));
  return loc;
}

void serialize_drive(const Drive& d, std::string& out) {
  // The JSON library escapes each string, so a share root's backslashes come out doubled. The text
  // is appended to out, which is not cleared.
  auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  out += "{\"id\":" + q(d.id) + ",\"root\":" + q(d.root) + ",\"label\":" + q(d.label) + ",\"kind\":" + q(d.kind) + "}";
}

}  // namespace qv
