// The token predictor's model of a compressor's dictionary: hash chains of inserted positions,
// newest first, the match the compressor would find, and the rank ("hops") of a real
// reference among the candidates. Analysis and rebuild drive identical holders over identical
// text, so every rule here decides the correction data.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "redeflux/add_policy.hpp"
#include "redeflux/deflate_block.hpp"
#include "redeflux/error.hpp"
#include "redeflux/hash_algorithm.hpp"
#include "redeflux/parameters.hpp"
#include "redeflux/plain_text.hpp"

namespace redeflux {

inline constexpr std::uint32_t kMinMatch = 3;
inline constexpr std::uint32_t kMaxMatch = 258;
inline constexpr std::uint32_t kMaxUpdateHashBatch = 384;

enum class MatchTag : std::uint16_t { Success = 0, NoInput = 1, NoMoreMatchesFound = 2 };

struct MatchOutcome {
  MatchTag tag = MatchTag::NoMoreMatchesFound;
  DeflateTokenReference ref;

  static MatchOutcome success(std::uint32_t len, std::uint32_t dist) {
    return {MatchTag::Success, {std::uint8_t(len - 3), std::uint16_t(dist)}};
  }
  std::uint64_t packed() const {
    if (tag != MatchTag::Success) return std::uint64_t(tag);
    return std::uint64_t(ref.dist) << 16 | std::uint64_t(ref.len_minus_3) << 32;
  }
  std::string debug_text() const;
  bool operator==(const MatchOutcome&) const = default;
};

namespace chain_detail {

inline std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Number of equal leading bytes, capped at max_len: eight at a time, the first difference
// found by its lowest set bit (the bytes are loaded little-endian).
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

// The longest match among the candidates a walk offers, by the rules of find_match: the
// first candidate examined may reach lim.first, the others lim.later; a longer match than
// best wins, the search ends at nice, at max_chain candidates (0: no limit) or at the first
// candidate out of reach. A candidate can only beat best when it also matches the two bytes
// ending at index best (best >= 2, and index best is inside the data), the cheap test
// before the full compare.
//
// Chain entries are relative positions: entry e lies at win + e, d = c - e bytes back. An
// entry is out of reach (d > limit) exactly when e <= c - limit - 1, and the chain's end (0)
// always is, so one comparison with a precomputed bound ends the walk either way.
struct ChainSearch {
  const std::uint8_t* cur;
  const std::uint8_t* win;
  std::uint32_t c, first, later, stop_first, stop_later, max_len, nice, best, best_dist = 0, budget, cap;
  std::uint16_t scan_end;

  static std::uint32_t stop_of(std::uint32_t c, std::uint32_t limit) { return c > limit ? c - limit - 1 : 0; }

  [[gnu::always_inline]] ChainSearch(const std::uint8_t* cur_, std::uint32_t c_, std::uint32_t lim_first, std::uint32_t lim_later,
              std::uint32_t ml, std::uint32_t ni, std::uint32_t b, std::uint32_t max_chain)
      : cur(cur_), win(cur_ - c_), c(c_), first(lim_first), later(lim_later), stop_first(stop_of(c_, lim_first)),
        stop_later(stop_of(c_, lim_later)), max_len(ml), nice(ni), best(b),
        budget(max_chain == 0 ? 0xFFFFFFFFu : max_chain), cap(budget), scan_end(load_u16(cur_ + b - 1)) {}

