/*
 * Tests the redeflux prediction model: exact hash values and packed hash descriptors, the
 * correction record's byte layout and its refusal of damaged records, the add-policy rules and
 * their choice from parsed blocks, the hash-chain holder, the estimation chains and the parameter
 * estimator. Block lists come from small builders here, from a greedy model compressor defined
 * below, or from real streams made by Python's zlib and gzip-format command-line tools. Real
 * streams are parsed with read_deflate_blocks, and their text plus blocks go to
 * estimate_parameters. Tests that run external programs write into a temporary directory and
 * remove it with rm -rf afterwards.
 */
#include <gtest/gtest.h>

#include <bit>

#include "redeflux/add_policy.hpp"
#include "redeflux/deflate_reader.hpp"
#include "redeflux/deflate_writer.hpp"
#include "redeflux/estimator.hpp"
#include "redeflux/hash_algorithm.hpp"
#include "redeflux/hash_chain.hpp"
#include "redeflux/parameters.hpp"
#include "redeflux/test_oracles.hpp"
#include "redeflux/test_programs.hpp"

namespace redeflux {
namespace {

using test::Bytes;

// Shared hash input; the three-byte families read only its first three bytes, while
// hash_bytes_needed reports four for Crc32cLow16.
const std::uint8_t kAbcd[] = {'a', 'b', 'c', 'd'};

// Each row computes a hash and names it, so a mismatch reports which family failed. The three
// memory-level rows must equal the explicit mask and shift rows above them: level 8 the 7FFF/5
// value, level 4 the 07FF/4 value, level 9 the FFFF/6 value.
TEST(RedefluxHashFamilies, ValuesOfAbcd) {
  struct Case {
    const char* name;
    std::uint32_t got, want;
  } cases[] = {
      {"zlib 7FFF/5", hash_at(HashAlgorithm::zlib(0x7FFF, 5), kAbcd), 0x0823},
      {"zlib 07FF/4", hash_at(HashAlgorithm::zlib(0x07FF, 4), kAbcd), 0x0743},
      {"zlib FFFF/6", hash_at(HashAlgorithm::zlib(0xFFFF, 6), kAbcd), 0x08E3},
      {"zlib shift 21 acts as 5", hash_at(HashAlgorithm::zlib(0x7FFF, 21), kAbcd), 0x0823},
      {"MinizFastest", hash_at(HashAlgorithm::of(HashTag::MinizFastest), kAbcd), 0x0250},
      {"LibdeflateMul4", hash_at(HashAlgorithm::of(HashTag::LibdeflateMul4), kAbcd), 0xAEA1},
      {"LibdeflateDual hash4", hash_at(HashAlgorithm::of(HashTag::LibdeflateDual), kAbcd), 0xAEA1},
      {"LibdeflateDual hash3", libdeflate_hash3(kAbcd), 0x6D50},
      {"ZlibNgMul4", hash_at(HashAlgorithm::of(HashTag::ZlibNgMul4), kAbcd), 0x630D},
      {"RandomTable3", hash_at(HashAlgorithm::of(HashTag::RandomTable3), kAbcd), 0x78D8},
      {"Crc32cLow16", hash_at(HashAlgorithm::of(HashTag::Crc32cLow16), kAbcd), 0x41F6},
      {"Crc32c register", crc32c_register(kAbcd), 0xDAAF41F6},
      {"zlib of memory level 8", hash_at(HashAlgorithm::zlib_mem_level(8), kAbcd), 0x0823},
      {"zlib of memory level 4", hash_at(HashAlgorithm::zlib_mem_level(4), kAbcd), 0x0743},
      {"zlib of memory level 9", hash_at(HashAlgorithm::zlib_mem_level(9), kAbcd), 0x08E3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // MinizFastest ignores the upper four bits of b1 and the lowest bit of b2.
  const std::uint8_t other[] = {'a', std::uint8_t('b' ^ 0xF0), std::uint8_t('c' ^ 1)};
  // other holds just three bytes, so miniz_hash reads no more than three.
  EXPECT_EQ(miniz_hash(other), miniz_hash(kAbcd));
}

// For the zlib family the expected values put the shift at bit 32, the mask at bits 16 to 31 and 1
// in the low bits; a fixed family packs to a bare small number with no mask or shift.
TEST(RedefluxHashFamilies, PackedForm) {
  EXPECT_EQ(HashAlgorithm::zlib(0x7FFF, 5).packed(), 0x000000057FFF0001ull);
  EXPECT_EQ(HashAlgorithm::zlib(0x07FF, 4).packed(), 0x0000000407FF0001ull);
  EXPECT_EQ(HashAlgorithm::of(HashTag::LibdeflateMul4).packed(), 3ull);
  EXPECT_EQ(hash_bytes_needed(HashTag::RandomTable3), 3u);
  EXPECT_EQ(hash_bytes_needed(HashTag::Crc32cLow16), 4u);
}

// A fixed parameter set whose lazy values and zlib mask and shift are present as optional
// payloads, while AllPositions carries no limit payload, as OptionalPayloads measures.
PredictionParameters record_example() {
  PredictionParameters p;
  p.window_bits = 15;
  p.nice_length = 258;
  p.add_policy = {AddPolicyTag::AllPositions, 0};
  p.block_token_limit = 16383;
  p.zlib_search_limits = true;
  p.len3_max_distance = 4096;
  p.lazy_matching = {true, 8, 16};
  p.max_chain = 128;
  p.shortest_match = 3;
  p.hash_algorithm = HashAlgorithm::zlib(32767, 5);
  p.block_type_mix = BlockTypeMix::DynamicOnly;
  return p;
}

// The serialised record is compared byte for byte, then decoded and compared field by field, so
// the writer and reader are checked against each other and against a fixed layout.
TEST(RedefluxParameterRecord, WorkedExample) {
  Bytes corr = {0x00, 0x12, 0x34, 0x56, 0x78};
  Bytes want = {0x00, 0x00, 0x04, 0x0F, 0x00, 0x02, 0x02, 0x01, 0x00, 0xFF, 0x3F, 0x01, 0x02, 0x00, 0x10, 0x01, 0x08, 0x00,
                0x10, 0x00, 0x04, 0x80, 0x04, 0x03, 0x01, 0xFF, 0x7F, 0x04, 0x05, 0x00, 0x05, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
  Bytes got = serialise_correction_record(record_example(), corr);
  EXPECT_EQ(got, want);
  auto back = decode_correction_record(got.data(), got.size());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->parameters, record_example());
  EXPECT_EQ(back->corrections, corr);
}

// The bytes after the fixed part of the example record, for given corrections.
Bytes corrections_form(const Bytes& corr) {
  Bytes all = serialise_correction_record(record_example(), corr);
  return Bytes(all.begin() + 30, all.end());
}

// Each case gives the correction list and the exact bytes expected after the fixed part; every
// list must also decode back unchanged.
TEST(RedefluxParameterRecord, CorrectionByteForms) {
  struct Case {
    Bytes corr, want;
  } cases[] = {
      {{}, {0x00}},
      {{0xAB, 0xCD}, {0x02, 0xAB, 0xCD}},
      {{0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01}, {0x07, 0x0A, 0x5A}},
      {{0x0A, 0x0B, 0x0C, 0x0A, 0x0B, 0x0C}, {0x06, 0x07, 0x0A, 0x66, 0x02}},
      {{0x0A, 0x0B, 0x0C, 0x0A, 0x0B}, {0x05, 0x02, 0xBA, 0xAC, 0x0B}},  // short: no offset form
      {{1, 2, 3, 4, 5, 1}, {0x06, 0x04, 1 + 6 * 2 + 36 * 3, 4 + 6 * 5 + 36 * 1}},
      {{3, 15, 0, 7}, {0x04, 0x02, 0xF3, 0x70}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corrections_form(c.corr), c.want) << ::testing::PrintToString(c.corr);
    Bytes all = serialise_correction_record(record_example(), c.corr);
    auto back = decode_correction_record(all.data(), all.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->corrections, c.corr);
  }
  // A 300-byte list checks the longer length header by its first four bytes and the whole list by
  // a round trip.
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  Bytes form = corrections_form(big);
  EXPECT_EQ(Bytes(form.begin(), form.begin() + 4), (Bytes{0xFF, 0x04, 0x2C, 0x01}));
  Bytes all = serialise_correction_record(record_example(), big);
  EXPECT_EQ(decode_correction_record(all.data(), all.size())->corrections, big);
}

// with and without share corrections but differ in three optional payloads; the byte difference
// confirms the sizes the comment below names.
TEST(RedefluxParameterRecord, OptionalPayloads) {
  PredictionParameters p = record_example();
  p.add_policy = {AddPolicyTag::FirstExceptBlockTail, 77};
  p.hash_algorithm = HashAlgorithm::of(HashTag::NoHash);
  p.lazy_matching = {};
  Bytes with = serialise_correction_record(record_example(), {});
  Bytes without = serialise_correction_record(p, {});
  // No limit (2), no good/lazy (4), no mask and shift (4 bytes).
  EXPECT_EQ(with.size() - without.size(), 4u + 4u);
  // FirstAndLastAboveLimit needs its limit, adding two bytes, and the decoded policy must keep the
  // value 77.
  p.add_policy = {AddPolicyTag::FirstAndLastAboveLimit, 77};
  Bytes lim = serialise_correction_record(p, {});
  EXPECT_EQ(lim.size(), without.size() + 2);
  auto back = decode_correction_record(lim.data(), lim.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->parameters.add_policy, (AddPolicy{AddPolicyTag::FirstAndLastAboveLimit, 77}));
}

// Builds one valid record and then shows that truncation, a trailing byte and out-of-range fields
// are all refused with InvalidCompressedWrapper.
TEST(RedefluxParameterRecord, DamagedRecordsAreErrors) {
  Bytes good = serialise_correction_record(record_example(), {1, 2, 3, 4, 5, 6, 7, 8});
  // Returns true only when decoding fails, and then also checks the exit code, so a refusal for
  // the wrong reason still fails the test.
  auto refused = [](const Bytes& b) {
    auto r = decode_correction_record(b.data(), b.size());
    if (r.ok()) return false;
    EXPECT_EQ(r.error().exit_code, ExitCode::InvalidCompressedWrapper);
    return true;
  };
  // Every strict prefix, including the empty one, must be refused, so no field may be read past
  // the end.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_TRUE(refused(Bytes(good.begin(), good.begin() + n))) << n;
  Bytes extra = good;
  extra.push_back(0);
  // One extra zero byte is refused too: the decoder requires the record to end exactly after the
  // corrections.
  EXPECT_TRUE(refused(extra));
  struct Patch {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } patches[] = {
      {"window_bits 16", 3, 16},       {"u32 header 5", 2, 5},        {"add policy 5", 8, 5},
      {"hash kind 8", 24, 8},          {"nice_length 300", 5, 0x02},  // 02 2C 01 → 300
  };
  for (const auto& p : patches) {
    Bytes b = good;
    b[p.at] = p.value;
    // nice_length 300 needs two value bytes, so the byte after the patched header is set as well.
    if (std::string(p.name) == "nice_length 300") b[6] = 0x2C;
    EXPECT_TRUE(refused(b)) << p.name;
  }
  // A huge correction length never allocates: FF 00 + eight bytes just under 2^51.
  Bytes head(good.begin(), good.begin() + 30);
  Bytes huge = head;
  // The header and eight length bytes end the record at once, so the decoder must reject the
  // length without reserving storage for it.
  for (std::uint8_t v : {0xFF, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00}) huge.push_back(v);
  EXPECT_TRUE(refused(huge));
  // Odd headers: a minimum added to the value.
  Bytes odd = good;
  // window_bits as header 03: minimum 4 bytes (10) then one byte (5) = 15.
  odd.erase(odd.begin() + 2, odd.begin() + 4);
  Bytes w = {0x03, 0x0A, 0x00, 0x00, 0x00, 0x05};
  odd.insert(odd.begin() + 2, w.begin(), w.end());
  auto r = decode_correction_record(odd.data(), odd.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->parameters.window_bits, 15u);
  // Kind bytes count by their low bits.
  Bytes kinds = good;
  kinds[0] = 0x02;  // flag: lowest bit 0
  kinds[4] = 0x04;  // strategy: two lowest bits 0
  r = decode_correction_record(kinds.data(), kinds.size());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->parameters.reaches_stream_start);
  EXPECT_EQ(r->parameters.strategy, Strategy::Normal);
}

// Each case gives a policy, a match length, the match's absolute position and the expected runs as
// (offset within the match, count).
TEST(RedefluxAddPolicies, Positions) {
  struct Case {
    AddPolicy p;
    std::uint32_t len, a;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  } cases[] = {
      {{AddPolicyTag::AllPositions, 0}, 10, 0, {{0, 10}}},
      {{AddPolicyTag::AllPositions, 0}, 1, 0, {{0, 1}}},
      {{AddPolicyTag::FirstAboveLimit, 5}, 5, 0, {{0, 5}}},
      {{AddPolicyTag::FirstAboveLimit, 5}, 6, 0, {{0, 1}}},
      {{AddPolicyTag::FirstAndLastAboveLimit, 5}, 6, 0, {{0, 1}, {5, 1}}},
      {{AddPolicyTag::FirstAndLastAboveLimit, 5}, 4, 0, {{0, 4}}},
      {{AddPolicyTag::FirstExceptBlockTail, 0}, 1, 4092, {{0, 1}}},
      {{AddPolicyTag::FirstExceptBlockTail, 0}, 1, 4093, {}},
      {{AddPolicyTag::FirstExceptBlockTail, 0}, 9, 8191, {}},
      {{AddPolicyTag::FirstExceptBlockTail, 0}, 9, 8192, {{0, 1}}},
      {{AddPolicyTag::FirstPlusWindowEdge, 0}, 10, 32496, {{0, 1}, {9, 1}}},
      {{AddPolicyTag::FirstPlusWindowEdge, 0}, 10, 32495, {{0, 1}}},
      {{AddPolicyTag::FirstPlusWindowEdge, 0}, 10, 32507, {{0, 1}}},
      {{AddPolicyTag::FirstPlusWindowEdge, 0}, 10, 32768 + 32496, {{0, 1}, {9, 1}}},
  };
  for (const auto& c : cases) {
    // add_policy_positions writes at most two runs here, and n says how many are valid.
    PositionRun r[2];
    int n = add_policy_positions(c.p, c.len, c.a, r);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (int i = 0; i < n; ++i) got.emplace_back(r[i].offset, r[i].count);
    EXPECT_EQ(got, c.runs) << int(c.p.tag) << " len " << c.len << " at " << c.a;
  }
}

// Blocks from a token list written as (len, dist) with len 1 for a literal; one static block.
std::vector<DeflateBlock> blocks_of(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& toks,
                                    std::size_t stored_first = 0) {
  std::vector<DeflateBlock> out;
  if (stored_first) {
    DeflateBlock s;
    s.stored.assign(stored_first, 'x');
    out.push_back(s);
  }
  DeflateBlock b;
  b.kind = BlockKind::StaticHuffman;
  b.final = true;
  // Literals vary so that chains hold few entries with equal bytes.
  std::uint32_t x = 12345;
  for (auto [len, dist] : toks) {
    // A linear congruential step; each literal takes bits 16 to 23 of the new state.
    x = x * 1103515245u + 12345u;
    b.tokens.push_back(len == 1 ? DeflateToken::literal(std::uint8_t(x >> 16)) : DeflateToken::reference(len, dist));
  }
  out.push_back(b);
  return out;
}

// n literal tokens in the (len, dist) form that blocks_of reads, with dist unused.
std::vector<std::pair<std::uint32_t, std::uint32_t>> literals(std::uint32_t n) {
  return std::vector<std::pair<std::uint32_t, std::uint32_t>>(n, {1, 0});
}

TEST(RedefluxAddPolicies, ChooseFromBlocks) {
  // Concatenates two token lists, copying the first.
  auto with = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> a,
                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Literals and references to first positions only.
  auto first_only = with(literals(100), {{5, 50}, {4, 10}});
  // With references only to match starts the cheapest policy wins: FirstExceptBlockTail with no
  // limit.
  EXPECT_EQ(choose_add_policy(blocks_of(first_only)), (AddPolicy{AddPolicyTag::FirstExceptBlockTail, 0}));
  // The same with one reference starting at offset 4094 of a 4 KiB block.
  auto tail = with(literals(4094), {{3, 100}});
  EXPECT_EQ(choose_add_policy(blocks_of(tail)), (AddPolicy{AddPolicyTag::FirstPlusWindowEdge, 0}));
  // A reference into the middle of an earlier match of length 20.
  auto mid20 = with(literals(100), {{20, 50}});
  mid20 = with(mid20, literals(10));
  mid20.push_back({3, 25});  // position 130 - 25 = 105: inside the match at 100..119
  // The reported limit is the length of the match whose inside was referenced, here 20.
  EXPECT_EQ(choose_add_policy(blocks_of(mid20)), (AddPolicy{AddPolicyTag::FirstAboveLimit, 20}));
  // A reference to the last byte of a match of length 40 (no window edge) and to the inside of one of 12.
  auto last40 = with(literals(100), {{40, 50}, {12, 90}});  // 100..139 and 140..151
  last40 = with(last40, {{3, 152 - 139}});                  // lands on 139: last of the 40
  last40 = with(last40, {{3, 155 - 145}});                  // lands on 145: inside the 12
  // The 40-byte match is only referenced at its last byte, so the limit comes from the 12-byte
  // match whose inside is read.
  EXPECT_EQ(choose_add_policy(blocks_of(last40)), (AddPolicy{AddPolicyTag::FirstAndLastAboveLimit, 12}));
  // The inside of a match of length 258.
  auto inside258 = with(literals(300), {{258, 290}});
  inside258.push_back({3, 100});
  // A reference inside a 258-byte match, the longest possible, yields AllPositions with limit 258.
  EXPECT_EQ(choose_add_policy(blocks_of(inside258)), (AddPolicy{AddPolicyTag::AllPositions, 258}));
  // A stored block resets its bytes' marks; a reference into it is to first positions.
  auto into_stored = with(literals(10), {{3, 50}});
  // The 100 stored bytes occupy positions 0 to 99; the reference at 110 with distance 50 lands on
  // 60, inside the stored block.
  EXPECT_EQ(choose_add_policy(blocks_of(into_stored, 100)), (AddPolicy{AddPolicyTag::FirstExceptBlockTail, 0}));
  // Marks wrap every 32768 positions: distance 32768 reads the mark about to be overwritten.
  auto wrap = with(literals(100), {{20, 50}});                        // inside: 101..118
  // Fills literals so the next token starts at 105 + 32768.
  wrap = with(wrap, literals(105 + 32768 - 120));                       // up to position 105 + 32768
  wrap.push_back({3, 32768});                                           // reads the mark of 105
  EXPECT_EQ(choose_add_policy(blocks_of(wrap)), (AddPolicy{AddPolicyTag::FirstAboveLimit, 20}));
}

// A holder over a text, inserting every position before the cursor with the AllPositions rule.
struct HolderFixture {
  PlainText text;
  PredictionParameters params;
  std::unique_ptr<HashChainHolder> holder;
  std::uint32_t inserted = 0;

  HolderFixture(const std::string& s, HashAlgorithm h = HashAlgorithm::zlib(0x7FFF, 5)) {
    text.append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    params.hash_algorithm = h;
    params.window_bits = 15;
    params.nice_length = 258;
    params.add_policy = {AddPolicyTag::AllPositions, 0};
  }
  void build() { holder = std::make_unique<HashChainHolder>(params); }
  // Inserts every earlier position one byte at a time with length 1, so the cursor's own position
  // is never in the chains when searching from it.
  RedefluxInput at(std::uint32_t pos) {
    if (!holder) build();
    for (; inserted < pos; ++inserted) holder->update_hash(1, RedefluxInput{&text, inserted});
    return RedefluxInput{&text, pos};
  }
};

// Searches with previous length 2, so only matches of at least 3 bytes count, and a budget
// argument of 0.
MatchOutcome find(HolderFixture& f, std::uint32_t pos) {
  auto in = f.at(pos);
  return f.holder->find_match(2, 0, in);
}

// Entries are stored relative to position_base: after inserting position 0 the "aaa" head reads 8
// and the base is -8, so positions sit 8 above their index.
TEST(RedefluxHashChains, RelativePositionsAndReshift) {
  HolderFixture f(std::string(70000, 'a'));
  f.at(1);
  EXPECT_EQ(f.holder->head_entry(zlib_hash(kAbcd, 0, 5) /* 0 */), 0u);
  std::uint8_t aaa[] = {'a', 'a', 'a'};
  EXPECT_EQ(f.holder->head_entry(zlib_hash(aaa, 0x7FFF, 5)), 8u);
  // Inserts up to position 65023; the base stays -8 because nothing has reached relative 65032
  // yet.
  f.at(65032 - 8);
  EXPECT_EQ(f.holder->position_base(), -8);
  f.at(65032 - 8 + 1);  // the insertion at relative 65032 reshifts first
  EXPECT_EQ(f.holder->position_base(), -8 + 32256);
  // The base grows by 32256 to 32248, so the newest entry reads 65032 - 32256 = 32776.
  EXPECT_EQ(f.holder->head_entry(zlib_hash(aaa, 0x7FFF, 5)), 65032u - 32256u);
  // Entries older than about 32776 positions are gone.
  EXPECT_EQ(f.holder->prev_entry(1), 0u);
}

// References in braces are {length - 3, dist}, as the logged text for {0, 4} confirms;
// find_match's first argument is the previous length, which a match must exceed.
TEST(RedefluxHashChains, FindMatch) {
  //            0123456789012345
  HolderFixture f("abcdXabcdYabcZabcdQ");
  auto in = f.at(14);  // "abcdQ": earlier "abcd" at 5 (dist 9) and 0 (dist 14), "abc" at 10
  auto m = f.holder->find_match(2, 0, in);
  ASSERT_EQ(m.tag, MatchTag::Success);
  EXPECT_EQ(m.ref.len(), 4u);
  EXPECT_EQ(m.ref.dist, 9u);  // nearest of the equally long
  EXPECT_EQ(m.debug_text(), "Success(DeflateTokenReference { len: 4, dist: 9 })");
  // The best match is 4 bytes, not more than a previous length of 4, so nothing qualifies.
  EXPECT_EQ(f.holder->find_match(4, 0, in).tag, MatchTag::NoMoreMatchesFound);
  // Budget: one entry examined finds only the newest "abc" (dist 4, length 3).
  m = f.holder->find_match(2, 1, in);
  ASSERT_EQ(m.tag, MatchTag::Success);
  EXPECT_EQ(m.ref.len(), 3u);
  EXPECT_EQ(m.ref.dist, 4u);
  // Hops: rank among entries matching at least the length.
  EXPECT_EQ(*f.holder->calculate_hops({1, 9}, in), 1u);
  EXPECT_EQ(*f.holder->calculate_hops({1, 14}, in), 2u);
  EXPECT_EQ(*f.holder->calculate_hops({0, 9}, in), 2u);  // length 3: dist 4 counts too
  EXPECT_EQ(*f.holder->hop_match(4, 1, in), 9u);
  EXPECT_EQ(*f.holder->hop_match(4, 2, in), 14u);
  EXPECT_EQ(*f.holder->hop_match(3, 1, in), 4u);
  // Only two entries match 4 bytes, so a third hop has nothing to return.
  EXPECT_EQ(f.holder->hop_match(4, 3, in).error().exit_code, ExitCode::RecompressFailed);
  // Near the end: not enough bytes for the previous length plus one.
  auto end = f.at(17);
  // At 17 only two bytes remain, fewer than previous length 2 plus one.
  EXPECT_EQ(f.holder->find_match(2, 0, end).tag, MatchTag::NoInput);
  EXPECT_EQ(f.holder->calculate_hops({0, 4}, end).error().exit_code, ExitCode::InvalidDeflate);
}

// Shows that a reference whose bytes do not match fails with InvalidDeflate, while one whose bytes
// match but whose position was never inserted fails with MatchNotFound.
TEST(RedefluxHashChains, HopsOfAMissingTargetFail) {
  HolderFixture f("abcXabcYabcZ");
  auto in = f.at(8);
  testing::internal::CaptureStdout();
  auto r = f.holder->calculate_hops({0, 3}, in);  // "Yab" vs "abc": not the same text
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code, ExitCode::InvalidDeflate);  // dictionary out of sync
  HolderFixture g("abcXabcYabcZ");
  g.params.window_bits = 15;
  g.params.add_policy = {AddPolicyTag::FirstExceptBlockTail, 0};
  auto in2 = g.at(8);
  // Insert nothing at 4 so the chain lacks the reference at distance 4.
  HolderFixture h("abcXabcYabcZ");
  // h inserts positions 0 to 7 itself, skipping 4, so its chains differ from the AllPositions
  // fixture.
  h.build();
  for (std::uint32_t p = 0; p < 8; ++p)
    if (p != 4) h.holder->update_hash(1, RedefluxInput{&h.text, p});
  // Marks those positions as handled, so a later at() would not insert them again.
  h.inserted = 8;
  // The diagnostic goes to the program's sink, not to standard output.
  static std::string logged;
  // logged is static because the captureless lambda passed as the sink can reach static locals but
  // not automatic ones.
  logged.clear();
  set_diagnostic_sink([](const std::string& t) { logged += t; });
  testing::internal::CaptureStdout();
  auto miss = h.holder->calculate_hops({0, 4}, RedefluxInput{&h.text, 8});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Resets the sink so later tests do not write into logged.
  set_diagnostic_sink(nullptr);
  out = logged;
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().exit_code, ExitCode::MatchNotFound);
  // The message must start with this text, naming the reference and the input.
  EXPECT_EQ(out.rfind("tried to match DeflateTokenReference { len: 3, dist: 4 } at input: RedefluxInput { data: "
                      "PlainText { prefix_length: 0, pos_offset:0 data: len=12 }, pos: 8 }\nhash ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(" dist = 8\n"), std::string::npos);
  (void)in2;
}

// The filler is a letter sequence with period 23, so the two QRSZ copies are the only long repeats
// near the cursor.
TEST(RedefluxHashChains, DistanceLimits) {
  // A 32768-byte window: the first entry may be at 32507, later ones at 32506.
  std::string s(40000, 'x');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = char('a' + (i * 7919 % 23));
  s.replace(100, 4, "QRSZ");
  std::size_t cur = 100 + 32507;
  s.replace(cur, 4, "QRSZ");
  HolderFixture f(s);
  auto m = find(f, std::uint32_t(cur));
  ASSERT_EQ(m.tag, MatchTag::Success);
  EXPECT_EQ(m.ref.dist, 32507u);
  // The prefix is 100 + 4 + 32504 = 32608 bytes, so the second QRSZ sits at cur + 1 and its
  // distance is 32508.
  HolderFixture g(s.substr(0, 100) + "QRSZ" + s.substr(104, 32504) + "QRSZ" + s.substr(cur + 4));
  auto m2 = find(g, std::uint32_t(cur + 1));
  EXPECT_TRUE(m2.tag != MatchTag::Success || m2.ref.dist != 32508u);
  // With beyond-window matches the whole window may be used.
  HolderFixture h(s.substr(0, 100) + "QRSZ" + s.substr(104, 32504) + "QRSZ" + s.substr(cur + 4));
  h.params.beyond_window_matches = true;
  auto m3 = find(h, std::uint32_t(cur + 1));
  ASSERT_EQ(m3.tag, MatchTag::Success);
  EXPECT_EQ(m3.ref.dist, 32508u);
}

// Default parameters cannot reach position 0 from position 3, while reaches_stream_start can,
// giving distance 3.
TEST(RedefluxHashChains, StrategiesAndStreamStart) {
  {
    HolderFixture f("abcabc");
    auto in = f.at(3);
    EXPECT_EQ(f.holder->find_match(2, 0, in).tag, MatchTag::NoMoreMatchesFound);  // reach is a - 1
    HolderFixture g("abcabc");
    g.params.reaches_stream_start = true;
    auto m = find(g, 3);
    ASSERT_EQ(m.tag, MatchTag::Success);
    EXPECT_EQ(m.ref.dist, 3u);
  }
  {
    // The run of a's gives a distance-1 match at 3, while the "bcd" at 12 has only an earlier copy
    // at distance 3, which DistanceOneOnly rejects.
    HolderFixture f("xaaaaaaaabcdbcd");
    f.params.strategy = Strategy::DistanceOneOnly;
    auto m = find(f, 3);
    ASSERT_EQ(m.tag, MatchTag::Success);
    EXPECT_EQ(m.ref.dist, 1u);
    EXPECT_EQ(f.holder->find_match(2, 0, f.at(12)).tag, MatchTag::NoMoreMatchesFound);  // "bcd" at 3
  }
  {
    HolderFixture f("abcabcabc");
    f.params.strategy = Strategy::LiteralsOnly;
    auto m = find(f, 6);
    EXPECT_EQ(m.tag, MatchTag::NoMoreMatchesFound);
  }
  {
    // Default parameters have no usable hash here: nothing is found, hops fail with MatchNotFound
    // and hop_match with RecompressFailed.
    PredictionParameters p;
    HashChainHolder none(p);
    PlainText t;
    t.append(kAbcd, 4);
    EXPECT_EQ(none.find_match(2, 0, {&t, 1}).tag, MatchTag::NoMoreMatchesFound);
    EXPECT_EQ(none.calculate_hops({0, 1}, {&t, 1}).error().exit_code, ExitCode::MatchNotFound);
    EXPECT_EQ(none.hop_match(3, 1, {&t, 1}).error().exit_code, ExitCode::RecompressFailed);
  }
}

TEST(RedefluxHashChains, FindMatchNextInARun) {
  HolderFixture f("xyzqqqqqqqq");
  auto in = f.at(4);  // positions 0..3 inserted; the cursor's own (4) is not
  auto m = f.holder->find_match_next(2, 0, in);
  ASSERT_EQ(m.tag, MatchTag::Success);
  EXPECT_EQ(m.ref.dist, 1u);
  EXPECT_EQ(m.ref.len(), 6u);
}

// update_hash runs for all five positions, but only those with three bytes left are hashed; the
// heads read position plus 8, as in the reshift test.
TEST(RedefluxHashChains, LastTwoBytesAreNotInserted) {
  HolderFixture f("abcab");
  f.build();
  for (std::uint32_t p = 0; p < 5; ++p) f.holder->update_hash(1, RedefluxInput{&f.text, p});
  std::uint8_t ab_[] = {'a', 'b', 0};
  // Only positions 0, 1 and 2 have three bytes; "cab" at 2 is the newest entry.
  const std::uint8_t* t = f.text.data();
  EXPECT_EQ(f.holder->head_entry(zlib_hash(t + 2, 0x7FFF, 5)), 10u);
  EXPECT_EQ(f.holder->head_entry(zlib_hash(t + 0, 0x7FFF, 5)), 8u);
  (void)ab_;
}

// At 12 the 4-byte chain offers nothing, so the match of 3 bytes at distance 6 comes from the
// 3-byte table and is the first hop.
TEST(RedefluxHashChains, LibdeflateDualSeesTheThreeByteTableFirst) {
  // "abcX" ... "abcY" ... "abcd": the 4-byte chain has no "abcd" before, the 3-byte table has "abcY".
  HolderFixture f("abcXxxabcYyyabcd", HashAlgorithm::of(HashTag::LibdeflateDual));
  auto in = f.at(12);
  auto m = f.holder->find_match(2, 0, in);
  ASSERT_EQ(m.tag, MatchTag::Success);
  EXPECT_EQ(m.ref.len(), 3u);
  EXPECT_EQ(m.ref.dist, 6u);
  EXPECT_EQ(*f.holder->calculate_hops({0, 6}, in), 1u);
  EXPECT_EQ(*f.holder->hop_match(3, 1, in), 6u);
}

// Estimation chain fed the tokens one by one (AllPositions), as the estimation does.
struct ChainFixture {
  PlainText text;
  std::unique_ptr<EstimationChain> chain;
  std::uint32_t pos = 0;
  AddPolicy policy{AddPolicyTag::AllPositions, 0};
  ChainFixture(const std::string& s, HashAlgorithm h) : chain(make_estimation_chain(h)) {
    text.append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void literal(std::uint32_t n = 1) {
    for (std::uint32_t i = 0; i < n; ++i, ++pos) chain->update_with_policy(policy, {&text, pos}, 1);
  }
  // check_match sees the text before this match's positions enter the chain, so it judges the
  // source as the compressor found it.
  bool reference(std::uint32_t len, std::uint32_t dist) {
    bool keep = chain->check_match(std::uint16_t(dist), std::uint8_t(len - 3), {&text, pos});
    chain->update_with_policy(policy, {&text, pos}, len);
    pos += len;
    return keep;
  }
};

// max_chain_found counts the entries newer than the source: 0 for the newest "abc", 1 for the one
// behind it. hash_algorithm returns the packed form shown in PackedForm.
TEST(RedefluxEstimationChains, DepthOfNewestAndOlder) {
  ChainFixture f("abcXabcYabcZ....", HashAlgorithm::zlib(0x7FFF, 5));
  f.literal(8);
  EXPECT_TRUE(f.reference(3, 4));  // the newest "abc"
  EXPECT_EQ(f.chain->max_chain_found(), 0u);
  ChainFixture g("abcXabcYabcZ....", HashAlgorithm::zlib(0x7FFF, 5));
  g.literal(8);
  EXPECT_TRUE(g.reference(3, 8));  // the next older
  EXPECT_EQ(g.chain->max_chain_found(), 1u);
  EXPECT_EQ(g.chain->hash_algorithm(), 0x000000057FFF0001ull);
}

// Runs literals then hits at distance 4, then misses at distance 8 while the single-probe table
// holds the newer copy.
TEST(RedefluxEstimationChains, MinizHitsAndMisses) {
  auto run = [](int hits, int misses) {
    std::string s;
    for (int i = 0; i < hits + misses + 2; ++i) s += "abcd";
    ChainFixture f(s + "........", HashAlgorithm::of(HashTag::MinizFastest));
    f.literal(4);
    for (int i = 0; i < hits; ++i) f.reference(4, 4);
    // A miss: distance 8 while the table holds the newest "abc" at distance 4.
    for (int i = 0; i < misses; ++i) f.reference(4, 8);
    return f.chain->max_chain_found();
  };
  // 1000 hits with two misses still report depth 0, while three misses make the chain give up with
  // the all-ones value.
  EXPECT_EQ(run(1000, 2), 0u);
  EXPECT_EQ(run(1000, 3), 0xFFFFFFFFu);
}

// Places QRS at 10 and again at 10 + dist, optionally also at 20, then references the far copy at
// distance dist.
TEST(RedefluxEstimationChains, BeyondWindow) {
  std::string s(40000, 'x');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = char('a' + (i * 7919 % 23));
  auto run = [&](std::uint32_t dist, bool deeper) {
    std::string t = s;
    t.replace(10, 3, "QRS");
    if (deeper) t.replace(20, 3, "QRS");
    t.replace(10 + dist, 3, "QRS");
    ChainFixture f(t, HashAlgorithm::zlib(0x7FFF, 5));
    f.literal(10 + dist);
    f.reference(3, deeper ? dist : dist);
    return f.chain->beyond_window_matches(32768);
  };
  // The newest entry at 32506 stays inside the window, 32507 needs beyond-window matches, and
  // 32506 behind a newer entry needs them too.
  EXPECT_FALSE(run(32506, false));
  EXPECT_TRUE(run(32507, false));
  EXPECT_TRUE(run(32506, true));
}

TEST(RedefluxEstimationChains, DualDropsOnOlderThreeByteSource) {
  ChainFixture f("abcXabcYabcZ....", HashAlgorithm::of(HashTag::LibdeflateDual));
  f.literal(8);
  EXPECT_TRUE(f.reference(3, 4));
  ChainFixture g("abcXabcYabcZ....", HashAlgorithm::of(HashTag::LibdeflateDual));
  g.literal(8);
  // The older "abc" at distance 8 is refused by the dual family, so the check returns false.
  EXPECT_FALSE(g.reference(3, 8));
}

// Rebuilds the plain text from blocks, copying references byte by byte so overlapping copies with
// distance below length repeat bytes correctly.
PlainText text_of(const std::vector<DeflateBlock>& blocks) {
  PlainText t;
  for (const auto& b : blocks) {
    if (b.kind == BlockKind::Stored) {
      t.append(b.stored.data(), b.stored.size());
      continue;
    }
    for (const auto& tok : b.tokens) {
      if (!tok.is_reference()) t.push(tok.value);
      else
        for (std::uint32_t i = 0; i < tok.len(); ++i) t.push(t.bytes[t.size() - tok.dist]);
    }
  }
  return t;
}

// Stored-only input gets fixed special values: StoredOnly strategy and mix, window 0, no hash and
// token limit 16386.
TEST(RedefluxEstimation, SpecialModes) {
  DeflateBlock s1, s2;
  s1.stored.assign(10, 'a');
  s2.stored.assign(5, 'b');
  s2.final = true;
  std::vector<DeflateBlock> stored = {s1, s2};
  auto p = estimate_parameters(stored, text_of(stored));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->strategy, Strategy::StoredOnly);
  EXPECT_EQ(p->block_type_mix, BlockTypeMix::StoredOnly);
  EXPECT_EQ(p->block_token_limit, 16386);
  EXPECT_EQ(p->window_bits, 0u);
  EXPECT_FALSE(p->lazy_matching.lazy);
  EXPECT_TRUE(p->zlib_search_limits);
  EXPECT_EQ(p->hash_algorithm.tag, HashTag::NoHash);
  // An empty block list still succeeds, reporting StaticOnly.
  auto none = estimate_parameters({}, PlainText{});
  EXPECT_EQ(none->block_type_mix, BlockTypeMix::StaticOnly);

  // A literal-only static block gives LiteralsOnly with the same 16386 token limit.
  auto lits = blocks_of(literals(50));
  p = estimate_parameters(lits, text_of(lits));
  EXPECT_EQ(p->strategy, Strategy::LiteralsOnly);
  EXPECT_EQ(p->block_type_mix, BlockTypeMix::StaticOnly);
  EXPECT_EQ(p->block_token_limit, 16386);
  // Stored plus literal-only blocks are estimated like any other batch.
  auto mixed = blocks_of(literals(50), 20);
  p = estimate_parameters(mixed, text_of(mixed));
  EXPECT_EQ(p->strategy, Strategy::Normal);
  EXPECT_EQ(p->block_type_mix, BlockTypeMix::StaticAndDynamic);
  EXPECT_EQ(p->window_bits, 9u);     // bitlength(0 + 261)
  EXPECT_EQ(p->shortest_match, 0u);  // no reference: the 4-byte list, first wins
  EXPECT_EQ(p->hash_algorithm.tag, HashTag::LibdeflateMul4);
}

TEST(RedefluxEstimation, WindowTokensAndStrategy) {
  auto toks = literals(300);
  toks.push_back({3, 250});
  auto b = blocks_of(toks);
  auto p = estimate_parameters(b, text_of(b));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->window_bits, 9u);  // bitlength(511)
  EXPECT_EQ(p->block_token_limit, 511u);  // 301 tokens: t = 9
  EXPECT_EQ(p->len3_max_distance, 250u);
  EXPECT_EQ(p->shortest_match, 3u);
  EXPECT_TRUE(p->zlib_search_limits);
  // Largest distance 32507 gives a 15-bit window; 100 tokens give t = 7.
  auto far = literals(32600);
  far.push_back({4, 32507});
  auto fb = blocks_of(far);
  p = estimate_parameters(fb, text_of(fb));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->window_bits, 15u);
  // Distance-one blocks only.
  auto d1 = literals(3);
  d1.push_back({10, 1});
  auto db = blocks_of(d1);
  p = estimate_parameters(db, text_of(db));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->strategy, Strategy::DistanceOneOnly);
  EXPECT_EQ(p->block_token_limit, 127u);
  // A 3-byte match at distance 4096 with all positions inserted turns zlib limits off.
  for (std::uint32_t dist : {4095u, 4096u}) {
    auto t = literals(5000);
    t.push_back({258, 300});
    t.push_back({3, 200});  // inside the 258 match: AllPositions
    t.push_back({3, dist});
    auto bb = blocks_of(t);
    auto pp = estimate_parameters(bb, text_of(bb));
    ASSERT_TRUE(pp.ok()) << pp.error().text();
    EXPECT_EQ(pp->add_policy.tag, AddPolicyTag::AllPositions);
    EXPECT_EQ(pp->zlib_search_limits, dist == 4095u) << dist;
  }
}

