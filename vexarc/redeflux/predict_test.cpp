/*
 * Tests the correction coder and the whole path from analysis to rebuild. The coder tests
 * round-trip mixed sequences, check how zero runs merge per kind, check that encoders for parts
 * joined by adopt give one encoder's bytes, and pin fixed byte vectors, the delta mapping and
 * agreement with a separate Python decoder. The stream tests compress data with zlib, Python's
 * zlib and installed command-line compressors. Each stream is analysed and rebuilt from its
 * inflated bytes and record, and the tests require the exact bytes back, stable record hashes,
 * equal outcomes across threads and pipelines, and errors for damaged records, limits and
 * cancelling. The last tests drive TokenPredictor's block heads directly.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "redeflux/deflate_writer.hpp"
#include "redeflux/parameters.hpp"
#include "redeflux/range_coder.hpp"
#include "redeflux/stream_processor.hpp"
#include "redeflux/test_oracles.hpp"
#include "redeflux/token_predictor.hpp"
#include "redeflux/tree_predictor.hpp"

namespace redeflux {
namespace {

using test::Bytes;
using K = CorrectionKind;

// One value to record and the kind it is recorded under.
struct Pair {
  K kind;
  std::uint32_t value;
};

// Records every pair in order into a fresh encoder and returns the finished bytes.
Bytes code_pairs(const std::vector<Pair>& pairs) {
  CorrectionEncoder enc;
  for (const Pair& p : pairs) enc.record(p.kind, p.value);
  return enc.finish();
}

// The decoder is given the same kinds in the same order as they were recorded; the values in pairs
// are not used here.
std::vector<std::uint32_t> decode_pairs(const Bytes& coded, const std::vector<Pair>& pairs) {
  CorrectionDecoder dec(coded.data(), coded.size());
  std::vector<std::uint32_t> out;
  for (const Pair& p : pairs) out.push_back(dec.decode(p.kind));
  return out;
}

TEST(RedefluxCorrectionCoder, RoundTripsMixedSequences) {
  // The cases cover no pairs, zeros only, values from 1 up to the largest 32-bit value, zeros
  // around a value, and interleaved kinds.
  std::vector<std::vector<Pair>> cases = {
      {},
      {{K::TokenCount, 0}, {K::BlockType, 0}, {K::FinalBlock, 0}},
      {{K::ReferenceLength, 1}, {K::ReferenceLength, 2}, {K::ReferenceLength, 3}, {K::ReferenceLength, 4294967295u}},
      {{K::DistanceHops, 0}, {K::DistanceHops, 0}, {K::DistanceHops, 5}, {K::DistanceHops, 0}},
      {{K::CodeLength, 0}, {K::RunOp, 3}, {K::CodeLength, 0}, {K::EndOfBatch, 1}, {K::CodeLength, 7}},
  };
  // A long pseudo-random sequence: mostly zeros, every kind, values of every size.
  std::vector<Pair> big;
  std::uint32_t x = 99;
  // A linear congruential generator, so the sequence is the same on every run.
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245u + 12345u;
    K k = K((x >> 8) % kCorrectionKinds);
    // About one draw in sixteen carries a value: (x >> 3) shifted right by 0 to 30 bits, so its
    // size ranges from 29 bits down to one. The rest are zeros.
    std::uint32_t v = (x >> 20) % 16 == 0 ? (x >> 3) >> ((x >> 11) % 31) : 0;
    // Unused9 is only ever recorded with 0 here.
    if (k == K::Unused9) v = 0;
    big.push_back({k, v});
  }
  cases.push_back(big);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    Bytes coded = code_pairs(cases[c]);
    ASSERT_FALSE(coded.empty());
    // Every coded record starts with a 0 byte; the Python decoder below also skips that byte
    // before it reads.
    EXPECT_EQ(coded[0], 0) << "case " << c;
    auto back = decode_pairs(coded, cases[c]);
    for (std::size_t i = 0; i < cases[c].size(); ++i)
      ASSERT_EQ(back[i], cases[c][i].value) << "case " << c << " index " << i;
  }
}

// Tag 0 is a run of zeros with its length in amount; tag 1 is a value. The two RunOp zeros on
// either side of the StoredLength value form one run of 2, listed before that value. So a run is
// extended by later zeros of its kind even when other kinds come between. In want, BlockType is
// kind 1, RunOp 6 and StoredLength 12.
TEST(RedefluxCorrectionCoder, RunsAreMergedPerKind) {
  CorrectionEncoder enc;
  for (auto [k, v] : std::vector<Pair>{{K::BlockType, 0}, {K::BlockType, 0}, {K::BlockType, 5}, {K::BlockType, 0}})
    enc.record(k, v);
  enc.record(K::RunOp, 0);
  enc.record(K::StoredLength, 3);
  enc.record(K::RunOp, 0);
  const auto& e = enc.entries();
  ASSERT_EQ(e.size(), 5u);
  struct Want {
    std::uint8_t tag, kind;
    std::uint32_t amount;
  } want[] = {{0, 1, 2}, {1, 1, 5}, {0, 1, 1}, {0, 6, 2}, {1, 12, 3}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(e[i].tag, want[i].tag) << i;
    EXPECT_EQ(e[i].kind, want[i].kind) << i;
    EXPECT_EQ(e[i].amount, want[i].amount) << i;
  }
}

// A record made in parts, one encoder each, and joined codes to the bytes of one encoder
// recording it all: runs that go on across one part or several (a part holding nothing but
// a run of a kind, or nothing of it), a value right at a cut, kinds that carry values in one
// part only, empty parts.
TEST(RedefluxCorrectionCoder, JoinedPartsCodeAsOneRecord) {
  // Only five kinds are drawn, so each kind's runs are long and cross the cut points.
  std::vector<Pair> seq;
  std::uint32_t x = 7;
  for (int i = 0; i < 60000; ++i) {
    x = x * 1103515245u + 12345u;
    // Few kinds, so that their runs cross the cuts; long stretches of zeros of every kind.
    const K k = K(std::array<int, 5>{2, 3, 15, 16, 14}[(x >> 9) % 5]);
    // Every value is zero in 5000-9999, 20000-24999, 35000-39999 and 50000-54999; elsewhere about
    // one in eight is a value from 1 to 1024.
    const bool stretch = (i / 5000) % 3 == 1;
    std::uint32_t v = !stretch && (x >> 20) % 8 == 0 ? 1 + ((x >> 4) & 0x3FF) : 0;
    if (k == K::EndOfBatch) v = 0;  // a kind never used: its runs are not coded
    seq.push_back({k, v});
  }
  const Bytes whole = code_pairs(seq);
  struct Cuts {
    std::string name;
    std::vector<std::size_t> at;
  };
  // Repeated cut points leave the encoders between them empty, while cuts at 1, 2, 3 and so on
  // give single-pair parts.
  std::vector<Cuts> cases = {
      {"two parts", {30000}},
      {"many parts", {1, 2, 999, 5000, 6000, 7000, 9999, 10000, 10001, 25000, 59999}},
      {"parts of zeros only", {5100, 5200, 5300, 9000}},
      {"empty parts", {100, 100, 100, 40000, 40000}},
      {"a part per pair at the start", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Cuts& c : cases) {
    std::vector<CorrectionEncoder> parts(c.at.size() + 1);
    std::size_t part = 0;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      while (part < c.at.size() && i >= c.at[part]) ++part;
      parts[part].record(seq[i].kind, seq[i].value);
    }
    // The first part adopts the others in their order, and finishing it must give whole byte for
    // byte.
    CorrectionEncoder first = std::move(parts[0]);
    parts.erase(parts.begin());
    first.adopt(std::move(parts));
    EXPECT_EQ(first.finish(), whole) << c.name;
  }
}

// 100000 zeros spread over every kind cost nothing beyond the empty record: the same bytes, six at
// most. Every kind's used flag must be clear and every decoded value 0.
TEST(RedefluxCorrectionCoder, ZerosOnlyCostTheFlags) {
  std::vector<Pair> zeros;
  for (int i = 0; i < 100000; ++i) zeros.push_back({K(i % kCorrectionKinds), 0});
  Bytes coded = code_pairs(zeros);
  EXPECT_EQ(coded, code_pairs({}));
  EXPECT_LE(coded.size(), 6u);
  CorrectionDecoder dec(coded.data(), coded.size());
  for (std::size_t k = 0; k < kCorrectionKinds; ++k) EXPECT_FALSE(dec.used(K(k)));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(dec.decode(K(i % kCorrectionKinds)), 0u);
}

// Empty, too short and unrelated inputs are each decoded 5000 times across all kinds; the test
// only needs every call to return.
TEST(RedefluxCorrectionCoder, ShortAndForeignBytesDecodeWithoutFailing) {
  for (Bytes b : {Bytes{}, Bytes{0}, Bytes{0, 0xFF}, Bytes{0, 1, 2, 3}, Bytes(100, 0xA5)}) {
    CorrectionDecoder dec(b.data(), b.size());
    for (int i = 0; i < 5000; ++i) (void)dec.decode(K(i % kCorrectionKinds));
  }
}

// The coded bytes are part of stored archives: these must never change.
TEST(RedefluxCorrectionCoder, FixedVectors) {
  // The empty record is six zero bytes.
  EXPECT_EQ(code_pairs({}), (Bytes{0, 0, 0, 0, 0, 0}));
  Bytes want = {0x00, 0x32, 0xF8, 0x40, 0xD5, 0x15, 0xA9, 0x7F, 0xC3, 0xE4, 0xB7, 0xFF, 0x7B, 0xA7, 0x88, 0x00, 0x00};
  EXPECT_EQ(code_pairs({{K::ReferenceLength, 1},
                        {K::ReferenceLength, 2},
                        {K::ReferenceLength, 3},
                        {K::ReferenceLength, 4294967295u},
                        {K::DistanceHops, 0},
                        {K::DistanceHops, 0},
                        {K::DistanceHops, 5}}),
            want);
}

// The cases fix the mapping: a value above the prediction p by d codes as 2d+1, one below by d
// codes as 2d, and a value equal to p codes as 0. So 258 against 3 gives 511, and 0 against 65535
// gives 131070.
TEST(RedefluxCorrectionCoder, DeltaCoding) {
  struct Case {
    std::uint32_t a, p, v;
  } cases[] = {{5, 5, 0}, {6, 5, 3}, {4, 5, 2}, {65535, 65535, 0}, {0, 65535, 131070}, {258, 3, 511}};
  for (auto c : cases) {
    EXPECT_EQ(delta_encode(c.a, c.p), c.v) << c.a << " " << c.p;
    EXPECT_EQ(delta_decode(c.v, c.p), std::int64_t(c.a));
  }
  // Code 1, which delta_encode never gives, still decodes to the prediction itself.
  EXPECT_EQ(delta_decode(1, 7), 7);
}

// A decoder written from the coder's rules alone, in Python: our bytes must read back to the
// same values, so a rule misread on both of our sides still shows.
TEST(RedefluxCorrectionCoder, IndependentDecoderAgrees) {
  const std::string py = "/usr/bin/python3";
  // Under a CI environment a missing python3 is a failure; elsewhere the test is skipped.
  if (!test::have_program(py)) {
    if (std::getenv("CI")) FAIL() << "python3 missing (package python3)";
    GTEST_SKIP();
  }
  // Fixed pairs include the largest 32-bit value and a value past 16384; 20000 pseudo-random pairs
  // follow.
  std::vector<Pair> pairs = {{K::ReferenceLength, 1},  {K::ReferenceLength, 2}, {K::ReferenceLength, 3},
                             {K::ReferenceLength, 4294967295u}, {K::DistanceHops, 0}, {K::DistanceHops, 0},
                             {K::DistanceHops, 9},  {K::FinalBlock, 0},       {K::EndOfBatch, 0},
                             {K::EndOfBatch, 1},    {K::TokenCount, 16385}};
  std::uint32_t x = 7;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1664525u + 1013904223u;
    K k = K((x >> 9) % kCorrectionKinds);
    // About 20 draws in 256 carry a value: a 16-bit number shifted right by up to 15 bits.
    pairs.push_back({k, (x >> 24) < 20 ? (x & 0xFFFF) >> ((x >> 4) % 16) : 0});
  }
  Bytes coded = code_pairs(pairs);
  std::string dir = test::temp_dir();
  test::write_file(dir + "/coded", coded);
  Bytes kinds;
  // Decoding needs the kinds, so they go to the script as one byte each, in record order.
  for (const Pair& p : pairs) kinds.push_back(std::uint8_t(p.kind));
  test::write_file(dir + "/kinds", kinds);
  // The script reads the record after its first byte as a binary range code with 11-bit
  // probabilities that adapt by a shift of 5. It first decodes one used flag per kind. Then, for
  // each pair, an unused kind or a pending run gives 0. Otherwise a flag bit of 0 gives a number
  // plus 1, and a flag bit of 1 gives 0 and starts a run of that many further zeros. A number is a
  // unary bit count n with per-kind contexts, then n-1 bits below a leading 1.
  std::string script = R"PY(
import sys, struct
data = open(sys.argv[1], 'rb').read()
kinds = open(sys.argv[2], 'rb').read()
pos = 1
def nxt():
    global pos
    if pos < len(data):
        b = data[pos]; pos += 1; return b
    return 0
code = 0
for _ in range(4): code = ((code << 8) | nxt()) & 0xFFFFFFFF
rng = 0xFFFFFFFF
def bit(probs, i):
    global code, rng
    p = probs[i]
    bound = (rng >> 11) * p
    if code < bound:
        rng = bound; probs[i] = p + ((2048 - p) >> 5); b = 0
    else:
        code -= bound; rng -= bound; probs[i] = p - (p >> 5); b = 1
    while rng < (1 << 24):
        rng = (rng << 8) & 0xFFFFFFFF
        code = ((code << 8) | nxt()) & 0xFFFFFFFF
    return b
local = [1024]
used = [bit(local, 0) == 1 for _ in range(17)]
flag = [1024] * 17
rows = {g: [[1024] * 32 for _ in range(17)] for g in ('rp', 'rs', 'vp', 'vs')}
def number(k, pre, suf):
    n = 0
    while n < 64 and bit(rows[pre][k], min(n, 31)) == 1: n += 1
    if n == 0: return 0
    if n == 1: return 1
    v = 1
    for b in range(n - 2, -1, -1): v = (v << 1) | bit(rows[suf][k], min(b, 31))
    return v & 0xFFFFFFFF
pending = [0] * 17
out = []
for k in kinds:
    if not used[k]: out.append(0); continue
    if pending[k] > 0: pending[k] -= 1; out.append(0); continue
    if bit(flag, k) == 0: out.append((number(k, 'vp', 'vs') + 1) & 0xFFFFFFFF)
    else: pending[k] = number(k, 'rp', 'rs'); out.append(0)
sys.stdout.buffer.write(struct.pack('<%dI' % len(out), *out))
)PY";
  test::write_file(dir + "/dec.py", Bytes(script.begin(), script.end()));
  Bytes got = test::run_capture(py + " " + dir + "/dec.py " + dir + "/coded " + dir + "/kinds");
  std::system(("rm -rf " + dir).c_str());
  // The script writes each value as four little-endian bytes, one value per pair.
  ASSERT_EQ(got.size(), pairs.size() * 4);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::uint32_t v;
    std::memcpy(&v, got.data() + 4 * i, 4);
    ASSERT_EQ(v, pairs[i].value) << "index " << i;
  }
}

// The outcome of one analysis and rebuild: an error text, or the record and stream sizes.
struct Analysed {
  std::string error;  // empty when the stream rebuilt exactly
  std::size_t correction = 0;
  std::size_t compressed = 0;
};

// Analyses a stream and rebuilds it; any difference from the input is the error.
Analysed analyse_and_rebuild(const Bytes& stream, const Bytes* original = nullptr) {
  AnalysisState st;
  auto r = redeflux_analyze(st, stream.data(), stream.size());
  if (!r) return {"analysis: " + r.error().text()};
  // When an original is given, the inflated bytes must equal it before the rebuild is tried.
  if (original && st.plain_text().bytes != *original) return {"inflated bytes differ"};
  const Bytes& text = st.plain_text().bytes;
  // The rebuild gets nothing but the inflated bytes and the record.
  auto back = redeflux_recreate(text.data(), text.size(), r->correction_data.data(), r->correction_data.size());
  if (!back) return {"rebuild: " + back.error().text()};
  // The rebuilt bytes must be exactly the first compressed_size bytes of the input, since the
  // analysis may cover less than the whole input.
  if (back->size() != r->compressed_size ||
      !std::equal(back->begin(), back->end(), stream.begin()))
    return {"rebuilt bytes differ (" + std::to_string(back->size()) + " of " + std::to_string(r->compressed_size) + ")"};
  return {"", r->correction_data.size(), std::size_t(r->compressed_size)};
}

// Streams from Python's zlib, one per (level, memLevel, window, strategy) setting.
std::vector<std::pair<std::string, Bytes>> python_zlib_streams(const Bytes& data, const std::vector<std::array<int, 4>>& settings) {
  std::string dir = test::temp_dir();
  test::write_file(dir + "/in", data);
  // Each argument carries one comma-separated setting. A negative window makes zlib write raw
  // Deflate without its header and check. Each stream is sent as a four-byte little-endian length
  // followed by its bytes.
  std::string script =
      "import zlib,sys,struct\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "for a in sys.argv[2:]:\n"
      " lv,ml,wb,st=map(int,a.split(','))\n"
      " c=zlib.compressobj(lv,zlib.DEFLATED,-wb,ml,st)\n"
      " s=c.compress(d)+c.flush()\n"
      " sys.stdout.buffer.write(struct.pack('<I',len(s))+s)\n";
  test::write_file(dir + "/gen.py", Bytes(script.begin(), script.end()));
  std::string cmd = "/usr/bin/python3 " + dir + "/gen.py " + dir + "/in";
  for (auto s : settings)
    cmd += " " + std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," + std::to_string(s[3]);
  Bytes all = test::run_capture(cmd);
  std::system(("rm -rf " + dir).c_str());
  std::vector<std::pair<std::string, Bytes>> out;
  std::size_t p = 0;
  for (auto s : settings) {
    std::string name = "zlib " + std::to_string(s[0]) + " memLevel " + std::to_string(s[1]) + " window " +
                       std::to_string(s[2]) + " strategy " + std::to_string(s[3]);
    // A short output ends the list early, which callers catch by comparing the count with the
    // settings.
    if (p + 4 > all.size()) break;
    std::size_t n = all[p] | all[p + 1] << 8 | all[p + 2] << 16 | std::size_t(all[p + 3]) << 24;
    out.push_back({name, Bytes(all.begin() + std::ptrdiff_t(p + 4), all.begin() + std::ptrdiff_t(p + 4 + n))});
    p += 4 + n;
  }
  return out;
}

// True when python3 can run; otherwise the caller skips, and under CI a failure is recorded first.
bool need_python() {
  if (test::have_program("/usr/bin/python3")) return true;
  if (std::getenv("CI")) ADD_FAILURE() << "python3 missing (package python3)";
  return false;
}

TEST(RedefluxStream, ZlibLevelsRebuildExactly) {
  if (!need_python()) GTEST_SKIP();
  std::vector<std::array<int, 4>> settings;
  // Levels 0 to 9 at memLevel 8, a 32 KiB window and the default strategy.
  for (int lv = 0; lv <= 9; ++lv) settings.push_back({lv, 8, 15, 0});
  Bytes data = test::mixed_data(200000, 3);
  auto streams = python_zlib_streams(data, settings);
  ASSERT_EQ(streams.size(), settings.size());
  // Today's correction sizes, record included; zlib's own levels stay near the record's size.
  const std::size_t max_correction[10] = {44, 30, 30, 30, 32, 59, 32, 32, 34, 47};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Analysed a = analyse_and_rebuild(streams[i].second, &data);
    EXPECT_EQ(a.error, "") << streams[i].first;
    // max_correction is indexed by level, in the same order as settings.
    EXPECT_LE(a.correction, max_correction[i]) << streams[i].first;
  }
}

TEST(RedefluxStream, EveryZlibSettingRebuildsOrIsRefused) {
  if (!need_python()) GTEST_SKIP();
  std::vector<std::array<int, 4>> settings;
  // 10 levels, 9 memory levels, windows 9 to 15 and strategies 0 to 4 give 3150 streams.
  for (int lv = 0; lv <= 9; ++lv)
    for (int ml = 1; ml <= 9; ++ml)
      for (int wb = 9; wb <= 15; ++wb)
        for (int st = 0; st <= 4; ++st) settings.push_back({lv, ml, wb, st});
  Bytes data = test::sample_data(6000, 7);
  auto streams = python_zlib_streams(data, settings);
  ASSERT_EQ(streams.size(), settings.size());
  std::size_t refused = 0;
  for (const auto& [name, s] : streams) {
    Analysed a = analyse_and_rebuild(s, &data);
    // The analysis may refuse a stream (it then stays raw); what it accepts must come back exactly.
    if (a.error.rfind("analysis: ", 0) == 0) {
      ++refused;
      continue;
    }
    EXPECT_EQ(a.error, "") << name;
  }
  // With 3150 streams, 157 refusals or more fail the test; errors other than refusals already
  // failed above.
  EXPECT_LT(refused, streams.size() / 20) << "too many zlib settings refused";
}


// The prediction in pieces side by side must give the one-pass record, or the one-pass error
// word for word. Small memory levels make blocks of a few hundred tokens, so a modest text
// splits into many pieces, each starting from the dictionary the blocks before it left
// (including its reshifts past 64 KiB); the settings that are refused fail inside pieces.
TEST(RedefluxStream, PiecesSideBySideGiveTheOnePassOutcome) {
  if (!need_python()) GTEST_SKIP();
  std::vector<std::array<int, 4>> settings;
  // 5 levels, 3 memory levels, 3 windows and 4 strategies give 180 streams.
  for (int lv : {1, 3, 4, 6, 9})
    for (int ml : {1, 2, 8})
      for (int wb : {9, 12, 15})
        for (int st : {0, 1, 2, 3}) settings.push_back({lv, ml, wb, st});
  Bytes data = test::mixed_data(150000, 5);
  auto streams = python_zlib_streams(data, settings);
  ASSERT_EQ(streams.size(), settings.size());
  auto analyse = [](const Bytes& stream, unsigned threads) {
    AnalysisSettings s;
    s.threads = threads;
    // With piece_bytes at 1, the record must come out the same with 1, 3 and 8 threads.
    s.piece_bytes = 1;
    AnalysisState st(s);
    auto r = redeflux_analyze(st, stream.data(), stream.size());
    // An error is returned as its text, so a refusal must also match word for word.
    if (!r) return "error " + r.error().text();
    return std::string(r->correction_data.begin(), r->correction_data.end()) + " of " +
           std::to_string(r->compressed_size);
  };
  std::size_t refused = 0, many_blocks = 0;
  for (const auto& [name, stream] : streams) {
    ReaderState rs;
    auto blocks = read_deflate_blocks(rs, stream.data(), stream.size());
    ASSERT_TRUE(blocks.ok()) << name;
    // At least a third of the 180 streams must have 8 blocks or more, so the split into pieces is
    // really exercised.
    if (blocks->blocks.size() >= 8) ++many_blocks;
    const std::string one = analyse(stream, 1);
    if (one.rfind("error ", 0) == 0) ++refused;
    EXPECT_EQ(analyse(stream, 8), one) << name;
    EXPECT_EQ(analyse(stream, 3), one) << name;
  }
  EXPECT_GE(many_blocks, settings.size() / 3);
  std::printf("%zu of %zu streams refused, %zu in 8 blocks or more\n", refused, streams.size(), many_blocks);

  // libdeflate's streams are modelled with its 3-byte table beside the chains: there the
  // pieces get their dictionaries from one walk through the blocks before them.
  if (!test::have_program("/usr/bin/libdeflate-gzip")) {
    ADD_FAILURE() << "/usr/bin/libdeflate-gzip is missing (scripts/packages/redeflux.txt)";
    return;
  }
  std::string dir = test::temp_dir();
  test::write_file(dir + "/in", test::mixed_data(1500000, 8));
  std::size_t dual = 0;
  for (const char* level : {"-1", "-6", "-9"}) {
    Bytes stream = test::gzip_payload(test::run_capture(std::string("/usr/bin/libdeflate-gzip -n -c ") + level + " " + dir + "/in"));
    ASSERT_FALSE(stream.empty()) << level;
    AnalysisState st;
    auto r = redeflux_analyze(st, stream.data(), stream.size());
    // At least one of the three libdeflate levels must be analysed with the LibdeflateDual hash.
    if (r && r->parameters.hash_algorithm.tag == HashTag::LibdeflateDual) ++dual;
    const std::string one = analyse(stream, 1);
    EXPECT_EQ(analyse(stream, 8), one) << "libdeflate " << level;
    EXPECT_EQ(analyse(stream, 3), one) << "libdeflate " << level;
  }
  std::system(("rm -rf " + dir).c_str());
  EXPECT_GE(dual, 1u);
}

// Correction sizes on fixed data, per producer: both sides share every prediction rule, so a
// misread rule shows only as corrections that grow. The limits are today's sizes; a change
// that makes any of them larger has changed a prediction.
TEST(RedefluxStream, OtherCompressorsRebuildWithinTheirCorrectionSizes) {
  std::string dir = test::temp_dir();
  Bytes data = test::sample_data(200000, 3);
  test::write_file(dir + "/in", data);
  struct Tool {
    std::string program, command;
    bool zip;
    // max_correction is the largest record size allowed for that command; a 0 would skip the size
    // check.
    std::size_t max_correction;
  } tools[] = {
      {"/usr/bin/gzip", "/usr/bin/gzip -n -c -1 IN", false,30},
      {"/usr/bin/gzip", "/usr/bin/gzip -n -c -6 IN", false,188},
      {"/usr/bin/gzip", "/usr/bin/gzip -n -c -9 IN", false,69},
      {"/usr/bin/pigz", "/usr/bin/pigz -n -c -p 2 -b 128 -6 IN", false,198},
      {"/usr/bin/pigz", "/usr/bin/pigz -n -c -1 IN", false,10476},
      {"/usr/bin/pigz", "/usr/bin/pigz -n -c -11 -I 3 IN", false,1752},
      {"/usr/bin/libdeflate-gzip", "/usr/bin/libdeflate-gzip -n -c -1 IN", false,150},
      {"/usr/bin/libdeflate-gzip", "/usr/bin/libdeflate-gzip -n -c -6 IN", false,599},
      {"/usr/bin/libdeflate-gzip", "/usr/bin/libdeflate-gzip -n -c -9 IN", false,392},
      {"/usr/bin/libdeflate-gzip", "/usr/bin/libdeflate-gzip -n -c -12 IN", false,1627},
      {"/usr/bin/zopfli", "/usr/bin/zopfli --i5 --gzip -c IN", false,1724},
      {"/usr/bin/7zz", "cd DIR && /usr/bin/7zz a -tgzip -mx=5 -so x.gz in", false,2298},
      {"/usr/bin/7zz", "cd DIR && /usr/bin/7zz a -tgzip -mx=9 -so x.gz in", false,1996},
      {"/usr/bin/zip", "cd DIR && rm -f a.zip && /usr/bin/zip -q -6 a.zip in && cat a.zip", true,188},
      {"/usr/bin/zip", "cd DIR && rm -f a.zip && /usr/bin/zip -q -9 a.zip in && cat a.zip", true,69},
      {"/usr/bin/7zz", "cd DIR && rm -f b.zip && /usr/bin/7zz a -tzip -mx=7 b.zip in >/dev/null && cat b.zip", true,2080},
  };
  for (const auto& t : tools) {
    if (!test::have_program(t.program)) {
      ADD_FAILURE() << t.program << " is missing (scripts/packages/redeflux.txt)";
      continue;
    }
    Bytes out = test::run_capture(test::tool_command(t.command, dir) + " 2>/dev/null");
    // t.zip chooses whether the Deflate stream is taken from a zip entry or a gzip payload.
    Bytes stream = t.zip ? test::zip_first_entry(out) : test::gzip_payload(out);
    ASSERT_FALSE(stream.empty()) << t.command;
    Analysed a = analyse_and_rebuild(stream, &data);
    // A refused stream is printed and skipped; only accepted streams must rebuild exactly and
    // within the limit.
    if (a.error.rfind("analysis: ", 0) == 0) {
      std::printf("%-70s refused: %s\n", t.command.c_str(), a.error.c_str());
      continue;
    }
    EXPECT_EQ(a.error, "") << t.command;
    std::printf("%-70s %7zu compressed %7zu correction\n", t.command.c_str(), a.compressed, a.correction);
    if (t.max_correction) {
      EXPECT_LE(a.correction, t.max_correction) << t.command;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

// Raw Deflate (negative window bits) at memLevel 8 and the default strategy, from one Z_FINISH
// call; the buffer is deflateBound plus 16, so that one call can finish.
Bytes zlib_raw(const Bytes& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 64-bit FNV-1a: each byte is XORed in, then multiplied by the FNV prime. Streams and records are
// compared against stored hashes with it.
std::uint64_t fnv1a64(const Bytes& v) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : v) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Archives keep these records: the same stream must give the same correction bytes, whatever
// the analysis does to get there faster. The streams come from the linked zlib; a different
// zlib that compresses otherwise is reported as such, not as a changed record.
TEST(RedefluxStream, RecordsOfKnownStreamsStayAsStored) {
  struct Case {
    int level, mem_level;
    std::uint64_t stream_hash;
    std::size_t record_size;
    std::uint64_t record_hash;
  };
  // Each case stores the zlib stream's hash too, so a different zlib is reported before the
  // record's size and hash are compared.
  const Case cases[] = {
      {1, 8, 0x584a9fd723f2d3a8ull, 30, 0x9ecbab52b2490dd6ull},
      {4, 8, 0xfadc56f47107ca15ull, 32, 0xbce54bcd7310a302ull},
      {6, 8, 0xfa13ba0d25bcda36ull, 32, 0x7790dc072371d90aull},
      {9, 8, 0xd718e299efc514b6ull, 47, 0x25c7119ff001bff6ull},
      {6, 4, 0x8af18fb18b726aacull, 44, 0xebfa6262eb6cb460ull},
      {9, 2, 0x2eb330ac4571304dull, 52, 0x0356184ef454d33dull},
  };
  const Bytes data = test::mixed_data(200000, 3);
  for (const Case& c : cases) {
    const std::string name = "level " + std::to_string(c.level) + " memLevel " + std::to_string(c.mem_level);
    z_stream z{};
    deflateInit2(&z, c.level, Z_DEFLATED, -15, c.mem_level, Z_DEFAULT_STRATEGY);
    Bytes stream(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = stream.data();
    z.avail_out = uInt(stream.size());
    deflate(&z, Z_FINISH);
    stream.resize(z.total_out);
    deflateEnd(&z);
    // Fails here, naming the zlib version, when the linked zlib gives other bytes.
    ASSERT_EQ(fnv1a64(stream), c.stream_hash) << name << ": zlib " << zlibVersion() << " compresses differently";
    AnalysisState st;
    auto r = redeflux_analyze(st, stream.data(), stream.size());
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    EXPECT_EQ(r->correction_data.size(), c.record_size) << name;
    EXPECT_EQ(fnv1a64(r->correction_data), c.record_hash) << name;
    const Bytes& text = st.plain_text().bytes;
    auto back = redeflux_recreate(text.data(), text.size(), r->correction_data.data(), r->correction_data.size());
    ASSERT_TRUE(back.ok()) << name;
    EXPECT_TRUE(*back == stream) << name;
  }
}

// The same for libdeflate's streams, whose thousands of corrections go through the
// re-search after a mispredicted literal, the hop counts and their inverse.
TEST(RedefluxStream, RecordsOfLibdeflateStreamsStayAsStored) {
  if (!test::have_program("/usr/bin/libdeflate-gzip")) {
    ADD_FAILURE() << "/usr/bin/libdeflate-gzip is missing (scripts/packages/redeflux.txt)";
    return;
  }
  struct Case {
    const char* level;
    std::uint64_t stream_hash;
    std::size_t record_size;
    std::uint64_t record_hash;
  };
  // For each level, a stream hash that differs is recorded as a failure, and the test moves on to
  // the next level.
  const Case cases[] = {
      {"-1", 0x2ae897458c2bce0aull, 880, 0xfd8ac2b14c27d718ull},
      {"-6", 0x5912b2533e230a87ull, 4238, 0xae2841e440c8cbccull},
      {"-9", 0x8e43ed26f8128d9dull, 4266, 0x77226c3415c5d52eull},
      {"-12", 0xa40d84694fba51b4ull, 7439, 0xa0416508e1580e7dull},
  };
  const Bytes data = test::mixed_data(200000, 3);
  const std::string dir = test::temp_dir();
  test::write_file(dir + "/in", data);
  for (const Case& c : cases) {
    const std::string name = std::string("libdeflate-gzip ") + c.level;
    const Bytes stream =
        test::gzip_payload(test::run_capture(std::string("/usr/bin/libdeflate-gzip -n -c ") + c.level + " " + dir + "/in"));
    if (fnv1a64(stream) != c.stream_hash) {
      ADD_FAILURE() << name << ": this libdeflate compresses differently";
      continue;
    }
    AnalysisState st;
    auto r = redeflux_analyze(st, stream.data(), stream.size());
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    EXPECT_EQ(r->correction_data.size(), c.record_size) << name;
    EXPECT_EQ(fnv1a64(r->correction_data), c.record_hash) << name;
    // The rebuild is given the original data as its inflated bytes.
    auto back = redeflux_recreate(data.data(), data.size(), r->correction_data.data(), r->correction_data.size());
    ASSERT_TRUE(back.ok()) << name;
    EXPECT_TRUE(*back == stream) << name;
  }
  std::system(("rm -rf " + dir).c_str());
}

// The writer beside the rebuild must give the rebuild's own answer: the same bytes, and for a
// damaged record or a short output limit the error the rebuild in one pass meets first.
TEST(RedefluxStream, WriterBesideTheRebuildGivesTheOnePassOutcome) {
  if (!need_python()) GTEST_SKIP();
  Bytes data = test::mixed_data(120000, 6);
  auto streams = python_zlib_streams(data, {{9, 1, 15, 0}, {6, 2, 12, 1}, {4, 1, 15, 0}});
  ASSERT_EQ(streams.size(), 3u);
  // Rebuilds with the given pipeline_bytes and output limit, and reduces the outcome to an error
  // text or a hash and size, so that two runs compare as strings.
  auto rebuild = [&](const Bytes& record, std::size_t pipeline_bytes, std::uint64_t max_output) {
    RecreateLimits lim;
    lim.max_output = max_output;
    lim.pipeline_bytes = pipeline_bytes;
    auto r = redeflux_recreate(data.data(), data.size(), record.data(), record.size(), lim);
    if (!r) return "error " + r.error().text();
    return "bytes " + std::to_string(fnv1a64(*r)) + " of " + std::to_string(r->size());
  };
  std::size_t failures = 0, cases = 0;
  for (const auto& [name, stream] : streams) {
    // As the archive reader does: a damaged record may rebuild without end, so no more than
    // the stream's room may come out.
    const std::uint64_t room = 2 * stream.size();
    AnalysisState st;
    auto a = redeflux_analyze(st, stream.data(), stream.size());
    ASSERT_TRUE(a.ok()) << name << ": " << a.error().text();
    const Bytes& record = a->correction_data;
    const std::string good = "bytes " + std::to_string(fnv1a64(stream)) + " of " + std::to_string(stream.size());
    // The intact record must rebuild the stream with pipeline_bytes set both to 0 and to the
    // largest size_t.
    ASSERT_EQ(rebuild(record, 0, ~std::uint64_t(0)), good) << name;
    ASSERT_EQ(rebuild(record, ~std::size_t(0), ~std::uint64_t(0)), good) << name;
    std::vector<std::pair<Bytes, std::uint64_t>> variants;
    // Limits of 0, a third, and one byte short of the stream must each stop the rebuild, and both
    // settings must stop it the same way.
    for (std::uint64_t limit : {std::uint64_t(0), std::uint64_t(stream.size() / 3), std::uint64_t(stream.size() - 1)})
      variants.push_back({record, limit});
    // Damage spread over the whole record, and so over the whole stream's blocks.
    const std::size_t step = std::max<std::size_t>(1, record.size() / 60);
    for (std::size_t i = 0; i < record.size(); i += step)
      for (std::uint8_t mask : {0x01, 0x10, 0xFF}) {
        Bytes damaged = record;
        damaged[i] ^= mask;
        variants.push_back({damaged, room});
        // The writer stops at the limit while the rebuild runs on towards the damage.
        if (2 * i > record.size()) variants.push_back({damaged, stream.size() / 2});
      }
    // Records cut short every 3*step bytes, with the stream's room as limit.
    for (std::size_t cut = 1; cut < record.size(); cut += 3 * step) variants.push_back({Bytes(record.begin(), record.begin() + std::ptrdiff_t(cut)), room});
    for (const auto& [rec, limit] : variants) {
      // The run with the largest pipeline_bytes is the reference, and pipeline_bytes 0 must match
      // it.
      const std::string one = rebuild(rec, ~std::size_t(0), limit);
      if (one.rfind("error ", 0) == 0) ++failures;
      ++cases;
      EXPECT_EQ(rebuild(rec, 0, limit), one) << name << " limit " << limit;
    }
  }
  // Most damage must reach the rebuild's errors, not only the record's own checks.
  EXPECT_GE(failures, cases / 2);
}

TEST(RedefluxStream, TrailingEmptyBlocksRebuild) {
  Bytes data = test::sample_data(5000, 2);
  // Sync flush then finish: the data ends before an empty stored block and an empty final block.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(20000);
  z.next_in = data.data();
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_EQ(analyse_and_rebuild(out, &data).error, "");

  // Hand-made: a static block with the data, then an empty final stored block.
  DeflateBlock a;
  a.kind = BlockKind::StaticHuffman;
  for (std::uint8_t b : Bytes(data.begin(), data.begin() + 300)) a.tokens.push_back(DeflateToken::literal(b));
  DeflateBlock e;
  e.kind = BlockKind::Stored;
  e.final = true;
  auto stream = write_deflate_blocks({a, e});
  ASSERT_TRUE(stream.ok());
  // No original is given, so only the rebuild of the hand-made stream is checked.
  EXPECT_EQ(analyse_and_rebuild(*stream).error, "");
}

TEST(RedefluxStream, AStreamCutInsideALaterBlockKeepsTheWholeBlocks) {
  Bytes data = test::mixed_data(300000, 4);
  // The stream must have at least two blocks. Its last tenth is removed, so the analysis has to
  // stop before the broken block, with a compressed size below the cut length and inflated bytes
  // that start the data. The rebuild must then give exactly that prefix of the cut stream.
  Bytes full = zlib_raw(data, 6);
  ReaderState rs;
  auto blocks = read_deflate_blocks(rs, full.data(), full.size());
  ASSERT_TRUE(blocks.ok());
  ASSERT_GE(blocks->blocks.size(), 2u);
  Bytes cut(full.begin(), full.end() - std::ptrdiff_t(full.size() / 10));
  AnalysisState st;
  auto r = redeflux_analyze(st, cut.data(), cut.size());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_LT(r->compressed_size, cut.size());
  const Bytes& text = st.plain_text().bytes;
  EXPECT_TRUE(std::equal(text.begin(), text.end(), data.begin()));
  auto back = redeflux_recreate(text.data(), text.size(), r->correction_data.data(), r->correction_data.size());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, Bytes(cut.begin(), cut.begin() + std::ptrdiff_t(r->compressed_size)));
}

TEST(RedefluxStream, RefusalsOfAnalysis) {
  Bytes data = test::sample_data(100000, 5);
  Bytes stream = zlib_raw(data, 9);
  AnalysisSettings small;
  // An inflated-size limit of 1000 bytes against 100000 bytes of data must end with
  // PlainTextLimit.
  small.plain_text_limit = 1000;
  AnalysisState st(small);
  auto r = redeflux_analyze(st, stream.data(), stream.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code, ExitCode::PlainTextLimit);

  AnalysisSettings shallow;
  // A chain limit of 8 is too short for a level 9 stream. The error names the chain the stream
  // needs and the configured limit.
  shallow.max_chain_length = 8;
  AnalysisState st2(shallow);
  auto r2 = redeflux_analyze(st2, stream.data(), stream.size());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().exit_code, ExitCode::NoCompressionCandidates);
  EXPECT_EQ(r2.error().message.rfind("max_chain ", 0), 0u) << r2.error().message;
  EXPECT_NE(r2.error().message.find(" is larger than configured max_chain_length 8"), std::string::npos);

  AnalysisState st3;
  // Four 0xFF bytes start a block with Deflate's reserved block type, so the analysis must fail.
  Bytes junk = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(redeflux_analyze(st3, junk.data(), junk.size()).ok());
}

TEST(RedefluxStream, DamagedRebuildInputsAreErrorsOrOtherBytes) {
  Bytes data = test::mixed_data(120000, 6);
  Bytes stream = zlib_raw(data, 6);
  AnalysisState st;
  auto r = redeflux_analyze(st, stream.data(), stream.size());
  ASSERT_TRUE(r.ok());
  const Bytes& text = st.plain_text().bytes;
  const Bytes& corr = r->correction_data;
  // Empty, cut or extended correction data is refused as a damaged record.
  for (Bytes c : {Bytes{}, Bytes(corr.begin(), corr.end() - 1), [&] { Bytes x = corr; x.push_back(0); return x; }()}) {
    auto back = redeflux_recreate(text.data(), text.size(), c.data(), c.size());
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().exit_code, ExitCode::InvalidCompressedWrapper);
  }
  // Another stream's inflated bytes: an error or bytes that differ, never a crash.
  Bytes other = test::sample_data(120000, 9);
  auto wrong = redeflux_recreate(other.data(), other.size(), corr.data(), corr.size());
  EXPECT_TRUE(!wrong.ok() || *wrong != stream);
  // The output limit stops a rebuild as soon as it passes.
  RecreateLimits lim;
  // An output limit of half the stream's size must fail with kTooLongText.
  lim.max_output = stream.size() / 2;
  auto capped = redeflux_recreate(text.data(), text.size(), corr.data(), corr.size(), lim);
  ASSERT_FALSE(capped.ok());
  EXPECT_NE(capped.error().message.find(kTooLongText), std::string::npos);
  // Damaged coded corrections (same record length): whatever they decode to is checked.
  std::uint32_t x = 5;
  // Each of 150 rounds flips 1 to 4 single bits among the last 40 bytes, where the coded
  // corrections end the record; the record length stays the same.
  for (int round = 0; round < 150; ++round) {
    Bytes c = corr;
    for (int k = 0; k < 1 + round % 4; ++k) {
      x = x * 1103515245u + 12345u;
      c[c.size() - 1 - (x >> 8) % std::min<std::size_t>(c.size(), 40)] ^= std::uint8_t(1u << ((x >> 4) % 8));
    }
    lim.max_output = stream.size() + 1000;
    auto back = redeflux_recreate(text.data(), text.size(), c.data(), c.size(), lim);
    if (back.ok()) {
      // A rebuild that succeeds may pass the limit by at most 70000 bytes.
      EXPECT_LE(back->size(), lim.max_output + 70000);
    }
  }
}

TEST(RedefluxStream, CancelStopsTheRebuild) {
  Bytes data = test::mixed_data(200000, 8);
  Bytes stream = zlib_raw(data, 6);
  AnalysisState st;
  auto r = redeflux_analyze(st, stream.data(), stream.size());
  ASSERT_TRUE(r.ok());
  // The flag is already set when the rebuild starts, so the rebuild must fail with kCancelledText.
  std::atomic<bool> cancel{true};
  RecreateLimits lim;
  lim.cancel = &cancel;
  const Bytes& text = st.plain_text().bytes;
  auto back = redeflux_recreate(text.data(), text.size(), r->correction_data.data(), r->correction_data.size(), lim);
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message.find(kCancelledText), std::string::npos);
}

// A 15-bit window, lazy matching with good length 8 and max lazy 16, chain 128, and a 0x7FFF hash
// mask with shift 5; mix sets which block types are predicted.
PredictionParameters zlib_like(BlockTypeMix mix = BlockTypeMix::DynamicOnly) {
  PredictionParameters p;
  p.window_bits = 15;
  p.nice_length = 258;
  p.max_chain = 128;
  p.block_token_limit = 16383;
  p.len3_max_distance = 4096;
  p.lazy_matching = {true, 8, 16};
  p.zlib_search_limits = true;
  p.hash_algorithm = HashAlgorithm::zlib(0x7FFF, 5);
  p.block_type_mix = mix;
  return p;
}

// The first value recorded for a kind, from the encoder's entries (runs count as 0).
std::uint32_t first_value(const CorrectionEncoder& enc, K kind) {
  for (const auto& e : enc.entries())
    if (e.kind == std::uint8_t(kind)) return e.tag == 1 ? e.amount : 0;
  // Returns 0xFFFFFFFF when the kind was never recorded.
  return 0xFFFFFFFFu;
}

TEST(RedefluxTokenPredictor, BlockHeadCorrections) {
  Bytes text = test::sample_data(65535, 3);
  PlainText pt;
  pt.bytes = text;
  // A final stored block holding the first n bytes of the text.
  auto stored = [&](std::size_t n) {
    DeflateBlock b;
    b.kind = BlockKind::Stored;
    b.stored.assign(text.begin(), text.begin() + std::ptrdiff_t(n));
    b.final = true;
    return b;
  };
  DeflateBlock stat;
  stat.kind = BlockKind::StaticHuffman;
  stat.final = true;
  for (int i = 0; i < 10; ++i) stat.tokens.push_back(DeflateToken::literal(text[std::size_t(i)]));
  DeflateBlock dyn = stat;
  dyn.kind = BlockKind::DynamicHuffman;
  // Each case runs one final block through a fresh predictor and reads the first correction of one
  // kind. A stored block of 65535 bytes codes 0, and an empty one codes 131070, delta_encode's
  // value for 0 against 65535.
  struct Case {
    std::string name;
    BlockTypeMix mix;
    DeflateBlock block;
    K kind;
    std::uint32_t want;
  } cases[] = {
      {"static under DynamicOnly", BlockTypeMix::DynamicOnly, stat, K::BlockType, 5},
      {"stored under DynamicOnly", BlockTypeMix::DynamicOnly, stored(100), K::BlockType, 3},
      {"dynamic under StoredOnly", BlockTypeMix::StoredOnly, dyn, K::BlockType, 2},
      {"static under StaticOnly", BlockTypeMix::StaticOnly, stat, K::BlockType, 0},
      {"full stored block", BlockTypeMix::StoredOnly, stored(65535), K::StoredLength, 0},
      {"empty stored block", BlockTypeMix::StoredOnly, stored(0), K::StoredLength, 131070},
      {"last block under the token limit", BlockTypeMix::StaticOnly, stat, K::TokenCount, 0},
  };
  for (const auto& c : cases) {
    TokenPredictor tp(zlib_like(c.mix));
    CorrectionEncoder enc;
    RedefluxInput in{&pt, 0};
    // The dynamic block has no real code header, so only its head is looked at.
    Status st = tp.predict_block(c.block, enc, in, true);
    if (c.block.kind != BlockKind::DynamicHuffman) {
      ASSERT_TRUE(st.ok()) << c.name;
    }
    EXPECT_EQ(first_value(enc, c.kind), c.want) << c.name;
  }
  // The same block not last of its batch codes its count + 1.
  TokenPredictor tp(zlib_like(BlockTypeMix::StaticOnly));
  CorrectionEncoder enc;
  RedefluxInput in{&pt, 0};
  ASSERT_TRUE(tp.predict_block(stat, enc, in, false).ok());
  // Ten literals in a block that is not last of its batch code 11.
  EXPECT_EQ(first_value(enc, K::TokenCount), 11u);
}

// Corrections that ask for what no Deflate stream can hold end the rebuild with an error.
TEST(RedefluxTokenPredictor, RebuiltHeadsOutOfRange) {
  Bytes text = test::sample_data(70000, 4);
  struct Case {
    std::string name;
    std::vector<Pair> pairs;
    std::string message;
  } cases[] = {
      {"block type 3", {{K::BlockType, 7}}, "Invalid block type"},
      {"stored length 65536", {{K::BlockType, 3}, {K::StoredLength, 3}}, "Invalid stored block len"},
      {"stored length below 0", {{K::BlockType, 3}, {K::StoredLength, 0xFFFFFFF0u}}, "Invalid stored block len"},
  };
  for (const auto& c : cases) {
    Bytes coded = code_pairs(c.pairs);
    // The coded pairs are wrapped in a record with zlib_like parameters, so the rebuild reads them
    // as written.
    Bytes record = serialise_correction_record(zlib_like(), coded);
    auto r = redeflux_recreate(text.data(), text.size(), record.data(), record.size());
    ASSERT_FALSE(r.ok()) << c.name;
    // The message must start with the Deflate error text followed by a newline and " at ".
    EXPECT_EQ(r.error().message.rfind(c.message + "\n at ", 0), 0u) << c.name << ": " << r.error().message;
    if (c.message == "Invalid block type") {
      // text() shows the same error on one line, with the newline escaped.
      std::string t = r.error().text();
      EXPECT_EQ(t.rfind("RedefluxErrorInternal { exit_code: InvalidDeflate, message: \"Invalid block type\\n at ", 0), 0u) << t;
      EXPECT_EQ(t.find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace redeflux
