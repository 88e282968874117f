/*
 * Builds the hash-chain dictionary's tables and implements its out-of-line searches, which hand
 * the family's hash to the inline templates through with_hash. The tables hold 16-bit positions
 * relative to position_base_, so reshift slides every entry and the base down together when
 * positions near the table's end. calculate_hops ranks a real reference among the chain candidates
 * that match at least its length, and hop_match walks the same chain to turn that rank back into a
 * distance. Both walk the 3-byte entry first and stop at the same window limit, so a rank found at
 * analysis replays at rebuild.
 */
#include "redeflux/hash_chain.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace redeflux {

std::string MatchOutcome::debug_text() const {
  switch (tag) {
    case MatchTag::NoInput: return "NoInput";
    case MatchTag::NoMoreMatchesFound: return "NoMoreMatchesFound";
    case MatchTag::Success: return "Success(" + ref.debug_text() + ")";
  }
  return "";
}

namespace {

// Every hash family yields at most 16 bits and relative positions stay below it, so one size
// serves head, head3 and prev alike.
constexpr std::uint32_t kTableSize = 65536;

// Zero marks an empty bucket and a chain's end. The 64-byte alignment also covers the 16-byte
// aligned loads in shift_down.
std::uint16_t* new_table() {
  void* p = std::aligned_alloc(64, kTableSize * sizeof(std::uint16_t));
  std::memset(p, 0, kTableSize * sizeof(std::uint16_t));
  return static_cast<std::uint16_t*>(p);
}

}  // namespace

// The window is capped at 2^15 bytes. With NoHash the tables stay null, so insertions do nothing
// and every search answers no match.
HashChainHolder::HashChainHolder(const PredictionParameters& p)
    : algorithm_(p.hash_algorithm),
      n_(hash_bytes_needed(p.hash_algorithm.tag)),
      window_size_(std::uint32_t(1) << std::min<std::uint32_t>(p.window_bits, 15)),
      nice_length_(p.nice_length),
      add_policy_(p.add_policy),
      strategy_(p.strategy),
      reaches_stream_start_(p.reaches_stream_start),
      beyond_window_matches_(p.beyond_window_matches) {
  if (algorithm_.tag == HashTag::NoHash) return;
  head_ = new_table();
  prev_ = new_table();
  if (algorithm_.tag == HashTag::LibdeflateDual) head3_ = new_table();
}

HashChainHolder::~HashChainHolder() {
  std::free(head_);
  std::free(prev_);
  std::free(head3_);
}

// Replays update_hash's threshold test run by run without touching the tables. Example: base -8
// and a run at absolute 65024 give 65032 >= 65032, so before becomes -8 and base becomes 32248.
bool HashChainHolder::follow_reshifts(std::uint32_t length, const RedefluxInput& in, std::int32_t& base,
                                      std::int32_t& before) const {
  if (!head_) return true;
  PositionRun runs[2];
  const std::uint32_t a = in.absolute(), rem = in.remaining();
  const int n = add_policy_positions(add_policy_, length, a, runs);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t off = runs[i].offset;
    if (off >= rem) continue;
    if (runs[i].count > kMaxUpdateHashBatch) return false;
    if (std::uint32_t(std::int64_t(a + off) - base) >= kReshiftThreshold) {
      before = base;
      base += std::int32_t(kReshiftStep);
    }
  }
  return true;
}

namespace {

// to[i] = max(from[i] - kReshiftStep, 0) for n entries (a multiple of 8, both 16-byte aligned):
// an unsigned saturating subtraction, eight entries at a time where SSE2 is there.
void shift_down(std::uint16_t* to, const std::uint16_t* from, std::uint32_t n) {
#if defined(__SSE2__)
  // The unsigned saturating subtraction clamps entries at or below the step to 0, which ends their
  // chains.
  const __m128i step = _mm_set1_epi16(short(kReshiftStep));
  for (std::uint32_t i = 0; i < n; i += 8) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_store_si128(reinterpret_cast<__m128i*>(to + i), _mm_subs_epu16(v, step));
  }
#else
  for (std::uint32_t i = 0; i < n; ++i) to[i] = std::uint16_t(from[i] > kReshiftStep ? from[i] - kReshiftStep : 0);
#endif
}

}  // namespace

