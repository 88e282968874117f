#include "redeflux/estimator.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <thread>

#include "redeflux/hash_algorithm.hpp"

namespace redeflux {

namespace {

// Availability: a single position needs n + 1 bytes from it; a longer run needs len + n
// bytes from its start and then goes in whole. One byte stricter than the holder.
inline bool run_fits(std::uint32_t count, std::uint32_t left, std::uint32_t n) {
  return count == 1 ? left >= n + 1 : left >= count + n;
}

// count positions from p (absolute a) into a chain that counts each entry's depth.
template <class Hash>
[[gnu::always_inline]] inline void chain_positions(Hash hash, std::uint16_t* head, std::uint32_t* depth,
                                                   const std::uint8_t* p, std::uint32_t a, std::uint32_t count) {
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t h = hash(p + j);
    depth[(a + j) & 0xFFFF] = depth[head[h]] + 1;
    head[h] = std::uint16_t(a + j);
  }
}

// The positions of one token (len 1 for a literal) at cur, absolute position a, rem bytes
// left, into the chain's tables.
template <class Chain>
[[gnu::always_inline]] inline void insert_token(Chain& c, const AddPolicy& policy, const std::uint8_t* cur,
                                                std::uint32_t a, std::uint32_t rem, std::uint32_t len) {
  PositionRun runs[2];
  const int k = add_policy_positions(policy, len, a, runs);
  for (int i = 0; i < k; ++i) {
    const std::uint32_t off = runs[i].offset;
    if (off < rem) c.insert_run(cur + off, a + off, runs[i].count, rem - off);
  }
}

// head by hash, depth by position modulo 65536 (tags 1, 3, 5, 6, 7).
template <class Hash>
class CommonChain final : public EstimationChain {
 public:
  // max_chain_found() only grows while references are checked.
  static constexpr bool kGrowingMax = true;
  CommonChain(Hash h, std::uint32_t n, HashAlgorithm alg)
      : hash_(h), n_(n), alg_(alg), head_(new std::uint16_t[65536]()), depth_(new std::uint32_t[65536]()) {}
  void update_with_policy(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len) override {
    insert_token(*this, policy, in.cur(), in.absolute(), in.remaining(), len);
  }
  void insert_run(const std::uint8_t* p, std::uint32_t a, std::uint32_t count, std::uint32_t left) {
    if (run_fits(count, left, n_)) chain_positions(hash_, head_.get(), depth_.get(), p, a, count);
  }
  bool check_match(std::uint16_t d, std::uint8_t, const RedefluxInput& in) override {
    if (in.remaining() < n_) return false;
    std::uint32_t h = hash_(in.cur());
    std::uint32_t t = (in.absolute() - d) & 0xFFFF;
    std::uint32_t k = depth_[head_[h]] - depth_[t];
    max_chain_found_ = std::max(max_chain_found_, k);
    if (k == 0) far_direct_ = std::max<std::uint32_t>(far_direct_, d);
    else far_deeper_ = std::max<std::uint32_t>(far_deeper_, d);
    return k < 4096;
  }
  std::uint32_t max_chain_found() const override { return max_chain_found_; }
  bool beyond_window_matches(std::uint32_t w) const override {
    return far_direct_ > w - 262 || far_deeper_ >= w - 262;
  }
  std::uint64_t hash_algorithm() const override { return alg_.packed(); }

