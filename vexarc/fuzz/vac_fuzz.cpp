// Hostile frame groups into the sound decoder with fuzzed channel count, width and frame
// count, and fuzzed samples through the encoder at every effort, which the decoder must
// give back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vac/vac.hpp"

using namespace vexarc::vac;

namespace {

const unsigned kWidths[] = {8, 16, 24, 32};

void decode_hostile(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  unsigned c = data[0] % 8 + 1, b = kWidths[data[1] % 4];
  std::size_t n = (std::size_t(data[1] >> 2) << 8 | data[2]) % kMaxFrames + 1;
  auto r = vac_decode_frame(data + 3, size - 3, c, b, n);
  if (r && (r->size() != c || (*r)[0].size() != n)) std::abort();
}

void encode_fuzzed(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  unsigned c = data[0] % 8 + 1, b = kWidths[data[1] % 4];
  bool integrate = data[1] & 4;  // running sums make the smooth signals the predictors work on
  std::size_t n = (std::size_t(data[2]) << 8 | data[3]) % kMaxFrames + 1;
  data += 4;
  size -= 4;
  std::size_t per = b / 8;
  if (size / per / c < n) n = size / per / c ? size / per / c : 1;
  Channels ch(c, std::vector<std::int64_t>(n, 0));
  std::uint64_t mask = (std::uint64_t(1) << b) - 1;
  std::vector<std::uint64_t> run(c, 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; i++)
    for (unsigned j = 0; j < c; j++) {
      std::uint64_t raw = 0;
      for (std::size_t k = 0; k < per && at < size; k++) raw |= std::uint64_t(data[at++]) << (8 * k);
      if (integrate) {
        // The low byte as a signed step from the channel's previous sample.
        run[j] = (run[j] + std::uint64_t(std::int64_t(std::int8_t(raw & 0xFF)))) & mask;
        raw = run[j];
      }
      ch[j][i] = std::int64_t(raw << (64 - b)) >> (64 - b);
    }
  for (unsigned effort = 0; effort <= 3; effort++) {
    bool safe = effort == 3;
    auto g = vac_encode_frame(ch, c, b, safe ? 0 : effort, safe);
    if (g.empty() || g.size() > n * c * 5 + 4096) std::abort();
    auto r = vac_decode_frame(g.data(), g.size(), c, b, n);
    if (!r || *r != ch) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    encode_fuzzed(data + 1, size - 1);
  else
    decode_hostile(data + 1, size - 1);
  return 0;
}
