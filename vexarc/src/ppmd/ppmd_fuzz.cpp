// libFuzzer target over the PPMd decoder: any input, read as parameters and a stream, decodes to
// bytes, a short stream or an error value, within the model memory it names. The input is also
// coded and decoded again, which must give it back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ppmd/ppmd8.hpp"

using namespace vexarc::ppmd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small memories make the model fill and restart within a short input.
  Params p{kMinOrder + data[0] % (kMaxOrder - kMinOrder + 1), kMinMemory << (data[1] % 8)};
  const std::uint8_t* stream = data + 2;
  const std::size_t n = size - 2;

  bool given = false;
  Decoder dec;
  if (!dec.start(p, [&]() -> SourceResult {
        if (given) return {};
        given = true;
        return {std::span<const std::uint8_t>(stream, n), std::nullopt};
      })) {
    std::vector<std::uint8_t> out(4096);
    std::size_t total = 0;
    // Highly probable symbols need almost no input: cap the output, not the input.
    while (total < (1u << 20)) {
      auto r = dec.read(out);
      if (r.error || r.count == 0) break;
      total += r.count;
    }
  }

  std::vector<std::uint8_t> coded;
  Encoder enc;
  if (enc.start(p, [&](std::span<const std::uint8_t> b) -> std::optional<Error> {
        coded.insert(coded.end(), b.begin(), b.end());
        return std::nullopt;
      }))
    std::abort();
  if (enc.write(std::span<const std::uint8_t>(stream, n)) || enc.finish(true)) std::abort();
  std::size_t pos = 0;
  Decoder back;
  if (back.start(p, [&]() -> SourceResult {
        auto r = SourceResult{std::span<const std::uint8_t>(coded.data() + pos, coded.size() - pos), std::nullopt};
        pos = coded.size();
        return r;
      }))
    std::abort();
  std::vector<std::uint8_t> out(n + 1);
  std::size_t got = 0;
  for (;;) {
    auto r = back.read(std::span<std::uint8_t>(out.data() + got, out.size() - got));
    if (r.error) std::abort();
    if (r.count == 0) break;
    got += r.count;
    if (got > n) std::abort();
  }
  if (got != n || !back.ended_at_mark() || std::memcmp(out.data(), stream, n) != 0) std::abort();
  return 0;
}