 private:
  Hash hash_;
  std::uint32_t n_;
  HashAlgorithm alg_;
  // Plain arrays: stores through a vector's element type could alias the cursor.
  std::unique_ptr<std::uint16_t[]> head_;
  std::unique_ptr<std::uint32_t[]> depth_;
  std::uint32_t max_chain_found_ = 0, far_direct_ = 0, far_deeper_ = 0;
};

template <class Hash>
std::unique_ptr<CommonChain<Hash>> common_chain(Hash h, std::uint32_t n, HashAlgorithm alg) {
  return std::make_unique<CommonChain<Hash>>(h, n, alg);
}

class MinizChain final : public EstimationChain {
 public:
  static constexpr bool kGrowingMax = false;
  void update_with_policy(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len) override {
    insert_token(*this, policy, in.cur(), in.absolute(), in.remaining(), len);
  }
  void insert_run(const std::uint8_t* p, std::uint32_t a, std::uint32_t count, std::uint32_t left) {
    if (!run_fits(count, left, 3)) return;
    std::uint32_t* const table = table_.get();
    for (std::uint32_t j = 0; j < count; ++j) table[miniz_hash(p + j)] = a + j;
  }
  bool check_match(std::uint16_t d, std::uint8_t, const RedefluxInput& in) override {
    if (in.absolute() - table_[miniz_hash(in.cur())] == d) ++hits_;
    else ++misses_;
    return true;
  }
  std::uint32_t max_chain_found() const override { return misses_ < hits_ / 256 ? 0 : 0xFFFFFFFFu; }
  // True once the answer is the "no limit" one whatever the rest of the stream's
  // references (refs in all) do: even if every one left hit, misses would stay too many.
  bool settled(std::uint64_t refs) const { return misses_ >= (refs - misses_) / 256; }
  bool beyond_window_matches(std::uint32_t) const override { return true; }
  std::uint64_t hash_algorithm() const override { return std::uint64_t(HashTag::MinizFastest); }

 private:
  std::unique_ptr<std::uint32_t[]> table_{new std::uint32_t[4096]()};
  std::uint32_t hits_ = 0, misses_ = 0;
};

class DualChain final : public EstimationChain {
 public:
  static constexpr bool kGrowingMax = true;
  void update_with_policy(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len) override {
    insert_token(*this, policy, in.cur(), in.absolute(), in.remaining(), len);
  }
  // Each table keeps its own order of runs, which is all its contents depend on.
  void insert_run(const std::uint8_t* p, std::uint32_t a, std::uint32_t count, std::uint32_t left) {
    if (run_fits(count, left, 4)) {
      // Then the 3-byte run fits too: both tables in one pass, each position's four bytes
      // loaded once (the tables are apart, so the order between them does not matter).
      std::uint16_t* const head = head_.get();
      std::uint32_t* const depth = depth_.get();
      std::uint32_t* const t3 = t3_.get();
      for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t h = libdeflate_hash4(p + j);
        depth[(a + j) & 0xFFFF] = depth[head[h]] + 1;
        head[h] = std::uint16_t(a + j);
        t3[libdeflate_hash3_of4(p + j)] = a + j;
      }
      return;
    }
    if (run_fits(count, left, 3)) {
      std::uint32_t* const t3 = t3_.get();
      for (std::uint32_t j = 0; j < count; ++j) t3[libdeflate_hash3(p + j)] = a + j;
    }
  }
  bool check_match(std::uint16_t d, std::uint8_t len_minus_3, const RedefluxInput& in) override {
    const std::uint32_t a = in.absolute();
    std::uint32_t d3 = a - t3_[libdeflate_hash3(in.cur())];
    std::uint32_t depth;
    if (d3 == d) {
      depth = 1;
    } else if (len_minus_3 == 0) {
      depth = 65535;
    } else {
      depth = depth_[head_[libdeflate_hash4(in.cur())]] - depth_[(a - d) & 0xFFFF];
      if (d3 < 32768) depth += 1;  // the 3-byte entry is examined first
    }
    max_chain_found_ = std::max(max_chain_found_, depth);
    return depth < 4096;
  }
  std::uint32_t max_chain_found() const override { return max_chain_found_; }
  bool beyond_window_matches(std::uint32_t) const override { return true; }
  std::uint64_t hash_algorithm() const override { return std::uint64_t(HashTag::LibdeflateDual); }

 private:
  std::unique_ptr<std::uint16_t[]> head_{new std::uint16_t[65536]()};
  std::unique_ptr<std::uint32_t[]> depth_{new std::uint32_t[65536]()};
  std::unique_ptr<std::uint32_t[]> t3_{new std::uint32_t[32768]()};
  std::uint32_t max_chain_found_ = 0;
};

