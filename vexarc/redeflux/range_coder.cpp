/*
 * Implements an adaptive binary range coder and, on top of it, the correction record.
 * CorrectionEncoder::record gathers value and zero-run entries, adopt appends the records of
 * encoders that ran on later blocks, and finish codes them all. It writes one flag per kind, then
 * each entry as a kind-flag bit and a number: its bit length in unary, then the bits below the
 * leading one. CorrectionDecoder reads the flags in its constructor and decodes entries on demand,
 * so its calls must follow the order the encoder recorded.
 */
#include "redeflux/range_coder.hpp"
#include <algorithm>

namespace redeflux {
namespace rc {

Contexts::Contexts() {
  // 1024 is half of the 11-bit scale 2048, so each context's first bit is coded at even odds.
  kind_flag.fill(1024);
  for (auto* g : {&run_prefix, &run_suffix, &value_prefix, &value_suffix})
    for (auto& row : *g) row.fill(1024);
}

void RangeEncoder::shift_low() {
  // A top byte of 0xFF could still be raised by a later carry, so it is held back; cache_size_
  // counts the cached byte plus these pending 0xFF bytes.
  if (low_ >= 0xFF000000u && low_ < (std::uint64_t(1) << 32)) {
    ++cache_size_;
  } else {
    // Bit 32 of low_ is the carry from encode's addition. It raises the cached byte and turns
    // every pending 0xFF into 0x00: cache 0x12 with cache_size_ 3 and carry 1 writes 13 00 00.
    const std::uint8_t carry = std::uint8_t(low_ >> 32);
    out_.push_back(std::uint8_t(cache_ + carry));
    for (std::uint64_t i = 1; i < cache_size_; ++i) out_.push_back(std::uint8_t(0xFF + carry));
    // Bits 24 to 31 become the new cached byte, held until it is known whether a carry will change
    // it.
    cache_ = std::uint8_t(low_ >> 24);
    cache_size_ = 1;
  }
  // The top byte has gone to the cache; the shift stays within 32 bits.
  low_ = (low_ & 0x00FFFFFFu) << 8;
}

RangeDecoder::RangeDecoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
  // The first byte is the encoder's initial cached byte and carries no bits of the first interval;
  // the next four fill code_.
  next_byte();
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
}

}  // namespace rc

namespace {

// For example, 5 has bit length 3. The zero test is needed because __builtin_clz is undefined for
// 0.
unsigned bit_length(std::uint32_t n) { return n == 0 ? 0 : 32 - unsigned(__builtin_clz(n)); }

[[gnu::always_inline]] inline void encode_number(rc::RangeEncoder& enc, std::array<rc::Prob, 32>& prefix,
                                                 std::array<rc::Prob, 32>& suffix, std::uint32_t n) {
  const unsigned len = bit_length(n);
  // For n = 5 (binary 101), len is 3: the prefix bits are 1,1,1 then 0, and the suffix bits at
  // positions 1 and 0 are 0 and 1.
  for (unsigned j = 0; j < len; ++j) enc.encode(prefix[std::min(j, 31u)], 1);
  enc.encode(prefix[std::min(len, 31u)], 0);
  // Lengths 0 and 1 fix the value (0 or 1), so no suffix follows.
  if (len >= 2)
    for (int b = int(len) - 2; b >= 0; --b) enc.encode(suffix[std::min(unsigned(b), 31u)], (n >> b) & 1);
}

[[gnu::always_inline]] inline std::uint32_t decode_number(rc::RangeDecoder& dec, std::array<rc::Prob, 32>& prefix,
                                                          std::array<rc::Prob, 32>& suffix) {
  // The cap of 64 ends the unary read when damaged data keeps decoding ones.
  unsigned len = 0;
  while (len < 64 && dec.decode(prefix[std::min(len, 31u)]) == 1) ++len;
  if (len == 0) return 0;
  if (len == 1) return 1;
  // Damaged data can ask for more than 32 bits; the suffix is still read to stay in step,
  // and the value wraps (the caller's checks reject whatever results).
  std::uint64_t v = 1;
  // The leading 1 is implicit: for len 3 and suffix bits 0,1, v goes 1, 10, 101 = 5.
  for (int b = int(len) - 2; b >= 0; --b) v = (v << 1) | dec.decode(suffix[std::min(unsigned(b), 31u)]);
  return std::uint32_t(v);
}

}  // namespace

