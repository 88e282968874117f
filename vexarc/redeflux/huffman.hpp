// Huffman codes shared by the Deflate reader and writer: the dynamic code header kept
// exactly as coded, its expansion, the decoder and the canonical codes.
#pragma once
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "redeflux/bit_reader.hpp"
#include "redeflux/error.hpp"

namespace redeflux {

class BitWriter;

struct HuffmanHeader {
  // (kind, value): kind 0 one length equal to value; 16 repeat previous; 17 and 18 zero runs.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> rle_codes;
  std::uint32_t num_literals = 257;     // HLIT + 257
  std::uint32_t num_dist = 1;           // HDIST + 1
  std::uint32_t num_code_lengths = 4;   // HCLEN + 4
  std::array<std::uint8_t, 19> code_length_code_lengths{};

  bool operator==(const HuffmanHeader&) const = default;
};

inline constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                                  11, 4, 12, 3, 13, 2, 14, 1, 15};

class HuffmanDecoder {
 public:
  // Entry >= 0: index of a pair of nodes; < 0: leaf holding ~symbol.
  std::vector<std::int16_t> nodes;
  struct Lookup {
    std::uint8_t bits = 0;
    std::int16_t node = 0;
  };
  std::array<Lookup, 256> table{};
  // The same over kFastBits bits, for when that many and the longest code's rest are
  // buffered: most symbols of a text's codes in one lookup.
  static constexpr unsigned kFastBits = 10;
  std::array<Lookup, 1u << kFastBits> fast{};

  std::int32_t root() const { return std::int32_t(nodes.size()) - 2; }
};

Outcome<HuffmanDecoder> build_huffman_decoder(const std::uint8_t* lengths, std::size_t count);
inline Outcome<HuffmanDecoder> build_huffman_decoder(const std::vector<std::uint8_t>& lengths) {
  return build_huffman_decoder(lengths.data(), lengths.size());
}

// Decodes one symbol; -1 when the input ends first.
[[gnu::always_inline]] inline std::int32_t decode_symbol(const HuffmanDecoder& d, BitReader& br) {
  if (br.bits_left() >= 15) {
    // Every code fits in the buffered bits: no input checks on the way down the tree.
    const auto& l = d.fast[br.peek(HuffmanDecoder::kFastBits)];
    br.drop(l.bits);
    std::int32_t e = l.node;
    while (e >= 0) e = d.nodes[e + br.take(1)];
    return ~e;
  }
  std::int32_t e;
  if (br.bits_left() >= 8) {
    const auto& l = d.table[br.peek(8)];
    br.drop(l.bits);
    e = l.node;
  } else {
    e = d.root();
    if (!br.ensure(1)) return -1;
    e = d.nodes[e + br.take(1)];
  }
  while (e >= 0) {
    if (!br.ensure(1)) return -1;
    e = d.nodes[e + br.take(1)];
  }
  return ~e;
}

struct HeaderRead {
  HuffmanHeader header;
  HuffmanDecoder literals;
  HuffmanDecoder distances;
};

Outcome<HeaderRead> read_huffman_header(BitReader& br);
void write_huffman_header(BitWriter& bw, const HuffmanHeader& h);

struct ExpandedLengths {
  std::vector<std::uint8_t> literals;
  std::vector<std::uint8_t> distances;
};
// Fails (as an internal consistency error) only for records that no reader produced.
Outcome<ExpandedLengths> expand_code_lengths(const HuffmanHeader& h);

// Canonical codes, bit-reversed for LSB-first writing; 0 for unused symbols.
std::vector<std::uint16_t> canonical_codes(const std::uint8_t* lengths, std::size_t count);
inline std::vector<std::uint16_t> canonical_codes(const std::vector<std::uint8_t>& lengths) {
  return canonical_codes(lengths.data(), lengths.size());
}

struct StaticLengths {
  std::vector<std::uint8_t> literals;   // 288
  std::vector<std::uint8_t> distances;  // 32
};
const StaticLengths& static_code_lengths();

}  // namespace redeflux
