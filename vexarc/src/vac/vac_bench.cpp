// Speed and size of the sound codec alone, on 60 s of made 44.1 kHz 16-bit stereo (chords
// with a little noise) plus 24-bit stereo and 8-bit mono: one thread, groups of 4096
// frames, every group decoded again as the archive writer does. bench/vac.sh runs it.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <random>
#include <vector>

#include "vac/vac.hpp"

using namespace vexarc::vac;

namespace {

// Builds c channels of a chord that changes every 88200 frames (two seconds at 44.1 kHz). Each
// chord is three notes from the five-entry table, each with a slow tremolo and an overtone at
// twice its frequency. Every channel after the first is a scaled, slowly modulated copy, and a
// seeded generator adds a little noise, so a seed always yields the same samples.
Channels make(std::size_t frames, unsigned c, unsigned b, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  // Largest positive value of the width, 32767 for b = 16; v is clamped to [−1, 1] before scaling,
  // so samples stay inside the width.
  double fs = std::ldexp(1.0, int(b) - 1) - 1;
  Channels ch(c, std::vector<std::int64_t>(frames));
  const double notes[] = {220.0, 277.18, 329.63, 440.0, 554.37};
  for (std::size_t i = 0; i < frames; i++) {
    double t = double(i) / 44100.0;
    std::size_t bar = i / 88200;
    double x = 0;
    for (int k = 0; k < 3; k++) {
      double f = notes[(bar + std::size_t(k) * 2) % 5];
      x += 0.18 * std::sin(2 * std::numbers::pi * f * t) * (1 + 0.3 * std::sin(2 * std::numbers::pi * 0.5 * t));
      x += 0.05 * std::sin(4 * std::numbers::pi * f * t);
    }
    for (unsigned j = 0; j < c; j++) {
      double v = (j ? 0.85 * x + 0.1 * std::sin(2 * std::numbers::pi * 3 * t) * x : x) + 0.002 * noise(rng);
      v = std::max(-1.0, std::min(1.0, v));
      ch[j][i] = std::int64_t(std::lround(v * fs));
    }
  }
  return ch;
}

// For each effort the signal is cut into groups of at most kMaxFrames frames, and encode and
// decode are timed apart. Rates are raw bytes over summed seconds; 60 s of 16-bit stereo is
// 2646000 × 2 × 16 / 8 = 10584000 raw bytes.
void run(const char* name, const Channels& all, unsigned b) {
  unsigned c = unsigned(all.size());
  std::size_t frames = all[0].size();
  double raw = double(frames * c * b / 8);
  for (unsigned effort = 0; effort <= 2; effort++) {
    std::size_t bytes = 0;
    double enc = 0, dec = 0;
    for (std::size_t at = 0; at < frames; at += kMaxFrames) {
      std::size_t n = std::min(kMaxFrames, frames - at);
      Channels g(c);
      for (unsigned j = 0; j < c; j++) g[j].assign(all[j].begin() + long(at), all[j].begin() + long(at + n));
      auto t0 = std::chrono::steady_clock::now();
      auto bytes_out = vac_encode_frame(g, c, b, effort, false);
      auto t1 = std::chrono::steady_clock::now();
      auto back = vac_decode_frame(bytes_out.data(), bytes_out.size(), c, b, n);
      auto t2 = std::chrono::steady_clock::now();
      // The first group that does not come back ends the whole run, so later efforts print
      // nothing.
      if (!back || *back != g) {
        std::printf("%s: round trip failed\n", name);
        return;
      }
      enc += std::chrono::duration<double>(t1 - t0).count();
      dec += std::chrono::duration<double>(t2 - t1).count();
      // Four bytes per group are counted beside the coded bytes.
      bytes += 4 + bytes_out.size();
    }
    std::printf("%-22s effort %u  %6.2f%% of raw  encode %7.1f MB/s  decode %7.1f MB/s\n", name, effort,
                100.0 * double(bytes) / raw, raw / enc / 1e6, raw / dec / 1e6);
  }
}

}  // namespace

int main() {
  // 44100 × 60 = 2646000 frames; the 24-bit signal uses a third of that, and each signal has its
  // own seed.
  const std::size_t minute = 44100 * 60;
  run("16-bit stereo 60 s", make(minute, 2, 16, 1), 16);
  run("24-bit stereo 20 s", make(minute / 3, 2, 24, 2), 24);
  run("8-bit mono 60 s", make(minute, 1, 8, 3), 8);
  return 0;
}
