// Reads a Deflate stream into its inflated bytes and a block list that the writer turns back
// into the same bits. Streams with any bit that the blocks do not keep (nonzero padding, a
// 258 coded the long way) are refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "redeflux/bit_reader.hpp"
#include "redeflux/deflate_block.hpp"
#include "redeflux/error.hpp"
#include "redeflux/plain_text.hpp"

namespace redeflux {

inline constexpr std::uint64_t kDefaultPlainTextLimit = std::uint64_t(1) << 29;

// What the reader keeps between its start and the final block of one stream.
struct ReaderState {
  PlainText plain_text;
  std::uint64_t plain_text_limit = kDefaultPlainTextLimit;
  bool done = false;
  BitReader::State bits;
  // The most inflated bytes held at any point, a failed block's included: the work a call did.
  std::uint64_t inflated_seen = 0;
};

struct ReadBlocks {
  std::vector<DeflateBlock> blocks;
  std::size_t consumed = 0;  // input bytes the blocks cover
};

Outcome<ReadBlocks> read_deflate_blocks(ReaderState& state, const std::uint8_t* input, std::size_t size);

}  // namespace redeflux
