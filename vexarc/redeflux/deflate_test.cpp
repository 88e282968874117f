/*
 * Checks the redeflux Deflate reader and writer against each other and against zlib. Streams are
 * built by hand with BitWriter and StaticWriter, produced by zlib through python3 and by
 * command-line compressors, or assembled as DeflateBlock records in memory. Each stream is read
 * with read_deflate_blocks and its text is compared with zlib's inflate. The blocks are then
 * written again with write_deflate_blocks and must match the input bit for bit. Smaller tests
 * cover building Huffman decoders, canonical codes, expanding and refusing dynamic headers,
 * code-length calculation, the plain-text cursor and the one-line error text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "redeflux/bit_writer.hpp"
#include "redeflux/deflate_constants.hpp"
#include "redeflux/deflate_reader.hpp"
#include "redeflux/deflate_writer.hpp"
#include "redeflux/huffman.hpp"
#include "redeflux/huffman_calc.hpp"
#include "redeflux/test_oracles.hpp"
#include "redeflux/test_programs.hpp"

namespace redeflux {
namespace {

using test::Bytes;

// result is the reader's answer; text is the plain text left in the reader's state afterwards,
// which a failure cuts back to where the failed block began.
struct Read {
  Outcome<ReadBlocks> result;
  Bytes text;
};

Read read_all(const Bytes& in, std::uint64_t limit = kDefaultPlainTextLimit) {
  ReaderState st;
  st.plain_text_limit = limit;
  auto r = read_deflate_blocks(st, in.data(), in.size());
  return {std::move(r), st.plain_text.bytes};
}

Bytes inflate_raw(const Bytes& in) {
  z_stream z{};
  // Negative window bits select raw Deflate, with no zlib or gzip wrapper, over the 32 KiB window
  // (2^15).
  inflateInit2(&z, -15);
  Bytes out(1 << 16);
  Bytes all;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int rc;
  do {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // The loop runs while inflate returns Z_OK; Z_STREAM_END or any error ends it, and whatever
    // was produced so far is returned, so a bad stream gives a short text rather than a failure.
    rc = inflate(&z, Z_NO_FLUSH);
    all.insert(all.end(), out.data(), out.data() + (out.size() - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return all;
}

// Reads a whole stream and writes it again; the answer is empty on success, else the reason.
std::string roundtrip(const Bytes& stream, const Bytes& original) {
  auto r = read_all(stream);
  if (!r.result) return "refused: " + r.result.error().text();
  if (r.text != original) return "inflated bytes differ";
  // Every stream passed in here ends at its last block, so consuming less than the whole input
  // counts as a difference.
  if (r.result->consumed != stream.size()) return "consumed " + std::to_string(r.result->consumed);
  auto w = write_deflate_blocks(r.result->blocks);
  if (!w) return "writer failed";
  if (*w != stream) return "rewritten stream differs (" + std::to_string(w->size()) + " vs " + std::to_string(stream.size()) + ")";
  return "";
}

// Static-code writing helper for hand-made streams.
struct StaticWriter {
  BitWriter bw;
  // canonical_codes returns codes already bit-reversed (see FollowTheStandardExample), ready for
  // the least-significant-bit-first BitWriter.
  std::vector<std::uint16_t> lit = canonical_codes(static_code_lengths().literals);
  std::vector<std::uint16_t> dist = canonical_codes(static_code_lengths().distances);
  // The BFINAL bit comes first, then BTYPE 1 (static codes) in the next two bits.
  void header(bool final) { bw.write_bits(final ? 1 : 0, 1), bw.write_bits(1, 2); }
  void sym(std::uint32_t s) { bw.write_bits(lit[s], static_code_lengths().literals[s]); }
  // Every static distance code is 5 bits long, so no length lookup is needed.
  void dsym(std::uint32_t s) { bw.write_bits(dist[s], 5); }
  void extra(std::uint32_t v, std::uint32_t n) { bw.write_bits(v, n); }
  // Example: ref(10, 257) sends length symbol 257 + kLengthCode[7] = 264 with no extra bits, then
  // distance symbol dist_code(257) = 16 and 7 extra bits of value 0.
  void ref(std::uint32_t len, std::uint32_t d) {
    std::uint32_t i = kLengthCode[len - 3];
    sym(257 + i);
    if (kLengthExtra[i]) extra(len - kLengthBase[i], kLengthExtra[i]);
    std::uint32_t j = dist_code(d);
    dsym(j);
    if (kDistExtra[j]) extra(d - kDistBase[j], kDistExtra[j]);
  }
  // Without padding, bits short of a whole byte stay in bw and are not returned.
  Bytes finish(bool pad = true) {
    if (pad) bw.pad_to_byte();
    bw.flush_whole_bytes();
    return bw.output;
  }
};

TEST(RedefluxHuffmanDecoder, AcceptsOnlyCompleteCodes) {
  // Kraft sums decide the answers: {1,2,3,3} gives 1/2+1/4+1/8+1/8 = 1 and is accepted, {1,2,3}
  // leaves 1/8 unused, {1,1,2} overflows, and the lone length-1 code in {0,1,0} covers only half.
  // {16,1} neither fits in 15 bits nor fills the space.
  struct Case {
    std::vector<std::uint8_t> lengths;
    bool ok;
  } cases[] = {
      {{1, 2, 3, 3}, true},   {{1, 2, 3}, false},   {{1, 1, 2}, false}, {{1, 1}, true},
      {{0, 1, 0}, false},     {{0, 0, 0}, false},   {{}, false},        {{16, 1}, false},
      {std::vector<std::uint8_t>(32, 5), true},     {std::vector<std::uint8_t>(30, 5), false},
  };
  for (const auto& c : cases) {
    auto d = build_huffman_decoder(c.lengths);
    EXPECT_EQ(d.ok(), c.ok) << ::testing::PrintToString(c.lengths);
    if (!d.ok()) {
      EXPECT_EQ(d.error().exit_code, ExitCode::InvalidDeflate);
      // Messages are compared by prefix because make_error appends where the error arose (see
      // OneLineForm).
      EXPECT_EQ(d.error().message.substr(0, 28), "Invalid Huffman code lengths");
    } else {
      // The test expects 2k − 2 decoder nodes for k nonzero lengths, so {1,2,3,3} gives 6.
      EXPECT_EQ(d->nodes.size(), 2 * (c.lengths.size() - std::count(c.lengths.begin(), c.lengths.end(), 0)) - 2);
    }
  }
}

TEST(RedefluxHuffmanDecoder, DecodesCanonicalCodesLongAndShort) {
  // Lengths spanning 1..15 bits exercise both the table and the tree walk.
  std::vector<std::uint8_t> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
  // The sum 1/2 + ... + 1/2^15 + 1/2^15 is exactly 1, so the code is complete.
  auto d = build_huffman_decoder(lengths);
  ASSERT_TRUE(d.ok());
  auto codes = canonical_codes(lengths);
  BitWriter bw;
  std::vector<int> seq = {15, 0, 14, 3, 8, 9, 1, 2, 13, 7};
  for (int s : seq) bw.write_bits(codes[s], lengths[s]);
  bw.pad_to_byte();
  BitReader br(bw.output.data(), bw.output.size());
  for (int s : seq) {
    // Refilling before each symbol keeps the buffer full, unlike the second reader below.
    br.refill();
    EXPECT_EQ(decode_symbol(*d, br), s);
  }
  // The slow path (fewer than 8 bits buffered) decodes the same symbols.
  BitReader slow(bw.output.data(), bw.output.size());
  for (int s : seq) EXPECT_EQ(decode_symbol(*d, slow), s);
}

TEST(RedefluxCanonicalCodes, FollowTheStandardExample) {
  // RFC 1951 3.2.2: lengths (3,3,3,3,3,2,4,4) give 010 011 100 101 110 00 1110 1111.
  auto codes = canonical_codes(std::vector<std::uint8_t>{3, 3, 3, 3, 3, 2, 4, 4});
  // These are the RFC's codes written most significant bit first; the loop below reverses each one
  // before comparing.
  std::uint16_t msb_first[] = {2, 3, 4, 5, 6, 0, 14, 15};
  std::uint8_t len[] = {3, 3, 3, 3, 3, 2, 4, 4};
  for (int i = 0; i < 8; ++i) {
    std::uint16_t rev = 0;
    // Bit b moves to position len-1-b, so code 14 (1110, length 4) becomes 0111, which is 7.
    for (int b = 0; b < len[i]; ++b) rev |= ((msb_first[i] >> b) & 1) << (len[i] - 1 - b);
    EXPECT_EQ(codes[i], rev) << i;
  }
}

TEST(RedefluxHuffmanHeader, ExpandsRepeatsOfTheLastGivenLength) {
  HuffmanHeader h;
  h.num_literals = 257;
  h.num_dist = 1;
  // 17 (3 zeros) then 16 (3 copies) repeats the last kind-0 length (5), not the zeros.
  h.rle_codes = {{0, 5}, {17, 3}, {16, 3}};
  auto e = expand_code_lengths(h);
  ASSERT_FALSE(e.ok());  // fewer lengths than declared: a damaged record
  // Long zero runs add the missing lengths, after which expansion succeeds.
  h.rle_codes.push_back({18, 138});
  h.rle_codes.push_back({18, 112});
  e = expand_code_lengths(h);
  ASSERT_TRUE(e.ok());
  std::vector<std::uint8_t> want = {5, 0, 0, 0, 5, 5, 5};
  EXPECT_EQ(std::vector<std::uint8_t>(e->literals.begin(), e->literals.begin() + 7), want);
  // A 16 before any kind-0 entry repeats zeros.
  HuffmanHeader z;
  z.num_literals = 6;
  z.rle_codes = {{17, 3}, {16, 3}};
  e = expand_code_lengths(z);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->literals, std::vector<std::uint8_t>(6, 0));
}

// A dynamic header over literal lengths 8 for 0..255 plus the given tail, built by hand.
Bytes dynamic_stream(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& rle, std::uint32_t hlit,
                     std::uint32_t hdist, const std::array<std::uint8_t, 19>& cl, std::uint32_t hclen = 15) {
  BitWriter bw;
  // BFINAL 1 and BTYPE 2 (dynamic) come first; only the header follows, since each case here is
  // refused while the header is read.
  bw.write_bits(1, 1);
  bw.write_bits(2, 2);
  HuffmanHeader h;
  h.num_literals = hlit + 257;
  h.num_dist = hdist + 1;
  // The default hclen of 15 sends all 19 code-length code lengths (HCLEN + 4).
  h.num_code_lengths = hclen + 4;
  h.code_length_code_lengths = cl;
  h.rle_codes = rle;
  write_huffman_header(bw, h);
  bw.pad_to_byte();
  return bw.output;
}

TEST(RedefluxHuffmanHeader, RefusesBadHeaders) {
  // Code-length code: symbols 0, 8, 16, 17, 18 with lengths 2,2,2,3,3 (complete: 3/4 + 2/8).
  std::array<std::uint8_t, 19> cl{};
  cl[0] = 2, cl[8] = 2, cl[16] = 2, cl[17] = 3, cl[18] = 3;
  // 257 literal lengths: 256 of 8 is over-full with 256 too; use 18-runs and a valid small code.
  // literals 0 and 256 of length 8... simpler: symbols 0..255 length 8 alone is complete.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> lits;
  // Each pair is (kind, value); kind 0 gives the value as a length, so symbols 0..255 get length 8
  // here.
  for (int i = 0; i < 256; ++i) lits.push_back({0, 8});
  {
    // 256 symbols of length 8 plus 256 with 0 is complete; one distance of length 0: refused.
    auto rle = lits;
    // With hlit 0 and hdist 0 the header holds 257 + 1 lengths: one zero for symbol 256 and one
    // for the only distance.
    rle.push_back({0, 0});
    rle.push_back({0, 0});
    auto r = read_all(dynamic_stream(rle, 0, 0, cl));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message.substr(0, 28), "Invalid Huffman code lengths");
  }
  {
    // Overshoot by one: 18 run of 12 zeros where 11 fit (hdist 10).
    auto rle = lits;
    rle.push_back({0, 0});
    rle.push_back({18, 12});
    auto r = read_all(dynamic_stream(rle, 0, 10, cl));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message.substr(0, 46), "Code table should be same size as hdist + hlit");
  }
  {
    // A code-length code with one used symbol.
    std::array<std::uint8_t, 19> one{};
    // One length of 1 covers half the code space, so the code-length code is incomplete.
    one[18] = 1;
    auto r = read_all(dynamic_stream({{18, 138}}, 0, 0, one));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().message.substr(0, 28), "Invalid Huffman code lengths");
  }
}

// HLIT 31 and HDIST 31 (all 288 and 32 lengths), runs split the long way and a code-length
// code that gives a length to a symbol the header never uses.
HuffmanHeader full_header() {
  HuffmanHeader h;
  h.num_literals = 288;
  h.num_dist = 32;
  h.num_code_lengths = 10;  // up to symbol 5 in the transmission order
  // Lengths 1, 2, 3, 4 and 4 on symbols 16, 9, 6, 5 and 0 sum to 1/2 + 1/4 + 1/8 + 1/16 + 1/16 =
  // 1, and all five symbols are among the first 10 in the code-length transmission order.
  h.code_length_code_lengths[16] = 1;
  h.code_length_code_lengths[9] = 2;
  h.code_length_code_lengths[6] = 3;
  h.code_length_code_lengths[5] = 4;
  h.code_length_code_lengths[0] = 4;  // never used below
  h.rle_codes.push_back({0, 9});
  for (int i = 0; i < 42; ++i) h.rle_codes.push_back({16, 6});
  h.rle_codes.push_back({16, 3});  // 1 + 252 + 3 = 256 literals of length 9
  // Two explicit 6s and five runs of six make 2 + 30 = 32 lengths; the same shape gives the 32
  // distances, for 320 lengths in all against the 288 + 32 declared.
  h.rle_codes.push_back({0, 6});
  h.rle_codes.push_back({0, 6});
  for (int i = 0; i < 5; ++i) h.rle_codes.push_back({16, 6});  // 32 lengths of 6: symbols 256..287
  h.rle_codes.push_back({0, 5});
  h.rle_codes.push_back({0, 5});
  for (int i = 0; i < 5; ++i) h.rle_codes.push_back({16, 6});  // 32 distances of 5
  return h;
}

TEST(RedefluxHuffmanHeader, UnusualHeadersRoundTripBitForBit) {
  DeflateBlock b;
  b.kind = BlockKind::DynamicHuffman;
  b.final = true;
  b.header = full_header();
  // After 'a' and 'b', a 258-byte copy from 2 back extends the alternation to 260 bytes, and a
  // 3-byte copy from 1 back repeats the last 'b'.
  b.tokens = {DeflateToken::literal('a'), DeflateToken::literal('b'), DeflateToken::reference(258, 2),
              DeflateToken::reference(3, 1)};
  auto bits = write_deflate_blocks({b});
  ASSERT_TRUE(bits.ok());
  auto r = read_all(*bits);
  ASSERT_TRUE(r.result.ok()) << r.result.error().text();
  ASSERT_EQ(r.result->blocks.size(), 1u);
  EXPECT_EQ(r.result->blocks[0].header, b.header);
  EXPECT_EQ(r.result->blocks[0].tokens, b.tokens);
  EXPECT_EQ(*write_deflate_blocks(r.result->blocks), *bits);
  // zlib refuses HLIT above 29 outright, so the expected text is built here.
  Bytes want;
  for (int i = 0; i < 260; ++i) want.push_back(i % 2 ? 'b' : 'a');
  want.insert(want.end(), 3, 'b');
  EXPECT_EQ(r.text, want);

  // The same header, but the block uses literal/length symbol 286: refused only now.
  auto lengths = *expand_code_lengths(b.header);
  auto codes = canonical_codes(lengths.literals);
  BitWriter bw;
  bw.write_bits(1, 1);
  bw.write_bits(2, 2);
  write_huffman_header(bw, b.header);
  bw.write_bits(codes['a'], lengths.literals['a']);
  bw.write_bits(codes[286], lengths.literals[286]);
  bw.pad_to_byte();
  auto bad = read_all(bw.output);
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error().message.substr(0, 19), "Invalid length code");
}

TEST(RedefluxWriter, WorkedExamples) {
  DeflateBlock empty_static;
  empty_static.kind = BlockKind::StaticHuffman;
  empty_static.final = true;
  // Final bit 1, type 01 and the end-of-block code 256 as seven zero bits make 10 bits, so the
  // output is 0x03 then 0x00.
  EXPECT_EQ(*write_deflate_blocks({empty_static}), (Bytes{0x03, 0x00}));
  DeflateBlock empty_stored;
  empty_stored.final = true;
  // The final bit and type 00 fill out the first byte with zero padding, followed by LEN 0 and
  // NLEN 0xFFFF.
  EXPECT_EQ(*write_deflate_blocks({empty_stored}), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  // A stored block after a Huffman block pads the pending bits with zeros.
  DeflateBlock lit;
  lit.kind = BlockKind::StaticHuffman;
  lit.tokens = {DeflateToken::literal('a')};
  DeflateBlock stored;
  stored.final = true;
  stored.stored = {'b'};
  auto both = *write_deflate_blocks({lit, stored});
  auto r = read_all(both);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.text, (Bytes{'a', 'b'}));
  EXPECT_EQ(*write_deflate_blocks(r.result->blocks), both);
}

TEST(RedefluxWriter, LengthAndDistanceCodes) {
  // Worked rows: length 257 is symbol 284 (base 227) with 5 extra bits of value 30; distance 32768
  // is code 29 (base 24577) with 13 extra bits of 8191; distance 256 is code 15 (base 193) plus 63
  // in 6 bits.
  struct Case {
    std::uint32_t len, dist, lsym, lextra_bits, lextra, dsym, dextra_bits, dextra;
  } cases[] = {
      {258, 1, 285, 0, 0, 0, 0, 0},    {257, 1, 284, 5, 30, 0, 0, 0},  {3, 4, 257, 0, 0, 3, 0, 0},
      {3, 5, 257, 0, 0, 4, 1, 0},      {3, 32768, 257, 0, 0, 29, 13, 8191}, {10, 257, 264, 0, 0, 16, 7, 0},
      {11, 256, 265, 1, 0, 15, 6, 63},
  };
  for (const auto& c : cases) {
    StaticWriter want;
    want.header(true);
    want.sym(c.lsym);
    if (c.lextra_bits) want.extra(c.lextra, c.lextra_bits);
    want.dsym(c.dsym);
    if (c.dextra_bits) want.extra(c.dextra, c.dextra_bits);
    want.sym(256);
    DeflateBlock b;
    b.kind = BlockKind::StaticHuffman;
    b.final = true;
    b.tokens = {DeflateToken::reference(c.len, c.dist)};
    EXPECT_EQ(*write_deflate_blocks({b}), want.finish()) << c.len << "/" << c.dist;
  }
}

TEST(RedefluxWriter, RefusesRecordsBeyondTheFormat) {
  // Records only damaged correction data could make: refused as errors, never written.
  DeflateBlock big;
  // 65536 bytes is one more than a stored block's 16-bit LEN can give.
  big.stored.assign(65536, 'x');
  DeflateBlock far;
  far.kind = BlockKind::StaticHuffman;
  // Distance 40000 lies beyond the 32768 bytes a reference can reach.
  far.tokens = {DeflateToken::literal('a'), DeflateToken::reference(3, 40000)};
  DeflateBlock dyn;
  dyn.kind = BlockKind::DynamicHuffman;
  dyn.header.num_literals = 257;
  dyn.header.num_dist = 1;
  dyn.header.rle_codes = {{0, 200}};
  DeflateBlock cl = dyn;
  cl.header.rle_codes = {{18, 138}, {18, 120}};
  // 99 does not fit in the 3 bits each code-length code length is sent in.
  cl.header.code_length_code_lengths[18] = 99;
  DeflateBlock shortlist = dyn;
  // Only one entry is given where 257 + 1 lengths are declared.
  shortlist.header.rle_codes = {{0, 1}};
  for (const DeflateBlock* b : {&big, &far, &dyn, &cl, &shortlist}) {
    auto w = write_deflate_blocks({*b});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().exit_code, ExitCode::RecompressFailed);
  }
}

TEST(RedefluxReader, EdgeCases) {
  struct Case {
    const char* name;
    Bytes stream;
    ExitCode code;  // InvalidDeflate etc; OutOfMemory here stands for "accepted"
    const char* text;
  };
  std::vector<Case> cases;
  auto accept = ExitCode::OutOfMemory;
  cases.push_back({"empty stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, accept, ""});
  // 0x09 sets the final bit, then type 00, then bit 3, which is a one among the bits padding to
  // the byte.
  cases.push_back({"padding before stored", {0x09, 0x00, 0x00, 0xFF, 0xFF}, ExitCode::NonZeroPadding,
                   "nonzero padding found before uncompressed block"});
  // LEN is 1 against NLEN 0xFFFF, so LEN ^ NLEN is 0xFFFE, not 0xFFFF.
  cases.push_back({"length mismatch", {0x01, 0x01, 0x00, 0xFF, 0xFF, 'x'}, ExitCode::InvalidDeflate, "Block length mismatch"});
  // 0x07 is the final bit followed by type bits 1 and 1, which is type 3.
  cases.push_back({"block type 3", {0x07}, ExitCode::InvalidDeflate, "Invalid block type"});
  // After the 10 bits of an empty final static block, bit 15 (the 0x80 bit) falls in the padding.
  cases.push_back({"padding at end", {0x03, 0x80}, ExitCode::NonZeroPadding, "nonzero padding found at end of stream"});
  // The stream ends after 0x03 0x00; the two 0xFF bytes are left unread and unwritten.
  cases.push_back({"trailing bytes ignored", {0x03, 0x00, 0xFF, 0xFF}, accept, ""});
  {
    StaticWriter w;
    w.header(true);
    w.sym('a');
    w.sym(284);
    // Symbol 284 with extra bits 31 is 227 + 31 = 258, a length the reader accepts only as symbol
    // 285.
    w.extra(31, 5);
    w.dsym(0);
    w.sym(256);
    cases.push_back({"258 as 284", w.finish(), ExitCode::InvalidDeflate, "Non-standard 258 length code"});
  }
  {
    StaticWriter w;
    w.header(true);
    w.sym('a');
    w.sym(285);
    w.dsym(0);
    w.sym(256);
    cases.push_back({"258 as 285", w.finish(), accept, ""});
  }
  for (std::uint32_t s : {286u, 287u}) {
    StaticWriter w;
    w.header(true);
    // The static code gives 286 and 287 codes, so they decode, but index 29 or 30 passes the 28
    // the reader allows.
    w.sym(s);
    cases.push_back({"length symbol 286/287", w.finish(), ExitCode::InvalidDeflate, "Invalid length code"});
  }
  for (std::uint32_t s : {30u, 31u}) {
    StaticWriter w;
    w.header(true);
    w.sym('a');
    w.sym(257);
    // Distance symbols 30 and 31 have 5-bit static codes but no base in the table.
    w.dsym(s);
    cases.push_back({"distance symbol 30/31", w.finish(), ExitCode::InvalidDeflate, "Invalid distance code"});
  }
  {
    StaticWriter w;
    w.header(true);
    w.sym('a');
    w.sym('b');
    // After two literals the text is 2 bytes long, so distance 3 reaches one byte before its
    // start.
    w.ref(3, 3);
    w.sym(256);
    cases.push_back({"distance one beyond", w.finish(), ExitCode::InvalidDeflate, "Invalid distance in reference"});
  }
  {
    StaticWriter w;
    w.header(true);
    w.sym('a');
    w.sym('b');
    w.ref(3, 2);
    w.sym(256);
    cases.push_back({"distance equal to the text", w.finish(), accept, ""});
  }
  // The stream ends inside its first and only block, so no whole block can be kept and the read
  // fails.
  cases.push_back({"cut in first block", {0x4B, 0x4C}, ExitCode::ShortRead, kEndOfInputText});
  for (const auto& c : cases) {
    auto r = read_all(c.stream);
    if (c.code == accept) {
      ASSERT_TRUE(r.result.ok()) << c.name << ": " << r.result.error().text();
      // An accepted read covers only the consumed bytes, and the writer must reproduce exactly
      // those.
      Bytes used(c.stream.begin(), c.stream.begin() + std::ptrdiff_t(r.result->consumed));
      EXPECT_EQ(*write_deflate_blocks(r.result->blocks), used) << c.name;
      EXPECT_EQ(r.text, inflate_raw(c.stream)) << c.name;
    } else {
      ASSERT_FALSE(r.result.ok()) << c.name;
      EXPECT_EQ(r.result.error().exit_code, c.code) << c.name;
      EXPECT_EQ(r.result.error().message.substr(0, std::strlen(c.text)), c.text) << c.name;
      // A failed one-block read leaves no text, since the reader cuts the text back to the start
      // of the failed block.
      EXPECT_TRUE(r.text.empty()) << c.name;
    }
  }
}

// References that overlap what they copy, at every distance below and around the reader's
// word copy (8 bytes) and lengths around word multiples, spread over blocks so that the text
// grows and is cut back between them several times: the text is zlib's, and every token
// is read back as written.
TEST(RedefluxReader, OverlappingReferencesRepeatTheirPattern) {
  const std::uint32_t lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 255, 256, 257, 258};
  StaticWriter w;
  std::vector<DeflateToken> written;
  std::size_t text = 0;
  const int blocks = 5;
  for (int b = 0; b < blocks; ++b) {
    w.header(b + 1 == blocks);
    for (std::uint32_t d = 1; d <= 20; ++d) {
      for (std::uint32_t len : lengths) {
        // A literal between references, so that the pattern copied differs each time.
        const std::uint8_t lit = std::uint8_t('a' + (d * 7 + len + std::uint32_t(b)) % 26);
        w.sym(lit);
        written.push_back(DeflateToken::literal(lit));
        ++text;
        // A reference may not reach before the text's start; skipping it here still leaves the
        // literal in both the stream and the list.
        if (d > text) continue;
        w.ref(len, d);
        written.push_back(DeflateToken::reference(len, d));
        text += len;
      }
    }
    w.sym(256);
  }
  const Bytes stream = w.finish();
  const Bytes want = inflate_raw(stream);
  // text sums each token's length, so zlib's output size checks the token count as well as the
  // bytes.
  ASSERT_EQ(want.size(), text);
  auto r = read_all(stream);
  ASSERT_TRUE(r.result.ok()) << r.result.error().text();
  EXPECT_TRUE(r.text == want);
  std::vector<DeflateToken> got;
  for (const DeflateBlock& blk : r.result->blocks) got.insert(got.end(), blk.tokens.begin(), blk.tokens.end());
  EXPECT_TRUE(got == written);
  EXPECT_EQ(r.result->blocks.size(), std::size_t(blocks));
}

TEST(RedefluxReader, TrailingBytesAreNotCounted) {
  auto r = read_all({0x03, 0x00, 0xFF, 0xFF});
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result->consumed, 2u);
}

TEST(RedefluxReader, PartialStreamsKeepWholeBlocks) {
  // Block 1: static, literals "abc", not final; block 2: static, final, literals; cut inside block 2.
  StaticWriter w;
  w.header(false);
  for (char c : std::string("abc")) w.sym(std::uint8_t(c));
  w.sym(256);
  // The 3-bit header, three 8-bit static literal codes and the 7-bit end code make 34 bits: 4
  // whole bytes plus 2 bits shared with block 2.
  std::size_t bits_after_first = w.bw.output.size() * 8 + w.bw.pending_bits();
  w.header(true);
  for (int i = 0; i < 40; ++i) w.sym('z');
  w.sym(256);
  Bytes full = w.finish();
  ASSERT_EQ(inflate_raw(full).size(), 43u);
  // Six bytes hold 48 bits, which is past block 2's 3-bit header but far short of its forty 8-bit
  // literals.
  Bytes cut(full.begin(), full.begin() + 6);
  auto r = read_all(cut);
  // The cut is a short read after a whole block, so the read succeeds with the block it kept.
  ASSERT_TRUE(r.result.ok());
  ASSERT_EQ(r.result->blocks.size(), 1u);
  EXPECT_EQ(r.text, (Bytes{'a', 'b', 'c'}));
  // The first block ended inside a byte, which the second block shares: it is not counted.
  EXPECT_EQ(bits_after_first % 8 != 0, true);
  EXPECT_EQ(r.result->consumed, bits_after_first / 8);
  auto again = write_deflate_blocks(r.result->blocks);
  EXPECT_EQ(*again, Bytes(full.begin(), full.begin() + std::ptrdiff_t(bits_after_first / 8)));
}

TEST(RedefluxReader, PlainTextLimitStopsHuffmanBlocks) {
  // Three non-final blocks of 10 literals and a final one; the limit of 25 passes inside the third.
  StaticWriter w;
  for (int b = 0; b < 4; ++b) {
    w.header(b == 3);
    for (int i = 0; i < 10; ++i) w.sym('a' + b);
    w.sym(256);
  }
  Bytes s = w.finish();
  // The limit is checked before each symbol; the third block reaches 26 after its sixth literal
  // and fails the next check, so it is dropped and the text cut back to 20.
  auto r = read_all(s, 25);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result->blocks.size(), 2u);
  EXPECT_EQ(r.text.size(), 20u);
  // In the first block it is a refusal.
  auto r2 = read_all(s, 5);
  ASSERT_FALSE(r2.result.ok());
  EXPECT_EQ(r2.result.error().exit_code, ExitCode::PlainTextLimit);
  // A stored block may carry the text past the limit; the next Huffman block stops at once.
  DeflateBlock big;
  big.stored.assign(100, 'x');
  DeflateBlock tail;
  tail.kind = BlockKind::StaticHuffman;
  tail.final = true;
  tail.tokens = {DeflateToken::literal('y')};
  auto s2 = *write_deflate_blocks({big, tail});
  // The 100 stored bytes pass the limit of 50 without any check; the Huffman block fails its first
  // check, so only the stored block is kept.
  auto r3 = read_all(s2, 50);
  ASSERT_TRUE(r3.result.ok());
  EXPECT_EQ(r3.result->blocks.size(), 1u);
  EXPECT_EQ(r3.text.size(), 100u);
}

TEST(RedefluxCodeLengths, WorkedExamples) {
  struct Case {
    // Fewer than two used symbols still give two lengths of 1: a lone used symbol gets a partner,
    // as in {0,0,0,0,0,7}, where symbol 0 takes the second length. The doubling frequencies need
    // 10 bits when unlimited but are held to 7 when max_bits is 7.
    std::vector<std::uint16_t> freq;
    std::uint32_t max_bits;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {{0, 5}, 15, {1, 1}},
      {{3}, 15, {1, 1}},
      {{0, 0, 0, 0}, 15, {1, 1}},
      {{}, 15, {1, 1}},
      {{0, 0, 0, 0, 0, 7}, 15, {1, 0, 0, 0, 0, 1}},
      {{4, 4, 4, 4}, 15, {2, 2, 2, 2}},
      {{1, 1, 2, 3, 5, 8, 13, 21, 34, 55}, 7, {7, 7, 7, 7, 6, 6, 4, 3, 2, 1}},
      {{1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, 7, {7, 7, 7, 7, 7, 6, 6, 4, 3, 2, 1}},
      {{1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, 15, {10, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{10, 0, 1, 1}, 15, {1, 0, 2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(calc_code_lengths(c.freq, c.max_bits), c.want) << ::testing::PrintToString(c.freq);
}

TEST(RedefluxPlainTextCursor, Positions) {
  PlainText t;
  t.append(reinterpret_cast<const std::uint8_t*>("abcd"), 4);
  RedefluxInput in{&t, 0};
  EXPECT_EQ(in.absolute(), 0u);
  // advance(3) moves to 'd', at absolute position 3 with one byte left.
  in.advance(3);
  EXPECT_EQ(in.absolute(), 3u);
  EXPECT_EQ(in.remaining(), 1u);
  EXPECT_EQ(in.byte(), 'd');
  in.advance(1);
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(t.debug_text(), "PlainText { prefix_length: 0, pos_offset:0 data: len=4 }");
}

TEST(RedefluxErrorText, OneLineForm) {
  RedefluxError e = make_error(ExitCode::InvalidDeflate, "Invalid block type");
  std::string t = e.text();
  // The message carries a location after a newline; text() escapes it as backslash-n, which keeps
  // the whole form on one line.
  EXPECT_EQ(t.rfind("RedefluxErrorInternal { exit_code: InvalidDeflate, message: \"Invalid block type\\n at redeflux/", 0), 0u) << t;
  EXPECT_EQ(t.find('\n'), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 3), "\" }");
  // Quote, backslash, tab and carriage return each come out as a two-character escape.
  RedefluxError q{ExitCode::ShortRead, "a\"b\\c\td\r"};
  EXPECT_EQ(q.text(), "RedefluxErrorInternal { exit_code: ShortRead, message: \"a\\\"b\\\\c\\td\\r\" }");
}

// Every zlib setting: level, memory level, window and strategy, on small inputs.
TEST(RedefluxOracles, ZlibEverySetting) {
  const std::string py = "/usr/bin/python3";
  VX_NEED_PROGRAM(py, "python3");
  std::string dir = test::temp_dir();
  Bytes data = test::sample_data(6000, 7);
  test::write_file(dir + "/in", data);
  // One record per setting: level, memLevel, wbits, strategy, u32 length, stream.
  std::string script =
      "import zlib,sys,struct\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "o=sys.stdout.buffer\n"
      "for lv in range(10):\n"
      " for ml in range(1,10):\n"
      "  for wb in range(9,16):\n"
      "   for st in range(5):\n"
      "    c=zlib.compressobj(lv,zlib.DEFLATED,-wb,ml,st)\n"
      "    n=len(d)//3\n"
      "    s=c.compress(d[:n])+c.flush(zlib.Z_SYNC_FLUSH)+c.compress(d[n:])+c.flush() if st==0 and ml==8 else c.compress(d)+c.flush()\n"
      "    o.write(struct.pack('<BBBBI',lv,ml,wb,st,len(s))+s)\n";
  // For strategy 0 at memLevel 8 the script compresses the first third, issues Z_SYNC_FLUSH and
  // then compresses the rest, so those streams carry an empty stored block mid-stream.
  test::write_file(dir + "/gen.py", Bytes(script.begin(), script.end()));
  Bytes all = test::run_capture(py + " " + dir + "/gen.py " + dir + "/in");
  std::size_t p = 0, count = 0;
  while (p + 8 <= all.size()) {
    int lv = all[p], ml = all[p + 1], wb = all[p + 2], st = all[p + 3];
    // Each record is 4 setting bytes followed by the stream length as a little-endian u32.
    std::size_t n = all[p + 4] | all[p + 5] << 8 | all[p + 6] << 16 | std::size_t(all[p + 7]) << 24;
    Bytes s(all.begin() + std::ptrdiff_t(p + 8), all.begin() + std::ptrdiff_t(p + 8 + n));
    p += 8 + n;
    ++count;
    EXPECT_EQ(roundtrip(s, data), "") << "level " << lv << " memLevel " << ml << " window " << wb << " strategy " << st;
  }
  // 10 levels × 9 memory levels × 7 windows × 5 strategies = 3150 streams.
  EXPECT_EQ(count, 10u * 9 * 7 * 5);
  std::system(("rm -rf " + dir).c_str());
}

// The other Deflate producers found on Debian, each at a few settings.
TEST(RedefluxOracles, OtherCompressors) {
  std::string dir = test::temp_dir();
  Bytes data = test::sample_data(200000, 3);
  // Some long runs and a stretch of noise make zopfli and libdeflate choose all block kinds.
  test::write_file(dir + "/in", data);
  struct Tool {
    std::string program, command;
    bool zip;
  } tools[] = {
      {"/usr/bin/gzip", "/usr/bin/gzip -n -c -1 IN", false},
      {"/usr/bin/gzip", "/usr/bin/gzip -n -c -6 IN", false},
      {"/usr/bin/gzip", "/usr/bin/gzip -n -c -9 IN", false},
      {"/usr/bin/pigz", "/usr/bin/pigz -n -c -p 2 -b 128 -6 IN", false},
      {"/usr/bin/pigz", "/usr/bin/pigz -n -c -1 IN", false},
      {"/usr/bin/pigz", "/usr/bin/pigz -n -c -11 -I 3 IN", false},
      {"/usr/bin/libdeflate-gzip", "/usr/bin/libdeflate-gzip -n -c -1 IN", false},
      {"/usr/bin/libdeflate-gzip", "/usr/bin/libdeflate-gzip -n -c -6 IN", false},
      {"/usr/bin/libdeflate-gzip", "/usr/bin/libdeflate-gzip -n -c -12 IN", false},
      {"/usr/bin/zopfli", "/usr/bin/zopfli --i5 --gzip -c IN", false},
      {"/usr/bin/7zz", "cd DIR && /usr/bin/7zz a -tgzip -mx=5 -so x.gz in", false},
      {"/usr/bin/7zz", "cd DIR && /usr/bin/7zz a -tgzip -mx=9 -so x.gz in", false},
      {"/usr/bin/zip", "cd DIR && rm -f a.zip && /usr/bin/zip -q -6 a.zip in && cat a.zip", true},
      {"/usr/bin/zip", "cd DIR && rm -f a.zip && /usr/bin/zip -q -9 a.zip in && cat a.zip", true},
  };
  for (const auto& t : tools) {
    if (!test::have_program(t.program)) {
      // A missing tool is recorded as a failure, not a skip, so no producer is silently passed
      // over.
      ADD_FAILURE() << t.program << " is missing (scripts/packages/redeflux.txt)";
      continue;
    }
    Bytes out = test::run_capture(test::tool_command(t.command, dir) + " 2>/dev/null");
    // zip output carries the stream inside its first entry and gzip output inside its member, but
    // roundtrip needs the bare Deflate stream.
    Bytes stream = t.zip ? test::zip_first_entry(out) : test::gzip_payload(out);
    ASSERT_FALSE(stream.empty()) << t.command;
    EXPECT_EQ(roundtrip(stream, data), "") << t.command;
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace redeflux