// Per level: good, lazy and nice lengths, chain depth, and slow for the levels the checks below
// treat as lazy matchers; indexed by level 0 to 9.
struct ZlibConfig {
  std::uint32_t good, lazy, nice, chain;
  bool slow;
};
constexpr ZlibConfig kZlib[10] = {{0, 0, 0, 0, false},       {4, 4, 8, 4, false},        {4, 5, 16, 8, false},
                                  {4, 6, 32, 32, false},     {4, 4, 16, 16, true},       {8, 16, 32, 32, true},
                                  {8, 16, 128, 128, true},   {8, 32, 128, 256, true},    {32, 128, 258, 1024, true},
                                  {32, 258, 258, 4096, true}};

struct Estimated {
  std::string name;
  Outcome<PredictionParameters> params;
};

// Compresses the data with each given zlib setting (level, memLevel, window) through Python's zlib.
std::vector<Estimated> estimate_zlib(const Bytes& data, const std::vector<std::array<int, 3>>& settings) {
  std::string dir = test::temp_dir();
  test::write_file(dir + "/in", data);
  std::string script =
      "import zlib,sys,struct\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "for a in sys.argv[2:]:\n"
      " lv,ml,wb=map(int,a.split(','))\n"
      " c=zlib.compressobj(lv,zlib.DEFLATED,-wb,ml,0)\n"
      " s=c.compress(d)+c.flush()\n"
      " sys.stdout.buffer.write(struct.pack('<I',len(s))+s)\n";
  test::write_file(dir + "/gen.py", Bytes(script.begin(), script.end()));
  std::string cmd = "/usr/bin/python3 " + dir + "/gen.py " + dir + "/in";
  for (auto s : settings) cmd += " " + std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]);
  Bytes all = test::run_capture(cmd);
  // The directory goes before parsing, since the streams are already in memory.
  std::system(("rm -rf " + dir).c_str());
  std::vector<Estimated> out;
  std::size_t p = 0;
  for (auto s : settings) {
    std::string name = "level " + std::to_string(s[0]) + " memLevel " + std::to_string(s[1]) + " window " + std::to_string(s[2]);
    // A missing length prefix gives this setting a ShortRead error instead of reading past the
    // output.
    if (p + 4 > all.size()) {
      out.push_back({name, make_error(ExitCode::ShortRead, "no stream from python")});
      continue;
    }
    // Example: prefix bytes 10 27 00 00 give n = 0x2710 = 10000.
    std::size_t n = all[p] | all[p + 1] << 8 | all[p + 2] << 16 | std::size_t(all[p + 3]) << 24;
    ReaderState st;
    auto r = read_deflate_blocks(st, all.data() + p + 4, n);
    p += 4 + n;
    if (!r) {
      out.push_back({name, r.error()});
      continue;
    }
    out.push_back({name, estimate_parameters(r->blocks, st.plain_text)});
  }
  return out;
}