  // The candidate d bytes back; false once best has reached nice.
  [[gnu::always_inline]] bool consider(const std::uint8_t* cand, std::uint32_t d) {
    if (load_u16(cand + best - 1) == scan_end) {
      const std::uint32_t len = match_length(cur, cand, max_len);
      if (len > best) {
        best = len;
        best_dist = d;
        if (best >= nice) return false;
        scan_end = load_u16(cur + best - 1);
      }
    }
    return true;
  }
  // An entry given by its distance, examined first or later as its turn comes. False when
  // the search ends here.
  [[gnu::always_inline]] bool visit_distance(std::uint32_t d) {
    if (d > (budget == cap ? first : later)) return false;
    if (!consider(cur - d, d)) return false;
    return --budget != 0;
  }
  // The chain from head entry e. The two bytes ending at index best of entry e lie at
  // scan_at + e; scan_at moves with best.
  [[gnu::always_inline]] void chain(const std::uint16_t* prev, std::uint32_t e) {
    if (e <= (budget == cap ? stop_first : stop_later)) return;
    const std::uint8_t* scan_at = win + best - 1;
    for (;;) {
      if (load_u16(scan_at + e) == scan_end) {
        const std::uint32_t len = match_length(cur, win + e, max_len);
        if (len > best) {
          best = len;
          best_dist = c - e;
          if (best >= nice) return;
          scan_end = load_u16(cur + best - 1);
          scan_at = win + best - 1;
        }
      }
      if (--budget == 0) return;
      e = prev[e];
      if (e <= stop_later) return;
    }
  }
  // 0 for no match, else dist << 8 | (len - 3).
  std::uint32_t code() const { return best_dist == 0 ? 0 : best_dist << 8 | (best - 3); }
};

}  // namespace chain_detail

class HashChainHolder {
 public:
  explicit HashChainHolder(const PredictionParameters& p);
  ~HashChainHolder();
  HashChainHolder(const HashChainHolder&) = delete;
  HashChainHolder& operator=(const HashChainHolder&) = delete;

  // False when the insertion policy asks for a run longer than one batch may be.
  bool update_hash(std::uint32_t length, const RedefluxInput& input);
  // The per-token loops call the searches and insertions below with the family's hash as
  // with_hash hands it over, once per block, so that they run inline.
  template <class F>
  decltype(auto) with_hash(F&& f) const {
    return with_hash_fn(algorithm_, std::forward<F>(f));
  }
  template <class Hash>
  bool update_hash_as(Hash hash, std::uint32_t length, const TextPlace& at);
  template <class Hash>
  std::uint32_t find_match_code_as(Hash hash, std::uint32_t prev_len, std::uint32_t max_chain,
                                   const TextPlace& at) const;
  template <class Hash>
  std::uint32_t find_match_next_code_as(Hash hash, std::uint32_t prev_len, std::uint32_t max_chain,
                                        const TextPlace& at) const;
  // Whether find_match at the position after a literal answers what find_match_next
  // answered there before the literal was inserted, when that answer was a match longer
  // than prev_len (so that the lazy search need not run twice). Not so where find_match
  // sees a first entry that find_match_next does not (LibdeflateDual's 3-byte table).
  bool next_search_carries_over() const { return head3_ == nullptr; }
  MatchOutcome find_match(std::uint32_t prev_len, std::uint32_t max_chain, const RedefluxInput& input) const;
  MatchOutcome find_match_next(std::uint32_t prev_len, std::uint32_t max_chain, const RedefluxInput& input) const;
  // The same searches for the per-token loops: 0 for anything but a match, else
  // dist << 8 | (len - 3). One register instead of a small struct assembled in memory.
  std::uint32_t find_match_code(std::uint32_t prev_len, std::uint32_t max_chain, const RedefluxInput& input) const;
  std::uint32_t find_match_next_code(std::uint32_t prev_len, std::uint32_t max_chain,
                                     const RedefluxInput& input) const;
  static DeflateTokenReference code_ref(std::uint32_t code) {
    return {std::uint8_t(code & 0xFF), std::uint16_t(code >> 8)};
  }
  Outcome<std::uint32_t> calculate_hops(const DeflateTokenReference& target, const RedefluxInput& input) const;
  Outcome<std::uint32_t> hop_match(std::uint32_t length, std::uint32_t hops, const RedefluxInput& input) const;

