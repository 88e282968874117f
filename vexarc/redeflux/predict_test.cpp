#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "redeflux/range_coder.hpp"
#include "redeflux/stream_processor.hpp"
#include "redeflux/test_oracles.hpp"
#include "redeflux/token_predictor.hpp"
#include "redeflux/tree_predictor.hpp"

namespace redeflux {
namespace {

using test::Bytes;
using K = CorrectionKind;

struct Pair {
  K kind;
  std::uint32_t value;
};

Bytes code_pairs(const std::vector<Pair>& pairs) {
  CorrectionEncoder enc;
  for (const Pair& p : pairs) enc.record(p.kind, p.value);
  return enc.finish();
}

std::vector<std::uint32_t> decode_pairs(const Bytes& coded, const std::vector<Pair>& pairs) {
  CorrectionDecoder dec(coded.data(), coded.size());
  std::vector<std::uint32_t> out;
  for (const Pair& p : pairs) out.push_back(dec.decode(p.kind));
  return out;
}

TEST(RedefluxCorrectionCoder, RoundTripsMixedSequences) {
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
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245u + 12345u;
    K k = K((x >> 8) % kCorrectionKinds);
    std::uint32_t v = (x >> 20) % 16 == 0 ? (x >> 3) >> ((x >> 11) % 31) : 0;
    if (k == K::Unused9) v = 0;
    big.push_back({k, v});
  }
  cases.push_back(big);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    Bytes coded = code_pairs(cases[c]);
    ASSERT_FALSE(coded.empty());
    EXPECT_EQ(coded[0], 0) << "case " << c;
    auto back = decode_pairs(coded, cases[c]);
    for (std::size_t i = 0; i < cases[c].size(); ++i)
      ASSERT_EQ(back[i], cases[c][i].value) << "case " << c << " index " << i;
  }
}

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

TEST(RedefluxCorrectionCoder, ShortAndForeignBytesDecodeWithoutFailing) {
  for (Bytes b : {Bytes{}, Bytes{0}, Bytes{0, 0xFF}, Bytes{0, 1, 2, 3}, Bytes(100, 0xA5)}) {
    CorrectionDecoder dec(b.data(), b.size());
    for (int i = 0; i < 5000; ++i) (void)dec.decode(K(i % kCorrectionKinds));
  }
}

TEST(RedefluxCorrectionCoder, DeltaCoding) {
  struct Case {
    std::uint32_t a, p, v;
  } cases[] = {{5, 5, 0}, {6, 5, 3}, {4, 5, 2}, {65535, 65535, 0}, {0, 65535, 131070}, {258, 3, 511}};
  for (auto c : cases) {
    EXPECT_EQ(delta_encode(c.a, c.p), c.v) << c.a << " " << c.p;
    EXPECT_EQ(delta_decode(c.v, c.p), std::int64_t(c.a));
  }
  EXPECT_EQ(delta_decode(1, 7), 7);
}

// A decoder written from the coder's rules alone, in Python: our bytes must read back to the
// same values, so a rule misread on both of our sides still shows.
TEST(RedefluxCorrectionCoder, IndependentDecoderAgrees) {
  const std::string py = "/usr/bin/python3";
  if (!test::have_program(py)) {
    if (std::getenv("CI")) FAIL() << "python3 missing (package python3)";
    GTEST_SKIP();
  }
  std::vector<Pair> pairs = {{K::ReferenceLength, 1},  {K::ReferenceLength, 2}, {K::ReferenceLength, 3},
                             {K::ReferenceLength, 4294967295u}, {K::DistanceHops, 0}, {K::DistanceHops, 0},
                             {K::DistanceHops, 9},  {K::FinalBlock, 0},       {K::EndOfBatch, 0},
                             {K::EndOfBatch, 1},    {K::TokenCount, 16385}};
  std::uint32_t x = 7;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1664525u + 1013904223u;
    K k = K((x >> 9) % kCorrectionKinds);
    pairs.push_back({k, (x >> 24) < 20 ? (x & 0xFFFF) >> ((x >> 4) % 16) : 0});
  }
  Bytes coded = code_pairs(pairs);
  std::string dir = test::temp_dir();
  test::write_file(dir + "/coded", coded);
  Bytes kinds;
  for (const Pair& p : pairs) kinds.push_back(std::uint8_t(p.kind));
  test::write_file(dir + "/kinds", kinds);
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
  ASSERT_EQ(got.size(), pairs.size() * 4);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::uint32_t v;
    std::memcpy(&v, got.data() + 4 * i, 4);
    ASSERT_EQ(v, pairs[i].value) << "index " << i;
  }
}

}  // namespace
}  // namespace redeflux
