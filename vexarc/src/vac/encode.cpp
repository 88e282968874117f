// Coding of one frame group: a stereo mode by second-difference cost, then for every
// subframe the cheapest of CONSTANT, VERBATIM, FIXED and LPC by estimated bit count.
// All integer arithmetic on samples is unsigned 64-bit (wrap-around is defined); doubles
// become integers only through the explicit checks of the quantiser.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "vac/bits.hpp"
#include "vac/encode_steps.hpp"
#include "vac/vac.hpp"

namespace vexarc::vac {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
// Cost that marks a candidate as unusable: the subframe search skips any plan whose bits equal it,
// and a non-empty partition starts from it before its parameters are tried.
constexpr u64 kNever = std::numeric_limits<u64>::max();

// Maps a two's complement residual to an unsigned value: 0, -1, 1, -2 become 0, 1, 2, 3. For
// example, -1 shifted left gives ...FE, the arithmetic shift gives all ones, and the xor leaves 1.
// The decoder undoes this with (u >> 1) ^ -(u & 1).
u64 zigzag(u64 residual) { return (residual << 1) ^ u64(i64(residual) >> 63); }

// With v = 0, countl_zero gives 64 and the result wraps, so callers test for zero first.
unsigned floor_log2(u64 v) { return 63 - unsigned(std::countl_zero(v)); }  // v > 0

// Saturating conversion of a rounded double; the quantiser never passes NaN.
i64 to_int64(double v) {
  // 2^63 is exact as a double, so anything at or above it saturates. -2^63 itself still converts
  // exactly through the cast below.
  if (v >= 9223372036854775808.0) return std::numeric_limits<i64>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<i64>::min();
  return static_cast<i64>(v);
}

}  // namespace

