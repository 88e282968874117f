// The sound codec: the bit order, hand-assembled groups for every field and refusal,
// round trips of made signals and of WAV files at every effort, the encoder's choices,
// and an independent decoder written in Python that reads the encoder's groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "testkit.hpp"
#include "vac/bits.hpp"
#include "vac/encode_steps.hpp"
#include "vac/vac.hpp"

namespace vexarc::vac {
namespace {

using test::Bytes;
using test::TempDir;
using i64 = std::int64_t;
using u64 = std::uint64_t;

// A group from a string of '0' and '1' (other characters ignored), zero-padded to a byte.
Bytes from_bits(const std::string& s) {
  // Each '0' or '1' becomes a 1-bit field, so the string reads as the stream itself in order;
  // finish() pads the last byte before bytes is taken.
  BitWriter w;
  for (char c : s)
    if (c == '0' || c == '1') vac_write_bits(w, u64(c - '0'), 1);
  w.finish();
  return w.bytes;
}
// The low n bits of v, highest first.
std::string bits(i64 v, unsigned n) {
  std::string s;
  // Counts i down from n − 1 to 0, so a negative value gives its two's-complement bits: bits(−2,
  // 16) is fifteen ones and a zero, and n = 0 gives an empty string.
  for (unsigned i = n; i-- > 0;) s += char('0' + ((u64(v) >> i) & 1));
  return s;
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Folds the outcome into one string, "ok" or the error text, so tests can compare results and
// collect them in sets.
std::string decode_text(const Bytes& g, unsigned c, unsigned b, std::size_t n) {
  auto r = vac_decode_frame(g.data(), g.size(), c, b, n);
  return r ? std::string("ok") : r.error();
}

// ---------------------------------------------------------------------------------------
// Bit order

TEST(VacBits, WriterAndReaderAgreeOnEveryWidth) {
  // Fields go in highest bit first and are packed without gaps: the first case is 00 then
  // 1111111111111110, which fills 3F FF and leaves 10 padded to 80. Each case is then read back
  // field by field with the same widths.
  struct Field {
    u64 value;
    unsigned n;
  };
  struct Case {
    std::vector<Field> fields;
    Bytes expected;
  } cases[] = {
      {{{0, 2}, {0xFFFE, 16}}, {0x3F, 0xFF, 0x80}},
      {{{1, 1}}, {0x80}},
      {{{0x5, 3}, {0x1F, 5}}, {0xBF}},
      {{{u64(-1), 3}, {0, 5}}, {0xE0}},  // a negative number goes in as its low bits
      {{{0x0123456789ABCDEFull, 64}}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {{{1, 1}, {0x0123456789ABCDEFull, 64}}, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x80}},
      {{{0x1FFFFFFFFull, 33}, {0, 7}}, {0xFF, 0xFF, 0xFF, 0xFF, 0x80}},
      {{{0xABC, 0}, {3, 2}}, {0xC0}},  // zero-width fields write nothing
  };
  for (auto& c : cases) {
    BitWriter w;
    for (auto& f : c.fields) vac_write_bits(w, f.value, f.n);
    w.finish();
    EXPECT_EQ(w.bytes, c.expected);
    BitReader r(w.bytes.data(), w.bytes.size());
    for (auto& f : c.fields) {
      u64 v = 0;
      ASSERT_TRUE(r.get(f.n, v));
      // A shift by 64 is undefined for a 64-bit value, so the full mask is spelled out; width 0
      // gives mask 0, so the 0xABC field reads back as 0.
      u64 mask = f.n == 64 ? ~u64(0) : (u64(1) << f.n) - 1;
      EXPECT_EQ(v, f.value & mask);
    }
  }
}

// 00 01 holds fifteen zeros and a final one: the run counts 15 and also takes the one, leaving
// nothing. Over 32 zero bits it matters which is reached first: with a bound of 1000 the end comes
// first (Truncated), with 20 the bound does (TooLong).
TEST(VacBits, ReaderStopsAtTheEnd) {
  Bytes b = {0x00, 0x01};
  BitReader r(b.data(), b.size());
  u64 z = 0;
  ASSERT_EQ(r.zero_run(1000, z), BitReader::Run::Ok);
  EXPECT_EQ(z, 15u);
  EXPECT_EQ(r.left(), 0u);
  u64 v;
  EXPECT_FALSE(r.get(1, v));
  EXPECT_EQ(r.zero_run(1000, z), BitReader::Run::Truncated);

  Bytes zeros(4, 0);
  BitReader r2(zeros.data(), zeros.size());
  EXPECT_EQ(r2.zero_run(1000, z), BitReader::Run::Truncated);
  BitReader r3(zeros.data(), zeros.size());
  EXPECT_EQ(r3.zero_run(20, z), BitReader::Run::TooLong);

  std::int64_t s;
  Bytes one = {0xF0};
  BitReader r4(one.data(), one.size());
  // 0xF0 is 1111 then 0000: as 4-bit signed fields, −1 then 0, after which even a 1-bit field
  // fails.
  ASSERT_TRUE(r4.get_signed(4, s));
  EXPECT_EQ(s, -1);
  ASSERT_TRUE(r4.get_signed(4, s));
  EXPECT_EQ(s, 0);
  EXPECT_FALSE(r4.get_signed(1, s));
}

// ---------------------------------------------------------------------------------------
// Hand-assembled groups

struct GroupCase {
  // c, b and n are the decoder's channel count, width and frame count; an empty expected means the
  // case must fail with exactly the error text.
  const char* name;
  std::string bits;
  unsigned c, b;
  std::size_t n;
  Channels expected;  // empty when an error is expected
  std::string error;
};

// The bit strings follow the layout the Python decoder in this file reads: a 2-bit stereo mode for
// two channels, then per subframe a 2-bit type (0 CONSTANT, 1 VERBATIM, 2 FIXED, 3 LPC), a 5-bit
// wasted count, the type's header, warm-up samples and a Rice-coded residual.
std::vector<GroupCase> group_cases() {
  std::vector<GroupCase> v;
  // LPC order 32: coefficient 1 on the last sample, the rest 0, warm-up 0..31, one residual 1.
  std::string lpc32 = "11" + bits(0, 5) + bits(31, 5) + bits(1, 4) + bits(0, 5) + "01" + repeat("00", 31);
  // lpc32 is type 11, wasted 0, order field 31 (order 32), precision field 1 (2-bit coefficients)
  // and shift 0. The first coefficient 01 is +1 on the newest sample; warm-ups are 0..31. The
  // residual 001 (k = 0) is a run of two zeros, u = 2, residual 1, so 31 + 1 = 32.
  for (int i = 0; i < 32; i++) lpc32 += bits(i, 8);
  lpc32 += "0000" "00000" "001";
  std::vector<i64> lpc32_out;
  for (int i = 0; i < 32; i++) lpc32_out.push_back(i);
  lpc32_out.push_back(32);
  // FIXED order 4: warm-up 1, 2, 3, 4 predicts 4 (4 + 2) - 6 x 3 - 1 = 5; residual 0.
  std::string fixed4 = "10" + bits(0, 5) + bits(4, 3) + bits(1, 8) + bits(2, 8) + bits(3, 8) + bits(4, 8) + "0000" "00000" "1";

  // Mono groups carry no mode bits: type 00 and one 16-bit value. fixed4 is type 10, wasted 0,
  // order 4, four 8-bit warm-ups and a residual whose lone 1 means zero run 0, u = 0.
  v.push_back({"constant -2 is 3F FF 80", "00" + bits(-2, 16), 1, 16, 1, {{-2}}, ""});
  // Mid −1 and side 3 (17 bits): u = 2 × (−1) + (3 & 1) = −1, L = (−1 + 3) >> 1 = 1, R = (−1 − 3)
  // >> 1 = −2.
  v.push_back({"mode 3 with M = -1, S = 3", "11" "00" + bits(-1, 16) + "00" + bits(3, 17), 2, 16, 1, {{1}, {-2}}, ""});
  // Left is a CONSTANT 5 in 8 bits, side a CONSTANT −3 in 9, so R = 5 − (−3) = 8 in both frames.
  v.push_back({"mode 1 rebuilds R = L - S", "01" "00" + bits(5, 8) + "00" + bits(-3, 9), 2, 8, 2, {{5, 5}, {8, 8}}, ""});
  // Here the side comes first, in 9 bits; L = −256 + 127 = −129 lies outside 8 bits and is still
  // returned as rebuilt.
  v.push_back({"mode 2 rebuilds L = S + R", "10" "00" + bits(-256, 9) + "00" + bits(127, 8), 2, 8, 1, {{-129}, {127}}, ""});
  // The side is VERBATIM with 16 wasted bits, leaving 1-bit samples: 1 reads as −1, shifted to
  // −65536, so R = 0 − (−65536) = 65536.
  v.push_back({"side channel may waste 16 of its 17 bits",
               "01" "00" + bits(0, 16) + "01" + bits(16, 5) + "1" "0", 2, 16, 2, {{0, 0}, {65536, 0}}, ""});
  // Partition order 2 over 3 values: partitions of 0, 1, 1, 1 values, each with a parameter.
  v.push_back({"partitions of 0, 1, 1, 1 values",
               "10" + bits(0, 5) + bits(0, 3) + "0010" + "00101" + "00000" "001" + "00001" "1" "1" + "00010" "01" "00",
               1, 8, 3, {{1, -1, 2}}, ""});
  // With k = 0 a value is only its zero run and the closing one: 01 is u = 1, which zigzags to −1
  // (0, 1, 2, 3 map to 0, −1, 1, −2).
  v.push_back({"k = 0 and -1 as the bits 01", "10" + bits(0, 5) + bits(0, 3) + "0000" "00000" "01", 1, 8, 1, {{-1}}, ""});
  // Seven wasted bits on 8 leave e = 1: the bits 1 and 0 read as −1 and 0, then shift left by 7.
  v.push_back({"s = w - 1 leaves one bit per sample", "01" + bits(7, 5) + "1" "0", 1, 8, 2, {{-128, 0}}, ""});
  // Mode 0 keeps the channels apart; the first wastes 4 bits, so its 12-bit 3 becomes 48.
  v.push_back({"wasted bits on a verbatim stereo pair",
               "00" "01" + bits(4, 5) + bits(3, 12) + "01" + bits(0, 5) + bits(-5, 16), 2, 16, 1, {{48}, {-5}}, ""});
  // Order 32 needs N above 32, since the warm-ups alone fill N = 32; the next case gets the header
  // refusal.
  v.push_back({"LPC order 32 with N = 33", lpc32, 1, 8, 33, {lpc32_out}, ""});
  v.push_back({"LPC order 32 with N = 32", lpc32, 1, 8, 32, {}, "corrupt audio block (lpc header)"});
  v.push_back({"FIXED order 4 with N = 5", fixed4, 1, 8, 5, {{1, 2, 3, 4, 5}}, ""});
  // Four warm-ups leave no room at N = 4: the order must be below N.
  v.push_back({"FIXED order 4 with N = 4", fixed4, 1, 8, 4, {}, "corrupt audio block (fixed order)"});
  // Only orders 0..4 are read; 5 is refused even with 40 frames to spare.
  v.push_back({"FIXED order 5", "10" + bits(0, 5) + bits(5, 3) + repeat("0", 80), 1, 8, 40, {}, "corrupt audio block (fixed order)"});
  // The precision field 0 means 1-bit coefficients, which are refused.
  v.push_back({"precision 1", "11" + bits(0, 5) + bits(0, 5) + bits(0, 4) + bits(0, 5) + repeat("1", 40), 1, 8, 40, {},
               "corrupt audio block (lpc header)"});
  v.push_back({"partition order 9", "10" + bits(0, 5) + bits(0, 3) + "1001" + repeat("1", 40), 1, 8, 4, {},
               "corrupt audio block (partition order)"});
  // With m = 1, partition d spans (d >> 8) to ((d + 1) >> 8), so only the last of 256 holds the
  // value. Each empty partition still carries its 5-bit k: 255 × 00000 before the last k and the
  // bit 1 (u = 0).
  v.push_back({"partition order 8 over 1 value", "10" + bits(0, 5) + bits(0, 3) + "1000" + repeat("00000", 255) + "00000" "1",
               1, 8, 1, {{0}}, ""});
  // The wasted count must stay below the width: 16 on 16 and 31 on 8 are both refused.
  v.push_back({"wasted count equal to the width", "01" + bits(16, 5) + repeat("0", 40), 1, 16, 1, {}, "corrupt audio block (wasted bits)"});
  v.push_back({"wasted count above 8 on 8 bits", "10" + bits(31, 5) + repeat("0", 40), 1, 8, 1, {}, "corrupt audio block (wasted bits)"});
  // A stereo group fails on its missing mode bits, a mono group on its missing subframe type.
  v.push_back({"empty stereo group", "", 2, 16, 1, {}, "audio block is truncated"});
  v.push_back({"empty mono group", "", 1, 16, 1, {}, "audio block is truncated"});
  v.push_back({"zero run to the end of the group", "10" + bits(0, 5) + bits(0, 3) + "0000" "00000" + repeat("0", 40), 1, 8, 1, {},
               "audio block is truncated"});
  // Ten bits pad to 16; the six zero bits of padding read as a second CONSTANT header whose 8-bit
  // value runs past the end.
  v.push_back({"second channel missing", "00" + bits(7, 8), 3, 8, 1, {}, "audio block is truncated"});
  // Every bit after the last subframe is padding whatever it holds.
  v.push_back({"trailing garbage is ignored", "00" + bits(-2, 16) + "111111" + repeat("10110111", 3), 1, 16, 1, {{-2}}, ""});
  // FIXED order 1 on 32 bits with k = 31: 4096 zeros, a one and 31 zero bits give u = 4096 << 31.
  // That is even, so the residual is 2^42, far beyond the width yet accepted.
  v.push_back({"a long zero run", "10" + bits(0, 5) + bits(1, 3) + bits(-2147483648LL, 32) + "0000" "11111" +
                                     repeat("0", 4096) + "1" + bits(0, 31),
               1, 32, 2, {{-2147483648LL, -2147483648LL + (i64(4096) << 30)}}, ""});
  // Wrapping arithmetic is no error: order 4 integrates a constant residual of 2^29 past 2^63.
  std::string wraps = "10" + bits(0, 5) + bits(4, 3) + repeat(bits(0, 32), 4) + "0000" "11111";
  // Each residual is 1 then 2^30 in 31 bits: zero run 0, u = 2^30, residual 2^29. The expected
  // values repeat the order-4 prediction in unsigned arithmetic, where overflow wraps by
  // definition, then cast back.
  std::vector<i64> wrapped(4, 0);
  for (int i = 4; i < 2000; i++) {
    wraps += "1" + bits(i64(1) << 30, 31);
    std::vector<u64> x(wrapped.begin(), wrapped.end());
    u64 p = 4 * (x[i - 1] + x[i - 3]) - 6 * x[i - 2] - x[i - 4];
    wrapped.push_back(i64(p + (u64(1) << 29)));
  }
  v.push_back({"prediction wraps without an error", wraps, 1, 32, 2000, {wrapped}, ""});
  return v;
}

// Failures must match the text exactly; successes must rebuild every sample.
TEST(VacDecode, HandAssembledGroups) {
  for (auto& c : group_cases()) {
    Bytes g = from_bits(c.bits);
    auto r = vac_decode_frame(g.data(), g.size(), c.c, c.b, c.n);
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
  // Ties from_bits's packing to the known bytes of the first case.
  Bytes first = from_bits("00" + bits(-2, 16));
  EXPECT_EQ(first, (Bytes{0x3F, 0xFF, 0x80}));
}

// detail::decode_frame takes the run bound as a parameter. With 100, a run of exactly 100 is read
// and 101 is refused with the plain corrupt text; the public decoder's far larger bound reads 1000
// zeros.
TEST(VacDecode, AnOverlongZeroRunIsCorrupt) {
  // FIXED order 0 over one value with k = 0: the value's zero run is the whole story.
  auto group = [](int zeros) { return from_bits("10" + bits(0, 5) + bits(0, 3) + "0000" "00000" + repeat("0", zeros) + "1"); };
  Bytes at = group(100), over = group(101);
  auto r = detail::decode_frame(at.data(), at.size(), 1, 16, 1, 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0][0], 50);  // u = 100
  r = detail::decode_frame(over.data(), over.size(), 1, 16, 1, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "corrupt audio block");
  // The bound is checked while counting, also across whole zero bytes.
  Bytes far = group(1000);
  r = detail::decode_frame(far.data(), far.size(), 1, 16, 1, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "corrupt audio block");
  EXPECT_EQ(decode_text(far, 1, 16, 1), "ok");
}

TEST(VacDecode, RefusesParametersNoGroupCanHave) {
  // These bytes are the valid mono CONSTANT −2 group, so only the parameters can cause the
  // refusal: channel counts 0 and 9, widths 12, 0 and 64, frame counts 0 and 4097.
  Bytes g = {0x3F, 0xFF, 0x80};
  struct Case {
    unsigned c, b;
    std::size_t n;
  } cases[] = {{0, 16, 1}, {9, 16, 1}, {1, 12, 1}, {1, 0, 1}, {1, 64, 1}, {1, 16, 0}, {1, 16, 4097}};
  for (auto& c : cases) EXPECT_EQ(decode_text(g, c.c, c.b, c.n), "invalid audio parameters") << c.c << " " << c.b << " " << c.n;
}

// ---------------------------------------------------------------------------------------
// Signals

struct Signal {
  std::string name;
  unsigned b;
  Channels ch;
};

// Rounds, then holds the value to the width's range: for b = 8, 200.4 becomes 127 and −300 becomes
// −128.
i64 clamp_to(double v, unsigned b) {
  double hi = std::ldexp(1.0, int(b) - 1) - 1, lo = -std::ldexp(1.0, int(b) - 1);
  v = std::round(v);
  if (v > hi) v = hi;
  if (v < lo) v = lo;
  return i64(v);
}
// Largest positive b-bit value, 127 for b = 8; the smallest is −top(b) − 1.
i64 top(unsigned b) { return (i64(1) << (b - 1)) - 1; }

// The made signals; `n` frames per channel, `c` channels where the signal allows it.
std::vector<Signal> signals(std::size_t n) {
  // The generator is seeded from n, so every call with the same n yields the same samples;
  // find_signal and the tests that call signals(n) again rely on this.
  std::vector<Signal> out;
  std::mt19937_64 rng(n * 7919 + 17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // f receives the frame index as a double and returns the sample.
  auto mono = [&](std::string name, unsigned b, auto f) {
    Signal s{name, b, Channels(1)};
    for (std::size_t i = 0; i < n; i++) s.ch[0].push_back(f(double(i)));
    out.push_back(std::move(s));
  };
  for (unsigned b : {8u, 16u, 24u, 32u}) {
    double fs = std::ldexp(1.0, int(b) - 1);
    std::string w = std::to_string(b);
    mono("silence/" + w, b, [&](double) { return i64(0); });
    mono("sine/" + w, b, [&](double i) { return clamp_to(0.6 * fs * std::sin(i * 0.031), b); });
    // Holds each extreme of the width for 50 frames in turn.
    mono("square/" + w, b, [&](double i) { return (i64(i) / 50) % 2 ? top(b) : -top(b) - 1; });
    mono("white/" + w, b, [&](double) { return clamp_to(unit(rng) * fs, b); });
    // pink is a one-pole filter over uniform noise; the lambda keeps its state across frames, and
    // it starts at 0 for each width.
    double pink = 0;
    mono("pink/" + w, b, [&](double) {
      pink = 0.97 * pink + 0.25 * unit(rng);
      return clamp_to(pink * fs * 0.5, b);
    });
    mono("sweep/" + w, b, [&](double i) { return clamp_to(0.8 * fs * std::sin(i * i * 2e-5), b); });
    mono("dc/" + w, b, [&](double i) { return clamp_to(0.3 * fs + 0.01 * fs * unit(rng), b); });
    mono("chord/" + w, b, [&](double i) {
      return clamp_to(fs * (0.3 * std::sin(i * 0.05) + 0.2 * std::sin(i * 0.063) + 0.15 * std::sin(i * 0.0749) +
                            0.001 * unit(rng)),
                      b);
    });
    // Clearing the low eight bits leaves multiples of 256; at 8 bits that would push small
    // negatives out of range (−1 & ~0xFF is −256).
    if (b >= 16)
      mono("wasted/" + w, b, [&](double i) {
        return clamp_to(0.5 * fs * std::sin(i * 0.02), b) & ~i64(0xFF);
      });
  }
  // Channels are filled frame by frame, so random draws interleave across channels in a fixed
  // order.
  auto stereo = [&](std::string name, unsigned b, unsigned c, auto f) {
    Signal s{name, b, Channels(c)};
    for (std::size_t i = 0; i < n; i++)
      for (unsigned j = 0; j < c; j++) s.ch[j].push_back(f(double(i), j));
    out.push_back(std::move(s));
  };
  for (unsigned b : {8u, 16u, 24u, 32u}) {
    double fs = std::ldexp(1.0, int(b) - 1);
    std::string w = std::to_string(b);
    stereo("correlated/" + w, b, 2, [&](double i, unsigned j) {
      double x = 0.5 * fs * std::sin(i * 0.04) + 0.2 * fs * std::sin(i * 0.11);
      return clamp_to(j ? 0.9 * x + 0.002 * fs * unit(rng) : x, b);
    });
    stereo("identical/" + w, b, 2, [&](double i, unsigned) { return clamp_to(0.7 * fs * std::sin(i * 0.013), b); });
    // The amplitude 0.7 keeps −v inside the width.
    stereo("antiphase/" + w, b, 2, [&](double i, unsigned j) {
      i64 v = clamp_to(0.7 * fs * std::sin(i * 0.017), b);
      return j ? -v : v;
    });
    stereo("independent/" + w, b, 2, [&](double i, unsigned j) {
      return j ? clamp_to(unit(rng) * fs, b) : clamp_to(0.4 * fs * std::sin(i * 0.09), b);
    });
    // Full-scale opposite channels: the side channel needs all of its b + 1 bits.
    stereo("fullscale/" + w, b, 2, [&](double i, unsigned j) {
      // Both channels swap between opposite extremes every 3 frames, so L − R is ±(2^b − 1), e.g.
      // 32767 − (−32768) = 65535 at 16 bits.
      bool hi = (i64(i) / 3) % 2 == 0;
      return (hi != (j == 1)) ? top(b) : -top(b) - 1;
    });
  }
  // Three to eight 16-bit channels, each a sine whose frequency grows with its index, plus a
  // little noise.
  for (unsigned c = 3; c <= 8; c++)
    stereo("multi" + std::to_string(c) + "/16", 16, c, [&](double i, unsigned j) {
      return clamp_to(8000 * std::sin(i * 0.01 * (j + 1)) + 50 * unit(rng), 16);
    });
  return out;
}

// Regenerates every signal of length n; a missing name records a failure and yields a one-frame
// 16-bit silence so the caller can go on.
Signal find_signal(std::size_t n, const std::string& name) {
  for (auto& s : signals(n))
    if (s.name == name) return s;
  ADD_FAILURE() << "no signal " << name;
  return Signal{name, 16, Channels{{0}}};
}

// Empty means the group coded, stayed within the size bound and decoded to the same samples;
// otherwise it is the first problem as text. At 4096 stereo frames the bound is 4096 × 2 × 5 +
// 4096 = 45056 bytes.
std::string roundtrip_failure(const Signal& s, unsigned effort, bool safe) {
  unsigned c = unsigned(s.ch.size());
  Bytes g = vac_encode_frame(s.ch, c, s.b, effort, safe);
  if (g.empty()) return "no bytes";
  std::size_t n = s.ch[0].size();
  // The archive reader's bound on one group's length.
  if (g.size() > n * c * 5 + 4096) return "group of " + std::to_string(g.size()) + " bytes";
  auto r = vac_decode_frame(g.data(), g.size(), c, s.b, n);
  if (!r) return r.error();
  if (*r != s.ch) return "samples differ";
  return "";
}

TEST(VacCodec, MadeSignalsRoundTripAtEveryEffort) {
  // Lengths straddle 64, below which the encoder uses no LPC, and end at the 4096-frame limit.
  for (std::size_t n : {1, 2, 3, 5, 63, 64, 65, 257, 4095, 4096}) {
    for (auto& s : signals(n)) {
      for (unsigned effort = 0; effort <= 2; effort++)
        EXPECT_EQ(roundtrip_failure(s, effort, false), "") << s.name << " n=" << n << " effort " << effort;
      EXPECT_EQ(roundtrip_failure(s, 2, true), "") << s.name << " n=" << n << " safe";
    }
  }
}

// What the start of a mono group says about its one subframe.
struct Head {
  unsigned type = 0, wasted = 0, order = 0, precision = 0, shift = 0;
};
// Reads only the first subframe's header; stereo groups skip their 2-bit mode first. LPC order and
// precision are stored minus one, so 1 is added back; FIXED has only a 3-bit order.
Head head(const Bytes& g, bool stereo = false) {
  BitReader r(g.data(), g.size());
  Head h;
  u64 v = 0;
  if (stereo) r.get(2, v);
  r.get(2, v);
  h.type = unsigned(v);
  if (h.type == 0) return h;
  r.get(5, v);
  h.wasted = unsigned(v);
  if (h.type == 2) {
    r.get(3, v);
    h.order = unsigned(v);
  } else if (h.type == 3) {
    r.get(5, v);
    h.order = unsigned(v) + 1;
    r.get(4, v);
    h.precision = unsigned(v) + 1;
    r.get(5, v);
    h.shift = unsigned(v);
  }
  return h;
}
// The mode is the top two bits of the first byte; 99 marks an empty group and matches no mode.
unsigned stereo_mode(const Bytes& g) { return g.empty() ? 99 : g[0] >> 6; }

TEST(VacEncode, SubframeChoices) {
  // One frame is always CONSTANT unless safe.
  for (auto& s : signals(1)) {
    if (s.ch.size() != 1) continue;
    // At effort 2 a single frame becomes CONSTANT; in safe mode it is VERBATIM.
    EXPECT_EQ(head(vac_encode_frame(s.ch, 1, s.b, 2, false)).type, 0u) << s.name;
    EXPECT_EQ(head(vac_encode_frame(s.ch, 1, s.b, 2, true)).type, 1u) << s.name;
  }
  // 16-bit multiples of 256, not all equal: eight wasted bits.
  Channels w = {{256, -512, 1024, 0, 768, -256, 256, 512}};
  // Each value is a multiple of 256 = 2^8 (768 = 3 × 256), so all share 8 trailing zero bits.
  Head hw = head(vac_encode_frame(w, 1, 16, 1, false));
  EXPECT_NE(hw.type, 0u);
  EXPECT_EQ(hw.wasted, 8u);
  // Safe mode codes a channel of zeros as VERBATIM with nothing wasted: 2 + 5 + N x 16 bits.
  Channels z = {std::vector<i64>(10, 0)};
  Bytes gz = vac_encode_frame(z, 1, 16, 0, true);
  EXPECT_EQ(head(gz).type, 1u);
  EXPECT_EQ(head(gz).wasted, 0u);
  // 2 + 5 + 10 × 16 = 167 bits round up to 21 bytes.
  EXPECT_EQ(gz.size(), (7u + 160u + 7u) / 8u);
  // The same zeros outside safe mode are a CONSTANT.
  EXPECT_EQ(head(vac_encode_frame(z, 1, 16, 0, false)).type, 0u);
  // Safe stereo is mode 0 even for identical channels.
  Channels same = {{1, 5, 9, 2}, {1, 5, 9, 2}};
  EXPECT_EQ(stereo_mode(vac_encode_frame(same, 2, 16, 2, true)), 0u);
  // Fewer than 64 frames never use LPC; 3 frames use FIXED orders up to 2 at most.
  for (std::size_t n : {3, 5, 63}) {
    for (auto& s : signals(n)) {
      if (s.ch.size() != 1) continue;
      // Only mono signals are checked, where head() reads the one subframe.
      Head h = head(vac_encode_frame(s.ch, 1, s.b, 2, false));
      EXPECT_NE(h.type, 3u) << s.name << " n=" << n;
      if (n == 3 && h.type == 2) {
        EXPECT_LE(h.order, 2u) << s.name;
      }
    }
  }
  // A smooth signal of a full group is worth a predictor of higher order than 2.
  auto sine = find_signal(4096, "sine/16");
  // A type of at least 2 accepts FIXED or LPC.
  Head hs = head(vac_encode_frame(sine.ch, 1, 16, 2, false));
  EXPECT_GE(hs.type, 2u);
}

TEST(VacEncode, LpcFieldsStayInTheirRanges) {
  // Each LPC subframe must have a shift of at most 20. Its precision follows e = b − wasted (12
  // below 10 bits, 14 below 18, else 15), so 16 bits with 8 wasted gives 12. Its order must come
  // from the effort's list; lpc_seen keeps the test from passing with no LPC at all.
  int lpc_seen = 0;
  for (std::size_t n : {64, 100, 4096}) {
    for (auto& s : signals(n)) {
      if (s.ch.size() != 1) continue;
      for (unsigned effort = 0; effort <= 2; effort++) {
        Head h = head(vac_encode_frame(s.ch, 1, s.b, effort, false));
        if (h.type != 3) continue;
        lpc_seen++;
        EXPECT_LE(h.shift, 20u) << s.name;
        unsigned e = s.b - h.wasted;
        EXPECT_EQ(h.precision, e < 10 ? 12u : e < 18 ? 14u : 15u) << s.name;
        const unsigned* list;
        std::vector<unsigned> l0 = {8, 16}, l1 = {4, 8, 12, 16, 24, 32},
                              l2 = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 24, 28, 32};
        auto& l = effort == 0 ? l0 : effort == 1 ? l1 : l2;
        list = l.data();
        EXPECT_NE(std::find(list, list + l.size(), h.order), list + l.size()) << s.name << " order " << h.order;
      }
    }
  }
  EXPECT_GT(lpc_seen, 10);
}

// A signal whose second difference is +k and -k in turn at every tenth frame from `phase`.
std::vector<i64> kinks(int n, i64 k, int phase) {
  // x[i] − 2x[i−1] + x[i−2] = d, which is nonzero only where i % 10 == phase, with alternating
  // sign. Phases 0 and 5 never share a frame, so sums and differences keep every kink.
  std::vector<i64> x(n, 0);
  i64 sign = 1;
  for (int i = 2; i < n; i++) {
    i64 d = 0;
    if (i % 10 == phase) d = sign * k, sign = -sign;
    x[i] = 2 * x[i - 1] - x[i - 2] + d;
  }
  return x;
}

TEST(VacEncode, StereoModeChoice) {
  const int n = 200;
  std::vector<i64> wave, ramp, neg, zero(n, 0);
  // wave is a rounded sine, ramp a line whose second difference is 0, neg the negated wave.
  for (int i = 0; i < n; i++) {
    wave.push_back(i64(1000 * std::sin(i * 0.3)));
    ramp.push_back(i * 3);
    neg.push_back(-wave.back());
  }
  // Curvature at disjoint frames: costs add up exactly, |a + b| = |a| + |b|.
  std::vector<i64> a = kinks(n, 100, 0), b = kinks(n, 30, 5), sum, diff, a2 = kinks(n, 30, 0), b2 = kinks(n, 100, 5), sum2;
  for (int i = 0; i < n; i++) {
    sum.push_back(a[i] + b[i]);
    diff.push_back(a[i] - b[i]);
    sum2.push_back(a2[i] + b2[i]);
  }
  struct Case {
    const char* name;
    Channels ch;
    unsigned mode;
  } cases[] = {
      {"identical channels with curvature", {wave, wave}, 1},  // side of zeros, R costs above 0
      {"identical ramps cost nothing anywhere", {ramp, ramp}, 0},
      {"left silent: mode 1 only ties", {zero, wave}, 0},
      {"right silent: mode 2 only ties", {wave, zero}, 0},
      {"antiphase: mode 3 only ties", {wave, neg}, 0},
      {"L = A + B, R = A - B: mid and side", {sum, diff}, 3},   // 3200 against 3800 (mode 1)
      {"L = A + B, R = B: side and right", {sum2, b2}, 2},      // 2600 against 3200 (mode 1), 2900 (mode 3)
  };
  // Each case is coded at effort 1, its mode checked, and the group decoded back to the same
  // channels. Where modes estimate the same, the expected mode is the lowest among them.
  for (auto& c : cases) {
    Bytes g = vac_encode_frame(c.ch, 2, 16, 1, false);
    EXPECT_EQ(stereo_mode(g), c.mode) << c.name;
    auto r = vac_decode_frame(g.data(), g.size(), 2, 16, n);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.ch) << c.name;
  }
  // Identical channels leave a side channel of zeros, a CONSTANT of 19 bits.
  std::size_t mono = vac_encode_frame({wave}, 1, 16, 1, false).size();
  // The stereo group adds 2 mode bits and a 19-bit CONSTANT side (type 00, 17 bits), 21 bits that
  // fit within 3 bytes.
  EXPECT_LE(vac_encode_frame({wave, wave}, 2, 16, 1, false).size(), mono + 3);
}

TEST(VacEncode, RefusesSamplesItCannotCode) {
  // 128 exceeds 8 bits; ragged channels, no frames, 4097 frames, a count that disagrees with the
  // channels given and width 20 each give no bytes too.
  Channels wide = {{0, 128}};
  EXPECT_TRUE(vac_encode_frame(wide, 1, 8, 0, false).empty());
  Channels ragged = {{1, 2}, {3}};
  EXPECT_TRUE(vac_encode_frame(ragged, 2, 16, 0, false).empty());
  EXPECT_TRUE(vac_encode_frame(Channels{{}}, 1, 16, 0, false).empty());
  EXPECT_TRUE(vac_encode_frame(Channels{std::vector<i64>(4097, 0)}, 1, 16, 0, false).empty());
  EXPECT_TRUE(vac_encode_frame(Channels{{1}}, 2, 16, 0, false).empty());
  EXPECT_TRUE(vac_encode_frame(Channels{{1}}, 1, 20, 0, false).empty());
  // The extremes of each width are fine.
  for (unsigned b : {8u, 16u, 24u, 32u}) {
    // top(b) and −top(b) − 1 are the extreme values of each width.
    Channels ext = {{top(b), -top(b) - 1, top(b), 0}};
    EXPECT_EQ(roundtrip_failure({"ext", b, ext}, 2, false), "") << b;
  }
}

TEST(VacEncode, CheckedGroupsAreTheNormalFormOrTheSelfCheckText) {
  // When the first form comes back, the checked result is exactly the unsafe group at that effort.
  for (auto& s : {find_signal(4096, "chord/16"), find_signal(100, "correlated/24"), find_signal(1, "sine/8")}) {
    unsigned c = unsigned(s.ch.size());
    for (unsigned effort = 0; effort <= 2; effort++) {
      auto g = vac_encode_checked(s.ch, c, s.b, effort);
      ASSERT_TRUE(g) << s.name;
      EXPECT_EQ(*g, vac_encode_frame(s.ch, c, s.b, effort, false)) << s.name;
    }
  }
  // Samples wider than the entry's width come back in neither form.
  auto g = vac_encode_checked(Channels{{0, 200, -3}}, 1, 8, 1);
  // 200 does not fit 8 bits, so neither form is coded and the self-check text comes back.
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "internal error: audio codec self-check failed (use -mc- to disable media filters)");
}

// ---------------------------------------------------------------------------------------
// The estimating steps

TEST(VacEncodeSteps, RicePlanRules) {
  using detail::plan_rice;
  // Fewer than 32 values: only order 0. All zeros: k = 0, 4 + 5 + 1 bit per value.
  auto p = plan_rice(std::vector<u64>(31, 0));
  // Costs in these cases count 4 bits of partition order, 5 per partition parameter and k + 1 + (u
  // >> k) bits per value.
  EXPECT_EQ(p.order, 0u);
  EXPECT_EQ(p.params, std::vector<unsigned>{0});
  EXPECT_EQ(p.bits, 4u + 5u + 31u);
  // 32 values of zero: order 1 costs 4 + 2 x 5 + 32, more than order 0; the lower order stays.
  p = plan_rice(std::vector<u64>(32, 0));
  EXPECT_EQ(p.order, 0u);
  EXPECT_EQ(p.bits, 4u + 5u + 32u);
  // Values around 2^10: g = 10, k tried from 9 to 11; k = 9 costs 10 h + S >> 9.
  std::vector<u64> u(40, 1024);
  p = plan_rice(u);
  // k=9: 400 + 80 = 480; k=10: 440 + 40 = 480; k=11: 480 + 20 = 500 -> first lowest, k = 9.
  EXPECT_EQ(p.params, std::vector<unsigned>{9});
  EXPECT_EQ(p.bits, 4u + 5u + 480u);
  // A quiet half and a loud half: order 1 splits them.
  std::vector<u64> split(64, 0);
  for (int i = 32; i < 64; i++) split[i] = 1u << 20;
  // Order 0 would need one k for all 64: k = 19 costs 64 × 20 + 32 × 2 = 1344 bits, while order 1
  // spends 32 + 704 plus one more 5-bit parameter.
  p = plan_rice(split);
  EXPECT_EQ(p.order, 1u);
  EXPECT_EQ(p.params, (std::vector<unsigned>{0, 19}));  // k = 19 and 20 tie at 704 bits
  // Orders up to floor(log2 m) - 4: 64 values allow order 2, never more.
  std::vector<u64> four(64, 0);
  // Quarters of 16 values at 1, 32, 1024 and 32768 each want a different k, so the cap of order 2
  // is also the best order here.
  for (int i = 0; i < 64; i++) four[i] = u64(1) << (5 * (i / 16));
  EXPECT_LE(plan_rice(four).order, 2u);
  EXPECT_EQ(plan_rice(four).order, 2u);
  // Sums that do not fit 64 bits are never worth coding.
  std::vector<u64> huge(40, u64(1) << 60);
  // 40 × 2^60 exceeds 2^64 = 16 × 2^60.
  EXPECT_EQ(plan_rice(huge).bits, ~u64(0));
  // No value at all.
  EXPECT_EQ(plan_rice({}).bits, 4u + 5u);
}

TEST(VacEncodeSteps, QuantisationRules) {
  using detail::quantise;
  using detail::Quantised;
  struct Case {
    std::vector<double> c;
    unsigned q;
    bool usable;
    unsigned shift;
    std::vector<i64> coefs;
  } cases[] = {
      {{1.0}, 12, true, 10, {1024}},                // floor(log2 1) = 0
      {{0.5}, 12, true, 11, {1024}},                // an exact power of two below 1
      {{-0.75, 0.25}, 2, true, 1, {-2, 1}},         // -1.5 rounds away from zero; the error 0.5 is carried
      {{0.25, 0.25}, 3, true, 3, {2, 2}},
      {{1.999}, 15, true, 13, {16376}},
      {{1e-9}, 12, true, 20, {0}},                  // the shift stops at 20
      {{3000.0, -1.0}, 12, true, 0, {2047, 952}},   // shift 0; the clamped excess is carried on
      {{1e300, -1e300}, 15, true, 0, {16383, 0}},   // saturated, then the carry cancels
      {{1e308, 1e308, 1e308}, 14, true, 0, {8191, 8191, 8191}},
      {{0.0, 0.0}, 12, false, 0, {}},
      {{NAN, 0.5}, 12, false, 0, {}},
      {{0.5, INFINITY}, 12, false, 0, {}},
      {{-INFINITY}, 12, false, 0, {}},
  };
  // The expected shifts fit q − 2 − floor(log2 max|c|), held to 0..20: 0.5 at q = 12 gives 11, and
  // 3000 gives −1 and so 0. Every usable result must keep its coefficients in the q-bit signed
  // range, −2048..2047 at q = 12.
  for (auto& c : cases) {
    Quantised out;
    bool ok = quantise(c.c, c.q, out);
    // Failures are labelled by the first coefficient.
    ASSERT_EQ(ok, c.usable) << c.c[0];
    if (!ok) continue;
    EXPECT_EQ(out.shift, c.shift) << c.c[0];
    EXPECT_EQ(out.coefs, c.coefs) << c.c[0];
    for (i64 k : out.coefs) {
      EXPECT_LE(k, (i64(1) << (c.q - 1)) - 1);
      EXPECT_GE(k, -(i64(1) << (c.q - 1)));
    }
  }
}

TEST(VacEncodeSteps, AnalysisOfKnownSignals) {
  using detail::lpc_analysis;
  // Silence has no prediction; a group holding only one value at its end is windowed to zero.
  EXPECT_TRUE(lpc_analysis(std::vector<i64>(256, 0), 8).empty());
  // The lone nonzero sample is at index 0.
  std::vector<i64> edge(256, 0);
  edge[0] = 5000;
  EXPECT_TRUE(lpc_analysis(edge, 8).empty());
  // A pure sine obeys x[i] = 2 cos(w) x[i-1] - x[i-2]: order 2 finds it, and the recursion
  // stops soon after (the error falls below 1e-12 of the energy or stays tiny).
  std::vector<i64> s;
  // Amplitude 10^6 at 0.05 radians per sample; the order-2 set should be near 2 cos 0.05 ≈ 1.9975
  // and −1.
  for (int i = 0; i < 4096; i++) s.push_back(i64(std::llround(1e6 * std::sin(i * 0.05))));
  auto sets = lpc_analysis(s, 32);
  ASSERT_GE(sets.size(), 2u);
  EXPECT_NEAR(sets[1][0], 2 * std::cos(0.05), 5e-3);
  EXPECT_NEAR(sets[1][1], -1.0, 5e-3);
  // Set i holds i + 1 coefficients.
  for (std::size_t i = 0; i < sets.size(); i++) EXPECT_EQ(sets[i].size(), i + 1);
  // White noise keeps going to the highest order asked for, with small coefficients.
  std::mt19937_64 rng(5);
  std::vector<i64> noise;
  // Uniform integers from −30000 to 30000.
  for (int i = 0; i < 4096; i++) noise.push_back(i64(rng() % 60001) - 30000);
  auto ns = lpc_analysis(noise, 16);
  // Noise gives no early stop, so all 16 orders come back.
  ASSERT_EQ(ns.size(), 16u);
  for (double c : ns[15]) EXPECT_LT(std::fabs(c), 0.2);
}

// ---------------------------------------------------------------------------------------
// Damaged groups

std::vector<Bytes> sample_groups(std::vector<std::pair<unsigned, unsigned>>* shape) {
  // Six families at 5, 64 and 700 frames, coded at effort 2. rfind(prefix, 0) is 0 only when the
  // name starts with the prefix, so names matching none are skipped. A shape holds the channel
  // count and b × 10000 + n, unpacked by / 10000 and % 10000; 24 bits at 700 frames is 240700.
  std::vector<Bytes> out;
  for (std::size_t n : {5, 64, 700}) {
    for (auto& s : signals(n)) {
      if (s.name.rfind("sine/", 0) && s.name.rfind("correlated/", 0) && s.name.rfind("multi3", 0) &&
          s.name.rfind("white/", 0) && s.name.rfind("wasted/", 0) && s.name.rfind("square/", 0))
        continue;
      out.push_back(vac_encode_frame(s.ch, unsigned(s.ch.size()), s.b, 2, false));
      shape->push_back({unsigned(s.ch.size()), s.b * 10000 + unsigned(n)});
    }
  }
  return out;
}

TEST(VacDecode, EveryCutOfAGroupIsTruncated) {
  std::vector<std::pair<unsigned, unsigned>> shape;
  auto groups = sample_groups(&shape);
  std::size_t cuts = 0;
  for (std::size_t i = 0; i < groups.size(); i++) {
    unsigned c = shape[i].first, b = shape[i].second / 10000;
    std::size_t n = shape[i].second % 10000;
    // Each intact group must decode first, so the cuts test only the shortening.
    ASSERT_EQ(decode_text(groups[i], c, b, n), "ok");
    // Every byte but the last holds only stream bits, and the last at least one of them.
    for (std::size_t len = 0; len < groups[i].size(); len++, cuts++) {
      // Every prefix, the empty one included, must end in the truncation text, never in a corrupt
      // text or a result.
      Bytes cut(groups[i].begin(), groups[i].begin() + std::ptrdiff_t(len));
      ASSERT_EQ(decode_text(cut, c, b, n), "audio block is truncated") << i << " cut at " << len;
    }
  }
  // More than 1000 cuts shows the sample groups were not trivially short.
  EXPECT_GT(cuts, 1000u);
}

TEST(VacDecode, HostileBytesEndInAResultOrAText) {
  // The plain "corrupt audio block" of the zero-run bound is absent: a run of 2^40 zeros cannot
  // fit in 300 bytes.
  const std::set<std::string> texts = {"ok",
                                       "audio block is truncated",
                                       "corrupt audio block (wasted bits)",
                                       "corrupt audio block (fixed order)",
                                       "corrupt audio block (lpc header)",
                                       "corrupt audio block (partition order)"};
  std::mt19937_64 rng(99);
  const unsigned widths[] = {8, 16, 24, 32};
  std::map<std::string, int> seen;
  for (int it = 0; it < 3000; it++) {
    // Up to 299 random bytes; on odd rounds each byte is ANDed with another random byte, leaving
    // about a quarter of the bits set.
    Bytes g(rng() % 300);
    for (auto& x : g) x = std::uint8_t(rng());
    // Sparse bits reach the long zero runs and the deeper fields.
    if (it % 2)
      for (auto& x : g) x &= std::uint8_t(rng());
    // Any channel count 1..8 and any of the four widths.
    unsigned c = unsigned(rng() % 8) + 1, b = widths[rng() % 4];
    // Mostly short groups (where the order checks bite), some of full length.
    std::size_t n = it % 4 == 0 ? rng() % 4096 + 1 : rng() % 70 + 1;
    std::string t = decode_text(g, c, b, n);
    EXPECT_TRUE(texts.count(t)) << t;
    seen[t]++;
  }
  // Flipped bits in real groups.
  std::vector<std::pair<unsigned, unsigned>> shape;
  auto groups = sample_groups(&shape);
  for (std::size_t i = 0; i < groups.size(); i++) {
    unsigned c = shape[i].first, b = shape[i].second / 10000;
    std::size_t n = shape[i].second % 10000;
    for (int k = 0; k < 40; k++) {
      Bytes g = groups[i];
      // One to three bits flipped at random positions of a real group.
      for (int f = 0; f < 1 + k % 3; f++) g[rng() % g.size()] ^= std::uint8_t(1u << (rng() % 8));
      std::string t = decode_text(g, c, b, n);
      EXPECT_TRUE(texts.count(t)) << t;
      seen[t]++;
    }
  }
  // Each listed outcome must occur at least once, so every refusal path was reached.
  for (auto& t : texts) EXPECT_GT(seen[t], 0) << t;
}

// ---------------------------------------------------------------------------------------
// An independent decoder

// Written from the stream's description alone; it shares no code with ours. Input: records
// of u32 channels, bits, frames, length, the group bytes and the expected samples as i64.
constexpr const char* kPythonDecoder = R"PY(
import struct, sys
from operator import mul

M = (1 << 64) - 1
def wrap(v):
    v &= M
    return v - (1 << 64) if v >> 63 else v

class Bad(Exception):
    pass

def decode(data, C, b, N):
    bits = ''.join(format(x, '08b') for x in data)
    st = {'pos': 0}
    def u(n):
        p = st['pos']
        if p + n > len(bits):
            raise Bad('audio block is truncated')
        st['pos'] = p + n
        return int(bits[p:p + n], 2) if n else 0
    def s(n):
        v = u(n)
        if v >> (n - 1):
            v -= 1 << n
        return v
    def residual(m):
        r = u(4)
        if r > 8:
            raise Bad('corrupt audio block (partition order)')
        out = []
        for d in range(1 << r):
            k = u(5)
            for _ in range((m * d) >> r, (m * (d + 1)) >> r):
                p = st['pos']
                j = bits.find('1', p)
                if j < 0:
                    raise Bad('audio block is truncated')
                z = j - p
                if z > 1 << 40:
                    raise Bad('corrupt audio block')
                st['pos'] = j + 1
                w = ((z << k) + u(k)) & M
                out.append(wrap((w >> 1) ^ (-(w & 1))))
        return out
    def subframe(w):
        t = u(2)
        if t == 0:
            return [s(w)] * N
        sh = u(5)
        if sh >= w:
            raise Bad('corrupt audio block (wasted bits)')
        e = w - sh
        if t == 1:
            x = [s(e) for _ in range(N)]
        elif t == 2:
            o = u(3)
            if o >= 5 or o >= N:
                raise Bad('corrupt audio block (fixed order)')
            x = [s(e) for _ in range(o)]
            for r in residual(N - o):
                i = len(x)
                if o == 0: p = 0
                elif o == 1: p = x[i-1]
                elif o == 2: p = 2*x[i-1] - x[i-2]
                elif o == 3: p = 3*(x[i-1] - x[i-2]) + x[i-3]
                else: p = 4*(x[i-1] + x[i-3]) - 6*x[i-2] - x[i-4]
                x.append(wrap(r + p))
        else:
            p = u(5) + 1
            q = u(4) + 1
            shift = u(5)
            if q < 2 or p >= N:
                raise Bad('corrupt audio block (lpc header)')
            c = [s(q) for _ in range(p)]
            x = [s(e) for _ in range(p)]
            for r in residual(N - p):
                i = len(x)
                acc = wrap(sum(map(mul, c, reversed(x[i-p:i]))))
                x.append(wrap(r + (acc >> shift)))
        if sh:
            x = [wrap(v << sh) for v in x]
        return x
    if C != 2:
        return [subframe(b) for _ in range(C)]
    if not data:
        raise Bad('audio block is truncated')
    mode = u(2)
    first = subframe(b + 1 if mode == 2 else b)
    second = subframe(b + 1 if mode in (1, 3) else b)
    if mode == 0:
        return [first, second]
    if mode == 1:
        return [first, [wrap(l - sd) for l, sd in zip(first, second)]]
    if mode == 2:
        return [[wrap(sd + r) for sd, r in zip(first, second)], second]
    L, R = [], []
    for m, sd in zip(first, second):
        uu = wrap(2 * m + (sd & 1))
        L.append(wrap(uu + sd) >> 1)
        R.append(wrap(uu - sd) >> 1)
    return [L, R]

data = open(sys.argv[1], 'rb').read()
pos = 0
count = 0
bad = 0
while pos < len(data):
    C, b, N, L = struct.unpack_from('<IIII', data, pos)
    pos += 16
    group = data[pos:pos + L]
    pos += L
    want = [list(struct.unpack_from('<%dq' % N, data, pos + 8 * N * j)) for j in range(C)]
    pos += 8 * N * C
    try:
        got = decode(group, C, b, N)
    except Bad as e:
        got = str(e)
    if got != want:
        bad += 1
        if bad <= 5:
            print('mismatch in record', count, 'C', C, 'b', b, 'N', N, str(got)[:80])
    count += 1
print('decoded', count, 'bad', bad)
)PY";

