// Hostile filtered payloads: any filter head and parameter bytes, any chunked payload, for
// the sound and picture readers. The decoders must stay inside their buffers and answer
// with an error value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reader.hpp"
#include "records.hpp"

using namespace vexarc;

namespace {
class Discard : public PayloadSink {
 public:
  IoStatus put(const std::uint8_t*, std::size_t) override { return {}; }
};
}  // namespace

// Input: kind, method, parameter length, entry size (u32), the parameters, then the
// stored stream (chunk framing and whatever follows).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  EntryRecord e;
  e.type = 3;
  e.name = "x";
  FilterHead f;
  f.kind = std::uint8_t(1 + data[0] % 3);
  f.method = data[1] & 7;
  std::size_t plen = data[2] % 24;
  e.size = get_u32(data + 3) & 0x3FFFFFF;  // keeps picture buffers within the fuzzer's memory
  if (size < 7 + plen) return 0;
  f.params.assign(data + 7, data + 7 + plen);
  e.filter = f;
  MemReader in(data + 7 + plen, size - 7 - plen);
  auto d = StreamDecoder::create(in, 0);
  if (!d) return 0;
  ArchiveReader r;
  r.stream = std::move(*d);
  Discard sink;
  (void)decode_payload(r, e, sink, false);
  return 0;
}