namespace detail {

// Chooses the partition order and the parameters for the residual values. The estimate
// stays exact only while the sum of all zigzag values fits 64 bits; a larger sum means a
// block that costs far more than storing the samples, so it is never chosen.
RicePlan plan_rice(const std::vector<u64>& u) {
  // prefix[i] holds the sum of the first i values, so any partition's sum is one subtraction. On
  // overflow the function gives up with a default-constructed plan.
  std::size_t m = u.size();
  std::vector<u64> prefix(m + 1, 0);
  for (std::size_t i = 0; i < m; i++)
    if (__builtin_add_overflow(prefix[i], u[i], &prefix[i + 1])) return RicePlan{};
  // Partitions keep at least 16 values, and the order stays within what the decoder accepts (r <=
  // 8). For example, m = 4096 gives floor_log2 12, so orders 0..8 are tried; m = 32 allows only 0
  // and 1.
  unsigned max_order = 0;
  if (m >= 32) max_order = std::min(8u, floor_log2(m) - 4);
  RicePlan best;
  std::vector<unsigned> params;
  for (unsigned r = 0; r <= max_order; r++) {
    params.assign(std::size_t(1) << r, 0);
    // Four bits for the order field; each partition then adds five bits for its parameter, even
    // when it is empty.
    u64 cost = 4;
    for (u64 d = 0; d < (u64(1) << r); d++) {
      // These are the same bounds the decoder computes. For example, m = 4092 and r = 2 give 0,
      // 1023, 2046, 3069, 4092.
      u64 lo = m * d >> r, hi = m * (d + 1) >> r, h = hi - lo;
      u64 part = 0;
      unsigned chosen = 0;
      if (h) {
        u64 s = prefix[hi] - prefix[lo];
        // Example: s = 10 and h = 4 give 2 + (2 + 2) / 4 = 3, which is round(2.5) taken upward.
        u64 t = s / h + (s % h + h / 2) / h;  // (s + h/2) / h without passing 2^64
        // Only the parameters around floor(log2 mean) are tried, capped at 31 for the 5-bit field.
        // For example, t = 3 gives g = 1, so k runs over 0..2.
        unsigned g = t ? std::min(floor_log2(t), 31u) : 0;
        unsigned k0 = g ? g - 1 : 0, k1 = std::min(g + 1, 31u);
        part = kNever;
        for (unsigned k = k0; k <= k1; k++) {
          // Each value costs a stop bit plus k low bits plus its quotient; s >> k stands in for
          // the sum of the quotients.
          u64 c = u64(k + 1) * h + (s >> k);
          if (c < part) {
            part = c;
            chosen = k;
          }
        }
      }
      params[d] = chosen;
      cost += part + 5;
    }
    // The strict comparison keeps the lowest order among equal costs.
    if (cost < best.bits) {
      best.order = r;
      best.params = params;
      best.bits = cost;
    }
  }
  return best;
}

// Prediction coefficients of every order 1..P from the windowed autocorrelation; sets[i]
// holds the i + 1 coefficients of order i + 1. The recursion may stop early.
std::vector<std::vector<double>> lpc_analysis(const std::vector<i64>& x, unsigned max_order) {
  std::size_t n = x.size();
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; i++) v[i] = static_cast<double>(x[i]);
  // For n < 4 the quarter is 0 and no tapering happens.
  std::size_t quarter = n / 4;
  // Nearly every group has 4096 frames: each thread keeps the taper of the last length.
  thread_local std::vector<double> taper;
  thread_local std::size_t taper_for = 0;
  // The taper is rebuilt only when the quarter length changes. It rises from 0 to near 1 along a
  // half cosine, so the first and last samples become zero.
  if (taper_for != quarter || taper.size() != quarter) {
    taper.resize(quarter);
    for (std::size_t i = 0; i < quarter; i++)
      taper[i] = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(quarter));
    taper_for = quarter;
  }
  for (std::size_t i = 0; i < quarter; i++) {
    v[i] *= taper[i];
    v[n - 1 - i] *= taper[i];
  }
  // Four running sums per lag: the additions no longer wait on each other (the order of
  // summation changes only which candidate wins, never what the decoder reads).
  std::vector<double> r(max_order + 1, 0.0);
  // Autocorrelation at lags 0..max_order. This needs max_order < n, which the caller ensures by
  // capping it at n / 2.
  for (unsigned l = 0; l <= max_order; l++) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t j = l;
    for (; j + 4 <= n; j += 4) {
      s0 += v[j] * v[j - l];
      s1 += v[j + 1] * v[j + 1 - l];
      s2 += v[j + 2] * v[j + 2 - l];
      s3 += v[j + 3] * v[j + 3 - l];
    }
    for (; j < n; j++) s0 += v[j] * v[j - l];
    r[l] = (s0 + s1) + (s2 + s3);
  }
  std::vector<std::vector<double>> sets;
  // Zero or NaN energy, as with silence after tapering, yields no coefficient sets, so LPC is
  // skipped.
  if (!(r[0] > 0)) return sets;
  // The slight lift of lag 0 keeps err from reaching zero on an exactly predictable signal.
  r[0] *= 1.000000001;
  double err = r[0];
  std::vector<double> a(max_order + 1, 0.0), prev(max_order + 1, 0.0);
  // Levinson-Durbin recursion. prev keeps the order i - 1 coefficients because the update of a[j]
  // reads prev[i - j], which a[j] may already have overwritten.
  for (unsigned i = 1; i <= max_order; i++) {
    double acc = r[i];
    for (unsigned j = 1; j < i; j++) acc -= a[j] * r[i - j];
    double k = acc / err;
    prev = a;
    a[i] = k;
    for (unsigned j = 1; j < i; j++) a[j] = prev[j] - k * prev[i - j];
    sets.emplace_back(a.begin() + 1, a.begin() + 1 + i);
    err *= 1 - k * k;
    // Once the remaining error falls below 1e-12 of the energy, higher orders are not produced, so
    // sets may be shorter than max_order.
    if (r[0] * 1e-12 >= err) break;
  }
  return sets;
}

bool quantise(const std::vector<double>& c, unsigned q, Quantised& out) {
  double peak = 0;
  for (double v : c) {
    double a = std::fabs(v);
    if (std::isnan(a)) return false;
    peak = std::max(peak, a);
  }
  if (peak == 0 || !std::isfinite(peak)) return false;
  int exp2 = 0;
  std::frexp(peak, &exp2);  // peak = f * 2^exp2 with 0.5 <= f < 1, so floor(log2 peak) = exp2 - 1
  // Scaled by 2^shift, the peak lies below 2^(q-1) and fits q signed bits. For example, q = 12 and
  // peak 1.7 give exp2 = 1 and shift = 10, so the peak scales to 1740.8, under 2047.
  long shift = long(q) - 2 - (long(exp2) - 1);
  // The clamp keeps shift inside the 5-bit field. A very large peak gets shift 0 and relies on the
  // clamp of each coefficient below.
  shift = std::clamp(shift, 0L, 20L);
  i64 hi = (i64(1) << (q - 1)) - 1, lo = -(i64(1) << (q - 1));
  out.shift = unsigned(shift);
  out.coefs.clear();
  double carried = 0;
  for (double cj : c) {
    double v = std::ldexp(cj, int(shift)) + carried;
    if (std::isnan(v)) return false;  // an overflowing carry met its opposite: no usable set
    i64 k = std::clamp(to_int64(std::round(v)), lo, hi);
    out.coefs.push_back(k);
    // The rounding error of each coefficient is added to the next one, so the errors do not
    // accumulate across the set.
    carried = v - static_cast<double>(k);
  }
  return true;
}

}  // namespace detail