struct LevelRow {
  std::uint32_t nice_length;
  LazyMatching lazy;
};

LevelRow level_row(std::uint32_t d, const AddPolicy& policy) {
  if (policy.tag != AddPolicyTag::AllPositions) {
    if (d < 4) return {8, {}};
    if (d < 8) return {16, {}};
    if (d < 32) return {32, {}};
    return {258, {}};
  }
  if (d < 16) return {16, {true, 4, 4}};
  if (d < 32) return {32, {true, 8, 16}};
  if (d < 128) return {128, {true, 8, 16}};
  if (d < 256) return {128, {true, 8, 32}};
  if (d < 1024) return {258, {true, 32, 128}};
  return {258, {true, 32, 258}};
}

std::uint32_t bitlength(std::uint64_t x) { return x == 0 ? 0 : 64 - std::uint32_t(__builtin_clzll(x)); }

HashAlgorithm unpack(std::uint64_t v) {
  HashAlgorithm h;
  h.tag = HashTag(v & 0xFFFF);
  h.mask = std::uint16_t(v >> 16);
  h.shift = std::uint32_t(v >> 32);
  return h;
}

PredictionParameters special_mode(Strategy s, BlockTypeMix mix) {
  PredictionParameters p;
  p.strategy = s;
  p.block_type_mix = mix;
  p.hash_algorithm = HashAlgorithm::of(HashTag::NoHash);
  p.add_policy = {AddPolicyTag::AllPositions, 0};
  p.block_token_limit = 16386;
  p.zlib_search_limits = true;
  return p;
}

// Hands f a new chain of the family's own type, so that a caller templated on it runs the
// hash and the insertion inline instead of through the interface.
template <class F>
void with_chain(const HashAlgorithm& h, F&& f) {
  switch (h.tag) {
    case HashTag::MinizFastest: return f(std::make_unique<MinizChain>());
    case HashTag::LibdeflateDual: return f(std::make_unique<DualChain>());
    case HashTag::NoHash: return;
    default:
      return with_hash_fn(h, [&](auto hash) { f(common_chain(hash, hash_bytes_needed(h.tag), h)); });
  }
}

// One candidate over the whole stream; false as soon as a reference rules it out, or, when
// bound is set, as soon as its chain depth, which only grows, reaches bound (which may
// tighten while the replay runs). Each
// candidate's fate depends on nothing but its own dictionary, so replaying them one after
// the other decides what replaying them side by side would, with one candidate's tables in
// cache at a time. The policy's tag is a constant here, so its rule folds into the loop.
//
// A probe (Probe set) replays only the text before position stop and answers true unless a
// reference ruled the candidate out; its depth there is a lower bound of its depth at the end.
template <AddPolicyTag Tag, bool Probe, class Chain>
bool replay_as(Chain& c, const std::vector<DeflateBlock>& blocks, const PlainText& text, std::uint16_t limit,
               const std::atomic<std::uint32_t>* bound, std::uint64_t refs, std::uint32_t stop) {
  const AddPolicy policy{Tag, limit};
  const std::uint8_t* const base = text.data();
  const std::uint32_t size = std::uint32_t(text.size());
  std::uint32_t pos = text.prefix_length;
  for (const DeflateBlock& b : blocks) {
    if constexpr (Probe) {
      if (pos >= stop) return true;
    }
    if (b.kind == BlockKind::Stored) {
      for (std::size_t i = 0; i < b.stored.size(); ++i, ++pos)
        insert_token(c, policy, base + pos, text.absolute(pos), size - pos, 1);
      continue;
    }
    for (const DeflateToken& t : b.tokens) {
      if constexpr (Probe) {
        if (pos >= stop) return true;
      }
      if (t.is_reference()) {
        if (!c.check_match(t.dist, t.value, RedefluxInput{&text, pos})) return false;
        if constexpr (Chain::kGrowingMax) {
          if (bound && c.max_chain_found() >= bound->load(std::memory_order_relaxed)) return false;
        } else {
          if (c.settled(refs)) return true;
        }
      }
      const std::uint32_t len = t.len();
      insert_token(c, policy, base + pos, text.absolute(pos), size - pos, len);
      pos += len;
    }
  }
  return true;
}

