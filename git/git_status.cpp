#include "git/git_status.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "app/command.hpp"
#include "app/text_case.hpp"
#include "git/git_runner.hpp"

namespace qv {

namespace {

// Cuts -z output into its records; the NUL that closes the last record opens no empty one.
class Records {
 public:
  explicit Records(std::string_view out) : rest_(out) {}
  bool next(std::string_view& rec) {
    if (rest_.empty()) return false;
    size_t z = rest_.find('\0');
    if (z == std::string_view::npos) {
      rec = rest_;
      rest_ = {};
    } else {
      rec = rest_.substr(0, z);
      rest_.remove_prefix(z + 1);
    }
    return true;
  }
  // A rename or copy is followed by a record holding its original path, which is no
  // entry of its own.
  void skip_origin_of(std::string_view rec) {
    auto moved = [](char c) { return c == 'R' || c == 'C'; };
    std::string_view origin;
    if (rec.size() >= 2 && (moved(rec[0]) || moved(rec[1]))) next(origin);
  }

 private:
  std::string_view rest_;
};

bool is_header(std::string_view rec) { return rec.size() >= 3 && rec.substr(0, 3) == "## "; }

}  // namespace

std::string branch_of_header(std::string_view after_hashes) {
  std::string_view head = after_hashes.substr(0, after_hashes.find("..."));
  head = trim_white_space(head);
  std::u32string chars;
  utf8_to_chars(head, chars);
  auto space = std::find_if(chars.begin(), chars.end(), is_white_space);
  return chars_to_utf8(std::u32string_view(chars.data(), static_cast<size_t>(space - chars.begin())));
}

GitSummary parse_git_summary(std::string_view out) {
  GitSummary s;
  Records records(out);
  std::string_view rec;
  while (records.next(rec)) {
    if (rec.size() < 2) continue;
    if (is_header(rec)) {
      s.branch = branch_of_header(rec.substr(3));
      continue;
    }
    std::string_view status = rec.substr(0, 2);
    if (status == "??") ++s.untracked;
    else if (status != "  ") ++s.changed;
    records.skip_origin_of(rec);
  }
  return s;
}

std::vector<GitStatusEntry> parse_git_entries(std::string_view out, bool with_header) {
  std::vector<GitStatusEntry> entries;
  Records records(out);
  std::string_view rec;
  while (records.next(rec)) {
    if (with_header && is_header(rec)) continue;
    if (rec.size() >= 4) entries.push_back({std::string(rec.substr(3)), std::string(rec.substr(0, 2))});
    records.skip_origin_of(rec);
  }
  return entries;
}

int git_status_rank(std::string_view status) {
  if (status == "!!") return 2;
  if (status == "??") return 1;
  return 0;
}

bool git_entry_order(const GitStatusEntry& a, const GitStatusEntry& b) {
  int ra = git_status_rank(a.status), rb = git_status_rank(b.status);
  if (ra != rb) return ra < rb;
  // std::string compares as memcmp does: bytes unsigned, a prefix first.
  return a.name < b.name;
}

std::vector<GitStatusEntry> match_git_files(std::vector<GitStatusEntry> entries, std::string_view prefix,
                                            const std::vector<std::string>& names) {
  // The first record of a path stands; then only the panel's folder, relative to it.
  std::vector<GitStatusEntry> pairs;
  pairs.reserve(entries.size());
  {
    std::unordered_set<std::string_view> seen;
    for (auto& e : entries) {
      if (!seen.insert(e.name).second) continue;
      if (e.name.compare(0, prefix.size(), prefix) != 0) continue;
      pairs.push_back({e.name.substr(prefix.size()), std::move(e.status)});
    }
  }
  std::sort(pairs.begin(), pairs.end(), git_entry_order);

  // Each rank is one run of the sorted pairs, ordered by path: a name is found by binary
  // search in each run, the earlier run winning.
  std::array<size_t, 4> run_start{};
  for (int r = 0; r < 3; ++r) {
    run_start[r + 1] = static_cast<size_t>(
        std::partition_point(pairs.begin() + static_cast<std::ptrdiff_t>(run_start[r]), pairs.end(),
                             [&](const GitStatusEntry& e) { return git_status_rank(e.status) <= r; }) -
        pairs.begin());
  }
  auto lower = [&](int r, std::string_view key) {
    auto first = pairs.begin() + static_cast<std::ptrdiff_t>(run_start[r]);
    auto last = pairs.begin() + static_cast<std::ptrdiff_t>(run_start[r + 1]);
    return std::pair{std::lower_bound(first, last, key, [](const GitStatusEntry& e, std::string_view k) { return e.name < k; }),
                     last};
  };
  // Folders that git lists only as a whole ("build/"), by their path without the slashes,
  // each with its first position in the order.
  std::unordered_map<std::string_view, size_t> whole_folders;
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string_view p = pairs[i].name;
    if (p.empty() || p.back() != '/') continue;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    whole_folders.emplace(p, i);
  }

