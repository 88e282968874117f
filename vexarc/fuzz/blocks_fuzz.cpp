// Hostile input to the block decoders (mode 2 stream) and the encrypted chunk reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "blocks.hpp"
#include "crypto.hpp"

using namespace vexarc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> buf(65536);
  // Block sequence. Dictionary sizes are bounded by the format; keep the fuzzer's memory
  // within its limit by refusing the largest ones here.
  if (data[0] & 1) {
    if (size > 6 && data[1] == 2 && (std::uint32_t(data[2]) | (std::uint32_t(data[3]) << 8) | (std::uint32_t(data[4]) << 16) |
                                     (std::uint32_t(data[5]) << 24)) > (64u << 20))
      return 0;
    MemReader in(data + 1, size - 1);
    auto d = StreamDecoder::create(in, 2);
    std::size_t total = 0;
    for (int i = 0; i < 10000 && total < (64u << 20); i++) {
      auto k = (*d)->read(buf.data(), buf.size());
      if (!k || *k == 0) break;
      total += *k;
    }
  } else {
    Key key{};
    std::array<std::uint8_t, 19> prefix{};
    MemReader in(data + 1, size - 1);
    DecryptingReader r(in, key, prefix, std::vector<std::uint8_t>{1, 2, 3});
    for (int i = 0; i < 1000; i++) {
      auto k = r.read(buf.data(), buf.size());
      if (!k || *k == 0) break;
    }
  }
  return 0;
}
