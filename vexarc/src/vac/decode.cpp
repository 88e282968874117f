// Decoding of one frame group. Every prediction, product and rebuild runs on unsigned
// 64-bit numbers, whose wrap-around is defined; a value turns signed only where it is
// shifted right arithmetically. Hostile groups therefore decode to some samples or fail
// with a fixed text, and the entry's checksum catches the former.
#include <array>
#include <cstdint>
#include <utility>
#include <string>

#include "vac/bits.hpp"
#include "vac/vac.hpp"

namespace vexarc::vac {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr const char* kTruncated = "audio block is truncated";
constexpr const char* kWasted = "corrupt audio block (wasted bits)";
constexpr const char* kFixedOrder = "corrupt audio block (fixed order)";
constexpr const char* kLpcHeader = "corrupt audio block (lpc header)";
constexpr const char* kPartitionOrder = "corrupt audio block (partition order)";
constexpr const char* kCorrupt = "corrupt audio block";

// Longest zero run of one Rice value that a reader accepts.
constexpr u64 kMaxZeroRun = u64(1) << 40;

// x[P..n-1] hold residuals; each becomes a sample once the P before it are. The order is a
// template argument so that the inner sum unrolls.
template <std::size_t P>
void lpc_predict(i64* x, std::size_t n, const u64* c, unsigned shift) {
  for (std::size_t i = P; i < n; i++) {
    u64 sum = 0;
    for (std::size_t j = 0; j < P; j++) sum += c[j] * u64(x[i - 1 - j]);
    x[i] = i64(u64(x[i]) + u64(i64(sum) >> shift));
  }
}
template <std::size_t... P>
constexpr auto lpc_predict_table(std::index_sequence<P...>) {
  using Fn = void (*)(i64*, std::size_t, const u64*, unsigned);
  return std::array<Fn, sizeof...(P)>{&lpc_predict<P + 1>...};
}
constexpr auto kLpcPredict = lpc_predict_table(std::make_index_sequence<32>());

class Decoder {
 public:
  Decoder(const std::uint8_t* p, std::size_t len, std::size_t frames, u64 max_run)
      : in_(p, len), n_(frames), max_run_(max_run) {}

  const char* error = nullptr;

  // Only called on a group of at least one byte, so the two bits are there.
  u64 stereo_mode() {
    u64 m = 0;
    in_.get(2, m);
    return m;
  }

  // Fills x (already sized to the frame count) with the subframe of width w.
  bool subframe(std::vector<i64>& x, unsigned w) {
    u64 type;
    if (!get(2, type)) return false;
    if (type == 0) {
      i64 v;
      if (!get_signed(w, v)) return false;
      for (auto& s : x) s = v;
      return true;
    }
    u64 wasted;
    if (!get(5, wasted)) return false;
    if (wasted >= w) return fail(kWasted);
    unsigned e = w - unsigned(wasted);
    if (type == 1) {
      for (auto& s : x)
        if (!get_signed(e, s)) return false;
    } else if (type == 2) {
      if (!fixed(x, e)) return false;
    } else {
      if (!lpc(x, e)) return false;
    }
    if (wasted)
      for (auto& s : x) s = i64(u64(s) << wasted);
    return true;
  }

 private:
  bool fail(const char* text) {
    error = text;
    return false;
  }
  bool get(unsigned n, u64& v) { return in_.get(n, v) || fail(kTruncated); }
  bool get_signed(unsigned n, i64& v) { return in_.get_signed(n, v) || fail(kTruncated); }

  bool fixed(std::vector<i64>& x, unsigned e) {
    u64 order;
    if (!get(3, order)) return false;
    if (order >= 5 || order >= n_) return fail(kFixedOrder);
    std::size_t o = order;
    for (std::size_t i = 0; i < o; i++)
      if (!get_signed(e, x[i])) return false;
    if (!residual(x, o)) return false;
    // x holds the residuals from o on; each becomes a sample once its predecessors are.
    for (std::size_t i = o; i < n_; i++) {
      u64 p = 0;
      switch (o) {
        case 1: p = u64(x[i - 1]); break;
        case 2: p = 2 * u64(x[i - 1]) - u64(x[i - 2]); break;
        case 3: p = 3 * (u64(x[i - 1]) - u64(x[i - 2])) + u64(x[i - 3]); break;
        case 4: p = 4 * (u64(x[i - 1]) + u64(x[i - 3])) - 6 * u64(x[i - 2]) - u64(x[i - 4]); break;
        default: break;
      }
      x[i] = i64(u64(x[i]) + p);
    }
    return true;
  }

