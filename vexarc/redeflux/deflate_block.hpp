// One Deflate block as read: everything needed to write it again bit for bit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "redeflux/huffman.hpp"

namespace redeflux {

struct DeflateTokenReference {
  std::uint8_t len_minus_3 = 0;  // lengths 3..258
  std::uint16_t dist = 1;        // 1..32768

  std::uint32_t len() const { return std::uint32_t(len_minus_3) + 3; }
  bool operator==(const DeflateTokenReference&) const = default;
  std::string debug_text() const {
    return "DeflateTokenReference { len: " + std::to_string(len()) + ", dist: " + std::to_string(dist) + " }";
  }
};

// A literal byte (dist 0), or a reference.
struct DeflateToken {
  std::uint16_t dist = 0;
  std::uint8_t value = 0;  // the literal, or length - 3

  static DeflateToken literal(std::uint8_t b) { return {0, b}; }
  static DeflateToken reference(std::uint32_t len, std::uint32_t dist) {
    return {std::uint16_t(dist), std::uint8_t(len - 3)};
  }
  bool is_reference() const { return dist != 0; }
  // Without a branch: literals and references alternate unpredictably, and the loops that
  // walk a block's tokens to sum their lengths were bound by the mispredictions.
  std::uint32_t len() const { return 1u + ((std::uint32_t(value) + 2u) & (0u - std::uint32_t(dist != 0))); }
  DeflateTokenReference ref() const { return {value, dist}; }
  bool operator==(const DeflateToken&) const = default;
};

enum class BlockKind : std::uint8_t { Stored, StaticHuffman, DynamicHuffman };

struct DeflateBlock {
  BlockKind kind = BlockKind::Stored;
  bool final = false;
  std::vector<std::uint8_t> stored;   // stored blocks
  std::vector<DeflateToken> tokens;   // Huffman blocks
  HuffmanHeader header;               // dynamic blocks

  bool operator==(const DeflateBlock&) const = default;
};

}  // namespace redeflux