  std::int32_t position_base() const { return position_base_; }
  // An empty dictionary whose first insertion will be at absolute position a (before any).
  void start_at(std::uint32_t a) { position_base_ = std::int32_t(std::int64_t(a) - 8); }
  // Whether a holder that starts empty and inserts the same positions from 32 KiB + 1 before
  // a position on finds there and after exactly what this one finds: every walk stops at the
  // first entry out of the window, and chains hold positions newest first, so the entries
  // such a holder lacks are never reached. Not so with the 3-byte table, whose one entry
  // decides by its age whether the main chain is searched at all.
  bool window_is_all_history() const { return head3_ == nullptr; }
  // What update_hash does to the position base alone, on base: before receives the base
  // each reshift leaves behind. False where update_hash would fail.
  bool follow_reshifts(std::uint32_t length, const RedefluxInput& input, std::int32_t& base,
                       std::int32_t& before) const;
  // An empty dictionary on the given position base. Started on the base before the last
  // reshift, at a position after it, and given the same insertions up to a later position,
  // a holder holds what this one holds there: the reshift it then makes leaves only
  // positions after the current base, all of them inserted again.
  void start_on_base(std::int32_t base) { position_base_ = base; }
  // Relative entries, for tests.
  std::uint16_t head_entry(std::uint32_t h) const { return head_ ? head_[h] : 0; }
  std::uint16_t prev_entry(std::uint32_t r) const { return prev_ ? prev_[r] : 0; }
  std::uint16_t head3_entry(std::uint32_t h) const { return head3_ ? head3_[h] : 0; }

 private:
  struct Limits {
    bool none = false;
    std::uint32_t first = 0;
    std::uint32_t later = 0;
  };
  [[gnu::always_inline]] Limits limits(std::uint32_t a) const {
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
  template <class Hash>
  bool update_hash_batch(Hash hash, const std::uint8_t* p, std::uint32_t avail, std::uint32_t a, std::uint32_t k);
  void reshift();
  std::uint32_t hash(const std::uint8_t* p) const { return hash_at(algorithm_, p); }
  // Calls visit(distance) for every chain entry at the cursor, the 3-byte entry of
  // LibdeflateDual first, until visit answers false.
  template <class Visit>
  void walk(const RedefluxInput& in, bool with_hash3, Visit visit) const;
  template <class Hash, class Visit>
  void walk_as(Hash hash, const std::uint8_t* cur, std::uint32_t c, std::uint32_t rem, bool with_hash3,
               Visit visit) const;

  HashAlgorithm algorithm_;
  std::uint32_t n_ = 0;
  std::uint16_t* head_ = nullptr;
  std::uint16_t* prev_ = nullptr;
  std::uint16_t* head3_ = nullptr;
  std::int32_t position_base_ = -8;
  std::uint32_t window_size_ = 0;
  std::uint32_t nice_length_ = 0;
  AddPolicy add_policy_;
  Strategy strategy_ = Strategy::Normal;
  bool reaches_stream_start_ = false;
  bool beyond_window_matches_ = false;
};

inline constexpr std::uint32_t kReshiftThreshold = 65032;
inline constexpr std::uint32_t kReshiftStep = 32256;

template <class Hash>
[[gnu::always_inline]] inline bool HashChainHolder::update_hash_batch(Hash hash, const std::uint8_t* p,
                                                                      std::uint32_t avail, std::uint32_t a,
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
  std::uint32_t done3 = 0;
  if (avail >= n_) {
    const std::uint32_t count = std::min(k, avail - (n_ - 1));
    if (head3_ && n_ >= 4) {
      // Both tables in one pass (they are apart, so the order between them does not
      // matter); every position here has the four bytes the 3-byte hash can load at once.
      std::uint16_t* const head3 = head3_;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t h = hash(p + i);
        prev[r + i] = head[h];
        head[h] = std::uint16_t(r + i);
        head3[libdeflate_hash3_of4(p + i)] = std::uint16_t(r + i);
      }
      done3 = count;
    } else {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t h = hash(p + i);
        prev[r + i] = head[h];
        head[h] = std::uint16_t(r + i);
      }
    }
  }
  if (head3_ && avail >= 3) {
    std::uint16_t* const head3 = head3_;
    const std::uint32_t count = std::min(k, avail - 2);
    for (std::uint32_t i = done3; i < count; ++i) head3[libdeflate_hash3(p + i)] = std::uint16_t(r + i);
  }
  return true;
}

