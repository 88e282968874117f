#include "git/git_runner.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "app/child_runner.hpp"
#include "app/drives.hpp"
#include "app/errors.hpp"

namespace qv {

namespace {

// git may take minutes on a huge work tree or while a hook runs, and stopping it halfway
// through a commit would leave the repository's lock behind: it runs as long as it needs.
constexpr std::chrono::milliseconds kNoDeadline = std::chrono::hours(24 * 365 * 100);

// Nobody cancels a git run; the runner still wants a flag to look at.
const OpFlag& never_cancelled() {
  static const OpFlag flag;
  return flag;
}

Result<ChildOutput> run_found_git(std::vector<std::string> args) {
  auto git = find_program_on_path("git");
  // The probe found git once: a git removed since then is a failed start like any other.
  if (!git) return err(os_error_text(ENOENT));
  return run_with_deadline({*git, std::move(args)}, never_cancelled(), kNoDeadline);
}

bool git_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = probe_git(); });
  return available;
}

}  // namespace

bool probe_git() {
  if (!find_program_on_path("git")) return false;
  auto r = run_found_git({"--version"});
  return r.ok() && r->exit_code == 0;
}

Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                            const std::vector<std::string>& global_options) {
  // A NUL would cut the argument short in the child's argument list: refuse before
  // anything is started, the probe included.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = has_nul(folder);
  for (const auto& a : args) nul = nul || has_nul(a);
  for (const auto& a : global_options) nul = nul || has_nul(a);
  if (nul) return err("nul byte found in provided data");

  if (!git_available()) return err("git was not found on this computer.");

  std::vector<std::string> argv;
  argv.reserve(global_options.size() + 2 + args.size());
  argv.insert(argv.end(), global_options.begin(), global_options.end());
  argv.push_back("-C");
  argv.push_back(folder);
  argv.insert(argv.end(), args.begin(), args.end());
  QV_TRY(out, run_found_git(std::move(argv)));
  if (out.exit_code != 0) return err(out.err.empty() ? std::string("git failed.") : out.err);
  return lossy_utf8(out.out);
}

}  // namespace qv