namespace {

using detail::RicePlan;
using detail::plan_rice;

// Writes the layout the decoder's residual reader expects: a 4-bit order, then for each partition
// a 5-bit k followed by its values. Each value is its quotient in zeros, a one bit, then its low k
// bits. plan.params must have 2^order entries.
void write_residual(BitWriter& w, const std::vector<u64>& u, const RicePlan& plan) {
  std::size_t m = u.size();
  unsigned r = plan.order;
  vac_write_bits(w, r, 4);
  for (u64 d = 0; d < (u64(1) << r); d++) {
    unsigned k = plan.params[d];
    vac_write_bits(w, k, 5);
    for (u64 i = m * d >> r; i < (m * (d + 1) >> r); i++) {
      w.zeros(u[i] >> k);
      vac_write_bits(w, 1, 1);
      vac_write_bits(w, u[i], k);
    }
  }
}

// Residual of the fixed predictor of order o, as zigzag values.
std::vector<u64> fixed_residual(const std::vector<i64>& x, unsigned o) {
  // Order o extrapolates a polynomial of degree o - 1 from the previous o samples, and order 0
  // predicts zero. The formulas match the decoder's fixed prediction term for term, which lossless
  // rebuilding requires.
  std::vector<u64> u;
  u.reserve(x.size() - o);
  for (std::size_t i = o; i < x.size(); i++) {
    u64 p = 0;
    switch (o) {
      case 1: p = u64(x[i - 1]); break;
      case 2: p = 2 * u64(x[i - 1]) - u64(x[i - 2]); break;
      case 3: p = 3 * (u64(x[i - 1]) - u64(x[i - 2])) + u64(x[i - 3]); break;
      case 4: p = 4 * (u64(x[i - 1]) + u64(x[i - 3])) - 6 * u64(x[i - 2]) - u64(x[i - 4]); break;
      default: break;
    }
    u.push_back(zigzag(u64(x[i]) - p));
  }
  return u;
}

// The order is a template argument so that the inner sum unrolls; LPC residuals are the
// encoder's main cost (up to 218 products per sample at effort 2).
template <std::size_t P>
void lpc_residual_of(const i64* x, std::size_t n, const u64* c, unsigned shift, u64* out) {
  // The sum and the arithmetic right shift must match lpc_predict in the decoder exactly;
  // otherwise adding the prediction back would not restore the samples.
  for (std::size_t i = P; i < n; i++) {
    u64 sum = 0;
    for (std::size_t j = 0; j < P; j++) sum += c[j] * u64(x[i - 1 - j]);
    out[i - P] = zigzag(u64(x[i]) - u64(i64(sum) >> shift));
  }
}

template <std::size_t... P>
constexpr auto lpc_residual_table(std::index_sequence<P...>) {
  using Fn = void (*)(const i64*, std::size_t, const u64*, unsigned, u64*);
  // Entry p - 1 holds order p, covering orders 1..32, which the 5-bit order field can carry.
  return std::array<Fn, sizeof...(P)>{&lpc_residual_of<P + 1>...};
}
constexpr auto kLpcResidual = lpc_residual_table(std::make_index_sequence<32>());

// Requires 1 <= p <= 32 and x.size() > p; write_subframe keeps p <= n / 2.
std::vector<u64> lpc_residual(const std::vector<i64>& x, const std::vector<i64>& c, unsigned shift) {
  std::size_t p = c.size();
  std::array<u64, 32> cu{};
  for (std::size_t j = 0; j < p; j++) cu[j] = u64(c[j]);
  std::vector<u64> u(x.size() - p);
  kLpcResidual[p - 1](x.data(), x.size(), cu.data(), shift, u.data());
  return u;
}

using detail::lpc_analysis;
using detail::Quantised;
using detail::quantise;

constexpr unsigned kOrders0[] = {8, 16};
constexpr unsigned kOrders1[] = {4, 8, 12, 16, 24, 32};
constexpr unsigned kOrders2[] = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 24, 28, 32};

struct OrderList {
  const unsigned* p;
  std::size_t n;
};
// Any effort above 1 uses the longest list.
OrderList orders_for(unsigned effort) {
  if (effort == 0) return {kOrders0, std::size(kOrders0)};
  if (effort == 1) return {kOrders1, std::size(kOrders1)};
  return {kOrders2, std::size(kOrders2)};
}

