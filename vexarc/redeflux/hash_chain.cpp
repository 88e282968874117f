#include "redeflux/hash_chain.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

constexpr std::uint32_t kTableSize = 65536;
constexpr std::uint32_t kReshiftThreshold = 65032;
constexpr std::uint32_t kReshiftStep = 32256;

std::uint16_t* new_table() {
  void* p = std::aligned_alloc(64, kTableSize * sizeof(std::uint16_t));
  std::memset(p, 0, kTableSize * sizeof(std::uint16_t));
  return static_cast<std::uint16_t*>(p);
}

// Number of equal leading bytes, capped at max_len.
inline std::uint32_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max_len) {
  std::uint32_t n = 0;
  while (n + 8 <= max_len) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + std::uint32_t(__builtin_ctzll(x ^ y) / 8);
    n += 8;
  }
  while (n < max_len && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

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

void HashChainHolder::reshift() {
  auto down = [](std::uint16_t v) { return std::uint16_t(v > kReshiftStep ? v - kReshiftStep : 0); };
  for (std::uint32_t i = 0; i < kTableSize; ++i) head_[i] = down(head_[i]);
  if (head3_)
    for (std::uint32_t i = 0; i < kTableSize; ++i) head3_[i] = down(head3_[i]);
  // Entries from 33280 up keep stale contents; they are rewritten before any chain reaches them.
  for (std::uint32_t i = 0; i < kTableSize - kReshiftStep; ++i) prev_[i] = down(prev_[i + kReshiftStep]);
  position_base_ += std::int32_t(kReshiftStep);
}

template <class F>
decltype(auto) HashChainHolder::with_hash(F&& f) const {
  return with_hash_fn(algorithm_, std::forward<F>(f));
}

template <class Hash>
bool HashChainHolder::update_hash_batch(Hash hash, const std::uint8_t* p, std::uint32_t avail, std::uint32_t a,
                                        std::uint32_t k) {
  // A longer batch could run past the table between two reshifts.
  if (k > kMaxUpdateHashBatch) return false;
  std::uint32_t r = std::uint32_t(std::int64_t(a) - position_base_);
  if (r >= kReshiftThreshold) {
    reshift();
    r -= kReshiftStep;
  }
  std::uint16_t* const head = head_;
  std::uint16_t* const prev = prev_;
  if (avail >= n_) {
    std::uint32_t count = std::min(k, avail - (n_ - 1));
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t h = hash(p + i);
      prev[r + i] = head[h];
      head[h] = std::uint16_t(r + i);
    }
  }
  if (head3_ && avail >= 3) {
    std::uint16_t* const head3 = head3_;
    std::uint32_t count = std::min(k, avail - 2);
    for (std::uint32_t i = 0; i < count; ++i) head3[libdeflate_hash3(p + i)] = std::uint16_t(r + i);
  }
  return true;
}

bool HashChainHolder::update_hash(std::uint32_t length, const RedefluxInput& in) {
  if (!head_) return true;
  PositionRun runs[2];
  const std::uint32_t a = in.absolute(), rem = in.remaining();
  const std::uint8_t* const cur = in.cur();
  int n = add_policy_positions(add_policy_, length, a, runs);
  return with_hash([&](auto hash) {
    for (int i = 0; i < n; ++i) {
      std::uint32_t off = runs[i].offset;
      if (off >= rem) continue;
      if (!update_hash_batch(hash, cur + off, rem - off, a + off, runs[i].count)) return false;
    }
    return true;
  });
}

[[gnu::always_inline]] inline HashChainHolder::Limits HashChainHolder::limits(std::uint32_t a) const {
  std::uint32_t reach = reaches_stream_start_ ? a : (a == 0 ? 0 : a - 1);
  if (beyond_window_matches_) {
    std::uint32_t l = std::min(reach, window_size_);
    return {false, l, l};
  }
  switch (strategy_) {
    case Strategy::Normal:
      return {false, std::min(reach, window_size_ - 261), std::min(reach, window_size_ - 262)};
    case Strategy::DistanceOneOnly: return {false, 1, 1};
    default: return {true, 0, 0};
  }
}

template <class Visit>
void HashChainHolder::walk(const RedefluxInput& in, bool with_hash3, Visit visit) const {
  const std::uint32_t c = std::uint32_t(std::int64_t(in.absolute()) - position_base_);
  with_hash([&](auto hash) { walk_as(hash, in.cur(), c, in.remaining(), with_hash3, visit); });
}