// Records for the Python script: four little-endian u32 (channels, bits, frames, group length),
// the group bytes, then each channel's samples in turn as little-endian 64-bit values.
struct OracleFile {
  Bytes data;
  std::size_t count = 0;
  void add(const Channels& ch, unsigned b, const Bytes& g) {
    auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; i++) data.push_back(std::uint8_t(v >> (8 * i)));
    };
    put32(std::uint32_t(ch.size()));
    put32(b);
    // The frame count comes from the first channel.
    put32(std::uint32_t(ch[0].size()));
    put32(std::uint32_t(g.size()));
    data.insert(data.end(), g.begin(), g.end());
    for (auto& c : ch)
      for (i64 v : c)
        for (int i = 0; i < 8; i++) data.push_back(std::uint8_t(u64(v) >> (8 * i)));
    count++;
  }
  // Writes the script and the records to a temporary directory and runs python3; its last line
  // must report every record read with no mismatch.
  void check() {
    TempDir t;
    test::write_file(t / "dec.py", std::string(kPythonDecoder));
    test::write_file(t / "groups.bin", data);
    auto r = test::run({"/usr/bin/python3", t / "dec.py", t / "groups.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "decoded " + std::to_string(count) + " bad 0\n");
  }
};

TEST(VacCodec, AnIndependentDecoderReadsOurGroups) {
  // Each record pairs the encoder's bytes with the samples it was given, so the script checks both
  // the stream layout and the round trip.
  OracleFile f;
  for (std::size_t n : {1, 2, 3, 63, 64, 65, 300, 4096}) {
    for (auto& s : signals(n)) {
      unsigned c = unsigned(s.ch.size());
      // Every effort on short groups and only the widest search on full ones keep the
      // Python decoder's share of the suite short.
      for (unsigned effort = 0; effort <= 2; effort++)
        if (n <= 300 || effort == 2) f.add(s.ch, s.b, vac_encode_frame(s.ch, c, s.b, effort, false));
      if (n <= 65) f.add(s.ch, s.b, vac_encode_frame(s.ch, c, s.b, 0, true));
    }
  }
  // Hand-made groups and damaged groups that our decoder accepts: both readers must agree
  // on every sample, wrapped arithmetic included.
  for (auto& c : group_cases()) {
    // Only hand cases that decode are recorded, with their hand-written expected samples.
    if (c.expected.empty()) continue;
    f.add(c.expected, c.b, from_bits(c.bits));
  }
  std::vector<std::pair<unsigned, unsigned>> shape;
  auto groups = sample_groups(&shape);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < groups.size(); i++) {
    unsigned c = shape[i].first, b = shape[i].second / 10000;
    std::size_t n = shape[i].second % 10000;
    for (int k = 0; k < 30; k++) {
      Bytes g = groups[i];
      // One flipped bit. A group our decoder accepts is recorded with our decoder's output as the
      // expected samples, so both readers must agree on damaged input too.
      g[rng() % g.size()] ^= std::uint8_t(1u << (rng() % 8));
      auto r = vac_decode_frame(g.data(), g.size(), c, b, n);
      if (r) f.add(*r, b, g);
    }
  }
  f.check();
}

