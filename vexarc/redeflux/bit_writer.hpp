// Least-significant-bit-first writer: bits collect in a 64-bit buffer and leave in 32-bit words.
#pragma once
#include <cstdint>
#include <vector>

namespace redeflux {

// Each write ORs the new bits into buf_ above the count_ bits already held, so the first bit
// written becomes bit 0 of the first output byte.
class BitWriter {
 public:
  std::vector<std::uint8_t> output;

  void write_bits(std::uint32_t value, std::uint32_t n) {
    buf_ |= std::uint64_t(value & ((std::uint64_t(1) << n) - 1)) << count_;
    count_ += n;
    // A word leaves only once more than 32 bits are held, so up to 32 may wait; with n at most 32
    // they still fit the 64-bit buffer.
    if (count_ > 32) {
      const std::uint32_t w = std::uint32_t(buf_);
      const std::uint8_t b[4] = {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
      output.insert(output.end(), b, b + 4);
      buf_ >>= 32;
      count_ -= 32;
    }
  }
  void flush_whole_bytes() {
    while (count_ >= 8) {
      output.push_back(std::uint8_t(buf_));
      buf_ >>= 8;
      count_ -= 8;
    }
  }
  void pad_to_byte() {
    if (count_ % 8) write_bits(0, 8 - count_ % 8);
    flush_whole_bytes();
  }
  std::uint32_t pending_bits() const { return count_; }

 private:
  std::uint64_t buf_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace redeflux
