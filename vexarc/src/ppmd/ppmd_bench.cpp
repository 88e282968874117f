// Encode and decode speed of the PPMd coder on one file: ppmd_bench FILE ORDER MEMORY
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "ppmd/ppmd8.hpp"

using namespace vexarc::ppmd;

// The whole file is encoded into memory, decoded back and compared; exit code 2 means wrong usage,
// 1 means a coder error or a failed round trip.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ppmd_bench FILE ORDER MEMORY\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  // A file that cannot be opened is not reported; it simply gives an empty input.
  std::vector<std::uint8_t> in((std::istreambuf_iterator<char>(f)), {});
  // MEMORY is parsed with base 0, so both "4194304" and "0x400000" work; no range check is done
  // here, so bad values fail in start and give exit code 1.
  Params p{unsigned(std::atoi(argv[2])), std::uint32_t(std::strtoul(argv[3], nullptr, 0))};

  using clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> coded;
  coded.reserve(in.size() / 2);
  auto t0 = clock::now();
  Encoder e;
  // The sink only appends, so encoding never fails on output.
  auto sink = [&](std::span<const std::uint8_t> b) -> std::optional<Error> {
    coded.insert(coded.end(), b.begin(), b.end());
    return std::nullopt;
  };
  if (e.start(p, sink) || e.write(in) || e.finish(true)) return 1;
  auto t1 = clock::now();

  // One byte more than the input lets a decoder that gives too much show up in the size check
  // below.
  std::vector<std::uint8_t> out(in.size() + 1);
  bool given = false;
  Decoder d;
  // The whole coded buffer is handed over on the first call; every later call returns an empty
  // result, which marks the end of input.
  if (d.start(p, [&]() -> SourceResult {
        if (given) return {};
        given = true;
        return {std::span<const std::uint8_t>(coded), std::nullopt};
      }))
    return 1;
  std::size_t got = 0;
  for (;;) {
    auto r = d.read(std::span<std::uint8_t>(out.data() + got, out.size() - got));
    if (r.error) return 1;
    if (r.count == 0) break;
    got += r.count;
  }
  auto t2 = clock::now();
  if (got != in.size() || std::memcmp(out.data(), in.data(), got) != 0) {
    std::fprintf(stderr, "round trip failed\n");
    return 1;
  }
  double enc = std::chrono::duration<double>(t1 - t0).count();
  // Both rates use the input size, e.g. 10,000,000 bytes decoded in 0.5 s prints 20.0 MB/s.
  double dec = std::chrono::duration<double>(t2 - t1).count();
  std::printf("ours   order %u memory %u: %zu -> %zu bytes, encode %.2f s (%.1f MB/s), decode %.2f s (%.1f MB/s)\n",
              p.order, p.memory, in.size(), coded.size(), enc, in.size() / enc / 1e6, dec, in.size() / dec / 1e6);
  return 0;
}