template <bool Probe = false, class Chain>
bool replay(Chain& c, const std::vector<DeflateBlock>& blocks, const PlainText& text, const AddPolicy& policy,
            const std::atomic<std::uint32_t>* bound, std::uint64_t refs, std::uint32_t stop = 0) {
  const std::uint16_t l = policy.limit;
  switch (policy.tag) {
    case AddPolicyTag::AllPositions:
      return replay_as<AddPolicyTag::AllPositions, Probe>(c, blocks, text, l, bound, refs, stop);
    case AddPolicyTag::FirstAboveLimit:
      return replay_as<AddPolicyTag::FirstAboveLimit, Probe>(c, blocks, text, l, bound, refs, stop);
    case AddPolicyTag::FirstAndLastAboveLimit:
      return replay_as<AddPolicyTag::FirstAndLastAboveLimit, Probe>(c, blocks, text, l, bound, refs, stop);
    case AddPolicyTag::FirstExceptBlockTail:
      return replay_as<AddPolicyTag::FirstExceptBlockTail, Probe>(c, blocks, text, l, bound, refs, stop);
    case AddPolicyTag::FirstPlusWindowEdge:
      return replay_as<AddPolicyTag::FirstPlusWindowEdge, Probe>(c, blocks, text, l, bound, refs, stop);
  }
  // Any other tag takes add_policy_positions' default, as FirstAboveLimit's long case does.
  return replay_as<AddPolicyTag(0xFFFF), Probe>(c, blocks, text, l, bound, refs, stop);
}