  bool lpc(std::vector<i64>& x, unsigned e) {
    u64 order, precision, shift;
    if (!get(5, order) || !get(4, precision) || !get(5, shift)) return false;
    std::size_t p = std::size_t(order) + 1;
    unsigned q = unsigned(precision) + 1;
    if (q < 2 || p >= n_) return fail(kLpcHeader);
    u64 c[32];
    for (std::size_t j = 0; j < p; j++) {
      i64 v;
      if (!get_signed(q, v)) return false;
      c[j] = u64(v);
    }
    for (std::size_t i = 0; i < p; i++)
      if (!get_signed(e, x[i])) return false;
    if (!residual(x, p)) return false;
    kLpcPredict[p - 1](x.data(), n_, c, unsigned(shift));
    return true;
  }

  // Reads the residual block of the values x[from .. n - 1].
  bool residual(std::vector<i64>& x, std::size_t from) {
    u64 r;
    if (!get(4, r)) return false;
    if (r > 8) return fail(kPartitionOrder);
    u64 m = n_ - from;
    u64 parts = u64(1) << r;
    for (u64 d = 0; d < parts; d++) {
      u64 k;
      if (!get(5, k)) return false;
      u64 lo = m * d >> r, hi = m * (d + 1) >> r;
      for (u64 i = lo; i < hi; i++) {
        u64 z, v = 0;
        switch (in_.zero_run(max_run_, z)) {
          case BitReader::Run::Truncated: return fail(kTruncated);
          case BitReader::Run::TooLong: return fail(kCorrupt);
          case BitReader::Run::Ok: break;
        }
        if (!get(unsigned(k), v)) return false;
        u64 u = (z << k) + v;
        x[from + i] = i64((u >> 1) ^ (0 - (u & 1)));
      }
    }
    return true;
  }

  BitReader in_;
  std::size_t n_;
  u64 max_run_;
};

}  // namespace

Outcome<Channels, std::string> vac_decode_frame(const std::uint8_t* p, std::size_t len, unsigned channels,
                                                unsigned bits, std::size_t frames) {
  return detail::decode_frame(p, len, channels, bits, frames, kMaxZeroRun);
}

Outcome<Channels, std::string> detail::decode_frame(const std::uint8_t* p, std::size_t len, unsigned channels,
                                                    unsigned bits, std::size_t frames, u64 max_zero_run) {
  if (channels < 1 || channels > 8 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || frames < 1 ||
      frames > kMaxFrames)
    return std::string("invalid audio parameters");
  Channels out(channels, std::vector<i64>(frames));
  Decoder dec(p, len, frames, max_zero_run);
  if (channels != 2) {
    for (auto& x : out)
      if (!dec.subframe(x, bits)) return std::string(dec.error);
    return out;
  }
  if (len == 0) return std::string(kTruncated);
  u64 mode = dec.stereo_mode();
  auto& a = out[0];
  auto& b = out[1];
  // Modes 1..3 carry the side channel L - R, one bit wider than the samples.
  if (!dec.subframe(a, mode == 2 ? bits + 1 : bits) || !dec.subframe(b, mode == 1 || mode == 3 ? bits + 1 : bits))
    return std::string(dec.error);
  for (std::size_t i = 0; i < frames; i++) {
    u64 first = u64(a[i]), second = u64(b[i]);
    switch (mode) {
      case 1: b[i] = i64(first - second); break;  // L, S -> R = L - S
      case 2: a[i] = i64(first + second); break;  // S, R -> L = S + R
      case 3: {                                   // M, S
        u64 u = 2 * first + (second & 1);
        a[i] = i64(u + second) >> 1;
        b[i] = i64(u - second) >> 1;
        break;
      }
      default: break;
    }
  }
  return out;
}

}  // namespace vexarc::vac
