#include "shell/timing_marks.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace qv::shell {

namespace {

struct Marks {
  std::mutex mu;
  bool on = false;
  double start_ms = 0;  // process start on the monotonic clock, 10 ms steps
  std::vector<std::pair<std::string, double>> noted;
};

Marks& marks() {
  static Marks m;
  return m;
}

double clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The kernel gives the process start in ticks since boot (the boot-time clock); taken over
// to the monotonic clock, the one every other mark and the benchmark's own clock use.
double process_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ticks = stat_start_ticks(text);
  double mono = clock_ms(CLOCK_MONOTONIC);
  if (!ticks) return mono;
  double boot = clock_ms(CLOCK_BOOTTIME);
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(*ticks) * 1e3 / hz - (boot - mono);
}

}  // namespace

bool valid_mark_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

std::optional<std::uint64_t> stat_start_ticks(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ") " come the fields from the third (state) on; the start time is the 22nd.
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    std::size_t end = stat.find(' ', at);
    if (end == std::string_view::npos) end = stat.size();
    if (at >= end) return std::nullopt;
    if (field == 22) {
      std::uint64_t v = 0;
      for (std::size_t i = at; i < end; ++i) {
        if (stat[i] < '0' || stat[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(stat[i] - '0');
      }
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

void start_marks() {
  const char* v = std::getenv("QV_MARKS");
  if (!v || !*v || std::string_view(v) == "0") return;
  auto& m = marks();
  {
    std::lock_guard l(m.mu);
    m.on = true;
    m.start_ms = process_start_ms();
    std::fprintf(stderr, "qv-mark process-start 0.0 %.3f\n", m.start_ms);
  }
  mark("main");
}

bool marks_on() { return marks().on; }

void mark(std::string_view name) {
  auto& m = marks();
  if (!m.on) return;
  double now = clock_ms(CLOCK_MONOTONIC);
  std::lock_guard l(m.mu);
  m.noted.emplace_back(std::string(name), now);
  // Relative to the process start, then the monotonic clock itself for outside readers.
  std::fprintf(stderr, "qv-mark %.*s %.1f %.3f\n", static_cast<int>(name.size()), name.data(), now - m.start_ms, now);
  std::fflush(stderr);
}

void print_marks() {
  auto& m = marks();
  if (!m.on) return;
  std::lock_guard l(m.mu);
  std::fprintf(stderr, "qv-marks:");
  for (const auto& [name, at] : m.noted) std::fprintf(stderr, " %s=%.1f", name.c_str(), at - m.start_ms);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

}  // namespace qv::shell
