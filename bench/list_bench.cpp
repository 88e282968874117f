// Time of listing one large folder in process (no process start, no output), the figure
// behind a panel opening a big folder: `build/bench/list_bench DIR [ROUNDS]`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/listing.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_bench DIR [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  double best = 1e9, sum = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = qv::list_folder_json(argv[1]);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    bytes = r->size();
    best = std::min(best, ms);
    sum += ms;
  }
  std::printf("list_folder_json %s: best %.1f ms, mean %.1f ms over %d rounds, %zu bytes\n", argv[1], best,
              sum / rounds, rounds, bytes);
}
