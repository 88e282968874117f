#include "redeflux/estimator.hpp"

#include <algorithm>
#include <bit>

#include "redeflux/hash_algorithm.hpp"

namespace redeflux {

namespace {

// Availability: a single position needs n + 1 bytes from it; a longer run needs len + n
// bytes from its start and then goes in whole. One byte stricter than the holder.
template <class Insert>
void insert_runs(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len, std::uint32_t n, Insert insert) {
  PositionRun runs[2];
  const std::uint32_t a = in.absolute();
  int k = add_policy_positions(policy, len, a, runs);
  const std::uint32_t rem = in.remaining();
  for (int i = 0; i < k; ++i) {
    std::uint32_t off = runs[i].offset, count = runs[i].count;
    if (off >= rem) continue;
    std::uint32_t left = rem - off;
    if (count == 1 ? left < n + 1 : left < count + n) continue;
    for (std::uint32_t j = 0; j < count; ++j) insert(in.cur() + off + j, a + off + j);
  }
}

// head by hash, depth by position modulo 65536 (tags 1, 3, 5, 6, 7).
template <class Hash>
class CommonChain final : public EstimationChain {
 public:
  CommonChain(Hash h, std::uint32_t n, HashAlgorithm alg)
      : hash_(h), n_(n), alg_(alg), head_(65536, 0), depth_(65536, 0) {}
  void update_with_policy(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len) override {
    insert_runs(policy, in, len, n_, [&](const std::uint8_t* p, std::uint32_t a) {
      std::uint32_t h = hash_(p);
      depth_[a & 0xFFFF] = depth_[head_[h]] + 1;
      head_[h] = std::uint16_t(a);
    });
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
  std::vector<std::uint16_t> head_;
  std::vector<std::uint32_t> depth_;
  std::uint32_t max_chain_found_ = 0, far_direct_ = 0, far_deeper_ = 0;
};

template <class Hash>
std::unique_ptr<EstimationChain> common(Hash h, std::uint32_t n, HashAlgorithm alg) {
  return std::make_unique<CommonChain<Hash>>(h, n, alg);
}

class MinizChain final : public EstimationChain {
 public:
  void update_with_policy(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len) override {
    insert_runs(policy, in, len, 3, [&](const std::uint8_t* p, std::uint32_t a) { table_[miniz_hash(p)] = a; });
  }
  bool check_match(std::uint16_t d, std::uint8_t, const RedefluxInput& in) override {
    if (in.absolute() - table_[miniz_hash(in.cur())] == d) ++hits_;
    else ++misses_;
    return true;
  }
  std::uint32_t max_chain_found() const override { return misses_ < hits_ / 256 ? 0 : 0xFFFFFFFFu; }
  bool beyond_window_matches(std::uint32_t) const override { return true; }
  std::uint64_t hash_algorithm() const override { return std::uint64_t(HashTag::MinizFastest); }