// Runs f(0) .. f(n - 1) on up to `workers` threads (the caller's among them); the first
// exception thrown is passed on once all have ended.
template <class F>
void run_each(std::size_t n, unsigned workers, F&& f) {
  if (workers <= 1) {
    for (std::size_t k = 0; k < n; ++k) f(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> thrown(workers);
  std::vector<std::thread> pool;
  auto work = [&](unsigned w) {
    try {
      for (std::size_t k; (k = next.fetch_add(1)) < n;) f(k);
    } catch (...) {
      thrown[w] = std::current_exception();
    }
  };
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  for (std::thread& t : pool) t.join();
  for (auto& e : thrown)
    if (e) std::rethrow_exception(e);
}

// How much of the text the probe that orders the candidates replays.
constexpr std::uint32_t kProbeShare = 32;

}  // namespace

std::unique_ptr<EstimationChain> make_estimation_chain(const HashAlgorithm& h) {
  std::unique_ptr<EstimationChain> r;
  with_chain(h, [&](auto c) { r = std::move(c); });
  return r;
}

Outcome<LevelEstimate> estimate_compression_level(std::uint32_t window_bits, std::uint32_t m,
                                                  std::uint32_t shortest_match,
                                                  const std::vector<DeflateBlock>& blocks, const PlainText& text,
                                                  const AddPolicy& policy, unsigned threads, bool probe_order) {
  std::vector<HashAlgorithm> families;
  if (shortest_match == 3) {
    families = {HashAlgorithm::of(HashTag::MinizFastest), HashAlgorithm::zlib(0x7FFF, 5), HashAlgorithm::zlib(0x07FF, 4),
                HashAlgorithm::zlib_mem_level(m), HashAlgorithm::of(HashTag::LibdeflateDual),
                HashAlgorithm::of(HashTag::RandomTable3)};
  } else {
    families = {HashAlgorithm::of(HashTag::LibdeflateMul4), HashAlgorithm::of(HashTag::ZlibNgMul4),
                HashAlgorithm::of(HashTag::Crc32cLow16)};
  }
  // The answer is the first surviving family with the least chain depth. A family is only
  // replayed while it can still beat the best so far: its depth only grows, so once it
  // reaches the best's it can at most tie, and a tie goes to the earlier family. A family
  // listed twice replays the same and so can at most tie with itself. Side by side, a
  // family stops once a finished survivor before it has no greater depth, or one after it a
  // smaller one: either way it cannot be the answer, which is then picked in list order.
  struct Best {
    bool survived = false;
    std::uint32_t max_chain_found = 0;
    bool beyond_window_matches = false;
    std::uint64_t hash_algorithm = 0;
  };
  std::uint64_t refs = 0;
  for (const DeflateBlock& b : blocks)
    if (b.kind != BlockKind::Stored)
      for (const DeflateToken& t : b.tokens) refs += t.is_reference() ? 1 : 0;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < families.size(); ++i)
    if (std::find(families.begin(), families.begin() + std::ptrdiff_t(i), families[i]) ==
        families.begin() + std::ptrdiff_t(i))
      order.push_back(i);
  // bound[i]: the depth at which family i can no longer win against the survivors known so
  // far: a survivor before it wins ties, one after it loses them.
  std::vector<std::atomic<std::uint32_t>> bound(families.size());
  for (auto& b : bound) b.store(0xFFFFFFFFu, std::memory_order_relaxed);
  std::vector<Best> outcome(families.size());
  auto run = [&](std::size_t i, bool bounded) {
    with_chain(families[i], [&](auto c) {
      if (!replay(*c, blocks, text, policy, bounded ? &bound[i] : nullptr, refs)) return;
      const std::uint32_t d = c->max_chain_found();
      outcome[i] = {true, d, c->beyond_window_matches(std::uint32_t(1) << window_bits), c->hash_algorithm()};
      for (std::size_t j = 0; j < families.size(); ++j) {
        if (j == i) continue;
        const std::uint32_t limit = j > i ? d : d == 0xFFFFFFFFu ? d : d + 1;
        std::uint32_t now = bound[j].load(std::memory_order_relaxed);
        while (limit < now && !bound[j].compare_exchange_weak(now, limit, std::memory_order_relaxed)) {
        }
      }
    });
  };
  const unsigned workers = unsigned(std::min<std::size_t>(threads, order.size()));
  // Which family replays first decides only how soon the others stop: the winner's depth is
  // their bound, so a winner replayed late lets the others run far (libdeflate's family,
  // fifth on the list, behind three zlib families that run to depths in the hundreds). A
  // probe over the first part of the text puts the families in the order of their depth
  // there (ties, and the single-probe family, first, in list order); the answer is the same
  // in any order.
  if (probe_order && order.size() > 2) {
    const std::uint32_t stop = std::uint32_t(text.prefix_length + (text.size() - text.prefix_length) / kProbeShare);
    std::vector<std::uint32_t> early(families.size(), 0);
    run_each(order.size(), workers, [&](std::size_t k) {
      const std::size_t i = order[k];
      if (families[i].tag == HashTag::MinizFastest) return;
      with_chain(families[i], [&](auto c) {
        early[i] = replay<true>(*c, blocks, text, policy, nullptr, refs, stop) ? c->max_chain_found() : 0xFFFFFFFFu;
      });
    });
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return early[x] < early[y]; });
  }
  if (workers <= 1) {
    // One after the other, each bounded by the survivors before it, exactly as side by side.
    bool any = false;
    for (std::size_t i : order) {
      run(i, any);
      any = any || outcome[i].survived;
    }
  } else {
    run_each(order.size(), workers, [&](std::size_t k) { run(order[k], true); });
  }
  bool found = false;
  Best best;
  // In list order, whatever order they ran in: a tie goes to the earlier family.
  for (std::size_t i = 0; i < families.size(); ++i) {
    const Best& o = outcome[i];
    if (!o.survived || (found && o.max_chain_found >= best.max_chain_found)) continue;
    best = o;
    found = true;
  }
  if (!found) return make_error(ExitCode::NoCompressionCandidates, "no candidates found");
  const std::uint32_t d = best.max_chain_found;
  if (d > 4096) return make_error(ExitCode::NoCompressionCandidates, "no candidate found with reasonable chain length");
  LevelRow row = level_row(d, policy);
  if (d > 4095) return make_error(ExitCode::NoCompressionCandidates, "max_chain_found too large: " + std::to_string(d));
  LevelEstimate e;
  e.hash_algorithm = unpack(best.hash_algorithm);
  e.nice_length = row.nice_length;
  e.lazy_matching = row.lazy;
  e.max_chain = d + 1;
  e.beyond_window_matches = best.beyond_window_matches;
  return e;
}