TEST(RedefluxEstimation, RecoversZlibLevels) {
  // Skips the test when Python 3 is absent.
  VX_NEED_PROGRAM("/usr/bin/python3", "python3");
  std::vector<std::array<int, 3>> settings;
  for (int lv = 1; lv <= 9; ++lv) settings.push_back({lv, 8, 15});
  auto est = estimate_zlib(test::mixed_data(300000, 5), settings);
  for (int lv = 1; lv <= 9; ++lv) {
    const auto& e = est[lv - 1];
    ASSERT_TRUE(e.params.ok()) << e.name << ": " << e.params.error().text();
    const auto& p = e.params.value();
    // Index by level, so z holds the configuration of the level just compressed.
    const ZlibConfig& z = kZlib[lv];
    // The estimated chain never exceeds the level's own, and for levels 1 to 6 it must match
    // exactly.
    EXPECT_LE(p.max_chain, z.chain) << e.name;
    EXPECT_EQ(p.window_bits, 15u) << e.name;
    EXPECT_EQ(p.block_token_limit, 16383) << e.name;
    EXPECT_EQ(p.strategy, Strategy::Normal) << e.name;
    if (!z.slow) {
      // The fast levels insert whole matches only up to their lazy limit, and never defer.
      EXPECT_EQ(p.add_policy, (AddPolicy{AddPolicyTag::FirstAboveLimit, std::uint16_t(z.lazy)})) << e.name;
      EXPECT_FALSE(p.lazy_matching.lazy) << e.name;
      EXPECT_EQ(p.nice_length, z.nice) << e.name;
      EXPECT_EQ(p.max_chain, z.chain) << e.name;
      EXPECT_EQ(p.hash_algorithm, HashAlgorithm::zlib(0x7FFF, 5)) << e.name;
      EXPECT_TRUE(p.zlib_search_limits) << e.name;
      continue;
    }
    EXPECT_EQ(p.add_policy.tag, AddPolicyTag::AllPositions) << e.name;
    EXPECT_TRUE(p.lazy_matching.lazy) << e.name;
    if (lv <= 7) {
      // Up to level 7 the data reaches each level's own chain depth.
      EXPECT_EQ(p.nice_length, z.nice) << e.name;
      EXPECT_EQ(p.lazy_matching, (LazyMatching{true, std::uint16_t(z.good), std::uint16_t(z.lazy)})) << e.name;
      EXPECT_EQ(p.hash_algorithm, HashAlgorithm::zlib(0x7FFF, 5)) << e.name;
    } else {
      EXPECT_EQ(p.nice_length, 258u) << e.name;
      EXPECT_EQ(p.lazy_matching.good_length, 32u) << e.name;
    }
    if (lv <= 6) {
      EXPECT_EQ(p.max_chain, z.chain) << e.name;
    }
  }
}