// x is taken by value because the wasted-bit shift changes it in place. In safe mode only VERBATIM
// is written.
void write_subframe(BitWriter& w, std::vector<i64> x, unsigned width, unsigned effort, bool safe) {
  std::size_t n = x.size();
  // CONSTANT is a 2-bit type 0 followed by the value in width bits, which the decoder reads back
  // sign-extended.
  if (!safe && std::all_of(x.begin(), x.end(), [&](i64 s) { return s == x[0]; })) {
    vac_write_bits(w, 0, 2);
    vac_write_bits(w, u64(x[0]), width);
    return;
  }
  u64 all = 0;
  for (i64 s : x) all |= u64(s);
  // These are the trailing zeros common to all samples, capped at width - 1 because the decoder
  // refuses wasted >= width. For example, 4, 12 and -8 share two, so they become 1, 3 and -2 with
  // e = width - 2. All-zero samples get 0.
  unsigned wasted = all ? std::min(unsigned(std::countr_zero(all)), width - 1) : 0;
  if (wasted)
    for (auto& s : x) s >>= wasted;
  unsigned e = width - wasted;

  auto verbatim = [&] {
    vac_write_bits(w, 1, 2);
    vac_write_bits(w, wasted, 5);
    for (i64 s : x) vac_write_bits(w, u64(s), e);
  };
  if (safe) return verbatim();

  enum { Verbatim, Fixed, Lpc } kind = Verbatim;
  // Two type bits and five wasted bits form the header of every non-constant subframe.
  u64 best = u64(n) * e + 7;
  unsigned best_order = 0;
  std::vector<u64> best_res;
  RicePlan best_plan;
  Quantised best_q;
  unsigned best_prec = 0;

  // The decoder requires the order to be below the frame count, hence n - 1.
  for (unsigned o = 0; o <= std::min<std::size_t>(n - 1, 4); o++) {
    auto res = fixed_residual(x, o);
    RicePlan plan = plan_rice(res);
    if (plan.bits == kNever) continue;
    // The 10 bits are type, wasted and a 3-bit order; the residual's order and parameter bits are
    // already in plan.bits.
    u64 cost = u64(o) * e + plan.bits + 10;
    if (cost < best) {
      best = cost;
      kind = Fixed;
      best_order = o;
      best_res = std::move(res);
      best_plan = std::move(plan);
    }
  }

  if (n >= 64) {
    OrderList list = orders_for(effort);
    // Example: n = 100 at effort 2 gives top = min(32, 50, 32) = 32.
    unsigned top = std::min<std::size_t>({list.p[list.n - 1], n / 2, 32});
    auto sets = lpc_analysis(x, top);
    // The precision field holds q - 1 in 4 bits.
    unsigned q = e < 10 ? 12 : e < 18 ? 14 : 15;
    for (std::size_t li = 0; li < list.n; li++) {
      unsigned p = list.p[li];
      // Orders beyond the point where the recursion stopped have no coefficients.
      if (p > sets.size()) continue;
      Quantised qc;
      if (!quantise(sets[p - 1], q, qc)) continue;
      auto res = lpc_residual(x, qc.coefs, qc.shift);
      RicePlan plan = plan_rice(res);
      if (plan.bits == kNever) continue;
      // The cost counts p warm-up samples and p coefficients; the 21 bits are type, wasted, order,
      // precision and shift (2 + 5 + 5 + 4 + 5).
      u64 cost = u64(p) * (e + q) + plan.bits + 21;
      if (cost < best) {
        best = cost;
        kind = Lpc;
        best_order = p;
        best_res = std::move(res);
        best_plan = std::move(plan);
        best_q = std::move(qc);
        best_prec = q;
      }
    }
  }

  switch (kind) {
    case Verbatim: return verbatim();
    case Fixed:
      vac_write_bits(w, 2, 2);
      vac_write_bits(w, wasted, 5);
      vac_write_bits(w, best_order, 3);
      for (unsigned i = 0; i < best_order; i++) vac_write_bits(w, u64(x[i]), e);
      write_residual(w, best_res, best_plan);
      return;
    case Lpc:
      vac_write_bits(w, 3, 2);
      vac_write_bits(w, wasted, 5);
      // Order and precision are written minus one; the decoder adds the one back.
      vac_write_bits(w, best_order - 1, 5);
      vac_write_bits(w, best_prec - 1, 4);
      vac_write_bits(w, best_q.shift, 5);
      for (i64 c : best_q.coefs) vac_write_bits(w, u64(c), best_prec);
      for (unsigned i = 0; i < best_order; i++) vac_write_bits(w, u64(x[i]), e);
      write_residual(w, best_res, best_plan);
      return;
  }
}