Outcome<PredictionParameters> estimate_parameters(const std::vector<DeflateBlock>& blocks, const PlainText& text,
                                                  unsigned threads) {
  std::uint64_t p = 0;
  std::size_t stored = 0, statics = 0, literal_only = 0, distance_one = 0;
  std::size_t largest_tokens = 0;
  std::uint32_t largest_dist = 0, shortest = 0, len3_max = 0;
  bool reaches = false;
  for (const DeflateBlock& b : blocks) {
    if (b.kind == BlockKind::Stored) {
      ++stored;
      p += b.stored.size();
      continue;
    }
    if (b.kind == BlockKind::StaticHuffman) ++statics;
    largest_tokens = std::max(largest_tokens, b.tokens.size());
    std::uint32_t block_dist = 0;
    for (const DeflateToken& t : b.tokens) {
      if (!t.is_reference()) {
        p += 1;
        continue;
      }
      std::uint32_t len = t.len(), d = t.dist;
      if (d == p) reaches = true;
      if (shortest == 0 || len < shortest) shortest = len;
      block_dist = std::max(block_dist, d);
      if (len == 3) len3_max = std::max(len3_max, d);
      p += len;
    }
    if (block_dist == 0) ++literal_only;
    if (block_dist == 1) ++distance_one;
    largest_dist = std::max(largest_dist, block_dist);
  }
  if (stored == blocks.size())
    return special_mode(Strategy::StoredOnly, blocks.empty() ? BlockTypeMix::StaticOnly : BlockTypeMix::StoredOnly);
  BlockTypeMix mix = statics == blocks.size() ? BlockTypeMix::StaticOnly
                     : statics > 0            ? BlockTypeMix::StaticAndDynamic
                                              : BlockTypeMix::DynamicOnly;
  if (literal_only == blocks.size()) return special_mode(Strategy::LiteralsOnly, mix);

  PredictionParameters r;
  r.block_type_mix = mix;
  r.reaches_stream_start = reaches;
  r.len3_max_distance = len3_max;
  r.shortest_match = shortest;
  r.window_bits = std::min(bitlength(std::uint64_t(largest_dist) + 261), 15u);
  std::uint32_t t = std::clamp(bitlength(largest_tokens), 7u, 15u);
  std::uint32_t m = t - 6;
  r.block_token_limit = std::uint16_t((std::uint32_t(1) << t) - 1);
  r.add_policy = choose_add_policy(blocks, threads);
  auto level = estimate_compression_level(r.window_bits, m, shortest, blocks, text, r.add_policy, threads);
  if (!level) return std::move(level.error().at());
  r.hash_algorithm = level->hash_algorithm;
  r.nice_length = level->nice_length;
  r.max_chain = level->max_chain;
  r.lazy_matching = level->lazy_matching;
  r.beyond_window_matches = level->beyond_window_matches;
  r.strategy = distance_one == blocks.size() ? Strategy::DistanceOneOnly : Strategy::Normal;
  r.zlib_search_limits = !r.reaches_stream_start && !r.beyond_window_matches &&
                         (r.len3_max_distance < 4096 || r.add_policy.tag != AddPolicyTag::AllPositions);
  return r;
}

}  // namespace redeflux