// ---------------------------------------------------------------------------------------
// WAV files written by Python's wave module

constexpr const char* kWaveWriter = R"PY(
import math, random, struct, sys, wave
random.seed(11)
out = sys.argv[1]
def write(name, ch, width, frames):
    with wave.open(out + '/' + name + '.wav', 'wb') as w:
        w.setnchannels(ch)
        w.setsampwidth(width)
        w.setframerate(44100)
        raw = bytearray()
        for f in frames:
            for v in f:
                if width == 1:
                    raw.append((v + 128) & 0xFF)
                else:
                    raw += (v & ((1 << (8 * width)) - 1)).to_bytes(width, 'little')
        w.writeframes(bytes(raw))
def clip(v, bits):
    hi = (1 << (bits - 1)) - 1
    return max(-hi - 1, min(hi, int(round(v))))
n = 9000
write('sine16', 1, 2, [[clip(20000 * math.sin(i * 2 * math.pi * 440 / 44100), 16)] for i in range(n)])
write('noise8', 1, 1, [[random.randint(-128, 127)] for i in range(n)])
write('silence16s', 2, 2, [[0, 0] for i in range(n)])
chord = lambda i: 9000 * math.sin(i * 0.0627) + 6000 * math.sin(i * 0.0791) + 4000 * math.sin(i * 0.0941)
write('chord16s', 2, 2, [[clip(chord(i), 16), clip(0.8 * chord(i) + random.gauss(0, 30), 16)] for i in range(n)])
write('sweep24s', 2, 3, [[clip(6e6 * math.sin(i * i * 1e-6), 24), clip(5e6 * math.sin(i * i * 1e-6 + 0.3), 24)] for i in range(n)])
write('wasted16', 1, 2, [[clip(15000 * math.sin(i * 0.01), 16) & ~0xFF] for i in range(n)])
write('pink32', 1, 4, [[clip(1e9 * (math.sin(i * 0.003) + 0.3 * random.random()), 32)] for i in range(n)])
write('short16s', 2, 2, [[clip(3000 * math.sin(i * 0.2), 16), clip(2000 * math.cos(i * 0.2), 16)] for i in range(50)])
write('one8', 1, 1, [[37]])
write('six24', 6, 3, [[clip(1e6 * math.sin(i * 0.01 * (j + 1)), 24) for j in range(6)] for i in range(5000)])
)PY";

