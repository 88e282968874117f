// The predictor's token loops against the prediction rule written out with the holder's own
// searches: a block made of exactly the tokens the rule predicts needs no token correction,
// and rebuilds from its record, for lazy settings with and without zlib's hand-over, a nice
// length below the lazy limit, the 3-byte table of LibdeflateDual and greedy search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redeflux/range_coder.hpp"
#include "redeflux/test_oracles.hpp"
#include "redeflux/token_predictor.hpp"

namespace redeflux {
namespace {

using test::Bytes;
using K = CorrectionKind;

// What the predictor predicts at each position, step by step from the rule: a literal at
// the stream's first byte and where fewer than three bytes remain, else the search's match;
// a lazy search one position on that finds longer makes it a literal (and with zlib's
// hand-over is taken at the next position); 3-byte matches beyond len3_max_distance are
// literals. Returns the tokens of one block over the whole text.
std::vector<DeflateToken> rule_tokens(const PredictionParameters& p, const PlainText& text) {
  HashChainHolder holder(p);
  std::vector<DeflateToken> out;
  MatchOutcome pending;
  bool have_pending = false;
  for (std::uint32_t pos = 0; pos < text.size();) {
    const RedefluxInput in{&text, pos};
    DeflateToken tok = DeflateToken::literal(text.bytes[pos]);
    const bool tail = p.add_policy.tag == AddPolicyTag::FirstExceptBlockTail && pos % 4096 >= 4093;
    if (pos != 0 && in.remaining() >= 3 && !tail) {
      MatchOutcome cand = have_pending ? pending : holder.find_match(0, p.max_chain, in);
      have_pending = false;
      bool take = cand.tag == MatchTag::Success && !(cand.ref.len() == 3 && cand.ref.dist > p.len3_max_distance);
      const LazyMatching& lz = p.lazy_matching;
      if (take && lz.lazy && cand.ref.len() < lz.max_lazy && in.remaining() >= cand.ref.len() + 2) {
        const std::uint32_t chain =
            p.zlib_search_limits && cand.ref.len() >= lz.good_length ? p.max_chain / 4 : p.max_chain;
        const MatchOutcome next = holder.find_match_next(cand.ref.len(), chain, in);
        if (next.tag == MatchTag::Success && next.ref.len() > cand.ref.len()) {
          take = false;
          if (p.zlib_search_limits) {
            pending = next;
            have_pending = true;
          }
        }
      }
      if (take) tok = DeflateToken::reference(cand.ref.len(), cand.ref.dist);
    }
    holder.update_hash(tok.len(), in);
    pos += tok.len();
    out.push_back(tok);
  }
  return out;
}

PredictionParameters lazy_params(std::uint16_t good, std::uint16_t max_lazy, std::uint32_t nice, std::uint32_t chain,
                                 bool hand_over, HashAlgorithm hash = HashAlgorithm::zlib(0x7FFF, 5)) {
  PredictionParameters p;
  p.window_bits = 15;
  p.nice_length = nice;
  p.max_chain = chain;
  p.block_token_limit = 65535;
  p.len3_max_distance = 4096;
  p.lazy_matching = {true, good, max_lazy};
  p.zlib_search_limits = hand_over;
  p.hash_algorithm = hash;
  p.add_policy = {AddPolicyTag::AllPositions, 0};
  p.block_type_mix = BlockTypeMix::StaticOnly;
  return p;
}

TEST(RedefluxTokenLoops, ThePredictedTokensNeedNoCorrection) {
  struct Case {
    std::string name;
    PredictionParameters params;
  };
  std::vector<Case> cases = {
      {"zlib 6 without hand-over", lazy_params(8, 16, 128, 128, false)},
      {"zlib 6 with hand-over", lazy_params(8, 16, 128, 128, true)},
      {"zlib 9 without hand-over", lazy_params(32, 258, 258, 4096, false)},
      {"nice below the lazy limit", lazy_params(4, 64, 12, 32, false)},
      {"LibdeflateDual without hand-over", lazy_params(8, 16, 128, 36, false, HashAlgorithm::of(HashTag::LibdeflateDual))},
      {"zlib-ng hash, short chains", lazy_params(4, 8, 16, 4, false, HashAlgorithm::of(HashTag::ZlibNgMul4))},
  };
  Case greedy{"greedy", lazy_params(0, 0, 258, 8, false)};
  greedy.params.lazy_matching = {};
  cases.push_back(greedy);
  Case tail{"block tails as literals", lazy_params(8, 16, 128, 128, false)};
  tail.params.add_policy = {AddPolicyTag::FirstExceptBlockTail, 0};
  cases.push_back(tail);

  PlainText text;
  text.bytes = test::mixed_data(60000, 9);
  for (const Case& c : cases) {
    DeflateBlock block;
    block.kind = BlockKind::StaticHuffman;
    block.final = true;
    block.tokens = rule_tokens(c.params, text);
    std::size_t refs = 0;
    for (const DeflateToken& t : block.tokens) refs += t.is_reference();
    ASSERT_GT(refs, 1000u) << c.name;

    TokenPredictor predictor(c.params);
    CorrectionEncoder enc;
    RedefluxInput in{&text, 0};
    ASSERT_TRUE(predictor.predict_block(block, enc, in, true).ok()) << c.name;
    EXPECT_TRUE(in.at_end()) << c.name;
    for (const CorrectionEntry& e : enc.entries()) {
      const K kind = K(e.kind);
      if (kind == K::LiteralMisprediction || kind == K::ReferenceMisprediction || kind == K::ReferenceLength ||
          kind == K::DistanceHops || kind == K::DistanceHopsAfterLength) {
        EXPECT_EQ(e.tag, 0) << c.name << ": a correction of kind " << int(e.kind) << " = " << e.amount;
      }
    }
    enc.record(K::EndOfBatch, 0);
    const std::vector<std::uint8_t> coded = enc.finish();

    TokenPredictor again(c.params);
    CorrectionDecoder dec(coded.data(), coded.size());
    RedefluxInput back{&text, 0};
    auto rebuilt = again.recreate_block(dec, back);
    ASSERT_TRUE(rebuilt.ok()) << c.name << ": " << rebuilt.error().text();
    EXPECT_TRUE(rebuilt->tokens == block.tokens) << c.name;
    EXPECT_TRUE(back.at_end()) << c.name;
  }
}

}  // namespace
}  // namespace redeflux
