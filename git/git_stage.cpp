#include "git/git_stage.hpp"

#include <string_view>

#include "app/text_case.hpp"
#include "git/git_runner.hpp"

namespace qv {

bool valid_stage_name(const std::string& name) {
  if (name.empty()) return false;
  if (name.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() >= 2 && name[1] == ':' && letter(name[0])) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view piece = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

Status git_add_at(const std::string& folder, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  for (const auto& n : names)
    if (!valid_stage_name(n)) return err("Invalid path: " + n);
  std::vector<std::string> args{"add", "--"};
  args.insert(args.end(), names.begin(), names.end());
  // After "--" git still reads ":/x" or ":(glob)*" as pathspec magic; the user ticked
  // these exact paths.
  auto r = run_git(folder, args, {"--literal-pathspecs"});
  if (!r) return err(r.error());
  return {};
}

Status git_commit_at(const std::string& folder, const std::string& message) {
  std::string_view text = trim_white_space(message);
  if (text.empty()) return err("Commit message is empty.");
  // The message is the value of -m, one argument of its own, so a leading "-" stays text.
  auto r = run_git(folder, {"commit", "-m", std::string(text)});
  if (!r) return err(r.error());
  return {};
}

}  // namespace qv