// The samples of a PCM WAV file as signed values, one vector per channel.
bool read_wav(const std::string& path, unsigned& bits, Channels& ch) {
  // Walks the RIFF chunks from offset 12, each an id, a little-endian length and a body. In fmt
  // the channel count is at chunk offset 10 and the bits per sample at 22; data is read as
  // interleaved frames. Answers false without a RIFF tag or data chunk, or with zero channels.
  Bytes f = test::read_file(path);
  if (f.size() < 12 || std::string(f.begin(), f.begin() + 4) != "RIFF") return false;
  auto le = [&](std::size_t p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v |= u64(f[p + i]) << (8 * i);
    return v;
  };
  unsigned channels = 0;
  std::size_t p = 12;
  while (p + 8 <= f.size()) {
    std::string id(f.begin() + std::ptrdiff_t(p), f.begin() + std::ptrdiff_t(p) + 4);
    std::size_t len = le(p + 4, 4);
    if (id == "fmt ") {
      channels = unsigned(le(p + 10, 2));
      bits = unsigned(le(p + 22, 2));
    } else if (id == "data") {
      unsigned bps = bits / 8;
      std::size_t frames = len / (bps * channels);
      ch.assign(channels, {});
      for (std::size_t i = 0; i < frames; i++)
        for (unsigned j = 0; j < channels; j++) {
          u64 raw = le(p + 8 + (i * channels + j) * bps, int(bps));
          // 8-bit WAV samples are unsigned with a bias of 128; wider ones are sign-extended by
          // shifting the raw bits to the top and back, so 24-bit 0xFFFFFF becomes −1.
          i64 v = bits == 8 ? i64(raw) - 128 : i64(raw << (64 - bits)) >> (64 - bits);
          ch[j].push_back(v);
        }
      return channels > 0;
    }
    // len & 1 skips the pad byte after an odd-length chunk.
    p += 8 + len + (len & 1);
  }
  return false;
}