  auto status_of = [&](const std::string& name) -> const std::string* {
    const std::string name_slash = name + "/";
    for (int r = 0; r < 3; ++r) {
      auto [it, last] = lower(r, name);
      if (it != last && it->name == name) return &it->status;
      auto [is, last_s] = lower(r, name_slash);
      if (is != last_s && is->name == name_slash) return &is->status;
    }
    for (int r = 0; r < 3; ++r) {
      auto [it, last] = lower(r, name_slash);
      if (it != last && it->name == name_slash) ++it;
      if (it != last && it->name.compare(0, name_slash.size(), name_slash) == 0) return &it->status;
    }
    const std::string* found = nullptr;
    size_t best = pairs.size();
    for (size_t k = 0; k + 1 < name.size(); ++k) {
      if (name[k] != '/') continue;
      auto w = whole_folders.find(std::string_view(name).substr(0, k));
      if (w != whole_folders.end() && w->second < best) {
        best = w->second;
        found = &pairs[best].status;
      }
    }
    return found;
  };

  std::vector<GitStatusEntry> answer;
  answer.reserve(names.size());
  for (const auto& name : names) {
    const std::string* s = status_of(name);
    answer.push_back({name, s ? *s : std::string()});
  }
  return answer;
}

std::string to_json(const GitSummary& s) {
  OJson j;
  j["branch"] = s.branch;
  j["changed"] = s.changed;
  j["untracked"] = s.untracked;
  return j.dump();
}

namespace {
OJson entries_json(const std::vector<GitStatusEntry>& entries) {
  OJson a = OJson::array();
  for (const auto& e : entries) {
    OJson j;
    j["name"] = e.name;
    j["status"] = e.status;
    a.push_back(std::move(j));
  }
  return a;
}
}  // namespace

std::string to_json(const GitStatus& s) {
  OJson j;
  j["branch"] = s.branch;
  j["entries"] = entries_json(s.entries);
  return j.dump();
}

std::string to_json(const std::vector<GitStatusEntry>& entries) { return entries_json(entries).dump(); }

Result<std::vector<std::string>> git_query_options(const std::string& folder) {
  // A repository's own fsmonitor hook would run on every status; the optional locks
  // would take index.lock while the user's own git works in the same repository.
  std::vector<std::string> opts{"-c", "core.fsmonitor=false", "--no-optional-locks"};
  // Reading configuration runs nothing. git answers 1 when no filter is configured at all.
  auto listed = run_git(folder, {"config", "-z", "--show-scope", "--name-only", "--get-regexp", "^filter\\."}, opts);
  if (!listed) return opts;
  std::vector<std::string> drivers;
  Records records(*listed);
  std::string_view scope, key;
  while (records.next(scope) && records.next(key)) {
    if (scope != "local" && scope != "worktree") continue;
    // "filter.NAME.VARIABLE": the name may itself hold dots.
    size_t last = key.rfind('.');
    if (last == std::string_view::npos || last <= 7) continue;
    std::string name(key.substr(7, last - 7));
    // "-c" cuts its argument at the first "=": a driver so named could not be switched off.
    if (name.find('=') != std::string::npos) return err("A filter driver of this repository cannot be turned off.");
    if (std::find(drivers.begin(), drivers.end(), name) == drivers.end()) drivers.push_back(std::move(name));
  }
  for (const auto& d : drivers) {
    // An empty command turns the driver off; "required" would then make git refuse the file.
    for (const char* var : {"clean=", "process=", "required=false"}) {
      opts.push_back("-c");
      opts.push_back("filter." + d + "." + var);
    }
  }
  return opts;
}

std::optional<GitSummary> git_summary_at(const std::string& folder) {
  auto opts = git_query_options(folder);
  if (!opts) return std::nullopt;
  // Recursing into a submodule would run its own configuration; a new submodule commit
  // still shows with "dirty".
  auto out = run_git(folder, {"status", "--porcelain=v1", "-z", "--branch", "--ignore-submodules=dirty"}, *opts);
  if (!out) return std::nullopt;
  return parse_git_summary(*out);
}

std::optional<GitStatus> git_status_at(const std::string& folder) {
  auto opts = git_query_options(folder);
  if (!opts) return std::nullopt;
  auto out = run_git(folder,
                     {"status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal", "--ignore-submodules=dirty"},
                     *opts);
  if (!out) return std::nullopt;
  GitStatus s;
  s.branch = parse_git_summary(*out).branch;
  s.entries = parse_git_entries(*out, true);
  return s;
}

Result<std::vector<GitStatusEntry>> git_files_at(const std::string& folder, const std::vector<std::string>& names) {
  const char* not_repo = "Not a git repository";
  auto prefix = run_git(folder, {"rev-parse", "--show-prefix"}, {"-c", "core.fsmonitor=false", "--no-optional-locks"});
  if (!prefix) return err(not_repo);
  // git prints the prefix as it is and ends it with one line feed; a folder's own leading
  // or trailing blanks belong to it.
  std::string p = std::move(*prefix);
  if (!p.empty() && p.back() == '\n') p.pop_back();
  auto opts = git_query_options(folder);
  if (!opts) return err(not_repo);
  auto out = run_git(folder,
                     {"status", "--porcelain=v1", "-z", "--untracked-files=normal", "--ignored=traditional",
                      "--ignore-submodules=dirty"},
                     *opts);
  if (!out) return err(not_repo);
  return match_git_files(parse_git_entries(*out, false), p, names);
}

}  // namespace qv
