/*
 * Turns the tokens of a Deflate block into correction data and back. Each token is predicted from
 * the plain text by a hash-chain matcher (holder_) under PredictionParameters, and only its
 * departures from that prediction are recorded. predict_block and recreate_block make the same
 * predictions in the same order and update the hash by the same token lengths, so the matcher's
 * state, the lazy-match carry-overs and the symbol counts (freq_) match on both sides. Blocks must
 * therefore come in stream order on one predictor. replay_block and follow_reshifts move through a
 * block without recording anything.
 */
#include "redeflux/token_predictor.hpp"

#include <algorithm>
#include <new>

#include "redeflux/deflate_constants.hpp"

namespace redeflux {

namespace {

using K = CorrectionKind;

// Block type numbers, recorded through delta_encode against predicted_type().
constexpr std::uint32_t kTypeDynamic = 0, kTypeStored = 1, kTypeStatic = 2;
// 4 MiB of text positions between two reads of the cancel flag.
constexpr std::uint32_t kCancelStep = 4u << 20;

// Every kind other than Stored and StaticHuffman counts as dynamic.
std::uint32_t type_number(BlockKind k) {
  return k == BlockKind::Stored ? kTypeStored : k == BlockKind::StaticHuffman ? kTypeStatic : kTypeDynamic;
}

// Appends text to the error's message and adds the caller's place through at().
RedefluxError extended(RedefluxError e, const std::string& text, Where where = Where::current()) {
  e.message += text;
  e.at(where);
  return e;
}

// Returned whenever the hash holder refuses an update.
RedefluxError batch_error(Where where = Where::current()) {
  return make_error(ExitCode::RecompressFailed, "hash update longer than one batch", where);
}

// The cursor of a token loop, kept in locals (stores of token bytes could otherwise alias the
// text's fields); the position goes back to the caller's cursor however the loop ends.
class LoopCursor {
 public:
  // delta_ is the absolute position of index 0, so place() gives pos + delta_ as the absolute
  // position without going back through the text object.
  explicit LoopCursor(RedefluxInput& in)
      : in_(in), base_(in.data->data()), size_(in.data->size()), delta_(in.data->absolute(0)), pos(in.pos) {}
  // Runs on every return, the early error returns included, so in.pos ends after the last token
  // that was handled.
  ~LoopCursor() { in_.pos = pos; }
  LoopCursor(const LoopCursor&) = delete;
  LoopCursor& operator=(const LoopCursor&) = delete;

  TextPlace place() const { return {base_ + pos, std::uint32_t(size_ - pos), pos + delta_}; }
  bool at_end() const { return pos >= size_; }
  // The caller's cursor at this position, for the steps that take one.
  RedefluxInput input() const { return {in_.data, pos}; }

 private:
  RedefluxInput& in_;
  const std::uint8_t* const base_;
  const std::size_t size_;
  const std::uint32_t delta_;

