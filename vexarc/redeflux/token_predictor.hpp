// The model of a Deflate compressor that both sides replay over the same inflated bytes: at
// each position it predicts what the compressor would emit, and per block its type, size and
// end. The analysis records where a real block differs; the rebuild reads those differences
// back and produces the block again. Every rule and tie-break is part of the stored format.
#pragma once
#include <atomic>
#include <cstdint>

#include "redeflux/deflate_block.hpp"
#include "redeflux/error.hpp"
#include "redeflux/hash_chain.hpp"
#include "redeflux/parameters.hpp"
#include "redeflux/plain_text.hpp"
#include "redeflux/range_coder.hpp"
#include "redeflux/tree_predictor.hpp"

namespace redeflux {

class TokenPredictor {
 public:
  explicit TokenPredictor(const PredictionParameters& p);

  Status predict_block(const DeflateBlock& block, CorrectionEncoder& enc, RedefluxInput& in, bool last);
  // Only as many tokens as the cursor has bytes left are ever produced.
  Outcome<DeflateBlock> recreate_block(CorrectionDecoder& dec, RedefluxInput& in);
  Outcome<DeflateTokenReference> repredict_reference(const RedefluxInput& in);
  // Only the dictionary insertions predict_block makes for the block (from its token or
  // stored byte `from`), so that another predictor can take up at the next block; false
  // where predict_block would stop with an error.
  bool replay_block(const DeflateBlock& block, RedefluxInput& in, std::size_t from = 0);
  // The same walk, following only the dictionary's position base (HashChainHolder::follow_reshifts).
  bool follow_reshifts(const DeflateBlock& block, RedefluxInput& in, std::int32_t& base, std::int32_t& before) const;
  std::int32_t dictionary_base() const { return holder_.position_base(); }
  void start_dictionary_on_base(std::int32_t base) { holder_.start_on_base(base); }
  void start_dictionary_at(std::uint32_t absolute) { holder_.start_at(absolute); }
  bool window_is_all_history() const { return holder_.window_is_all_history(); }

  // Seen every few MiB while tokens are replayed; a set flag ends the call with an error.
  void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }

 private:
  struct Prediction {
    bool literal = true;
    DeflateTokenReference ref;
  };
  // 0 for a literal, else the reference as HashChainHolder::find_match_code gives it.
  template <class Hash>
  std::uint32_t predict_next(Hash hash, const TextPlace& at);
  // The token loops of the two block steps, run with the family's hash inline.
  template <class Hash>
  Status predict_tokens(Hash hash, const DeflateBlock& block, CorrectionEncoder& enc, RedefluxInput& in);
  template <class Hash>
  Status recreate_tokens(Hash hash, CorrectionDecoder& dec, RedefluxInput& in, DeflateBlock& block,
                         std::uint64_t target);
  static Prediction prediction(std::uint32_t code) {
    if (code == 0) return {};
    return {false, HashChainHolder::code_ref(code)};
  }
  std::uint32_t predicted_type() const;
  [[gnu::always_inline]] void count(const DeflateToken& t);
  bool cancelled(std::uint32_t pos);

  PredictionParameters params_;
  HashChainHolder holder_;
  // A lazy match the search found one position ahead (0: none), taken at the next token.
  std::uint32_t pending_code_ = 0;
  // Without zlib's hand-over, the match the lazy search found one position ahead (0: none)
  // and the absolute position + 1 it is for: the search there after a literal would find
  // it again (HashChainHolder::next_search_carries_over).
  std::uint32_t carried_code_ = 0;
  std::uint32_t carried_at_ = 0;
  BlockFrequencies freq_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::uint32_t next_cancel_check_ = 0;
};

}  // namespace redeflux