// -1 means no entry yet for the kind, so its first zero starts a new run.
CorrectionEncoder::CorrectionEncoder() { last_entry_.fill(-1); }

void CorrectionEncoder::adopt(std::vector<CorrectionEncoder>&& later) {
  // The open run of each kind, as the amount to lengthen: a leading run of zeros of a later
  // record joins it and is left in place with amount 0, which no entry has otherwise.
  std::array<std::uint32_t*, kCorrectionKinds> open{};
  for (std::size_t k = 0; k < kCorrectionKinds; ++k)
    if (last_entry_[k] >= 0 && entries_[std::size_t(last_entry_[k])].tag == 0)
      open[k] = &entries_[std::size_t(last_entry_[k])].amount;
  for (CorrectionEncoder& part : later) {
    std::array<bool, kCorrectionKinds> seen{};
    // Only a part's first entry of each kind may join the carried run. After that, open tracks the
    // part's own entries, and a part that begins with a value closes the carried run.
    for (CorrectionEntry& e : part.entries_) {
      const std::size_t k = e.kind;
      if (!seen[k]) {
        seen[k] = true;
        if (e.tag == 0 && open[k]) {
          *open[k] += e.amount;
          // The emptied entry stays in place; finish skips it because its amount is 0.
          e.amount = 0;
          continue;
        }
      }
      open[k] = e.tag == 0 ? &e.amount : nullptr;
    }
    for (std::size_t k = 0; k < kCorrectionKinds; ++k) used_[k] = used_[k] || part.used_[k];
    later_.push_back(std::move(part));
  }
}

std::vector<std::uint8_t> CorrectionEncoder::finish() {
  rc::RangeEncoder enc;
  rc::Contexts ctx;
  rc::Prob flag = 1024;
  // The used flags share one context and come first, so the decoder has them all before any entry.
  for (std::size_t k = 0; k < kCorrectionKinds; ++k) enc.encode(flag, used_[k] ? 1 : 0);
  auto code = [&](const std::vector<CorrectionEntry>& entries) {
    for (const CorrectionEntry& e : entries) {
      if (e.tag == 1) {
        enc.encode(ctx.kind_flag[e.kind], 0);
        // Values are never 0, so value - 1 is coded; value 1 then costs only its length bit.
        encode_number(enc, ctx.value_prefix[e.kind], ctx.value_suffix[e.kind], e.amount - 1);
      } else if (used_[e.kind] && e.amount != 0) {
        enc.encode(ctx.kind_flag[e.kind], 1);
        // A run of n zeros is coded as n - 1. The decoding call returns the first zero and leaves
        // n - 1 in pending_zeros_.
        encode_number(enc, ctx.run_prefix[e.kind], ctx.run_suffix[e.kind], e.amount - 1);
      }
    }
  };
  code(entries_);
  for (const CorrectionEncoder& part : later_) code(part.entries_);
  // Five shifts flush the cached byte and all four bytes of low_, which the decoder reads ahead.
  for (int i = 0; i < 5; ++i) enc.shift_low();
  // Both the own and the adopted records are released, so finish runs once.
  entries_.clear();
  entries_.shrink_to_fit();
  later_.clear();
  return std::move(enc.output());
}

CorrectionDecoder::CorrectionDecoder(const std::uint8_t* data, std::size_t size) : dec_(data, size) {
  rc::Prob flag = 1024;
  for (std::size_t k = 0; k < kCorrectionKinds; ++k) used_[k] = dec_.decode(flag) == 1;
}

std::uint32_t CorrectionDecoder::decode_coded(std::size_t k) {
  // Kind flag 0 means a value (coded less one); 1 means a run of zeros.
  if (dec_.decode(ctx_.kind_flag[k]) == 0)
    return decode_number(dec_, ctx_.value_prefix[k], ctx_.value_suffix[k]) + 1;
  pending_zeros_[k] = decode_number(dec_, ctx_.run_prefix[k], ctx_.run_suffix[k]);
  return 0;
}

}  // namespace redeflux
