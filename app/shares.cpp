/*
 * Manages user-added network shares as extra drives. Share text is normalised to a \\server\share
 * form and given the highest free letter from Z down to N. The share is then recorded in the drive
 * roots and the share list, and the whole list is rewritten to a JSON file in the data folder.
 * append_shares loads that file once per state and adds stored shares that do not clash with
 * drives already listed; add_share_for_locate registers the share behind a located path.
 */
#include "app/shares.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/drives.hpp"

namespace qv {

namespace {

// Folds only ASCII letters; all other bytes must match exactly.
bool iequal_ascii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Unicode white space, as UTF-8 sequences, trimmed from both ends.
const char* const kSpaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                               "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                               "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                               "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                               "\xE3\x80\x80"};

std::string trim_unicode(std::string s) {
  // Whole passes repeat until one removes nothing, since trimming one kind of space can expose
  // another: "\t x \n" trims to "x".
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (const char* sp : kSpaces) {
      size_t n = std::char_traits<char>::length(sp);
      if (s.size() >= n && s.compare(0, n, sp) == 0) {
        s.erase(0, n);
        changed = true;
      }
      if (s.size() >= n && s.compare(s.size() - n, n, sp) == 0) {
        s.erase(s.size() - n);
        changed = true;
      }
    }
  }
  return s;
}

// Serialises adds of new shares from search to file write; taken before any AppState lock.
std::mutex g_add_mu;

std::optional<std::vector<Drive>> parse_shares_file(const std::string& text) {
  // Invalid UTF-8, unparseable JSON or a non-array rejects the file.
  if (lossy_utf8(text) != text) return std::nullopt;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
  if (!j.is_array()) return std::nullopt;
  std::vector<Drive> out;
  // Each record is either an object with string id, root, label and kind, or an array of four
  // strings in that order; one bad record rejects the whole file.
  for (const auto& r : j) {
    Drive d;
    if (r.is_object()) {
      for (const char* k : {"id", "root", "label", "kind"})
        if (!r.contains(k) || !r[k].is_string()) return std::nullopt;
      d = {r["id"], r["root"], r["label"], r["kind"]};
    } else if (r.is_array() && r.size() == 4) {
      for (const auto& e : r)
        if (!e.is_string()) return std::nullopt;
      d = {r[0], r[1], r[2], r[3]};
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Written beside the target and renamed over it, so a crash never leaves a cut file.
void write_shares_file(const std::vector<Drive>& shares) {
  const std::string path = shares_file_path();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The process id keeps the temporary names of separate processes apart.
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string text = shares_file_text(shares);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // A failed write, sync, close or rename removes the temporary file and leaves the previous file
  // as it was; failures are not reported.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

Result<std::string> parse_share_name(const std::string& text) {
  // For example, " //srv/docs/sub " is trimmed and its slashes turned, giving \\srv\docs\sub.
  // Empty pieces from doubled separators are dropped and pieces past the second are ignored, so
  // the answer is \\srv\docs.
  std::string s = trim_unicode(text);
  for (auto& c : s)
    if (c == '/') c = '\\';
  if (s.size() < 2 || s[0] != '\\' || s[1] != '\\') return err("A share starts with \\\\server\\share.");
  std::vector<std::string> pieces;
  std::string cur;
  for (size_t i = 2; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\\') {
      if (!cur.empty()) pieces.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  if (pieces.size() < 2) return err("A share is \\\\server\\share.");
  // Only server and share are checked for reserved characters; a backslash cannot appear in them,
  // since it splits pieces.
  for (int k = 0; k < 2; ++k)
    if (pieces[static_cast<size_t>(k)].find_first_of("\"*/:<>?\\|") != std::string::npos)
      return err("That is not a share name.");
  return "\\\\" + pieces[0] + "\\" + pieces[1];
}

std::string shares_file_path() {
  auto folder = data_folder();
  // Without a data folder, the file is looked for relative to the working directory.
  return (folder ? *folder : std::string("./Quorvantile")) + "/shares.json";
}

std::string shares_file_text(const std::vector<Drive>& shares) {
  auto q = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false); };
  // Records are written two spaces in, one key per line, with non-ASCII text kept as it is.
  if (shares.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < shares.size(); ++i) {
    const auto& d = shares[i];
    out += "  {\n";
    out += "    \"id\": " + q(d.id) + ",\n";
    out += "    \"root\": " + q(d.root) + ",\n";
    out += "    \"label\": " + q(d.label) + ",\n";
    out += "    \"kind\": " + q(d.kind) + "\n";
    out += i + 1 < shares.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

Result<Drive> add_share(AppState& st, const std::string& text) {
  auto canon = parse_share_name(text);
  if (!canon) return Err{canon.error()};
  // The letters of stored shares must count as taken: load them first.
  {
    bool loaded;
    {
      std::lock_guard l(st.shares_loaded_mu);
      loaded = st.shares_loaded;
    }
    if (!loaded) list_drives(st);
  }
  // Held from the duplicate check to the file write, so two adds of one share cannot both pass the
  // check.
  std::lock_guard add_lock(g_add_mu);
  {
    std::lock_guard l(st.shares_mu);
    for (const auto& d : st.shares)
      if (iequal_ascii(d.root, *canon)) return d;
  }
  std::set<std::string> used;
  {
    std::lock_guard l(st.drive_roots_mu);
    for (const auto& [k, v] : st.drive_roots) used.insert(k);
  }
  std::string letter;
  // The first free letter counting down from Z wins: with Z and Y taken, the share gets X. If
  // every letter from Z to N is taken, that is an error.
  for (char c = 'Z'; c >= 'N'; --c) {
    std::string l(1, c);
    bool taken = false;
    for (const auto& u : used) taken = taken || iequal_ascii(u, l);
    if (!taken) {
      letter = l;
      break;
    }
  }
  if (letter.empty()) return err("No free drive letter for the share.");
  // The label is the root without its leading backslashes: \\srv\docs gives srv\docs.
  Drive d{letter, *canon, canon->substr(2), "network"};
  {
    std::lock_guard l(st.drive_roots_mu);
    st.drive_roots[letter] = d.root;
  }
  std::lock_guard l(st.shares_mu);
  st.shares.push_back(d);
  // Written while shares_mu is held, so the file matches the list just extended.
  write_shares_file(st.shares);
  return d;
}

void append_shares(AppState& st, std::vector<Drive>& drives) {
  {
    std::lock_guard loaded(st.shares_loaded_mu);
    if (!st.shares_loaded) {
      // Set before reading, so a missing or rejected file is not tried again for this state.
      st.shares_loaded = true;
      std::ifstream f(shares_file_path(), std::ios::binary);
      if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        if (auto recs = parse_shares_file(ss.str())) {
          std::lock_guard l(st.shares_mu);
          for (auto& r : *recs) {
            bool dup = false;
            // A record whose root is already in the list is skipped.
            for (const auto& h : st.shares) dup = dup || iequal_ascii(h.root, r.root);
            if (!dup) st.shares.push_back(std::move(r));
          }
        }
      }
    }
  }
  std::vector<Drive> held;
  {
    std::lock_guard l(st.shares_mu);
    // A copy, so the clash checks below run without the lock.
    held = st.shares;
  }
  for (auto& s : held) {
    bool clash = false;
    // A share whose letter or root is already among the drives is left out.
    for (const auto& d : drives) clash = clash || iequal_ascii(d.id, s.id) || iequal_ascii(d.root, s.root);
    if (!clash) drives.push_back(std::move(s));
  }
}

void add_share_for_locate(AppState& st, const std::string& path) {
  if (path.rfind("\\\\?\\", 0) == 0) return;
  auto canon = parse_share_name(path);
  if (!canon) return;
  {
    std::lock_guard l(st.drive_roots_mu);
    for (const auto& [k, root] : st.drive_roots) {
      std::string r = root;
      while (!r.empty() && r.back() == '\\') r.pop_back();
      if (iequal_ascii(r, *canon)) return;
    }
  }
  (void)add_share(st, path);
}

}  // namespace qv
