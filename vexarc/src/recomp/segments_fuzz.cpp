// Fuzzed bytes as a Deflate segment stream behind an 8-byte declared length: the reader must
// answer the file's bytes or an error, never more bytes than declared, and never crash.
#include <cstdint>
#include <cstdlib>

#include "recomp/recomp.hpp"

namespace {
class Counter : public vexarc::ByteWriter {
 public:
  using ByteWriter::write;
  vexarc::IoStatus write(const std::uint8_t*, std::size_t n) override {
    count += n;
    return {};
  }
  std::uint64_t count = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::uint64_t declared = vexarc::get_u64(data) & 0xFFFFFF;
  vexarc::MemReader in(data + 8, size - 8);
  Counter out;
  auto s = vexarc::read_deflate_segments(in, declared, out);
  if (out.count > declared) std::abort();
  if (s && out.count != declared) std::abort();
  return 0;
}