// The sum of absolute second differences is a cheap proxy for how well a channel predicts, used
// only to pick the stereo mode.
u64 second_difference_cost(const std::vector<i64>& x) {
  u64 cost = 0;
  for (std::size_t i = 2; i < x.size(); i++) {
    u64 d = u64(x[i]) - 2 * u64(x[i - 1]) + u64(x[i - 2]);
    cost += i64(d) < 0 ? 0 - d : d;
  }
  return cost;
}

// Two's complement range of a bits-wide field. For example, bits = 16 accepts -32768..32767.
bool fits(i64 v, unsigned bits) {
  i64 hi = (i64(1) << (bits - 1)) - 1;
  return v >= -hi - 1 && v <= hi;
}

}  // namespace

std::vector<std::uint8_t> vac_encode_frame(const Channels& channels, unsigned count, unsigned bits, unsigned effort,
                                           bool safe) {
  // Invalid input yields an empty group, which the self-check then fails to decode.
  if (count < 1 || count > 8 || channels.size() != count || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
    return {};
  std::size_t n = channels[0].size();
  if (n < 1 || n > kMaxFrames) return {};
  for (auto& ch : channels) {
    if (ch.size() != n) return {};
    // Wider samples have no exact code; refusing them also keeps every residual small
    // enough that the size estimates cannot wrap.
    for (i64 s : ch)
      if (!fits(s, bits)) return {};
  }
  BitWriter w;
  w.bytes.reserve(n * count * 4 + 64);
  if (count != 2) {
    for (auto& ch : channels) write_subframe(w, ch, bits, effort, safe);
    w.finish();
    return std::move(w.bytes);
  }
  const auto& l = channels[0];
  const auto& r = channels[1];
  unsigned mode = 0;
  std::vector<i64> side(n), mid;
  for (std::size_t i = 0; i < n; i++) side[i] = i64(u64(l[i]) - u64(r[i]));
  if (!safe) {
    mid.resize(n);
    // L + R and L - R share their parity, so the decoder restores the bit the shift dropped from
    // the side's low bit. For example, L = 5 and R = 2 give mid 3 and side 3; then u = 7, (7 + 3)
    // >> 1 = 5 and (7 - 3) >> 1 = 2.
    for (std::size_t i = 0; i < n; i++) mid[i] = i64(u64(l[i]) + u64(r[i])) >> 1;
    u64 cl = second_difference_cost(l), cr = second_difference_cost(r), cm = second_difference_cost(mid),
        cs = second_difference_cost(side);
    // Ties keep the lower mode; safe mode always keeps mode 0.
    u64 best = cl + cr;
    if (cl + cs < best) mode = 1, best = cl + cs;
    if (cs + cr < best) mode = 2, best = cs + cr;
    if (cm + cs < best) mode = 3, best = cm + cs;
  }
  vac_write_bits(w, mode, 2);
  switch (mode) {
    case 0:
      write_subframe(w, l, bits, effort, safe);
      write_subframe(w, r, bits, effort, safe);
      break;
    case 1:
      write_subframe(w, l, bits, effort, safe);
      // The side channel needs one bit more than the samples, as the decoder expects.
      write_subframe(w, side, bits + 1, effort, safe);
      break;
    case 2:
      write_subframe(w, side, bits + 1, effort, safe);
      write_subframe(w, r, bits, effort, safe);
      break;
    default:
      write_subframe(w, mid, bits, effort, safe);
      write_subframe(w, side, bits + 1, effort, safe);
      break;
  }
  w.finish();
  return std::move(w.bytes);
}

Outcome<std::vector<std::uint8_t>, std::string> vac_encode_checked(const Channels& channels, unsigned count,
                                                                   unsigned bits, unsigned effort) {
  std::size_t n = channels.empty() ? 0 : channels[0].size();
  // Each group is decoded and compared with the input before it is returned. A mismatch retries in
  // safe mode (stereo mode 0 with VERBATIM subframes only), and if that also fails, an error text
  // is returned instead.
  for (bool safe : {false, true}) {
    auto g = vac_encode_frame(channels, count, bits, effort, safe);
    auto back = vac_decode_frame(g.data(), g.size(), count, bits, n);
    if (back && *back == channels) return g;
  }
  return std::string("internal error: audio codec self-check failed (use -mc- to disable media filters)");
}

}  // namespace vexarc::vac
