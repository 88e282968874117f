// Fuzzed bytes are read as a Deflate stream; whatever is accepted must write back to the very
// bytes it was read from, and a refusal must be an error value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "redeflux/deflate_reader.hpp"
#include "redeflux/deflate_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  redeflux::ReaderState st;
  st.plain_text_limit = 1 << 22;
  auto r = redeflux::read_deflate_blocks(st, data, size);
  if (!r.ok()) return 0;
  if (r->consumed > size) std::abort();
  auto w = redeflux::write_deflate_blocks(r->blocks);
  if (!w.ok()) std::abort();
  if (w->size() != r->consumed || std::memcmp(w->data(), data, w->size()) != 0) std::abort();
  return 0;
}
