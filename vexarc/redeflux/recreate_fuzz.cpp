// Fuzzed bytes as the rebuild's input: the first two bytes give how many of the rest are
// inflated text, the others are correction data. Whatever they hold, the rebuild must answer
// bytes or an error, within its output limit, and never end the process.
#include <cstdint>
#include <cstdlib>

#include "redeflux/stream_processor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t split = std::size_t(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  if (split > size) split = size;
  redeflux::RecreateLimits lim;
  lim.max_output = 1 << 16;
  auto r = redeflux::redeflux_recreate(data, split, data + split, size - split, lim);
  // The limit is checked after each block; one block adds at most 64 KiB of stored bytes or
  // a token stream no longer than the text.
  if (r.ok() && r->size() > lim.max_output + 70000 + 2 * split) std::abort();
  return 0;
}
