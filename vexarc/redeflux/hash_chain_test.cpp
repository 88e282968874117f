// The holder's searches against a plain walk of its own tables by the matching rules, over
// every hash family, limit and budget; the reshift against the entry-wise rule; and the
// lazy search's answer against the full search one position on.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "redeflux/hash_chain.hpp"
#include "redeflux/test_oracles.hpp"

namespace redeflux {
namespace {

using test::Bytes;

// The rules of find_match and find_match_next, one entry at a time, byte by byte.
struct PlainSearch {
  const HashChainHolder& h;
  const PredictionParameters& p;

  std::uint32_t n() const { return hash_bytes_needed(p.hash_algorithm.tag); }

  struct Limits {
    bool none;
    std::uint32_t first, later;
  };
  Limits limits(std::uint32_t a) const {
    const std::uint32_t window = 1u << std::min<std::uint32_t>(p.window_bits, 15);
    const std::uint32_t reach = p.reaches_stream_start ? a : (a == 0 ? 0 : a - 1);
    if (p.beyond_window_matches) return {false, std::min(reach, window), std::min(reach, window)};
    if (p.strategy == Strategy::Normal) return {false, std::min(reach, window - 261), std::min(reach, window - 262)};
    if (p.strategy == Strategy::DistanceOneOnly) return {false, 1, 1};
    return {true, 0, 0};
  }

  // cur: the position searched; entries: its candidates' distances in walk order.
  MatchOutcome search(const std::uint8_t* cur, std::uint32_t a, std::uint32_t rem, std::uint32_t prev_len,
                      std::uint32_t max_chain, const std::vector<std::uint32_t>& entries) const {
    const std::uint32_t max_len = std::min(rem, kMaxMatch);
    if (max_len < std::max(prev_len + 1, n())) return {MatchTag::NoInput, {}};
    const Limits lim = limits(a);
    if (lim.none) return {MatchTag::NoMoreMatchesFound, {}};
    const std::uint32_t nice = std::min(p.nice_length, max_len);
    std::uint32_t best = std::max(prev_len, 2u), best_d = 0, examined = 0;
    for (std::uint32_t d : entries) {
      if (d > (examined == 0 ? lim.first : lim.later)) break;
      ++examined;
      std::uint32_t len = 0;
      while (len < max_len && cur[len] == cur[std::ptrdiff_t(len) - std::ptrdiff_t(d)]) ++len;
      if (len > best) {
        best = len;
        best_d = d;
        if (best >= nice) break;
      }
      if (max_chain != 0 && examined >= max_chain) break;
    }
    if (best_d == 0) return {MatchTag::NoMoreMatchesFound, {}};
    return MatchOutcome::success(best, best_d);
  }

  std::vector<std::uint32_t> chain(std::uint32_t hv, std::uint32_t c) const {
    std::vector<std::uint32_t> out;
    // No search reaches past 32768 bytes, and distances only grow along a chain.
    for (std::uint32_t e = h.head_entry(hv); e != 0 && c - e <= 32768; e = h.prev_entry(e)) out.push_back(c - e);
    return out;
  }

  MatchOutcome find_match(std::uint32_t prev_len, std::uint32_t max_chain, const RedefluxInput& in) const {
    if (p.hash_algorithm.tag == HashTag::NoHash) return {MatchTag::NoMoreMatchesFound, {}};
    const std::uint32_t a = in.absolute(), rem = in.remaining();
    const std::uint32_t c = std::uint32_t(std::int64_t(a) - h.position_base());
    std::vector<std::uint32_t> entries;
    if (rem >= n()) {
      if (p.hash_algorithm.tag == HashTag::LibdeflateDual && rem >= 3) {
        const std::uint32_t e = h.head3_entry(libdeflate_hash3(in.cur()));
        if (e != 0) entries.push_back(c - e);
      }
      const auto rest = chain(hash_at(p.hash_algorithm, in.cur()), c);
      entries.insert(entries.end(), rest.begin(), rest.end());
    }
    return search(in.cur(), a, rem, prev_len, max_chain, entries);
  }