template <class Hash, class Visit>
[[gnu::always_inline]] inline void HashChainHolder::walk_as(Hash hash, const std::uint8_t* cur, std::uint32_t c,
                                                            std::uint32_t rem, bool with_hash3, Visit visit) const {
  if (with_hash3 && head3_ && rem >= 3) {
    std::uint16_t e = head3_[libdeflate_hash3(cur)];
    if (e != 0 && !visit(c - e)) return;
  }
  if (rem < n_) return;
  const std::uint16_t* const prev = prev_;
  for (std::uint16_t e = head_[hash(cur)]; e != 0; e = prev[e])
    if (!visit(c - e)) return;
}

namespace {

inline std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The longest match among the candidates a walk offers, by the rules of find_match: the
// first candidate examined may reach lim.first, the others lim.later; a longer match than
// best wins, the search ends at nice, at max_chain candidates (0: no limit) or at the first
// candidate out of reach. A candidate can only beat best when it also matches the two bytes
// ending at index best (best >= 2, and index best is inside the data), the cheap test
// before the full compare.
struct ChainSearch {
  const std::uint8_t* cur;
  std::uint32_t first, later, max_len, nice, best, best_dist = 0, examined = 0, cap;
  std::uint16_t scan_end;

  ChainSearch(const std::uint8_t* c, std::uint32_t lim_first, std::uint32_t lim_later, std::uint32_t ml,
              std::uint32_t ni, std::uint32_t b, std::uint32_t max_chain)
      : cur(c), first(lim_first), later(lim_later), max_len(ml), nice(ni), best(b),
        cap(max_chain == 0 ? 0xFFFFFFFFu : max_chain), scan_end(load_u16(c + b - 1)) {}

  // False when the search ends here.
  [[gnu::always_inline]] bool visit(std::uint32_t d, std::uint32_t limit) {
    if (d > limit) return false;
    ++examined;
    const std::uint8_t* cand = cur - d;
    if (load_u16(cand + best - 1) == scan_end) {
      const std::uint32_t len = match_length(cur, cand, max_len);
      if (len > best) {
        best = len;
        best_dist = d;
        if (best >= nice) return false;
        scan_end = load_u16(cur + best - 1);
      }
    }
    return examined < cap;
  }
  [[gnu::always_inline]] bool visit_first(std::uint32_t d) { return visit(d, examined == 0 ? first : later); }
  // The chain from head entry e (relative positions, 0 ends it) at relative position c.
  [[gnu::always_inline]] void chain(const std::uint16_t* prev, std::uint16_t e, std::uint32_t c) {
    if (e == 0 || !visit_first(c - e)) return;
    for (e = prev[e]; e != 0; e = prev[e])
      if (!visit(c - e, later)) return;
  }
  MatchOutcome outcome() const {
    if (best_dist == 0) return {MatchTag::NoMoreMatchesFound, {}};
    return MatchOutcome::success(best, best_dist);
  }
};

}  // namespace

template <class Hash>
[[gnu::always_inline]] inline MatchOutcome HashChainHolder::find_match_as(Hash hash, std::uint32_t prev_len, std::uint32_t max_chain,
                                            const RedefluxInput& in) const {
  const std::uint32_t rem = in.remaining();
  const std::uint32_t max_len = std::min(rem, kMaxMatch);
  if (max_len < std::max(prev_len + 1, n_)) return {MatchTag::NoInput, {}};
  const std::uint32_t a = in.absolute();
  const Limits lim = limits(a);
  if (lim.none) return {MatchTag::NoMoreMatchesFound, {}};
  const std::uint8_t* const cur = in.cur();
  const std::uint32_t c = std::uint32_t(std::int64_t(a) - position_base_);
  ChainSearch s(cur, lim.first, lim.later, max_len, std::min(nice_length_, max_len), std::max(prev_len, 2u),
                max_chain);
  if (head3_ && rem >= 3) {
    const std::uint16_t e = head3_[libdeflate_hash3(cur)];
    if (e != 0 && !s.visit_first(c - e)) return s.outcome();
  }
  // rem >= max_len >= n_: the main hash's bytes exist.
  s.chain(prev_, head_[hash(cur)], c);
  return s.outcome();
}