// Varies memory level at level 6 and window 15, then window bits 10 to 14 at memory level 8.
TEST(RedefluxEstimation, RecoversZlibMemoryLevelsAndWindows) {
  VX_NEED_PROGRAM("/usr/bin/python3", "python3");
  std::vector<std::array<int, 3>> settings;
  for (int ml = 1; ml <= 9; ++ml) settings.push_back({6, ml, 15});
  for (int wb = 10; wb <= 14; ++wb) settings.push_back({6, 8, wb});
  auto est = estimate_zlib(test::mixed_data(300000, 5), settings);
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const auto& e = est[i];
    ASSERT_TRUE(e.params.ok()) << e.name << ": " << e.params.error().text();
    const auto& p = e.params.value();
    std::uint32_t ml = std::uint32_t(settings[i][1]), wb = std::uint32_t(settings[i][2]);
    EXPECT_EQ(p.window_bits, wb) << e.name;
    // Token limit follows the memory level: ml 8 gives 2^14 - 1 = 16383, ml 1 gives 127.
    EXPECT_EQ(p.block_token_limit, (1u << (ml + 6)) - 1) << e.name;
    // A hash with more bits than zlib's own and the same shift explains the stream at least as
    // well (its chains are subsets), so the estimate may be finer than the memory level.
    HashAlgorithm truth = HashAlgorithm::zlib_mem_level(ml);
    if (p.hash_algorithm.tag == HashTag::ZlibShift) {
      EXPECT_EQ(p.hash_algorithm.shift, truth.shift) << e.name;
      EXPECT_EQ(p.hash_algorithm.mask & truth.mask, truth.mask) << e.name;
    } else {
      ADD_FAILURE() << e.name << " estimated hash family " << int(p.hash_algorithm.tag);
    }
    // For these memory levels the hash must be exactly the true one, not just finer.
    if (ml == 9 || ml == 8 || ml == 5 || ml <= 2) {
      EXPECT_EQ(p.hash_algorithm, truth) << e.name;
    }
    EXPECT_LE(p.max_chain, 128u) << e.name;
  }
}