 public:
  std::uint32_t pos;
};

}  // namespace

// The holder is built from the same parameters, so its chain limits match params_.
TokenPredictor::TokenPredictor(const PredictionParameters& p) : params_(p), holder_(p) {}

std::uint32_t TokenPredictor::predicted_type() const {
  switch (params_.block_type_mix) {
    case BlockTypeMix::StaticOnly: return kTypeStatic;
    case BlockTypeMix::StoredOnly: return kTypeStored;
    default: return kTypeDynamic;
  }
}

// Reads the flag at most once per kCancelStep positions; for example, after a check at 0 the next
// one is at 4194304. Without a cancel pointer it never stops the loop.
bool TokenPredictor::cancelled(std::uint32_t pos) {
  if (pos < next_cancel_check_) return false;
  next_cancel_check_ = pos + kCancelStep;
  return cancel_ && cancel_->load(std::memory_order_relaxed);
}

// Counts the symbols that predict_tree and recreate_tree read. A reference adds its length symbol,
// 257 plus its length code, and its distance code.
[[gnu::always_inline]] inline void TokenPredictor::count(const DeflateToken& t) {
  if (!t.is_reference()) {
    ++freq_.literals[t.value];
    return;
  }
  ++freq_.literals[257 + kLengthCode[t.value]];
  ++freq_.distances[dist_code(t.dist)];
}

// Out of line: the chain walks inside keep their state in registers, which they do not in
// the whole token loop.
template <class Hash>
[[gnu::noinline]] std::uint32_t TokenPredictor::predict_next(Hash hash, const TextPlace& at) {
  // Returns 0, meaning a literal, at position 0, with fewer than 3 bytes left, or under
  // FirstExceptBlockTail at the last three positions of each 4096 window. For example, a = 8189
  // gives 8189 % 4096 = 4093.
  const std::uint32_t a = at.a;
  if (a == 0 || at.rem < 3 ||
      (params_.add_policy.tag == AddPolicyTag::FirstExceptBlockTail && a % 4096 >= 4093))
    return 0;
  std::uint32_t cand;
  // Under zlib limits, the longer match found by the lazy search at the previous position is used
  // here without a new search.
  if (pending_code_ != 0) {
    cand = pending_code_;
    pending_code_ = 0;
  } else if (carried_code_ != 0 && carried_at_ == a + 1) {
    cand = carried_code_;
  } else {
    cand = holder_.find_match_code_as(hash, 0, params_.max_chain, at);
    if (cand == 0) return 0;
  }
  const DeflateTokenReference ref = HashChainHolder::code_ref(cand);
  const std::uint32_t len = ref.len();
  // A length-3 match farther than len3_max_distance is predicted as a literal.
  if (len == 3 && ref.dist > params_.len3_max_distance) return 0;
  const LazyMatching& lz = params_.lazy_matching;
  // Lazy step: search the next position as well. With zlib limits and len >= good_length the chain
  // is quartered; for example, max_chain 128 gives 32.
  if (lz.lazy && len < lz.max_lazy && at.rem >= len + 2) {
    const std::uint32_t chain =
        params_.zlib_search_limits && len >= lz.good_length ? params_.max_chain / 4 : params_.max_chain;
    const std::uint32_t next = holder_.find_match_next_code_as(hash, len, chain, at);
    // A longer match one byte on makes this position a literal. The match found there is kept for
    // the next call so it need not be searched again.
    if (next != 0 && HashChainHolder::code_ref(next).len() > len) {
      if (params_.zlib_search_limits) {
        pending_code_ = next;
      } else if (len < params_.nice_length && holder_.next_search_carries_over()) {
        // The full search at a + 1 (best from 2, the same budget) meets the same entries
        // and, as nothing up to len stops it early, ends on the same longest match.
        carried_code_ = next;
        carried_at_ = a + 2;
      }
      return 0;
    }
  }
  return cand;
}

// Used when a literal was predicted but a reference is needed. It first searches with the normal
// chain budget, then again with 4096. pending_code_ is cleared because the lazy choice it held no
// longer applies.
Outcome<DeflateTokenReference> TokenPredictor::repredict_reference(const RedefluxInput& in) {
  if (in.absolute() == 0 || in.remaining() < 3)
    return make_error(ExitCode::PredictionFailure, "Not enough space left to find a reference");
  MatchOutcome m = holder_.find_match(0, params_.max_chain, in);
  pending_code_ = 0;
  if (m.tag == MatchTag::Success) return m.ref;
  m = holder_.find_match(0, 4096, in);
  if (m.tag == MatchTag::Success) return m.ref;
  return make_error(ExitCode::PredictionFailure, "Didnt find a match " + m.debug_text());
}

// For each token it records whether the literal or reference choice was wrong, then the length
// difference and the chain hops to the real distance. After that the token's bytes go into the
// hash, exactly as recreate_tokens does it.
template <class Hash>
Status TokenPredictor::predict_tokens(Hash hash, const DeflateBlock& block, CorrectionEncoder& enc, RedefluxInput& in) {
  LoopCursor at(in);
  for (std::size_t index = 0; index < block.tokens.size(); ++index) {
    const DeflateToken& tok = block.tokens[index];
    if (cancelled(at.pos)) return make_error(ExitCode::RecompressFailed, kCancelledText);
    const TextPlace place = at.place();
    Prediction p = prediction(predict_next(hash, place));
    if (p.literal) {
      enc.record(K::LiteralMisprediction, tok.is_reference() ? 1 : 0);
      if (tok.is_reference()) {
        auto r = repredict_reference(at.input());
        if (!r)
          return extended(std::move(r.error()), "repredict_reference target=" + tok.ref().debug_text() +
                                                    " index=" + std::to_string(index));
        p.ref = *r;
      }
    } else {
      enc.record(K::ReferenceMisprediction, tok.is_reference() ? 0 : 1);
    }
    if (tok.is_reference()) {
      const DeflateTokenReference real = tok.ref();
      enc.record(K::ReferenceLength, delta_encode(real.len(), p.ref.len()));
      if (real.len() == p.ref.len() && real.dist == p.ref.dist) {
        enc.record(K::DistanceHops, 0);
      } else {
        auto hops = holder_.calculate_hops(real, at.input());
        if (!hops)
          return extended(std::move(hops.error()),
                          "calculate_hops p=" + p.ref.debug_text() + ", t=" + real.debug_text());
        // When the length also differs the hop count is stored minus one; recreate_tokens adds the
        // one back.
        if (real.len() == p.ref.len()) enc.record(K::DistanceHops, *hops);
        else enc.record(K::DistanceHopsAfterLength, *hops - 1);
      }
    }
    const std::uint32_t len = tok.len();
    // Checked before the hash update, which would otherwise read past the text.
    if (len > place.rem) return make_error(ExitCode::InvalidDeflate, "token runs past the plain text");
    if (!holder_.update_hash_as(hash, len, place)) return batch_error();
    at.pos += len;
    count(tok);
  }
  return Done{};
}

// FinalBlock records 1 only when the flag disagrees with the text having ended.
Status TokenPredictor::predict_block(const DeflateBlock& block, CorrectionEncoder& enc, RedefluxInput& in,
                                     bool last) {
  pending_code_ = 0;
  enc.record(K::BlockType, delta_encode(type_number(block.kind), predicted_type()));
  if (block.kind == BlockKind::Stored) {
    // Stored bytes enter the hash one at a time.
    enc.record(K::StoredLength, delta_encode(std::uint32_t(block.stored.size()), 65535));
    for (std::size_t i = 0; i < block.stored.size(); ++i) {
      if (!holder_.update_hash(1, in)) return batch_error();
      in.advance(1);
    }
    enc.record(K::FinalBlock, block.final != in.at_end() ? 1 : 0);
    return Done{};
  }
  const std::uint64_t n = block.tokens.size();
  const std::uint64_t limit = params_.block_token_limit;
  // 0 stands for a full block, or for a last block that ends with the text; any other count is
  // stored as n + 1. For example, limit 1000, n 400, not last gives 401.
  enc.record(K::TokenCount, n == limit || (last && n <= limit) ? 0 : std::uint32_t(n + 1));
  freq_.reset();
  // with_hash hands over the hash variant in use; freq_ is reset first so the tree sees only this
  // block's symbols.
  Status tokens = holder_.with_hash([&](auto hash) { return predict_tokens(hash, block, enc, in); });
  if (!tokens) return tokens;
  if (block.kind == BlockKind::DynamicHuffman) {
    Status s = predict_tree(freq_, block.header, enc);
    if (!s) return std::move(s.error().at());
  }
  enc.record(K::FinalBlock, block.final != in.at_end() ? 1 : 0);
  return Done{};
}

// Brings the hash state through a block from token or byte index from on, recording nothing. It
// returns false when a token runs past the text or the holder refuses.
bool TokenPredictor::replay_block(const DeflateBlock& block, RedefluxInput& in, std::size_t from) {
  if (block.kind == BlockKind::Stored) {
    for (std::size_t i = from; i < block.stored.size(); ++i) {
      if (!holder_.update_hash(1, in)) return false;
      in.advance(1);
    }
    return true;
  }
  for (std::size_t i = from; i < block.tokens.size(); ++i) {
    const std::uint32_t len = block.tokens[i].len();
    if (len > in.remaining() || !holder_.update_hash(len, in)) return false;
    in.advance(len);
  }
  return true;
}

// base and before are carried in and out across blocks. On false, in.pos is left at the token that
// failed.
bool TokenPredictor::follow_reshifts(const DeflateBlock& block, RedefluxInput& in, std::int32_t& base,
                                     std::int32_t& before) const {
  if (block.kind == BlockKind::Stored) {
    for (std::size_t i = 0; i < block.stored.size(); ++i) {
      if (!holder_.follow_reshifts(1, in, base, before)) return false;
      in.advance(1);
    }
    return true;
  }
  // A reshift can only come at a token some of whose positions lie kReshiftThreshold or more
  // past the base; the tokens before that one move the cursor and nothing else (a token's
  // runs never exceed one batch: a reference is at most 258 long). The cursor stays in
  // locals through those.
  const std::size_t size = in.data->size();
  const std::uint32_t delta = in.data->absolute(0);
  std::uint32_t pos = in.pos;
  std::int64_t edge = std::int64_t(base) + kReshiftThreshold;
  for (const DeflateToken& tok : block.tokens) {
    const std::uint32_t len = tok.len();
    if (len > std::uint32_t(size - pos)) {
      in.pos = pos;
      return false;
    }
    // Kept in 32 bits, like the text's absolute positions.
    const std::int64_t a = std::uint32_t(pos + delta);
    // A token lying wholly inside [base, edge) cannot reshift, so only the cursor moves.
    if (a + len - 1 < edge && a >= base) {
      pos += len;
      continue;
    }
    in.pos = pos;
    if (!holder_.follow_reshifts(len, in, base, before)) return false;
    edge = std::int64_t(base) + kReshiftThreshold;
    pos += len;
  }
  in.pos = pos;
  return true;
}

// The mirror of predict_tokens, reading the decisions back in the same order. It stops after
// target tokens or at the end of the text.
template <class Hash>
Status TokenPredictor::recreate_tokens(Hash hash, CorrectionDecoder& dec, RedefluxInput& in, DeflateBlock& block,
                                       std::uint64_t target) {
  LoopCursor at(in);
  for (std::uint64_t index = 0; index < target && !at.at_end(); ++index) {
    if (cancelled(at.pos)) return make_error(ExitCode::RecompressFailed, kCancelledText);
    const TextPlace place = at.place();
    Prediction p = prediction(predict_next(hash, place));
    bool literal = false;
    if (p.literal) {
      if (dec.decode(K::LiteralMisprediction) == 0) {
        literal = true;
      } else {
        auto r = repredict_reference(at.input());
        if (!r) return extended(std::move(r.error()), "repredict_reference token_count=" + std::to_string(index));
        p.ref = *r;
      }
    } else if (dec.decode(K::ReferenceMisprediction) != 0) {
      literal = true;
    }
    DeflateToken tok;
    if (literal) {
      // A literal is the byte at the cursor, which the text already holds.
      tok = DeflateToken::literal(*place.cur);
    } else {
      // Decoded values are range-checked, since damaged correction data can decode to anything.
      const std::int64_t len = delta_decode(dec.decode(K::ReferenceLength), p.ref.len());
      if (len < 3 || len > 258 || std::uint64_t(len) > place.rem)
        return make_error(ExitCode::RecompressFailed, "rebuilt reference length is out of range");
      std::uint32_t dist = p.ref.dist;
      if (std::uint32_t(len) != p.ref.len()) {
        const std::uint32_t v = dec.decode(K::DistanceHopsAfterLength);
        // 0xFFFFFFFF would wrap to 0 after the + 1 below.
        if (v == 0xFFFFFFFFu) return make_error(ExitCode::RecompressFailed, "rebuilt hop count is out of range");
        auto d = holder_.hop_match(std::uint32_t(len), v + 1, at.input());
        if (!d) return extended(std::move(d.error()), "hop_match l=" + std::to_string(len) + " " + p.ref.debug_text());
        dist = *d;
      } else {
        const std::uint32_t h = dec.decode(K::DistanceHops);
        if (h != 0) {
          auto d = holder_.hop_match(std::uint32_t(len), h, at.input());
          if (!d) return extended(std::move(d.error()), "recalculate_distance token " + std::to_string(index));
          dist = *d;
        }
      }
      // The distance must reach no farther back than 32768 bytes and no farther than the start of
      // the loaded text.
      if (dist == 0 || dist > 32768 || dist > at.pos)
        return make_error(ExitCode::RecompressFailed, "rebuilt distance is out of range");
      tok = DeflateToken::reference(std::uint32_t(len), dist);
    }
    const std::uint32_t len = tok.len();
    if (!holder_.update_hash_as(hash, len, place)) return batch_error();
    at.pos += len;
    count(tok);
    block.tokens.push_back(tok);
  }
  return Done{};
}

// Reads the block in the same order predict_block wrote it: the type, then the stored length or
// the token count, the tokens, the tree for a dynamic block, and the final flag.
Outcome<DeflateBlock> TokenPredictor::recreate_block(CorrectionDecoder& dec, RedefluxInput& in) {
  pending_code_ = 0;
  DeflateBlock block;
  const std::int64_t type = delta_decode(dec.decode(K::BlockType), predicted_type());
  if (type == kTypeStored) {
    block.kind = BlockKind::Stored;
    const std::int64_t len = delta_decode(dec.decode(K::StoredLength), 65535);
    if (len < 0 || len > 65535 || std::uint64_t(len) > in.remaining())
      return make_error(ExitCode::InvalidDeflate, "Invalid stored block len");
    block.stored.assign(in.cur(), in.cur() + len);
    for (std::int64_t i = 0; i < len; ++i) {
      if (!holder_.update_hash(1, in)) return batch_error();
      in.advance(1);
    }
    // The final flag is the text's end, flipped when the recorded disagreement bit is set.
    block.final = in.at_end() != (dec.decode(K::FinalBlock) != 0);
    return block;
  }
  if (type != kTypeDynamic && type != kTypeStatic) return make_error(ExitCode::InvalidDeflate, "Invalid block type");
  block.kind = type == kTypeDynamic ? BlockKind::DynamicHuffman : BlockKind::StaticHuffman;
  const std::uint32_t tc = dec.decode(K::TokenCount);
  // 0 means up to block_token_limit, ended early by the end of the text; any other value is the
  // count plus one.
  const std::uint64_t target = tc == 0 ? params_.block_token_limit : std::uint64_t(tc) - 1;
  try {
    // Never more tokens than bytes left, whatever the count says; a damaged count that asks
    // for more than a real block holds grows the list as tokens come.
    block.tokens.reserve(std::size_t(std::min<std::uint64_t>({target, in.remaining(), std::uint64_t(1) << 22})));
  } catch (const std::bad_alloc&) {
    return make_error(ExitCode::OutOfMemory, "Out of memory");
  }
  freq_.reset();
  Status tokens = holder_.with_hash([&](auto hash) { return recreate_tokens(hash, dec, in, block, target); });
  if (!tokens) return std::move(tokens.error());
  if (block.kind == BlockKind::DynamicHuffman) {
    auto h = recreate_tree(freq_, dec);
    if (!h) return std::move(h.error().at());
    block.header = std::move(*h);
  }
  block.final = in.at_end() != (dec.decode(K::FinalBlock) != 0);
  return block;
}

}  // namespace redeflux
