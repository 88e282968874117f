// Least-significant-bit-first reader over an in-memory Deflate stream. The position can be
// saved and restored as a whole, which is how the block reader undoes an unfinished block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace redeflux {

class BitReader {
 public:
  struct State {
    std::uint64_t buf = 0;
    std::uint32_t count = 0;
    std::size_t pos = 0;
  };

  BitReader() = default;
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint32_t bits_left() const { return s_.count; }
  // Bytes taken from the input, a partly used byte included.
  std::size_t position_rounded_up() const { return s_.pos - s_.count / 8; }
  // Bit position in the input.
  std::uint64_t bit_position() const { return std::uint64_t(s_.pos) * 8 - s_.count; }
  std::size_t input_remaining() const { return size_ - s_.pos; }

  State save() const { return s_; }
  void restore(const State& s) { s_ = s; }

  // Fills the buffer one byte at a time until it holds more than 56 bits or the input ends.
  void refill() {
    if (size_ - s_.pos >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data_ + s_.pos, 8);
      s_.buf |= w << s_.count;
      s_.pos += (63 - s_.count) >> 3;
      s_.count |= 56;
      return;
    }
    while (s_.count <= 56 && s_.pos < size_) {
      s_.buf |= std::uint64_t(data_[s_.pos++]) << s_.count;
      s_.count += 8;
    }
  }
  // Makes sure n (at most 57) bits are buffered; false when the input ends first.
  bool ensure(std::uint32_t n) {
    if (s_.count >= n) return true;
    while (s_.count < n && s_.pos < size_) {
      s_.buf |= std::uint64_t(data_[s_.pos++]) << s_.count;
      s_.count += 8;
    }
    return s_.count >= n;
  }
  std::uint32_t peek(std::uint32_t n) const { return std::uint32_t(s_.buf & ((std::uint64_t(1) << n) - 1)); }
  void drop(std::uint32_t n) {
    s_.buf >>= n;
    s_.count -= n;
  }
  // Reads n bits (n <= 32) after ensure(n) succeeded.
  std::uint32_t take(std::uint32_t n) {
    std::uint32_t v = peek(n);
    drop(n);
    return v;
  }
  // Hands whole bytes loaded ahead back to the input, keeping only the bits of a partly read byte.
  void give_back_whole_bytes() {
    std::uint32_t whole = s_.count / 8;
    s_.pos -= whole;
    s_.count -= whole * 8;
    s_.buf &= (std::uint64_t(1) << s_.count) - 1;
  }
  // Reads one byte straight from the input; requires bits_left() == 0.
  bool read_byte(std::uint8_t& out) {
    if (s_.pos >= size_) return false;
    out = data_[s_.pos++];
    return true;
  }
  bool read_bytes(std::uint8_t* out, std::size_t n) {
    if (size_ - s_.pos < n) return false;
    std::memcpy(out, data_ + s_.pos, n);
    s_.pos += n;
    return true;
  }
  const std::uint8_t* input_at_pos() const { return data_ + s_.pos; }
  void skip_input(std::size_t n) { s_.pos += n; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  State s_;
};

}  // namespace redeflux
