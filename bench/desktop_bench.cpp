// Desktop integration against its peers, all in one process, median of N each:
//  - sys_open with a launcher that exits at once, against posix_spawn and waitpid of that
//    same launcher (the opener's watch must end with the launcher);
//  - the update check on a loopback HTTPS server, against `curl --cacert` fetching the same
//    document.
// Usage: desktop_bench FAKE_BIN_DIR TARGET UPDATE_SITE CA_FILE [N]
// (bench/desktop.sh prepares all four and prints the table.)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/open_commands.hpp"
#include "desktop/update_check.hpp"

extern char** environ;

namespace {

// Medians of `ours` and `peer`, run in turns: on a shared machine the load drifts, and
// running one side's N after the other's would hand the drift to one side alone.
std::pair<double, double> medians_ms(int n, const std::function<bool()>& ours, const std::function<bool()>& peer) {
  std::vector<double> a, b;
  auto time_one = [](const std::function<bool()>& f, std::vector<double>& into) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (int i = 0; i < n; ++i) {
    time_one(ours, a);
    time_one(peer, b);
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

bool spawn_wait(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: desktop_bench FAKE_BIN_DIR TARGET UPDATE_SITE CA_FILE [N]\n");
    return 2;
  }
  std::string bin = argv[1], target = argv[2], site = argv[3], ca = argv[4];
  int n = argc > 5 ? std::atoi(argv[5]) : 50;
  setenv("PATH", bin.c_str(), 1);
  setenv("QUORVANTILE_CA_FILE", ca.c_str(), 1);

  auto [open, spawn] = medians_ms(
      n, [&] { return qv::sys_open_blocking(target).ok(); }, [&] { return spawn_wait({bin + "/xdg-open", target}); });
  std::printf("| sys_open, launcher exits at once | %.2f ms | posix_spawn + waitpid | %.2f ms | %.2f× |\n", open, spawn,
              open / spawn);

  qv::UpdateCheckOptions o;
  o.site = site;
  o.website = "https://site.invalid";
  auto [check, curl] = medians_ms(
      n, [&] { return qv::check_update_blocking(o).newer; },
      [&] { return spawn_wait({"/usr/bin/curl", "-sf", "-o", "/dev/null", "--cacert", ca, site + "/version.json"}); });
  std::printf("| app_check_update, loopback HTTPS | %.2f ms | curl --cacert | %.2f ms | %.2f× |\n", check, curl,
              check / curl);
  return 0;
}