MatchOutcome HashChainHolder::find_match(std::uint32_t prev_len, std::uint32_t max_chain,
                                         const RedefluxInput& in) const {
  if (!head_) return {MatchTag::NoMoreMatchesFound, {}};
  return with_hash([&](auto hash) { return find_match_as(hash, prev_len, max_chain, in); });
}

template <class Hash>
[[gnu::always_inline]] inline MatchOutcome HashChainHolder::find_match_next_as(Hash hash, std::uint32_t prev_len, std::uint32_t max_chain,
                                                 const RedefluxInput& in) const {
  const std::uint32_t rem0 = in.remaining();
  if (rem0 == 0) return {MatchTag::NoInput, {}};
  const std::uint32_t rem = rem0 - 1;
  const std::uint32_t max_len = std::min(rem, kMaxMatch);
  if (max_len < std::max(prev_len + 1, n_)) return {MatchTag::NoInput, {}};
  const std::uint32_t a = in.absolute() + 1;
  const Limits lim = limits(a);
  if (lim.none) return {MatchTag::NoMoreMatchesFound, {}};
  const std::uint8_t* const cur = in.cur() + 1;
  ChainSearch s(cur, lim.first, lim.later, max_len, std::min(nice_length_, max_len), std::max(prev_len, 2u),
                max_chain);
  // The cursor's own position is not inserted yet; the compressor would have inserted it,
  // so when it shares the next position's hash it is the first entry (distance 1).
  const std::uint32_t h = hash(cur);
  if (hash(cur - 1) == h && !s.visit_first(1)) return s.outcome();
  s.chain(prev_, head_[h], std::uint32_t(std::int64_t(a) - position_base_));
  return s.outcome();
}

MatchOutcome HashChainHolder::find_match_next(std::uint32_t prev_len, std::uint32_t max_chain,
                                              const RedefluxInput& in) const {
  if (!head_) return {MatchTag::NoMoreMatchesFound, {}};
  return with_hash([&](auto hash) { return find_match_next_as(hash, prev_len, max_chain, in); });
}

namespace {
inline std::uint32_t code_of(const MatchOutcome& m) {
  return m.tag == MatchTag::Success ? std::uint32_t(m.ref.dist) << 8 | m.ref.len_minus_3 : 0;
}
}  // namespace

std::uint32_t HashChainHolder::find_match_code(std::uint32_t prev_len, std::uint32_t max_chain,
                                               const RedefluxInput& in) const {
  if (!head_) return 0;
  return with_hash([&](auto hash) { return code_of(find_match_as(hash, prev_len, max_chain, in)); });
}

std::uint32_t HashChainHolder::find_match_next_code(std::uint32_t prev_len, std::uint32_t max_chain,
                                                    const RedefluxInput& in) const {
  if (!head_) return 0;
  return with_hash([&](auto hash) { return code_of(find_match_next_as(hash, prev_len, max_chain, in)); });
}

Outcome<std::uint32_t> HashChainHolder::calculate_hops(const DeflateTokenReference& target,
                                                       const RedefluxInput& in) const {
  if (!head_) return make_error(ExitCode::MatchNotFound, "no match found");
  const std::uint32_t len = target.len();
  const std::uint32_t max_len = std::min(in.remaining(), kMaxMatch);
  if (max_len < len) return make_error(ExitCode::InvalidDeflate, "max_len < target_reference.len()");
  const std::uint32_t a = in.absolute();
  const std::uint32_t limit = std::min(a, window_size_);
  const std::uint8_t* cur = in.cur();
  std::uint32_t count = 0, examined = 0;
  bool found = false;
  walk(in, true, [&](std::uint32_t d) {
    if (d > limit || examined >= 65535) return false;
    ++examined;
    if (match_length(cur, cur - d, len) >= len) ++count;
    if (d >= target.dist) {
      found = d == target.dist;
      return false;
    }
    return true;
  });
  if (found) return count;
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
  const std::uint32_t need = std::max(length, 3u);
  std::uint32_t count = 0, answer = 0;
  walk(in, true, [&](std::uint32_t d) {
    if (d > limit) return false;
    if (match_length(cur, cur - d, need) >= need && ++count == hops) {
      answer = d;
      return false;
    }
    return true;
  });
  if (answer) return answer;
  return make_error(ExitCode::RecompressFailed, "no match found");
}

}  // namespace redeflux
