// In-process timing of index_search's body against the bare locate query it runs:
// both through the same child runner, alternated, so process start-up and machine load
// fall on both alike. Usage: index_inprocess FOLDER PATTERN RUNS (plocate on PATH).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/child_runner.hpp"
#include "search/index.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  using clock = std::chrono::steady_clock;
  qv::OpFlag cancel;
  auto engines = qv::find_index_engines();
  if (engines.empty()) return 1;
  std::string folder = argv[1], pattern = argv[2];
  int runs = std::atoi(argv[3]);
  auto patterns = qv::parse_name_patterns(pattern);
  std::vector<double> bare, full;
  for (int i = 0; i < runs; ++i) {
    auto t0 = clock::now();
    auto r = qv::run_with_deadline({engines[0].program, qv::locate_arguments(folder, patterns[0], 1600)}, cancel);
    auto t1 = clock::now();
    auto q = qv::query_index(folder, {"x"}, pattern, std::nullopt, 500, cancel);
    auto t2 = clock::now();
    if (!r || !q) return 1;
    bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    full.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(bare.begin(), bare.end());
  std::sort(full.begin(), full.end());
  double b = bare[bare.size() / 2], f = full[full.size() / 2];
  std::printf("median of %d: locate query %.1f ms, index_search body %.1f ms, ratio %.2f\n", runs, b, f, f / b);
}