  MatchOutcome find_match_next(std::uint32_t prev_len, std::uint32_t max_chain, const RedefluxInput& in) const {
    if (p.hash_algorithm.tag == HashTag::NoHash) return {MatchTag::NoMoreMatchesFound, {}};
    if (in.remaining() == 0) return {MatchTag::NoInput, {}};
    const std::uint8_t* cur = in.cur() + 1;
    const std::uint32_t a = in.absolute() + 1, rem = in.remaining() - 1;
    const std::uint32_t c = std::uint32_t(std::int64_t(a) - h.position_base());
    std::vector<std::uint32_t> entries;
    if (rem >= n()) {
      const std::uint32_t hv = hash_at(p.hash_algorithm, cur);
      if (hash_at(p.hash_algorithm, cur - 1) == hv) entries.push_back(1);
      const auto rest = chain(hv, c);
      entries.insert(entries.end(), rest.begin(), rest.end());
    }
    return search(cur, a, rem, prev_len, max_chain, entries);
  }
};

struct Setting {
  HashAlgorithm hash;
  Strategy strategy = Strategy::Normal;
  std::uint32_t window_bits = 15;
  bool reaches_start = false, beyond_window = false;
  std::uint32_t nice = 258;
  // 0: a holder from the stream's start; else one started empty at this position.
  std::uint32_t start = 0;
};

PredictionParameters params_of(const Setting& s) {
  PredictionParameters p;
  p.hash_algorithm = s.hash;
  p.strategy = s.strategy;
  p.window_bits = s.window_bits;
  p.reaches_stream_start = s.reaches_start;
  p.beyond_window_matches = s.beyond_window;
  p.nice_length = s.nice;
  p.add_policy = {AddPolicyTag::AllPositions, 0};
  return p;
}

// Wordy text with long repeats, past two reshifts, ending in a run whose matches reach the
// end of the text at every length.
Bytes search_text() {
  Bytes t = test::mixed_data(140000, 7);
  t.insert(t.end(), 300, 'a');
  return t;
}

const std::vector<Setting>& settings() {
  static const std::vector<Setting> s = {
      {HashAlgorithm::zlib(0x7FFF, 5)},
      {HashAlgorithm::zlib_mem_level(1)},
      {HashAlgorithm::zlib(0x7FFF, 5), Strategy::Normal, 15, true, false, 16},
      {HashAlgorithm::zlib(0x7FFF, 5), Strategy::Normal, 15, false, true, 258},
      {HashAlgorithm::zlib(0x7FFF, 5), Strategy::Normal, 10, false, false, 258},
      {HashAlgorithm::zlib(0x7FFF, 5), Strategy::DistanceOneOnly},
      {HashAlgorithm::zlib(0x7FFF, 5), Strategy::LiteralsOnly},
      {HashAlgorithm::zlib(0x7FFF, 5), Strategy::Normal, 15, false, false, 258, 70001},
      {HashAlgorithm::of(HashTag::MinizFastest), Strategy::Normal, 15, false, false, 5},
      {HashAlgorithm::of(HashTag::LibdeflateMul4)},
      {HashAlgorithm::of(HashTag::LibdeflateDual), Strategy::Normal, 15, false, true, 32},
      {HashAlgorithm::of(HashTag::LibdeflateDual), Strategy::Normal, 15, false, false, 258, 50003},
      {HashAlgorithm::of(HashTag::ZlibNgMul4)},
      {HashAlgorithm::of(HashTag::RandomTable3)},
      {HashAlgorithm::of(HashTag::Crc32cLow16), Strategy::Normal, 15, true, false, 258},
      {HashAlgorithm::of(HashTag::NoHash)},
  };
  return s;
}

std::string describe(const Setting& s, std::uint32_t pos, std::uint32_t prev_len, std::uint32_t chain) {
  return "hash " + std::to_string(s.hash.packed()) + " strategy " + std::to_string(int(s.strategy)) + " window " +
         std::to_string(s.window_bits) + " start " + std::to_string(s.start) + " nice " + std::to_string(s.nice) +
         " at " + std::to_string(pos) + " prev_len " + std::to_string(prev_len) + " chain " + std::to_string(chain);
}

TEST(RedefluxChainSearch, SearchesFollowThePlainWalkOfTheTables) {
  PlainText text;
  const Bytes t = search_text();
  text.append(t.data(), t.size());
  const std::uint32_t prev_lens[] = {0, 2, 3, 5, 17, 257};
  const std::uint32_t chains[] = {0, 1, 4, 128};
  std::size_t compared = 0, found = 0;
  for (const Setting& s : settings()) {
    const PredictionParameters p = params_of(s);
    HashChainHolder holder(p);
    if (s.start) holder.start_at(s.start);
    const PlainSearch plain{holder, p};
    for (std::uint32_t pos = s.start; pos < text.size(); ++pos) {
      const RedefluxInput in{&text, pos};
      // Every position near the stream's ends, reshifts and start, one in 7 elsewhere.
      const bool edge = pos < s.start + 40 || pos + 300 > text.size() || (pos + 8 - s.start) % 32256 < 30;
      if (edge || pos % 7 == 0) {
        const std::uint32_t k = pos / 7;
        const std::uint32_t prev_len = prev_lens[k % 6], chain = chains[(k / 6) % 4];
        const MatchOutcome m = holder.find_match(prev_len, chain, in);
        ASSERT_EQ(m, plain.find_match(prev_len, chain, in)) << describe(s, pos, prev_len, chain);
        ASSERT_EQ(holder.find_match_next(prev_len, chain, in), plain.find_match_next(prev_len, chain, in))
            << "next " << describe(s, pos, prev_len, chain);
        ++compared;
        found += m.tag == MatchTag::Success;
      }
      holder.update_hash(1, in);
    }
  }
  EXPECT_GT(compared, 200000u);
  EXPECT_GT(found, compared / 4);
}

// The word-wise compare against the byte rule where the text ends: a run of n + 1 equal
// bytes (distance 1 from position 1 matches min(n, 258)), and the same with a different last
// byte (one less), for lengths around the word size and the longest match.
TEST(RedefluxChainSearch, MatchLengthsAtTheEndOfTheText) {
  const std::uint32_t lengths[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 250, 256, 257, 258, 259, 260, 265, 266, 267};
  for (std::uint32_t n : lengths) {
    for (bool odd_end : {false, true}) {
      PlainText text;
      Bytes t(n + 1, 'a');
      if (odd_end) t.back() = 'b';
      text.append(t.data(), t.size());
      // Reaching the stream's first byte, so that position 0 is a candidate for position 1.
      PredictionParameters p = params_of({HashAlgorithm::zlib(0x7FFF, 5), Strategy::Normal, 15, true, false, 258});
      HashChainHolder holder(p);
      holder.update_hash(1, {&text, 0});
      const MatchOutcome m = holder.find_match(2, 0, {&text, 1});
      const std::uint32_t want = std::min(odd_end ? n - 1 : n, 258u);
      if (want < 3) {
        EXPECT_NE(m.tag, MatchTag::Success) << n;
        continue;
      }
      ASSERT_EQ(m.tag, MatchTag::Success) << n << (odd_end ? " odd end" : "");
      EXPECT_EQ(m.ref.len(), want) << n << (odd_end ? " odd end" : "");
      EXPECT_EQ(m.ref.dist, 1u);
    }
  }
}

// After a reshift every head entry, and every older-position entry moved down by 32256, is
// the entry before less 32256, or 0; entries from 33280 up keep what they held.
TEST(RedefluxChainSearch, ReshiftMovesEveryEntryByTheRule) {
  for (HashAlgorithm family : {HashAlgorithm::zlib(0x7FFF, 5), HashAlgorithm::of(HashTag::LibdeflateDual)}) {
    PlainText text;
    const Bytes t = test::mixed_data(70000, 5);
    text.append(t.data(), t.size());
    PredictionParameters p = params_of({family});
    HashChainHolder holder(p);
    // Positions 0 .. 65023 fill relative positions 8 .. 65031; the next one reshifts.
    const std::uint32_t last = 65032 - 8;
    for (std::uint32_t pos = 0; pos < last; ++pos) holder.update_hash(1, {&text, pos});
    std::vector<std::uint16_t> head(65536), head3(65536), prev(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) {
      head[i] = holder.head_entry(i);
      head3[i] = holder.head3_entry(i);
      prev[i] = holder.prev_entry(i);
    }
    ASSERT_EQ(holder.position_base(), -8);
    holder.update_hash(1, {&text, last});
    ASSERT_EQ(holder.position_base(), -8 + 32256);
    auto down = [](std::uint16_t v) { return std::uint16_t(v > 32256 ? v - 32256 : 0); };
    // The position just inserted, at relative 65032 - 32256.
    const std::uint32_t r = 65032 - 32256;
    const std::uint32_t h = hash_at(family, text.data() + last);
    std::size_t moved = 0;
    for (std::uint32_t i = 0; i < 65536; ++i) {
      if (i == h) {
        EXPECT_EQ(holder.head_entry(i), r);
      } else {
        ASSERT_EQ(holder.head_entry(i), down(head[i])) << i;
        moved += head[i] > 32256;
      }
      if (family.tag == HashTag::LibdeflateDual && i != libdeflate_hash3(text.data() + last)) {
        ASSERT_EQ(holder.head3_entry(i), down(head3[i])) << i;
      }
      if (i < 65536 - 32256) {
        if (i == r) EXPECT_EQ(holder.prev_entry(i), down(head[h]));
        else ASSERT_EQ(holder.prev_entry(i), down(prev[i + 32256])) << i;
      } else {
        ASSERT_EQ(holder.prev_entry(i), prev[i]) << i;
      }
    }
    EXPECT_GT(moved, 1000u);
  }
}

// Where the lazy search finds a longer match one position on, the full search there, once
// the position before is inserted, finds the same one (so the predictor need not search
// again), as long as the first match is shorter than nice and no 3-byte table is consulted.
TEST(RedefluxChainSearch, LazyAnswerIsTheNextFullSearch) {
  PlainText text;
  const Bytes t = search_text();
  text.append(t.data(), t.size());
  std::size_t carried = 0;
  for (const Setting& s : settings()) {
    if (s.hash.tag == HashTag::LibdeflateDual || s.hash.tag == HashTag::NoHash) continue;
    for (std::uint32_t chain : {8u, 128u}) {
      const PredictionParameters p = params_of(s);
      HashChainHolder holder(p);
      if (s.start) holder.start_at(s.start);
      ASSERT_TRUE(holder.next_search_carries_over());
      for (std::uint32_t pos = s.start; pos + 1 < text.size(); ++pos) {
        const RedefluxInput in{&text, pos};
        const std::uint32_t first = holder.find_match_code(0, chain, in);
        const std::uint32_t len = first ? HashChainHolder::code_ref(first).len() : 0;
        std::uint32_t next = 0;
        if (first && len < s.nice) {
          next = holder.find_match_next_code(len, chain, in);
          if (next && HashChainHolder::code_ref(next).len() <= len) next = 0;
        }
        holder.update_hash(1, in);
        if (next) {
          ASSERT_EQ(holder.find_match_code(0, chain, {&text, pos + 1}), next) << describe(s, pos, len, chain);
          ++carried;
        }
      }
    }
  }
  EXPECT_GT(carried, 10000u);
  PredictionParameters dual = params_of({HashAlgorithm::of(HashTag::LibdeflateDual)});
  EXPECT_FALSE(HashChainHolder(dual).next_search_carries_over());
}

}  // namespace
}  // namespace redeflux
