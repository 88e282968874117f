/*
 * Predicts a dynamic block's header from its symbol frequencies and records, or reads back, only
 * where the real header differs, always in one order: literal count, distance count, then for each
 * run-length operation its kind and its length or run count, then the code-length-code count and
 * lengths. Both directions predict from the same lengths computed from the frequencies, padded or
 * cut to the header's real counts, and keep the same previous-value state. Each decode in
 * recreate_tree therefore meets the prediction that its matching record in predict_tree used.
 */
#include "redeflux/tree_predictor.hpp"

#include <algorithm>
#include <vector>

#include "redeflux/huffman_calc.hpp"

namespace redeflux {

namespace {

using K = CorrectionKind;

// Code lengths for n frequencies, limited to 15 bits, the longest Deflate allows for literal and
// distance codes.
std::vector<std::uint8_t> lengths_of(const std::uint16_t* f, std::size_t n) {
  return calc_code_lengths(std::vector<std::uint16_t>(f, f + n), 15);
}

// The kind a zlib-like run-length pass would choose at position i of the predicted lengths.
std::uint8_t predicted_kind(const std::vector<std::uint8_t>& s, std::size_t i, bool first, std::uint8_t q) {
  const std::size_t r = s.size() - i;
  // q is the value at the start of the previous operation; a nonzero first value is a plain
  // length, and later ones predict a repeat (16) only when at least three values from i equal q,
  // e.g. q = 5 with 5,5,5 ahead gives 16.
  if (s[i] != 0) {
    if (first) return 0;
    std::size_t same = 0;
    while (same < r && s[i + same] == q) ++same;
    return same >= 3 ? 16 : 0;
  }
  // A single remaining zero stays plain; otherwise up to 11 zeros are counted, so 11 give 18, 3 to
  // 10 give 17 (0,0,0,0,5 gives 17) and fewer give 0.
  if (r == 1) return 0;
  const std::size_t look = std::min<std::size_t>(r, 11);
  std::size_t zeros = 0;
  while (zeros < look && s[i + zeros] == 0) ++zeros;
  return zeros == 11 ? 18 : zeros >= 3 ? 17 : 0;
}

// Predicted run length within Deflate's limits, 3 to 6 for 16, 3 to 10 for 17 and 11 to 138 for
// 18: 16 counts values equal to s[i] from i, so 5,5,5,5,7 gives 4, and 17 with five zeros before a
// nonzero gives 5.
std::uint32_t predicted_count(const std::vector<std::uint8_t>& s, std::size_t i, std::uint8_t kind) {
  const std::size_t r = s.size() - i;
  if (kind == 16) {
    for (std::uint32_t n = 3; n < 6; ++n)
      if (r <= n || s[i + n] != s[i]) return n;
    return 6;
  }
  const std::size_t start = kind == 17 ? 3 : 11;
  const std::size_t m = std::min<std::size_t>(r, kind == 17 ? 10 : 138);
  if (m <= start) return std::uint32_t(start);
  for (std::size_t k = start; k < m; ++k)
    if (s[i + k] != 0) return std::uint32_t(k);
  return std::uint32_t(m);
}

// How many code-length-code lengths to send: trailing zeros in the permuted order are cut, but at
// least 4 are kept where c has that many.
std::uint32_t predicted_code_length_count(const std::vector<std::uint8_t>& c) {
  for (std::size_t j = c.size(); j-- > 4;) {
    const std::uint8_t s = kCodeLengthOrder[j];
    if (s < c.size() && c[s] != 0) return std::uint32_t(j + 1);
  }
  return std::uint32_t(std::min<std::size_t>(c.size(), 4));
}

std::vector<std::uint8_t> code_length_code(const HuffmanHeader& h) {
  std::vector<std::uint16_t> counts(19, 0);
  // Plain codes count under their value 0..15 and runs under their kind 16..18, giving 19
  // frequencies for a code limited to 7 bits.
  for (auto [kind, value] : h.rle_codes) ++counts[kind == 0 ? value : kind];
  return calc_code_lengths(counts, 7);
}

void fit(std::vector<std::uint8_t>& v, std::size_t n) { v.resize(n, 0); }

RedefluxError damaged(const char* what, Where where = Where::current()) {
  return make_error(ExitCode::RecompressFailed, std::string("Reconstruction failed: ") + what, where);
}

}  // namespace

Status predict_tree(const BlockFrequencies& freq, const HuffmanHeader& h, CorrectionEncoder& enc) {
  std::vector<std::uint8_t> lit = lengths_of(freq.literals.data(), freq.literals.size());
  // The count is recorded against the predicted vector's size, then the prediction is padded or
  // cut to the real count so that positions line up with the header.
  enc.record(K::LiteralCodeCount, delta_encode(h.num_literals, std::uint32_t(lit.size())));
  fit(lit, h.num_literals);
  std::vector<std::uint8_t> dist = lengths_of(freq.distances.data(), freq.distances.size());
  enc.record(K::DistanceCodeCount, delta_encode(h.num_dist, std::uint32_t(dist.size())));
  fit(dist, h.num_dist);
  std::vector<std::uint8_t> s = std::move(lit);
  s.insert(s.end(), dist.begin(), dist.end());

  std::size_t i = 0;
  std::uint8_t q = 0;
  bool first = true;
  for (auto [kind, value] : h.rle_codes) {
    // Codes past the predicted lengths are not recorded, and the coverage check below then rejects
    // the header.
    if (i >= s.size()) break;
    const std::uint8_t pk = predicted_kind(s, i, first, q);
    enc.record(K::RunOp, delta_encode(kind, pk));
    const std::uint8_t at_start = s[i];
    if (kind == 0) {
      enc.record(K::CodeLength, delta_encode(value, s[i]));
      ++i;
    } else {
      enc.record(K::RunCount, delta_encode(value, predicted_count(s, i, kind)));
      i += value;
    }
    // q comes from the predicted lengths, not the real ones, so the decoder can keep the same
    // state before it knows the real value.
    q = at_start;
    first = false;
  }
  std::size_t covered = 0;
  for (auto [kind, value] : h.rle_codes) covered += kind == 0 ? 1 : value;
  if (covered != s.size())
    return make_error(ExitCode::RecompressFailed,
                      "target_codes RLE encoding should sum to the same length as sym_bit_len");

  std::vector<std::uint8_t> c = code_length_code(h);
  enc.record(K::TreeCodeLength, delta_encode(h.num_code_lengths, predicted_code_length_count(c)));
  fit(c, 19);
  for (std::uint32_t j = 0; j < h.num_code_lengths && j < 19; ++j) {
    const std::uint8_t sym = kCodeLengthOrder[j];
    enc.record(K::TreeCodeLength, delta_encode(h.code_length_code_lengths[sym], c[sym]));
  }
  return Done{};
}

Outcome<HuffmanHeader> recreate_tree(const BlockFrequencies& freq, CorrectionDecoder& dec) {
  HuffmanHeader h;
  std::vector<std::uint8_t> lit = lengths_of(freq.literals.data(), freq.literals.size());
  std::int64_t nl = delta_decode(dec.decode(K::LiteralCodeCount), std::uint32_t(lit.size()));
  if (nl < 257 || nl > 288) return damaged("literal code count");
  h.num_literals = std::uint32_t(nl);
  fit(lit, h.num_literals);
  std::vector<std::uint8_t> dist = lengths_of(freq.distances.data(), freq.distances.size());
  std::int64_t nd = delta_decode(dec.decode(K::DistanceCodeCount), std::uint32_t(dist.size()));
  if (nd < 1 || nd > 32) return damaged("distance code count");
  h.num_dist = std::uint32_t(nd);
  fit(dist, h.num_dist);
  std::vector<std::uint8_t> s = std::move(lit);
  s.insert(s.end(), dist.begin(), dist.end());

  std::size_t i = 0;
  std::uint8_t q = 0;
  bool first = true;
  while (i < s.size()) {
    const std::uint8_t pk = predicted_kind(s, i, first, q);
    const std::int64_t kind = delta_decode(dec.decode(K::RunOp), pk);
    const std::uint8_t at_start = s[i];
    if (kind == 0) {
      const std::int64_t v = delta_decode(dec.decode(K::CodeLength), s[i]);
      if (v < 0 || v > 15) return damaged("code length");
      h.rle_codes.emplace_back(0, std::uint8_t(v));
      ++i;
    } else if (kind == 16 || kind == 17 || kind == 18) {
      const std::int64_t n = delta_decode(dec.decode(K::RunCount), predicted_count(s, i, std::uint8_t(kind)));
      const std::int64_t lo = kind == 18 ? 11 : 3, hi = kind == 16 ? 6 : kind == 17 ? 10 : 138;
      // A run may not pass the end of the predicted lengths, which keeps i within s for the next
      // prediction.
      if (n < lo || n > hi || std::uint64_t(n) > s.size() - i) return damaged("run count");
      h.rle_codes.emplace_back(std::uint8_t(kind), std::uint8_t(n));
      i += std::size_t(n);
    } else {
      return make_error(ExitCode::RecompressFailed, "Reconstruction failed");
    }
    q = at_start;
    first = false;
  }

  // Predicted from the runs just rebuilt, the same rle_codes that predict_tree counted, so both
  // sides agree.
  std::vector<std::uint8_t> c = code_length_code(h);
  const std::int64_t ncl = delta_decode(dec.decode(K::TreeCodeLength), predicted_code_length_count(c));
  if (ncl < 4 || ncl > 19) return damaged("code length code count");
  h.num_code_lengths = std::uint32_t(ncl);
  fit(c, 19);
  for (std::uint32_t j = 0; j < h.num_code_lengths; ++j) {
    const std::uint8_t sym = kCodeLengthOrder[j];
    const std::int64_t v = delta_decode(dec.decode(K::TreeCodeLength), c[sym]);
    if (v < 0 || v > 7) return damaged("code length code");
    h.code_length_code_lengths[sym] = std::uint8_t(v);
  }
  return h;
}

}  // namespace redeflux
