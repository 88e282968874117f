// The compressor parameters estimated for a stream, and the correction record that stores
// them with the coded corrections in a fixed byte layout.
#pragma once
#include <cstdint>
#include <vector>

#include "redeflux/add_policy.hpp"
#include "redeflux/error.hpp"
#include "redeflux/hash_algorithm.hpp"

namespace redeflux {

enum class Strategy : std::uint8_t { Normal = 0, DistanceOneOnly = 1, LiteralsOnly = 2, StoredOnly = 3 };
enum class BlockTypeMix : std::uint8_t { DynamicOnly = 0, StaticAndDynamic = 1, StaticOnly = 2, StoredOnly = 3 };

struct LazyMatching {
  bool lazy = false;  // Greedy when false
  std::uint16_t good_length = 0;
  std::uint16_t max_lazy = 0;
  bool operator==(const LazyMatching&) const = default;
};

struct PredictionParameters {
  bool reaches_stream_start = false;
  bool beyond_window_matches = false;
  std::uint32_t window_bits = 0;
  Strategy strategy = Strategy::Normal;
  std::uint32_t nice_length = 0;
  AddPolicy add_policy;
  std::uint16_t block_token_limit = 0;
  bool zlib_search_limits = false;
  std::uint32_t len3_max_distance = 0;
  LazyMatching lazy_matching;
  std::uint32_t max_chain = 0;
  std::uint32_t shortest_match = 0;
  HashAlgorithm hash_algorithm;
  BlockTypeMix block_type_mix = BlockTypeMix::DynamicOnly;

  bool operator==(const PredictionParameters&) const = default;
};

struct CorrectionRecord {
  PredictionParameters parameters;
  std::vector<std::uint8_t> corrections;
};

std::vector<std::uint8_t> serialise_correction_record(const PredictionParameters& p,
                                                      const std::vector<std::uint8_t>& corrections);

inline constexpr const char* kBadRecordText = "the parameter record is damaged";

// Every failure, the range checks on fields that size tables included, is
// InvalidCompressedWrapper with kBadRecordText.
Outcome<CorrectionRecord> decode_correction_record(const std::uint8_t* data, std::size_t size);

}  // namespace redeflux
