/*
 * Reads, rebuilds and writes Deflate dynamic Huffman headers, and builds the decoders and codes
 * they need. read_huffman_header takes the three counts, then the code-length code, then the
 * run-length-coded lengths. It keeps each run exactly as coded in rle_codes, so that
 * write_huffman_header can emit the same bits again. It builds the literal and distance decoders
 * through build_huffman_decoder. expand_code_lengths turns a stored header back into length
 * arrays, canonical_codes gives the bit-reversed codes a writer needs, and static_code_lengths
 * gives the fixed block's lengths.
 */
#include "redeflux/huffman.hpp"

#include "redeflux/bit_writer.hpp"

namespace redeflux {

namespace {
RedefluxError short_read(Where where = Where::current()) {
  return make_error(ExitCode::ShortRead, kEndOfInputText, where);
}
}  // namespace

// Rejects empty input, any length over 15 and any set that is not a complete code, so all-zero
// lengths and a lone used code also fail.
Outcome<HuffmanDecoder> build_huffman_decoder(const std::uint8_t* lengths, std::size_t count) {
  auto invalid = [] { return make_error(ExitCode::InvalidDeflate, "Invalid Huffman code lengths"); };
  if (count == 0) return invalid();
  std::uint32_t per_length[16] = {};
  std::uint32_t longest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (lengths[i] > 15) return invalid();
    per_length[lengths[i]]++;
    if (lengths[i] > longest) longest = lengths[i];
  }
  // Only complete codes: an incomplete one leaves bit patterns the writer could never make.
  std::int64_t open = 2 - std::int64_t(per_length[1]);
  if (open < 0) return invalid();
  for (int l = 2; l <= 14; ++l) {
    open = 2 * open - per_length[l];
    if (open < 0) return invalid();
  }
  if (2 * open != per_length[15]) return invalid();

  HuffmanDecoder d;
  std::size_t leaves = count - per_length[0];
  // A full binary tree with L leaves has L-1 internal nodes, so it has 2L-2 child slots.
  d.nodes.reserve(2 * leaves - 2);
  std::size_t below_start = 0, below_len = 0;
  // Builds the levels from the deepest up: each level is its leaves in symbol order, then one
  // entry per pair of the level below, holding that pair's index. The length-1 level's two entries
  // end the vector, which root() relies on. For {1,2,2} the nodes become [~1,~2,~0,0] and root is
  // 2, so bit 0 gives symbol 0 and bits 1,0 give symbol 1.
  for (std::uint32_t l = longest; l >= 1; --l) {
    std::size_t start = d.nodes.size();
    for (std::size_t s = 0; s < count; ++s)
      if (lengths[s] == l) d.nodes.push_back(std::int16_t(~std::int32_t(s)));
    for (std::size_t k = 0; k + 1 < below_len; k += 2) d.nodes.push_back(std::int16_t(below_start + k));
    below_start = start;
    below_len = d.nodes.size() - start;
  }
  // Down the tree, 8 bits deep for the table and kFastBits for the fast one: each leaf or
  // node reached at a depth fills every entry whose low bits are its path.
  auto fill = [&](auto& table, std::uint32_t bits) {
    struct Step {
      std::int32_t node;
      std::uint32_t depth, path;
    };
    Step stack[32];
    std::size_t top = 0;
    stack[top++] = {d.root(), 0, 0};
    while (top > 0) {
      const Step s = stack[--top];
      for (std::uint32_t bit = 0; bit < 2; ++bit) {
        const std::int32_t entry = d.nodes[std::size_t(s.node) + bit];
        // Bits are taken LSB first, so the bit chosen at depth k lands at bit k of the table
        // index.
        const std::uint32_t depth = s.depth + 1, path = s.path | bit << s.depth;
        // A leaf, or an internal node at the table's depth, fills every index whose low depth bits
        // equal path. decode_symbol then goes on from a node entry one bit at a time.
        if (entry < 0 || depth == bits) {
          for (std::uint32_t q = path; q < (1u << bits); q += 1u << depth)
            table[q] = {std::uint8_t(depth), std::int16_t(entry)};
        } else {
          stack[top++] = {entry, depth, path};
        }
      }
    }
  };
  fill(d.table, 8);
  fill(d.fast, HuffmanDecoder::kFastBits);
  return d;
}