// gzip_payload strips the gzip wrapper before parsing; cases with token_limit 0 check the hash
// family only.
TEST(RedefluxEstimation, OtherCompressors) {
  std::string dir = test::temp_dir();
  Bytes data = test::mixed_data(300000, 5);
  test::write_file(dir + "/in", data);
  struct Case {
    std::string command;
    HashAlgorithm hash;
    std::uint16_t token_limit;  // 0: not checked
  } cases[] = {
      {"/usr/bin/gzip -n -c -6", HashAlgorithm::zlib(0x7FFF, 5), 32767},  // its own 32 KiB token buffer
      {"/usr/bin/pigz -n -c -6", HashAlgorithm::zlib(0x7FFF, 5), 16383},
      {"/usr/bin/libdeflate-gzip -n -c -1", HashAlgorithm::of(HashTag::LibdeflateMul4), 0},
      {"/usr/bin/libdeflate-gzip -n -c -3", HashAlgorithm::of(HashTag::LibdeflateDual), 0},
      {"/usr/bin/libdeflate-gzip -n -c -6", HashAlgorithm::of(HashTag::LibdeflateDual), 0},
  };
  for (const auto& c : cases) {
    Bytes stream = test::gzip_payload(test::run_capture(c.command + " " + dir + "/in"));
    ASSERT_FALSE(stream.empty()) << c.command;
    ReaderState st;
    auto r = read_deflate_blocks(st, stream.data(), stream.size());
    ASSERT_TRUE(r.ok()) << c.command;
    auto p = estimate_parameters(r->blocks, st.plain_text);
    ASSERT_TRUE(p.ok()) << c.command << ": " << p.error().text();
    EXPECT_EQ(p->hash_algorithm, c.hash) << c.command;
    if (c.token_limit) {
      EXPECT_EQ(p->block_token_limit, c.token_limit) << c.command;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

// The holder, set up from the estimate of a zlib level 1 stream, finds the very matches zlib's
// greedy search found, and hop counts of every reference invert.
TEST(RedefluxHashChains, PredictZlibGreedyMatches) {
  VX_NEED_PROGRAM("/usr/bin/python3", "python3");
  Bytes data = test::mixed_data(200000, 3);
  std::vector<std::array<int, 3>> one = {{1, 8, 15}};
  std::string dir = test::temp_dir();
  test::write_file(dir + "/in", data);
  std::string script =
      "import zlib,sys\nd=open(sys.argv[1],'rb').read()\nc=zlib.compressobj(1,zlib.DEFLATED,-15,8,0)\n"
      "sys.stdout.buffer.write(c.compress(d)+c.flush())\n";
  test::write_file(dir + "/gen.py", Bytes(script.begin(), script.end()));
  Bytes stream = test::run_capture("/usr/bin/python3 " + dir + "/gen.py " + dir + "/in");
  std::system(("rm -rf " + dir).c_str());
  ReaderState st;
  auto r = read_deflate_blocks(st, stream.data(), stream.size());
  ASSERT_TRUE(r.ok());
  auto p = estimate_parameters(r->blocks, st.plain_text);
  ASSERT_TRUE(p.ok());
  HashChainHolder holder(*p);
  RedefluxInput in{&st.plain_text, 0};
  std::size_t refs = 0, same = 0, literals_right = 0, literals = 0;
  for (const auto& b : r->blocks) {
    for (const auto& t : b.tokens) {
      // Each lookup runs before the token's positions are inserted, using the estimated chain
      // depth as budget.
      auto m = holder.find_match(2, p->max_chain, in);
      bool found = m.tag == MatchTag::Success;
      if (t.is_reference()) {
        ++refs;
        if (found && m.ref == t.ref()) ++same;
        auto hops = holder.calculate_hops(t.ref(), in);
        ASSERT_TRUE(hops.ok()) << hops.error().text();
        auto d = holder.hop_match(t.len(), *hops, in);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(*d, t.dist);
      } else {
        ++literals;
        // zlib leaves a 3-byte match farther than 4096 as a literal; the holder may find it.
        if (!found || (m.ref.len() == 3 && m.ref.dist > 4096)) ++literals_right;
      }
      // Inserts every position the token covers, then advances the cursor by its length.
      holder.update_hash(t.len(), in);
      in.advance(t.len());
    }
  }
  // Requires enough references for the agreement to mean something.
  ASSERT_GT(refs, 1000u);
  EXPECT_EQ(same, refs);
  EXPECT_EQ(literals_right, literals);
}

// A small greedy compressor over a chosen hash family, for the families that no Debian
// program produces: every position enters the dictionary, the longest match among the first
// max_chain chain entries wins (the nearest of equals).
std::vector<DeflateBlock> model_compress(const Bytes& data, HashAlgorithm h, std::uint32_t max_chain,
                                         std::uint32_t min_len) {
  // n is how many bytes the family's hash reads; min_len is the shortest match emitted.
  const std::uint32_t n = hash_bytes_needed(h.tag);
  const bool single_probe = h.tag == HashTag::MinizFastest;
  // head stores position + 1 so 0 marks an empty bucket; prev is indexed by position and links
  // each entry to the one behind it.
  std::vector<std::uint32_t> head(65536, 0), prev(data.size() + 1, 0);
  auto insert = [&](std::uint32_t p) {
    // Positions with fewer than n bytes left are never hashed.
    if (p + n > data.size()) return;
    std::uint32_t k = hash_at(h, data.data() + p);
    prev[p] = head[k];
    head[k] = p + 1;
  };
  std::vector<DeflateBlock> blocks;
  DeflateBlock cur;
  cur.kind = BlockKind::StaticHuffman;
  std::uint32_t p = 0;
  while (p < data.size()) {
    std::uint32_t best = 0, best_d = 0;
    // Searches only when both the hash and a shortest match fit in the remaining bytes.
    if (p + std::max(n, min_len) <= data.size()) {
      std::uint32_t max_len = std::min<std::uint32_t>(258, std::uint32_t(data.size() - p));
      std::uint32_t e = head[hash_at(h, data.data() + p)], steps = 0;
      // MinizFastest looks at one entry whatever max_chain is, matching its single-probe table.
      while (e && steps < (single_probe ? 1 : max_chain)) {
        std::uint32_t src = e - 1, d = p - src;
        // 32768 - 262 = 32506 is the largest distance; older entries are only farther, so the walk
        // stops.
        if (d > 32768 - 262) break;
        std::uint32_t len = 0;
        while (len < max_len && data[src + len] == data[p + len]) ++len;
        // Strict > keeps the nearest of equally long matches.
        if (len > best) best = len, best_d = d;
        ++steps;
        e = prev[src];
      }
    }
    if (best >= min_len) {
      cur.tokens.push_back(DeflateToken::reference(best, best_d));
    } else {
      best = 1;
      cur.tokens.push_back(DeflateToken::literal(data[p]));
    }
    // Every covered position enters the dictionary, as AllPositions does.
    for (std::uint32_t i = 0; i < best; ++i) insert(p + i);
    p += best;
    // Each block closes at 16383 tokens, the limit the estimator later reports for these streams.
    if (cur.tokens.size() == 16383) {
      blocks.push_back(cur);
      cur.tokens.clear();
    }
  }
  cur.final = true;
  blocks.push_back(cur);
  return blocks;
}

TEST(RedefluxEstimation, RecoversModelledHashFamilies) {
  Bytes data = test::mixed_data(120000, 9);
  struct Case {
    HashAlgorithm hash;
    std::uint32_t min_len;
  } cases[] = {
      {HashAlgorithm::of(HashTag::MinizFastest), 3},   {HashAlgorithm::of(HashTag::RandomTable3), 3},
      {HashAlgorithm::of(HashTag::LibdeflateMul4), 4}, {HashAlgorithm::of(HashTag::ZlibNgMul4), 4},
      {HashAlgorithm::of(HashTag::Crc32cLow16), 4},    {HashAlgorithm::zlib(0x7FFF, 5), 3},
  };
  for (const auto& c : cases) {
    // Chain depth 4 with each family's own shortest match.
    auto blocks = model_compress(data, c.hash, 4, c.min_len);
    // The model's blocks are real Deflate: write them and read them back first.
    auto bits = write_deflate_blocks(blocks);
    ASSERT_TRUE(bits.ok());
    ReaderState st;
    auto r = read_deflate_blocks(st, bits->data(), bits->size());
    ASSERT_TRUE(r.ok());
    // The written stream must decode to the original data before estimation is judged.
    ASSERT_EQ(st.plain_text.bytes, data);
    auto p = estimate_parameters(r->blocks, st.plain_text);
    ASSERT_TRUE(p.ok()) << int(c.hash.tag) << ": " << p.error().text();
    EXPECT_EQ(p->hash_algorithm, c.hash) << "family " << int(c.hash.tag);
    EXPECT_EQ(p->shortest_match, c.min_len) << "family " << int(c.hash.tag);
    // MinizFastest's chain is not bounded by 4, since the model probes it only once.
    if (c.hash.tag != HashTag::MinizFastest) {
      EXPECT_LE(p->max_chain, 4u) << "family " << int(c.hash.tag);
    }
  }
}

// The families are replayed in the order a probe of the text's first part suggests; the
// answer must be the one of list order, on one thread and on three, for streams of real
// compressors and of the model over every family and small chain limits (close depths).
TEST(RedefluxEstimation, ProbeOrderKeepsListOrdersAnswer) {
  std::string dir = test::temp_dir();
  std::vector<std::pair<std::string, std::vector<DeflateBlock>>> streams;
  std::vector<PlainText> texts;
  auto add_stream = [&](const std::string& name, const Bytes& stream) {
    ReaderState st;
    auto r = read_deflate_blocks(st, stream.data(), stream.size());
    ASSERT_TRUE(r.ok()) << name;
    streams.push_back({name, std::move(r->blocks)});
    texts.push_back(std::move(st.plain_text));
  };
  // Two sizes, a short text and a long one, each feeding six real streams and sixteen model
  // streams.
  for (std::size_t size : {6000u, 400000u}) {
    Bytes data = test::mixed_data(size, 7);
    test::write_file(dir + "/in", data);
    for (const char* c : {"/usr/bin/gzip -n -c -6", "/usr/bin/gzip -n -c -9", "/usr/bin/libdeflate-gzip -n -c -3",
                          "/usr/bin/libdeflate-gzip -n -c -6", "/usr/bin/libdeflate-gzip -n -c -9",
                          "/usr/bin/libdeflate-gzip -n -c -12"}) {
      // Fails rather than skips when a tool is missing, so the count below stays meaningful.
      ASSERT_TRUE(test::have_program(std::string(c).substr(0, std::string(c).find(' ')))) << c;
      add_stream(c, test::gzip_payload(test::run_capture(std::string(c) + " " + dir + "/in")));
    }
    for (HashTag tag : {HashTag::MinizFastest, HashTag::RandomTable3, HashTag::LibdeflateMul4, HashTag::ZlibNgMul4,
                        HashTag::Crc32cLow16}) {
      for (std::uint32_t chain : {1u, 2u, 5u}) {
        const std::uint32_t min_len = hash_bytes_needed(tag) == 4 ? 4 : 3;
        auto bits = write_deflate_blocks(model_compress(data, HashAlgorithm::of(tag), chain, min_len));
        ASSERT_TRUE(bits.ok());
        add_stream("model " + std::to_string(int(tag)) + " chain " + std::to_string(chain), *bits);
      }
    }
    auto bits = write_deflate_blocks(model_compress(data, HashAlgorithm::zlib(0x7FFF, 5), 3, 3));
    ASSERT_TRUE(bits.ok());
    add_stream("model zlib chain 3", *bits);
  }
  std::system(("rm -rf " + dir).c_str());
  int compared = 0;
  for (std::size_t k = 0; k < streams.size(); ++k) {
    const auto& [name, blocks] = streams[k];
    auto p = estimate_parameters(blocks, texts[k]);
    // Streams with a failing estimate or a special strategy have no level search to compare.
    if (!p.ok()) continue;
    if (p->strategy != Strategy::Normal && p->strategy != Strategy::DistanceOneOnly) continue;
    // Inverts the token-limit formula: limit 16383 has bit width 14, giving m = 8.
    const std::uint32_t m = std::uint32_t(std::bit_width(unsigned(p->block_token_limit))) - 6;
    // The reference answer: one thread and no probe, so families are tried in list order.
    auto in_order = estimate_compression_level(p->window_bits, m, p->shortest_match, blocks, texts[k], p->add_policy, 1,
                                               false);
    for (unsigned threads : {1u, 3u}) {
      for (bool probe : {false, true}) {
        auto e = estimate_compression_level(p->window_bits, m, p->shortest_match, blocks, texts[k], p->add_policy,
                                            threads, probe);
        // Failures must agree too, with the same message.
        ASSERT_EQ(e.ok(), in_order.ok()) << name;
        if (!e.ok()) {
          EXPECT_EQ(e.error().message, in_order.error().message) << name;
          continue;
        }
        EXPECT_EQ(e->hash_algorithm, in_order->hash_algorithm) << name << " threads " << threads;
        EXPECT_EQ(e->max_chain, in_order->max_chain) << name << " threads " << threads;
        EXPECT_EQ(e->nice_length, in_order->nice_length) << name;
        EXPECT_EQ(e->lazy_matching, in_order->lazy_matching) << name;
        EXPECT_EQ(e->beyond_window_matches, in_order->beyond_window_matches) << name;
      }
    }
    ++compared;
  }
  // Out of 44 streams at least 30 must reach the comparison.
  EXPECT_GE(compared, 30);
}

TEST(RedefluxEstimation, RefusesStreamsNoCandidateExplains) {
  // A 3-byte reference far behind thousands of newer positions with the same bytes: every
  // chain would need more than 4095 steps, the dual candidate refuses an older 3-byte source,
  // and the single-probe candidate counts it as a miss.
  std::string f = "b" + std::string(5000, 'a');
  PlainText ft;
  ft.append(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
  ft.append(reinterpret_cast<const std::uint8_t*>("aaa"), 3);
  DeflateBlock fb;
  fb.kind = BlockKind::StaticHuffman;
  fb.final = true;
  for (char c : f) fb.tokens.push_back(DeflateToken::literal(std::uint8_t(c)));
  // The reference sits at position 5001, so distance 4990 reads position 11, behind thousands of
  // newer "aaa" entries.
  fb.tokens.push_back(DeflateToken::reference(3, 4990));
  auto q = estimate_parameters({fb}, ft);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().exit_code, ExitCode::NoCompressionCandidates);
  // Compares only the 47-character prefix; the message may carry more text after it.
  EXPECT_EQ(q.error().message.substr(0, 47), "no candidate found with reasonable chain length");
}

}  // namespace
}  // namespace redeflux