void HashChainHolder::reshift() {
  // Head entries shift in place; prev is copied down by the step so index r - step now holds what
  // index r held. Example: entry 40000 becomes 7744, while 30000 becomes 0 and drops out.
  static_assert(kTableSize % 8 == 0 && kReshiftStep % 8 == 0, "whole 16-byte groups");
  shift_down(head_, head_, kTableSize);
  if (head3_) shift_down(head3_, head3_, kTableSize);
  // Entries from 33280 up keep stale contents; they are rewritten before any chain reaches them.
  shift_down(prev_, prev_ + kReshiftStep, kTableSize - kReshiftStep);
  // The base rises by the same step, so a - base and every stored entry stay consistent.
  position_base_ += std::int32_t(kReshiftStep);
}

bool HashChainHolder::update_hash(std::uint32_t length, const RedefluxInput& in) {
  return with_hash([&](auto hash) { return update_hash_as(hash, length, in.place()); });
}

template <class Visit>
void HashChainHolder::walk(const RedefluxInput& in, bool with_hash3, Visit visit) const {
  // Entry e then lies c - e bytes back from the cursor.
  const std::uint32_t c = std::uint32_t(std::int64_t(in.absolute()) - position_base_);
  with_hash([&](auto hash) { walk_as(hash, in.cur(), c, in.remaining(), with_hash3, visit); });
}

template <class Hash, class Visit>
[[gnu::always_inline]] inline void HashChainHolder::walk_as(Hash hash, const std::uint8_t* cur, std::uint32_t c,
                                                            std::uint32_t rem, bool with_hash3, Visit visit) const {
  // libdeflate_hash3 reads three bytes, hence the rem check; the main hash below needs n_.
  if (with_hash3 && head3_ && rem >= 3) {
    std::uint16_t e = head3_[libdeflate_hash3(cur)];
    if (e != 0 && !visit(c - e)) return;
  }
  if (rem < n_) return;
  const std::uint16_t* const prev = prev_;
  for (std::uint16_t e = head_[hash(cur)]; e != 0; e = prev[e])
    if (!visit(c - e)) return;
}

MatchOutcome HashChainHolder::find_match(std::uint32_t prev_len, std::uint32_t max_chain,
                                         const RedefluxInput& in) const {
  if (!head_) return {MatchTag::NoMoreMatchesFound, {}};
  // NoInput when the remaining bytes cannot hold a match longer than prev_len or feed the hash.
  // Example: prev_len 5 with 5 bytes left needs 6, so NoInput.
  if (std::min(in.remaining(), kMaxMatch) < std::max(prev_len + 1, n_)) return {MatchTag::NoInput, {}};
  const std::uint32_t code = find_match_code(prev_len, max_chain, in);
  if (code == 0) return {MatchTag::NoMoreMatchesFound, {}};
  return {MatchTag::Success, code_ref(code)};
}

MatchOutcome HashChainHolder::find_match_next(std::uint32_t prev_len, std::uint32_t max_chain,
                                              const RedefluxInput& in) const {
  if (!head_) return {MatchTag::NoMoreMatchesFound, {}};
  const std::uint32_t rem = in.remaining();
  // The search runs one position ahead, so one byte fewer is left; testing rem == 0 first keeps
  // rem - 1 from wrapping.
  if (rem == 0 || std::min(rem - 1, kMaxMatch) < std::max(prev_len + 1, n_)) return {MatchTag::NoInput, {}};
  const std::uint32_t code = find_match_next_code(prev_len, max_chain, in);
  if (code == 0) return {MatchTag::NoMoreMatchesFound, {}};
  return {MatchTag::Success, code_ref(code)};
}

