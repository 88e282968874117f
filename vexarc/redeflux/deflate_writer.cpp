/*
 * Re-encodes DeflateBlock records as Deflate bits through the writer's BitWriter. write_block
 * checks a record against the format's limits, then writes the final flag and block type, and then
 * either the stored header and bytes or the Huffman-coded tokens. Huffman blocks use
 * canonical-code tables: the fixed tables are built once, and dynamic ones are built per block
 * from the expanded header. Blocks must be written in stream order because each one starts at the
 * bit where the previous one ended.
 */
#include "redeflux/deflate_writer.hpp"

#include "redeflux/deflate_constants.hpp"

namespace redeflux {

namespace {

// Code word and bit length for each symbol, with 287 literal/length and 30 distance slots; slots
// past the given lengths stay zero.
struct HuffmanWriterTables {
  std::uint8_t lit_len[287] = {};
  std::uint16_t lit_code[287] = {};
  std::uint8_t dist_len[30] = {};
  std::uint16_t dist_code_bits[30] = {};

  void fill(const std::vector<std::uint8_t>& lit, const std::vector<std::uint8_t>& dist) {
    auto lc = canonical_codes(lit);
    for (std::size_t i = 0; i < lit.size() && i < 287; ++i) lit_len[i] = lit[i], lit_code[i] = lc[i];
    auto dc = canonical_codes(dist);
    for (std::size_t i = 0; i < dist.size() && i < 30; ++i) dist_len[i] = dist[i], dist_code_bits[i] = dc[i];
  }
};

const HuffmanWriterTables& static_tables() {
  // Built on first use and then shared; C++ runs this initialization once, even when the first
  // calls come from several threads.
  static const HuffmanWriterTables t = [] {
    HuffmanWriterTables s;
    s.fill(static_code_lengths().literals, static_code_lengths().distances);
    return s;
  }();
  return t;
}

void write_tokens(BitWriter& bw, const HuffmanWriterTables& t, const std::vector<DeflateToken>& tokens) {
  for (const DeflateToken& tok : tokens) {
    if (!tok.is_reference()) {
      bw.write_bits(t.lit_code[tok.value], t.lit_len[tok.value]);
      continue;
    }
    std::uint32_t len = tok.len();
    std::uint32_t i = kLengthCode[tok.value];
    // Length symbols start at 257, so code index i is sent as symbol 257 + i, followed by len -
    // kLengthBase[i] in that code's extra bits.
    bw.write_bits(t.lit_code[257 + i], t.lit_len[257 + i]);
    if (kLengthExtra[i]) bw.write_bits(len - kLengthBase[i], kLengthExtra[i]);
    std::uint32_t d = tok.dist;
    std::uint32_t j = dist_code(d);
    bw.write_bits(t.dist_code_bits[j], t.dist_len[j]);
    if (kDistExtra[j]) bw.write_bits(d - kDistBase[j], kDistExtra[j]);
  }
  // The end-of-block symbol closes every Huffman block, including one with no tokens.
  bw.write_bits(t.lit_code[256], t.lit_len[256]);
}

// Records from the reader always pass; a record rebuilt from damaged correction data may
// not, and must end the rebuild with an error rather than write out of range.
bool header_is_sound(const HuffmanHeader& h) {
  // These are the field ranges a dynamic header can hold: 257..288 literal/length codes, 1..32
  // distance codes, and 4..19 code-length codes, each code-length code up to 7 bits.
  if (h.num_literals < 257 || h.num_literals > 288 || h.num_dist < 1 || h.num_dist > 32) return false;
  if (h.num_code_lengths < 4 || h.num_code_lengths > 19) return false;
  for (std::uint8_t l : h.code_length_code_lengths)
    if (l > 7) return false;
  // Kind 0 is a plain length up to 15, while 16, 17 and 18 are the repeat codes with their allowed
  // counts; any other kind fails.
  for (auto [kind, value] : h.rle_codes) {
    if (kind == 0 ? value > 15
        : kind == 16 ? value < 3 || value > 6
        : kind == 17 ? value < 3 || value > 10
        : kind == 18 ? value < 11 || value > 138
                     : true)
      return false;
  }
  return true;
}

bool tokens_are_sound(const std::vector<DeflateToken>& tokens) {
  for (const DeflateToken& t : tokens)
    if (t.dist > 32768) return false;
  return true;
}

RedefluxError damaged(Where where = Where::current()) {
  return make_error(ExitCode::RecompressFailed, "block record breaks the Deflate limits", where);
}

}  // namespace

Status DeflateWriter::write_block(const DeflateBlock& block) {
  // A stored payload must fit the 16-bit LEN field, and Huffman records are checked for distances
  // above 32768.
  if (block.kind == BlockKind::Stored ? block.stored.size() > 65535 : !tokens_are_sound(block.tokens)) return damaged();
  if (block.kind == BlockKind::DynamicHuffman && !header_is_sound(block.header)) return damaged();
  bits_.write_bits(block.final ? 1 : 0, 1);
  switch (block.kind) {
    case BlockKind::Stored: {
      bits_.write_bits(0, 2);
      bits_.pad_to_byte();
      std::uint16_t len = std::uint16_t(block.stored.size());
      // LEN is followed by its one's complement NLEN, both little-endian; a 5-byte payload gives
      // 05 00 FA FF.
      std::uint8_t h[4] = {std::uint8_t(len), std::uint8_t(len >> 8), std::uint8_t(~len), std::uint8_t(~len >> 8)};
      auto& out = bits_.output;
      out.insert(out.end(), h, h + 4);
      out.insert(out.end(), block.stored.begin(), block.stored.begin() + len);
      return Done{};
    }
    case BlockKind::StaticHuffman:
      bits_.write_bits(1, 2);
      write_tokens(bits_, static_tables(), block.tokens);
      break;
    case BlockKind::DynamicHuffman: {
      bits_.write_bits(2, 2);
      write_huffman_header(bits_, block.header);
      auto lengths = expand_code_lengths(block.header);
      // Appends this step's location line to the expansion error before passing it on.
      if (!lengths) return std::move(lengths.error().at());
      HuffmanWriterTables t;
      t.fill(lengths->literals, lengths->distances);
      write_tokens(bits_, t, block.tokens);
      break;
    }
  }
  // Only the final block is padded to a byte boundary; other blocks let the next one continue
  // mid-byte.
  if (block.final) bits_.pad_to_byte();
  return Done{};
}

Outcome<std::vector<std::uint8_t>> write_deflate_blocks(const std::vector<DeflateBlock>& blocks) {
  DeflateWriter w;
  for (const auto& b : blocks) {
    auto s = w.write_block(b);
    // Stops at the first record that fails; the output bytes written so far are dropped.
    if (!s) return std::move(s.error());
  }
  w.flush_whole_bytes();
  return std::move(w.output());
}

}  // namespace redeflux
