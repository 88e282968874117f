// Works out how the compressor that made a stream was set up: strategy, block types, window,
// insertion policy, hash family and chain depth, lazy-matching thresholds.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "redeflux/add_policy.hpp"
#include "redeflux/deflate_block.hpp"
#include "redeflux/error.hpp"
#include "redeflux/parameters.hpp"
#include "redeflux/plain_text.hpp"

namespace redeflux {

// One candidate dictionary of the level estimation; it only counts chain depths.
class EstimationChain {
 public:
  virtual ~EstimationChain() = default;
  virtual void update_with_policy(const AddPolicy& policy, const RedefluxInput& in, std::uint32_t len) = 0;
  virtual bool check_match(std::uint16_t dist, std::uint8_t len_minus_3, const RedefluxInput& in) = 0;
  virtual std::uint32_t max_chain_found() const = 0;
  virtual bool beyond_window_matches(std::uint32_t window_size) const = 0;
  virtual std::uint64_t hash_algorithm() const = 0;
};

std::unique_ptr<EstimationChain> make_estimation_chain(const HashAlgorithm& h);

struct LevelEstimate {
  HashAlgorithm hash_algorithm;
  std::uint32_t nice_length = 0;
  std::uint32_t max_chain = 0;
  LazyMatching lazy_matching;
  bool beyond_window_matches = false;
};

Outcome<LevelEstimate> estimate_compression_level(std::uint32_t window_bits, std::uint32_t mem_level,
                                                  std::uint32_t shortest_match,
                                                  const std::vector<DeflateBlock>& blocks, const PlainText& text,
                                                  const AddPolicy& policy, unsigned threads = 1,
                                                  bool probe_order = true);

// threads: how many candidate families may be replayed side by side; the answer is the same.
Outcome<PredictionParameters> estimate_parameters(const std::vector<DeflateBlock>& blocks, const PlainText& text,
                                                  unsigned threads = 1);

}  // namespace redeflux
