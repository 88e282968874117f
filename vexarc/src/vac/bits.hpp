#pragma once
// The bit order of the sound codec's stream: most significant bit of each byte first.
// The reader refuses every read that would pass the end of the group, so a damaged
// group can cost no more than one step per bit it holds.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexarc::vac {

class BitWriter {
 public:
  std::vector<std::uint8_t> bytes;

  // Appends the low n bits of value (n <= 64), the highest of them first.
  void put(std::uint64_t value, unsigned n) {
    if (n > 32) {
      put32(value >> 32, n - 32);
      n = 32;
    }
    put32(value, n);
  }
  // A run of zero bits, as long as the run is.
  void zeros(std::uint64_t n) {
    for (; n >= 32; n -= 32) put32(0, 32);
    put32(0, unsigned(n));
  }
  // Zero bits up to the next byte boundary; the vector then holds the whole stream.
  void finish() {
    if (count_) put32(0, 8 - count_);
  }

 private:
  void put32(std::uint64_t value, unsigned n) {
    if (n == 0) return;
    acc_ = (acc_ << n) | (value & ((std::uint64_t(1) << n) - 1));
    count_ += n;
    while (count_ >= 8) {
      count_ -= 8;
      bytes.push_back(std::uint8_t(acc_ >> count_));
    }
    acc_ &= (std::uint64_t(1) << count_) - 1;
  }
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;  // bits waiting in acc_, always below 8 between calls
};

inline void vac_write_bits(BitWriter& w, std::uint64_t value, unsigned n) { w.put(value, n); }

class BitReader {
 public:
  BitReader(const std::uint8_t* p, std::size_t len) : p_(p), len_(len), total_(std::uint64_t(len) * 8) {}

  std::uint64_t left() const { return total_ - pos_; }

  // n <= 64 bits as an unsigned number; false when fewer are left (nothing is consumed).
  bool get(unsigned n, std::uint64_t& out) {
    if (left() < n) return false;
    std::size_t at = std::size_t(pos_ >> 3);
    if (n - 1 < 56 && at + 8 <= len_) {  // eight whole bytes hold any field of up to 57 bits
      out = (word(at) << (pos_ & 7)) >> (64 - n);
      pos_ += n;
      return true;
    }
    std::uint64_t v = 0;
    while (n) {
      unsigned avail = 8 - unsigned(pos_ & 7);
      unsigned t = n < avail ? n : avail;
      std::uint64_t byte = p_[pos_ >> 3];
      v = (v << t) | ((byte >> (avail - t)) & ((1u << t) - 1));
      pos_ += t;
      n -= t;
    }
    out = v;
    return true;
  }
  // A two's complement field of n bits (1 <= n <= 64), extended to 64 bits.
  bool get_signed(unsigned n, std::int64_t& out) {
    std::uint64_t u;
    if (!get(n, u)) return false;
    if (n < 64 && (u >> (n - 1)) & 1) u |= ~std::uint64_t(0) << n;
    out = std::int64_t(u);
    return true;
  }

  enum class Run { Ok, Truncated, TooLong };
  // Counts zero bits up to and including the ending one bit. The count stops at the end
  // of the group and at `limit`, whichever comes first.
  Run zero_run(std::uint64_t limit, std::uint64_t& zeros) {
    std::uint64_t z = 0;
    for (std::size_t at = std::size_t(pos_ >> 3); at + 8 <= len_; at = std::size_t(pos_ >> 3)) {
      unsigned off = unsigned(pos_ & 7);
      std::uint64_t w = word(at) << off;  // zeros come in at the bottom, so a one found is real
      if (w == 0) {
        z += 64 - off;
        pos_ += 64 - off;
        if (z > limit) return Run::TooLong;
        continue;
      }
      unsigned lz = unsigned(std::countl_zero(w));
      z += lz;
      if (z > limit) return Run::TooLong;
      pos_ += lz + 1;
      zeros = z;
      return Run::Ok;
    }
    while (pos_ < total_) {
      unsigned off = unsigned(pos_ & 7);
      std::uint8_t byte = std::uint8_t(p_[pos_ >> 3] << off);
      if (byte == 0) {
        z += 8 - off;
        pos_ += 8 - off;
        if (z > limit) return Run::TooLong;
        continue;
      }
      unsigned lz = unsigned(std::countl_zero(byte));
      z += lz;
      if (z > limit) return Run::TooLong;
      pos_ += lz + 1;
      zeros = z;
      return Run::Ok;
    }
    return Run::Truncated;
  }

 private:
  std::uint64_t word(std::size_t at) const {
    std::uint64_t w;
    std::memcpy(&w, p_ + at, 8);
    return __builtin_bswap64(w);  // the stream is read most significant byte first
  }

  const std::uint8_t* p_;
  std::size_t len_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

}  // namespace vexarc::vac