// The script writes ten WAV files; each is cut into groups of at most 4096 frames, so 9000 frames
// give 4096, 4096 and 808.
TEST(VacCodec, WaveFilesRoundTripGroupByGroup) {
  TempDir t;
  test::write_file(t / "gen.py", std::string(kWaveWriter));
  auto r = test::run({"/usr/bin/python3", t / "gen.py", t.path});
  ASSERT_EQ(r.code, 0) << r.err;
  OracleFile oracle;
  int files = 0;
  for (const char* name : {"sine16", "noise8", "silence16s", "chord16s", "sweep24s", "wasted16", "pink32", "short16s",
                           "one8", "six24"}) {
    unsigned b = 0;
    Channels all;
    ASSERT_TRUE(read_wav(t / (std::string(name) + ".wav"), b, all)) << name;
    files++;
    std::size_t frames = all[0].size();
    for (std::size_t at = 0; at < frames; at += kMaxFrames) {
      std::size_t n = std::min(kMaxFrames, frames - at);
      Channels g(all.size());
      for (std::size_t j = 0; j < all.size(); j++)
        g[j].assign(all[j].begin() + std::ptrdiff_t(at), all[j].begin() + std::ptrdiff_t(at + n));
      for (unsigned effort = 0; effort <= 2; effort++) {
        Signal s{name, b, g};
        EXPECT_EQ(roundtrip_failure(s, effort, false), "") << name << " at " << at << " effort " << effort;
        // Full groups at effort 1 are left out of the independent decoder's input.
        if (effort != 1 || n < 4096) oracle.add(g, b, vac_encode_frame(g, unsigned(g.size()), b, effort, false));
      }
      EXPECT_EQ(roundtrip_failure({name, b, g}, 0, true), "") << name << " safe";
    }
  }
  EXPECT_EQ(files, 10);
  oracle.check();
}