Outcome<HeaderRead> read_huffman_header(BitReader& br) {
  HeaderRead out;
  HuffmanHeader& h = out.header;
  // 14 bits: HLIT 5, HDIST 5, HCLEN 4.
  if (!br.ensure(14)) return short_read();
  h.num_literals = br.take(5) + 257;
  h.num_dist = br.take(5) + 1;
  h.num_code_lengths = br.take(4) + 4;
  for (std::uint32_t i = 0; i < h.num_code_lengths; ++i) {
    if (!br.ensure(3)) return short_read();
    // Symbols left unlisted keep length 0 from the array's initialiser.
    h.code_length_code_lengths[kCodeLengthOrder[i]] = std::uint8_t(br.take(3));
  }
  auto cl = build_huffman_decoder(h.code_length_code_lengths.data(), 19);
  if (!cl) return std::move(cl.error());

  const std::uint32_t target = h.num_literals + h.num_dist;
  std::uint32_t sum = 0;
  std::uint8_t lengths[288 + 32 + 138] = {};
  std::uint8_t previous = 0;
  // Runs may cross from literal lengths into distance lengths, since both share one sum.
  while (sum < target) {
    std::int32_t sym = decode_symbol(*cl, br);
    if (sym < 0) return short_read();
    std::uint32_t run;
    // A plain length 0..15 is recorded as kind 0; only these set previous, which code 16 repeats.
    if (sym <= 15) {
      h.rle_codes.emplace_back(0, std::uint8_t(sym));
      lengths[sum++] = std::uint8_t(sym);
      previous = std::uint8_t(sym);
      continue;
    }
    std::uint8_t fill = 0;
    if (sym == 16) {
      if (!br.ensure(2)) return short_read();
      run = 3 + br.take(2);
      fill = previous;
    } else if (sym == 17) {
      if (!br.ensure(3)) return short_read();
      run = 3 + br.take(3);
    } else if (sym == 18) {
      if (!br.ensure(7)) return short_read();
      run = 11 + br.take(7);
    } else {
      return make_error(ExitCode::InvalidDeflate, "Invalid code length");
    }
    // The run is stored as its full count, so the writer subtracts the base (3 or 11) back out.
    h.rle_codes.emplace_back(std::uint8_t(sym), std::uint8_t(run));
    // The array has room for the largest overshoot, so the run can be stored before the check.
    for (std::uint32_t i = 0; i < run; ++i) lengths[sum + i] = fill;
    sum += run;
  }
  // Catches a last run that overshoots the declared total.
  if (sum != target) return make_error(ExitCode::InvalidDeflate, "Code table should be same size as hdist + hlit");
  auto lit = build_huffman_decoder(lengths, h.num_literals);
  if (!lit) return std::move(lit.error());
  auto dist = build_huffman_decoder(lengths + h.num_literals, h.num_dist);
  if (!dist) return std::move(dist.error());
  out.literals = std::move(*lit);
  out.distances = std::move(*dist);
  return out;
}

// Writes back the fields read_huffman_header consumed, in the same order, using canonical codes
// for the code-length alphabet, which match the tree the reader built from the same lengths.
void write_huffman_header(BitWriter& bw, const HuffmanHeader& h) {
  bw.write_bits(h.num_literals - 257, 5);
  bw.write_bits(h.num_dist - 1, 5);
  bw.write_bits(h.num_code_lengths - 4, 4);
  for (std::uint32_t i = 0; i < h.num_code_lengths && i < 19; ++i)
    bw.write_bits(h.code_length_code_lengths[kCodeLengthOrder[i]], 3);
  auto codes = canonical_codes(h.code_length_code_lengths.data(), 19);
  for (auto [kind, value] : h.rle_codes) {
    std::uint32_t sym = kind == 0 ? value : kind;
    if (sym < 19) bw.write_bits(codes[sym], h.code_length_code_lengths[sym]);
    if (kind == 16) bw.write_bits(value - 3u, 2);
    else if (kind == 17) bw.write_bits(value - 3u, 3);
    else if (kind == 18) bw.write_bits(value - 11u, 7);
  }
}

// Replays rle_codes the way the reader filled its array. The distance part takes whatever follows
// num_literals, so only a short total is rejected.
Outcome<ExpandedLengths> expand_code_lengths(const HuffmanHeader& h) {
  std::vector<std::uint8_t> all;
  all.reserve(h.num_literals + h.num_dist);
  std::uint8_t previous = 0;
  for (auto [kind, value] : h.rle_codes) {
    if (kind == 0) {
      all.push_back(value);
      previous = value;
    } else if (kind == 16) {
      all.insert(all.end(), value, previous);
    } else {
      all.insert(all.end(), value, 0);
    }
  }
  if (all.size() < h.num_literals)
    return make_error(ExitCode::RecompressFailed, "code header expands to fewer lengths than it declares");
  ExpandedLengths out;
  out.literals.assign(all.begin(), all.begin() + h.num_literals);
  out.distances.assign(all.begin() + h.num_literals, all.end());
  return out;
}

std::vector<std::uint16_t> canonical_codes(const std::uint8_t* lengths, std::size_t count) {
  std::uint32_t per_length[16] = {};
  for (std::size_t i = 0; i < count; ++i)
    if (lengths[i] < 16) per_length[lengths[i]]++;
  per_length[0] = 0;
  std::uint32_t next[17] = {};
  // Gives the first code of each length. For lengths {1,2,2}: next[1]=0 and next[2]=(0+1)<<1=2, so
  // the codes are 0, 10 and 11.
  for (int l = 2; l <= 16; ++l) next[l] = (next[l - 1] + per_length[l - 1]) << 1;
  std::vector<std::uint16_t> codes(count, 0);
  for (std::size_t s = 0; s < count; ++s) {
    std::uint32_t len = lengths[s];
    if (len == 0 || len > 15) continue;
    std::uint32_t code = next[len]++;
    std::uint32_t rev = 0;
    // Reversed because the writer emits LSB first: 10 becomes 01, stored as 1.
    for (std::uint32_t b = 0; b < len; ++b) rev |= ((code >> b) & 1) << (len - 1 - b);
    codes[s] = std::uint16_t(rev);
  }
  return codes;
}

const StaticLengths& static_code_lengths() {
  // Built on the first call only. Literals 0–143 get 8, 144–255 get 9, 256–279 get 7 and 280–287
  // get 8; all 32 distances get 5.
  static const StaticLengths s = [] {
    StaticLengths t;
    t.literals.resize(288);
    for (int i = 0; i < 288; ++i) t.literals[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    t.distances.assign(32, 5);
    return t;
  }();
  return s;
}

}  // namespace redeflux