std::uint32_t HashChainHolder::find_match_code(std::uint32_t prev_len, std::uint32_t max_chain,
                                               const RedefluxInput& in) const {
  return with_hash([&](auto hash) { return find_match_code_as(hash, prev_len, max_chain, in.place()); });
}

std::uint32_t HashChainHolder::find_match_next_code(std::uint32_t prev_len, std::uint32_t max_chain,
                                                    const RedefluxInput& in) const {
  return with_hash([&](auto hash) { return find_match_next_code_as(hash, prev_len, max_chain, in.place()); });
}

// The answer is the number of candidates, up to and including the target, that match at least len
// bytes; hop_match counts the same way.
Outcome<std::uint32_t> HashChainHolder::calculate_hops(const DeflateTokenReference& target,
                                                       const RedefluxInput& in) const {
  if (!head_) return make_error(ExitCode::MatchNotFound, "no match found");
  const std::uint32_t len = target.len();
  const std::uint32_t max_len = std::min(in.remaining(), kMaxMatch);
  if (max_len < len) return make_error(ExitCode::InvalidDeflate, "max_len < target_reference.len()");
  const std::uint32_t a = in.absolute();
  // No candidate before the stream start or beyond the window is examined.
  const std::uint32_t limit = std::min(a, window_size_);
  const std::uint8_t* cur = in.cur();
  std::uint32_t count = 0, examined = 0;
  bool found = false;
  walk(in, true, [&](std::uint32_t d) {
    if (d > limit || examined >= 65535) return false;
    ++examined;
    if (chain_detail::match_length(cur, cur - d, len) >= len) ++count;
    // Chains run newest first, so distances only grow; once d reaches target.dist the target
    // either is this entry or is absent.
    if (d >= target.dist) {
      found = d == target.dist;
      return false;
    }
    return true;
  });
  if (found) return count;
  // If the target lies before the text or its bytes differ, the stream contradicts the text.
  // Otherwise the model lacks an entry the compressor had, and the chain is logged.
  if (target.dist > in.pos || std::memcmp(cur, cur - target.dist, len) != 0)
    return make_error(ExitCode::InvalidDeflate, "dictionary out of sync for " + target.debug_text());
  std::string diag = "tried to match " + target.debug_text() + " at input: " + in.debug_text() + "\n";
  diag += "hash " + std::to_string(in.remaining() >= n_ ? hash(cur) : 0) + "\n";
  walk(in, true, [&](std::uint32_t d) {
    diag += " dist = " + std::to_string(d) + "\n";
    return d <= target.dist;
  });
  log_diagnostic(diag);
  return make_error(ExitCode::MatchNotFound, "no match found");
}

Outcome<std::uint32_t> HashChainHolder::hop_match(std::uint32_t length, std::uint32_t hops,
                                                  const RedefluxInput& in) const {
  if (!head_) return make_error(ExitCode::RecompressFailed, "no match found");
  if (std::min(in.remaining(), kMaxMatch) < length)
    return make_error(ExitCode::RecompressFailed, "not enough data left to match");
  const std::uint32_t limit = std::min(in.absolute(), window_size_);
  const std::uint8_t* cur = in.cur();
  // At least three bytes are compared, even for a shorter length.
  const std::uint32_t need = std::max(length, 3u);
  std::uint32_t count = 0, answer = 0;
  walk(in, true, [&](std::uint32_t d) {
    if (d > limit) return false;
    // Only candidates matching need bytes advance the count, mirroring calculate_hops. A hops of 0
    // never matches and ends in the error.
    if (chain_detail::match_length(cur, cur - d, need) >= need && ++count == hops) {
      answer = d;
      return false;
    }
    return true;
  });
  if (answer) return answer;
  return make_error(ExitCode::RecompressFailed, "no match found");
}

}  // namespace redeflux