// Only the value "true" counts; then missing tools fail the test instead of skipping it.
bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Sound from real tools: sox's generators and espeak-ng's speech, converted by sox.
TEST(VacCodec, SoxSignalsAndSpeechRoundTrip) {
  // Both tools must be found on the path.
  if (test::run({"sh", "-c", "command -v sox && command -v espeak-ng"}).code != 0) {
    if (on_ci()) FAIL() << "sox and espeak-ng are needed (packages sox, espeak-ng)";
    GTEST_SKIP() << "sox or espeak-ng missing";
  }
  TempDir t;
  const std::string script = R"SH(
set -e
cd "$1"
s="sox -R -D -n -r 44100"
espeak-ng -w speech.wav "Two panels, one archive, and every byte comes back."
sox -R -D speech.wav -b 24 -c 2 speech24s.wav remix 1 1v0.8
$s -b 16 -c 1 silence.wav trim 0 0.05
$s -b 16 -c 2 square.wav synth 0.1 square 441 gain -0.01
$s -b 16 -c 1 white.wav synth 0.1 whitenoise
$s -b 24 -c 2 pink.wav synth 0.1 pinknoise pinknoise
$s -b 16 -c 2 sweep.wav synth 0.2 sine 100-8000 sine 8000-100
$s -b 16 -c 1 dc.wav synth 0.1 sine 440 vol 0.5 dcshift 0.3
$s -b 32 -e signed -c 2 full32.wav synth 0.05 square 100 remix 1 1v-1
$s -b 8 -c 8 multi8.wav synth 0.1 sine 200 sine 300 sine 400 sine 500 sine 600 sine 700 sine 800 pinknoise
$s -b 32 -e signed -c 5 multi5.wav synth 0.1 sine 200 sine 300 sine 400 whitenoise sine 900
)SH";
  test::write_file(t / "make.sh", script);
  // The script's set -e stops at the first failing command, and its exit code fails the test.
  auto r = test::run({"bash", t / "make.sh", t.path});
  ASSERT_EQ(r.code, 0) << r.err;
  OracleFile oracle;
  for (const char* name : {"speech", "speech24s", "silence", "square", "white", "pink", "sweep", "dc", "full32",
                           "multi8", "multi5"}) {
    unsigned b = 0;
    Channels all;
    ASSERT_TRUE(read_wav(t / (std::string(name) + ".wav"), b, all)) << name;
    std::size_t frames = all[0].size();
    ASSERT_GT(frames, 0u) << name;
    // group numbers the groups of this file so only its first three feed the independent decoder.
    for (std::size_t at = 0, group = 0; at < frames; at += kMaxFrames, group++) {
      std::size_t n = std::min(kMaxFrames, frames - at);
      Channels g(all.size());
      for (std::size_t j = 0; j < all.size(); j++)
        g[j].assign(all[j].begin() + std::ptrdiff_t(at), all[j].begin() + std::ptrdiff_t(at + n));
      for (unsigned effort = 0; effort <= 2; effort++)
        EXPECT_EQ(roundtrip_failure({name, b, g}, effort, false), "") << name << " at " << at << " effort " << effort;
      EXPECT_EQ(roundtrip_failure({name, b, g}, 0, true), "") << name << " safe";
      // The speech runs to many groups; the independent decoder reads a few of them.
      if (group < 3) oracle.add(g, b, vac_encode_frame(g, unsigned(g.size()), b, 2, false));
    }
  }
  // Full-scale opposite channels: the side channel is 33 bits wide and must survive.
  unsigned b = 0;
  Channels full;
  ASSERT_TRUE(read_wav(t / "full32.wav", b, full));
  // Largest left minus smallest right: (2^31 − 1) − (−2^31) = 2^32 − 1.
  EXPECT_EQ(*std::max_element(full[0].begin(), full[0].end()) - *std::min_element(full[1].begin(), full[1].end()),
            i64(0xFFFFFFFFLL))  // 2^31 - 1 against -2^31
      << "the fixture is not full scale";
  oracle.check();
}