template <class Hash>
[[gnu::always_inline]] inline bool HashChainHolder::update_hash_as(Hash hash, std::uint32_t length,
                                                                   const TextPlace& at) {
  if (!head_) return true;
  const std::uint32_t a = at.a, rem = at.rem;
  const std::uint8_t* const cur = at.cur;
  // A literal, and every position of a reference under AllPositions: one run from the cursor.
  if (length == 1 && add_policy_.tag != AddPolicyTag::FirstExceptBlockTail)
    return update_hash_batch(hash, cur, rem, a, 1);
  PositionRun runs[2];
  const int n = add_policy_positions(add_policy_, length, a, runs);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t off = runs[i].offset;
    if (off >= rem) continue;
    if (!update_hash_batch(hash, cur + off, rem - off, a + off, runs[i].count)) return false;
  }
  return true;
}

template <class Hash>
[[gnu::always_inline]] inline std::uint32_t HashChainHolder::find_match_code_as(Hash hash, std::uint32_t prev_len,
                                                                                std::uint32_t max_chain,
                                                                                const TextPlace& at) const {
  if (!head_) return 0;
  const std::uint32_t rem = at.rem;
  const std::uint32_t max_len = std::min(rem, kMaxMatch);
  if (max_len < std::max(prev_len + 1, n_)) return 0;
  const std::uint32_t a = at.a;
  const Limits lim = limits(a);
  if (lim.none) return 0;
  const std::uint8_t* const cur = at.cur;
  const std::uint32_t c = std::uint32_t(std::int64_t(a) - position_base_);
  chain_detail::ChainSearch s(cur, c, lim.first, lim.later, max_len, std::min(nice_length_, max_len),
                              std::max(prev_len, 2u), max_chain);
  // rem >= max_len >= n_ (4 with the 3-byte table): the main hash's bytes exist, and the
  // 3-byte hash can load four.
  if (head3_ && n_ >= 4) {
    const std::uint16_t e = head3_[libdeflate_hash3_of4(cur)];
    if (e != 0 && !s.visit_distance(c - e)) return s.code();
  }
  s.chain(prev_, head_[hash(cur)]);
  return s.code();
}

template <class Hash>
[[gnu::always_inline]] inline std::uint32_t HashChainHolder::find_match_next_code_as(
    Hash hash, std::uint32_t prev_len, std::uint32_t max_chain, const TextPlace& at) const {
  if (!head_) return 0;
  const std::uint32_t rem0 = at.rem;
  if (rem0 == 0) return 0;
  const std::uint32_t rem = rem0 - 1;
  const std::uint32_t max_len = std::min(rem, kMaxMatch);
  if (max_len < std::max(prev_len + 1, n_)) return 0;
  const std::uint32_t a = at.a + 1;
  const Limits lim = limits(a);
  if (lim.none) return 0;
  const std::uint8_t* const cur = at.cur + 1;
  chain_detail::ChainSearch s(cur, std::uint32_t(std::int64_t(a) - position_base_), lim.first, lim.later, max_len,
                              std::min(nice_length_, max_len), std::max(prev_len, 2u), max_chain);
  // The cursor's own position is not inserted yet; the compressor would have inserted it,
  // so when it shares the next position's hash it is the first entry (distance 1).
  const std::uint32_t h = hash(cur);
  if (hash(cur - 1) == h && !s.visit_distance(1)) return s.code();
  s.chain(prev_, head_[h]);
  return s.code();
}

}  // namespace redeflux
