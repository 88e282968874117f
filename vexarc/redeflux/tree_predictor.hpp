// Predicts a dynamic block's code header from the block's symbol frequencies, the way a
// zlib-like compressor builds it, and records (or reads back) only where the real header
// differs, down to how the lengths were split into runs.
#pragma once
#include <array>
#include <cstdint>

#include "redeflux/error.hpp"
#include "redeflux/huffman.hpp"
#include "redeflux/range_coder.hpp"

namespace redeflux {

struct BlockFrequencies {
  std::array<std::uint16_t, 286> literals{};
  std::array<std::uint16_t, 30> distances{};

  void reset() {
    literals.fill(0);
    distances.fill(0);
    literals[256] = 1;
  }
};

Status predict_tree(const BlockFrequencies& freq, const HuffmanHeader& header, CorrectionEncoder& enc);
Outcome<HuffmanHeader> recreate_tree(const BlockFrequencies& freq, CorrectionDecoder& dec);

}  // namespace redeflux
