// The correction coder: (kind, value) pairs from the predictors, zeros merged into runs per
// kind, kinds that never differ from the prediction reduced to one flag, and everything else
// through an adaptive binary range coder with 11-bit probabilities. Both sides must make the
// same decisions in the same order, so every constant here belongs to the stored format.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace redeflux {

enum class CorrectionKind : std::uint8_t {
  TokenCount = 0,
  BlockType = 1,
  ReferenceLength = 2,
  DistanceHops = 3,
  DistanceHopsAfterLength = 4,
  TreeCodeLength = 5,
  RunOp = 6,
  RunCount = 7,
  CodeLength = 8,
  Unused9 = 9,
  LiteralCodeCount = 10,
  DistanceCodeCount = 11,
  StoredLength = 12,
  FinalBlock = 13,
  EndOfBatch = 14,
  LiteralMisprediction = 15,
  ReferenceMisprediction = 16,
};

inline constexpr std::size_t kCorrectionKinds = 17;

// Difference of a real value from a predicted one: 0 equal, odd above, even below.
inline std::uint32_t delta_encode(std::uint32_t actual, std::uint32_t predicted) {
  if (actual == predicted) return 0;
  if (actual > predicted) return 2 * (actual - predicted) + 1;
  return 2 * (predicted - actual);
}
// The inverse, on 64 bits so that damaged values cannot wrap into plausible ones; callers
// range-check the answer.
inline std::int64_t delta_decode(std::uint32_t value, std::uint32_t predicted) {
  if (value & 1) return std::int64_t(predicted) + std::int64_t((value - 1) / 2);
  return std::int64_t(predicted) - std::int64_t(value / 2);
}

namespace rc {

using Prob = std::uint16_t;
inline constexpr std::uint32_t kTop = 1u << 24;
inline constexpr unsigned kShift = 5;

struct Contexts {
  std::array<Prob, kCorrectionKinds> kind_flag;
  std::array<std::array<Prob, 32>, kCorrectionKinds> run_prefix, run_suffix, value_prefix, value_suffix;
  Contexts();
};

class RangeEncoder {
 public:
  // Inline, as the decoder's decode is.
  [[gnu::always_inline]] void encode(Prob& p, unsigned bit) {
    const std::uint32_t bound = (range_ >> 11) * p;
    if (bit == 0) {
      range_ = bound;
      p = Prob(p + ((2048 - p) >> kShift));
    } else {
      low_ += bound;
      range_ -= bound;
      p = Prob(p - (p >> kShift));
    }
    while (range_ < kTop) {
      range_ <<= 8;
      shift_low();
    }
  }
  void shift_low();
  std::vector<std::uint8_t>& output() { return out_; }

 private:
  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint8_t cache_ = 0;
  std::uint64_t cache_size_ = 1;
  std::vector<std::uint8_t> out_;
};

class RangeDecoder {
 public:
  RangeDecoder(const std::uint8_t* data, std::size_t size);
  // Inline: a correction's number is a run of these, and the coder's state stays in
  // registers through it instead of being stored and loaded for every bit.
  [[gnu::always_inline]] unsigned decode(Prob& p) {
    const std::uint32_t bound = (range_ >> 11) * p;
    unsigned bit;
    if (code_ < bound) {
      range_ = bound;
      p = Prob(p + ((2048 - p) >> kShift));
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      p = Prob(p - (p >> kShift));
      bit = 1;
    }
    while (range_ < kTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | next_byte();
    }
    return bit;
  }

 private:
  std::uint8_t next_byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t code_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace rc

struct CorrectionEntry {
  std::uint8_t tag = 0;  // 1 value, 0 run of zeros
  std::uint8_t kind = 0;
  std::uint32_t amount = 0;
};

class CorrectionEncoder {
 public:
  CorrectionEncoder();
  // Called for every token; inline (always: the compiler kept it out of line otherwise),
  // and most calls only lengthen the kind's run of zeros.
  [[gnu::always_inline]] void record(CorrectionKind kind, std::uint32_t value) {
    const std::size_t k = std::size_t(kind);
    if (value != 0) {
      last_entry_[k] = std::int64_t(entries_.size());
      entries_.push_back({1, std::uint8_t(k), value});
      used_[k] = true;
      return;
    }
    if (last_entry_[k] >= 0 && entries_[std::size_t(last_entry_[k])].tag == 0) {
      ++entries_[std::size_t(last_entry_[k])].amount;
      return;
    }
    last_entry_[k] = std::int64_t(entries_.size());
    entries_.push_back({0, std::uint8_t(k), 1});
  }
  // Continues this record with what other encoders recorded after it, in order, as if one
  // encoder had recorded it all (a leading run of zeros joins the open run of its kind); the
  // records are taken over, not copied. Nothing is recorded after.
  void adopt(std::vector<CorrectionEncoder>&& later);
  // Codes everything recorded; called once.
  std::vector<std::uint8_t> finish();
  // This encoder's own entries (not those adopted).
  const std::vector<CorrectionEntry>& entries() const { return entries_; }

 private:
  std::vector<CorrectionEntry> entries_;
  std::vector<CorrectionEncoder> later_;
  std::array<std::int64_t, kCorrectionKinds> last_entry_;
  std::array<bool, kCorrectionKinds> used_{};
};

class CorrectionDecoder {
 public:
  CorrectionDecoder(const std::uint8_t* data, std::size_t size);
  // Called for every token; inline, as most calls only count down the kind's run of zeros.
  std::uint32_t decode(CorrectionKind kind) {
    const std::size_t k = std::size_t(kind);
    if (!used_[k]) return 0;
    if (pending_zeros_[k] > 0) {
      --pending_zeros_[k];
      return 0;
    }
    return decode_coded(k);
  }
  bool used(CorrectionKind kind) const { return used_[std::size_t(kind)]; }

 private:
  // The next entry of kind k from the range coder: a value, or a run of zeros begun.
  std::uint32_t decode_coded(std::size_t k);

  rc::RangeDecoder dec_;
  rc::Contexts ctx_;
  std::array<bool, kCorrectionKinds> used_{};
  std::array<std::uint32_t, kCorrectionKinds> pending_zeros_{};
};

}  // namespace redeflux