TEST(VacCodec, CompressesTypicalSound) {
  // Not a benchmark: a plain bound that catches a predictor or plan that stopped working.
  auto sig = signals(4096);
  auto find = [&](const std::string& n) {
    for (auto& s : sig)
      if (s.name == n) return s;
    return Signal{};
  };
  struct Case {
    const char* name;
    double at_most;  // of the raw size
  } cases[] = {{"silence/16", 0.01}, {"sine/16", 0.45}, {"chord/24", 0.7}, {"wasted/16", 0.5}, {"correlated/16", 0.7},
               {"identical/24", 0.5}, {"white/16", 1.01}};
  for (auto& c : cases) {
    Signal s = find(c.name);
    ASSERT_FALSE(s.ch.empty()) << c.name;
    // raw = channels × 4096 × b / 8 bytes: sine/16 has 8192, so its bound of 0.45 allows 3686.4;
    // white/16's 1.01 lets noise exceed raw by 1 %.
    double raw = double(s.ch.size() * 4096 * s.b / 8);
    for (unsigned effort = 0; effort <= 2; effort++) {
      double size = double(vac_encode_frame(s.ch, unsigned(s.ch.size()), s.b, effort, false).size());
      EXPECT_LE(size, raw * c.at_most) << c.name << " effort " << effort;
    }
  }
}

}  // namespace
}  // namespace vexarc::vac
