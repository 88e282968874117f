// The token predictor's model of a compressor's dictionary: hash chains of inserted positions,
// newest first, the match the compressor would find, and the rank ("hops") of a real
// reference among the candidates. Analysis and rebuild drive identical holders over identical
// text, so every rule here decides the correction data.
#pragma once
#include <cstdint>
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

class HashChainHolder {
 public:
  explicit HashChainHolder(const PredictionParameters& p);
  ~HashChainHolder();
  HashChainHolder(const HashChainHolder&) = delete;
  HashChainHolder& operator=(const HashChainHolder&) = delete;

  // False when the insertion policy asks for a run longer than one batch may be.
  bool update_hash(std::uint32_t length, const RedefluxInput& input);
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

 private:
  struct Limits {
    bool none = false;
    std::uint32_t first = 0;
    std::uint32_t later = 0;
  };
  Limits limits(std::uint32_t a) const;
  // Calls f with a functor of the family's hash, so the hot loops below run it inline.
  template <class F>
  decltype(auto) with_hash(F&& f) const;
  template <class Hash>
  bool update_hash_batch(Hash hash, const std::uint8_t* p, std::uint32_t avail, std::uint32_t a, std::uint32_t k);
  template <class Hash>
  MatchOutcome find_match_as(Hash hash, std::uint32_t prev_len, std::uint32_t max_chain,
                             const RedefluxInput& input) const;
  template <class Hash>
  MatchOutcome find_match_next_as(Hash hash, std::uint32_t prev_len, std::uint32_t max_chain,
                                  const RedefluxInput& input) const;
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

}  // namespace redeflux