 private:
  std::vector<std::uint32_t> table_ = std::vector<std::uint32_t>(4096, 0);
  std::uint32_t hits_ = 0, misses_ = 0;
};

class DualChain final : public EstimationChain {
 public:
  void update_with_policy(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len) override {
    insert_runs(policy, in, len, 4, [&](const std::uint8_t* p, std::uint32_t a) {
      std::uint32_t h = libdeflate_hash4(p);
      depth_[a & 0xFFFF] = depth_[head_[h]] + 1;
      head_[h] = std::uint16_t(a);
    });
    insert_runs(policy, in, len, 3, [&](const std::uint8_t* p, std::uint32_t a) { t3_[libdeflate_hash3(p)] = a; });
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
  std::vector<std::uint16_t> head_ = std::vector<std::uint16_t>(65536, 0);
  std::vector<std::uint32_t> depth_ = std::vector<std::uint32_t>(65536, 0);
  std::vector<std::uint32_t> t3_ = std::vector<std::uint32_t>(32768, 0);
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

}  // namespace

std::unique_ptr<EstimationChain> make_estimation_chain(const HashAlgorithm& h) {
  switch (h.tag) {
    case HashTag::ZlibShift:
      if (h.mask == 0x7FFF && h.shift == 5)
        return common([](const std::uint8_t* p) { return zlib_hash(p, 0x7FFF, 5); }, 3, h);
      if (h.mask == 0x07FF && h.shift == 4)
        return common([](const std::uint8_t* p) { return zlib_hash(p, 0x07FF, 4); }, 3, h);
      return common([m = std::uint32_t(h.mask), s = h.shift](const std::uint8_t* p) { return zlib_hash(p, m, s); }, 3, h);
    case HashTag::MinizFastest: return std::make_unique<MinizChain>();
    case HashTag::LibdeflateMul4: return common(libdeflate_hash4, 4, h);
    case HashTag::LibdeflateDual: return std::make_unique<DualChain>();
    case HashTag::ZlibNgMul4: return common(zlibng_hash, 4, h);
    case HashTag::RandomTable3: return common(random_table_hash, 3, h);
    case HashTag::Crc32cLow16: return common(crc32c_hash, 4, h);
    case HashTag::NoHash: break;
  }
  return nullptr;
}

Outcome<LevelEstimate> estimate_compression_level(std::uint32_t window_bits, std::uint32_t m,
                                                  std::uint32_t shortest_match,
                                                  const std::vector<DeflateBlock>& blocks, const PlainText& text,
                                                  const AddPolicy& policy) {
  std::vector<std::unique_ptr<EstimationChain>> cands;
  if (shortest_match == 3) {
    cands.push_back(make_estimation_chain(HashAlgorithm::of(HashTag::MinizFastest)));
    cands.push_back(make_estimation_chain(HashAlgorithm::zlib(0x7FFF, 5)));
    cands.push_back(make_estimation_chain(HashAlgorithm::zlib(0x07FF, 4)));
    cands.push_back(make_estimation_chain(HashAlgorithm::zlib_mem_level(m)));
    cands.push_back(make_estimation_chain(HashAlgorithm::of(HashTag::LibdeflateDual)));
    cands.push_back(make_estimation_chain(HashAlgorithm::of(HashTag::RandomTable3)));
  } else {
    cands.push_back(make_estimation_chain(HashAlgorithm::of(HashTag::LibdeflateMul4)));
    cands.push_back(make_estimation_chain(HashAlgorithm::of(HashTag::ZlibNgMul4)));
    cands.push_back(make_estimation_chain(HashAlgorithm::of(HashTag::Crc32cLow16)));
  }
  RedefluxInput in{&text, text.prefix_length};
  auto feed = [&](std::uint32_t len) {
    for (auto& c : cands) c->update_with_policy(policy, in, len);
  };
  for (const DeflateBlock& b : blocks) {
    if (b.kind == BlockKind::Stored) {
      for (std::size_t i = 0; i < b.stored.size(); ++i) {
        feed(1);
        in.advance(1);
      }
      continue;
    }
    for (const DeflateToken& t : b.tokens) {
      if (t.is_reference() && !cands.empty()) {
        std::erase_if(cands, [&](auto& c) { return !c->check_match(t.dist, t.value, in); });
      }
      if (!cands.empty()) feed(t.len());
      in.advance(t.len());
    }
  }
  if (cands.empty()) return make_error(ExitCode::NoCompressionCandidates, "no candidates found");
  EstimationChain* best = cands[0].get();
  for (auto& c : cands)
    if (c->max_chain_found() < best->max_chain_found()) best = c.get();
  const std::uint32_t d = best->max_chain_found();
  if (d > 4096) return make_error(ExitCode::NoCompressionCandidates, "no candidate found with reasonable chain length");
  LevelRow row = level_row(d, policy);
  if (d > 4095) return make_error(ExitCode::NoCompressionCandidates, "max_chain_found too large: " + std::to_string(d));
  LevelEstimate e;
  e.hash_algorithm = unpack(best->hash_algorithm());
  e.nice_length = row.nice_length;
  e.lazy_matching = row.lazy;
  e.max_chain = d + 1;
  e.beyond_window_matches = best->beyond_window_matches(std::uint32_t(1) << window_bits);
  return e;
}

Outcome<PredictionParameters> estimate_parameters(const std::vector<DeflateBlock>& blocks, const PlainText& text) {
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
  r.add_policy = choose_add_policy(blocks);
  auto level = estimate_compression_level(r.window_bits, m, shortest, blocks, text, r.add_policy);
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
