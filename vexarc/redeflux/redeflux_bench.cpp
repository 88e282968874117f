// Throughput of the redeflux reader and writer against zlib's inflate of the same stream, and
// the time the parameter estimation takes per MB against zlib's compression of that data.
// Usage: redeflux_bench [MB]   (default 100)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "redeflux/deflate_reader.hpp"
#include "redeflux/deflate_writer.hpp"
#include "redeflux/estimator.hpp"
#include "redeflux/stream_processor.hpp"
#include "redeflux/test_oracles.hpp"

using redeflux::test::Bytes;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Best of three runs: the machine is shared, and the fastest run is the least disturbed.
template <class F>
static double best_of_3(F f) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// windowBits -15 gives raw Deflate with no header or trailer. The buffer is sized by deflateBound,
// so a single Z_FINISH call completes the stream.
static Bytes deflate_raw(const Bytes& in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  // total_out is the compressed length; the buffer is shrunk to it.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The caller passes the known inflated size, so one call fills the buffer. Any longer output stops
// at expect bytes, and main's comparison then fails.
static Bytes inflate_raw(const Bytes& in, std::size_t expect) {
  z_stream z{};
  inflateInit2(&z, -15);
  Bytes out(expect);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Analysis and rebuild of one stream: the rebuild against zlib compressing the same data
// (t_zlib), analysis plus the verifying rebuild likewise, and the correction bytes.
static int analyse_and_rebuild(const std::string& name, const Bytes& stream, const Bytes& data, double t_zlib) {
  const double mib = double(data.size()) / (1 << 20);
  // The Outcome starts with a value so the lambda can assign it; the result of the last of the
  // three runs is the one checked.
  redeflux::Outcome<redeflux::AnalysisResult> a = redeflux::AnalysisResult{};
  Bytes text;
  double t_analyse = best_of_3([&] {
    // The state is built inside the timed run, so its setup counts in t_analyse. The text moved
    // out of the last run is what the rebuild reads.
    redeflux::AnalysisState st;
    a = redeflux::redeflux_analyze(st, stream.data(), stream.size());
    text = std::move(st.plain_text().bytes);
  });
  if (!a.ok()) return std::printf("%s: analysis failed: %s\n", name.c_str(), a.error().text().c_str()), 1;
  redeflux::Outcome<std::vector<std::uint8_t>> back = std::vector<std::uint8_t>{};
  double t_rebuild = best_of_3([&] {
    // The rebuild sees only the inflated text and the correction bytes, not the stream.
    back = redeflux::redeflux_recreate(text.data(), text.size(), a->correction_data.data(), a->correction_data.size());
  });
  // The rebuilt stream must equal the analysed one byte for byte, or the timings are not reported.
  if (!back.ok() || *back != stream) return std::printf("%s: rebuild mismatch\n", name.c_str()), 1;
  std::printf("%s: %.1f MiB compressed, %zu correction bytes (%.6f per compressed byte)\n", name.c_str(),
              double(stream.size()) / (1 << 20), a->correction_data.size(),
              double(a->correction_data.size()) / double(stream.size()));
  std::printf("  zlib deflate (same data) %6.2f s\n", t_zlib);
  std::printf("  redeflux_recreate        %6.2f s  (%.2fx zlib), %.1f MiB/s\n", t_rebuild, t_rebuild / t_zlib,
              mib / t_rebuild);
  std::printf("  analysis + rebuild       %6.2f s  (%.2fx zlib)\n", t_analyse + t_rebuild,
              (t_analyse + t_rebuild) / t_zlib);
  return 0;
}

int main(int argc, char** argv) {
  // The argument counts MiB, because the generator is asked for mb << 20 bytes.
  const std::size_t mb = argc > 1 ? std::size_t(std::atol(argv[1])) : 100;
  const Bytes data = redeflux::test::mixed_data(mb << 20, 11);
  const double mib = double(data.size()) / (1 << 20);
  std::printf("data: %.0f MiB of mixed text (the test suite's generator)\n", mib);

  for (int level : {6, 9}) {
    Bytes stream;
    // Only the last run's stream is kept, and it is the one every later step reads.
    double t_deflate = best_of_3([&] { stream = deflate_raw(data, level); });
    Bytes plain;
    double t_inflate = best_of_3([&] { plain = inflate_raw(stream, data.size()); });
    if (plain != data) return std::puts("zlib inflate mismatch"), 1;

    redeflux::ReaderState st;
    redeflux::Outcome<redeflux::ReadBlocks> r = redeflux::ReadBlocks{};
    double t_read = best_of_3([&] {
      // The reader accumulates plain text in its state, so each run starts from a fresh state; the
      // text check uses the last run's.
      st = redeflux::ReaderState{};
      r = redeflux::read_deflate_blocks(st, stream.data(), stream.size());
    });
    if (!r.ok() || st.plain_text.bytes != data) return std::puts("reader failed"), 1;

    redeflux::Outcome<std::vector<std::uint8_t>> w = std::vector<std::uint8_t>{};
    // Writing the read blocks must reproduce the compressed stream exactly.
    double t_write = best_of_3([&] { w = redeflux::write_deflate_blocks(r->blocks); });
    if (!w.ok() || *w != stream) return std::puts("writer mismatch"), 1;

    redeflux::Outcome<redeflux::PredictionParameters> p = redeflux::PredictionParameters{};
    double t_est = best_of_3([&] { p = redeflux::estimate_parameters(r->blocks, st.plain_text); });
    if (!p.ok()) return std::printf("estimation failed: %s\n", p.error().text().c_str()), 1;

    std::printf("zlib level %d: %.1f MiB compressed\n", level, double(stream.size()) / (1 << 20));
    std::printf("  zlib inflate        %7.1f MiB/s of inflated data (%.2f s)\n", mib / t_inflate, t_inflate);
    std::printf("  redeflux reader     %7.1f MiB/s of inflated data (%.2f s)\n", mib / t_read, t_read);
    std::printf("  redeflux writer     %7.1f MiB/s of inflated data (%.2f s)\n", mib / t_write, t_write);
    std::printf("  zlib deflate        %7.2f ms per MiB (%.2f s)\n", 1000 * t_deflate / mib, t_deflate);
    std::printf("  redeflux estimation %7.2f ms per MiB (%.2f s), max_chain %u\n", 1000 * t_est / mib, t_est,
                p->max_chain);
    // Timings are compared with zlib deflate at the same level.
    if (int rc = analyse_and_rebuild("zlib level " + std::to_string(level), stream, data, t_deflate)) return rc;
  }
  // libdeflate's gzip tool, when installed: its stream against zlib compressing the same data at 6.
  std::string dir = redeflux::test::temp_dir();
  redeflux::test::write_file(dir + "/in", data);
  if (redeflux::test::have_program("/usr/bin/libdeflate-gzip")) {
    // -n leaves out the name and time stamp and -c writes to standard output; gzip_payload then
    // takes the raw Deflate stream out of the gzip wrapper.
    Bytes gz = redeflux::test::run_capture("/usr/bin/libdeflate-gzip -6 -n -c " + dir + "/in");
    Bytes stream = redeflux::test::gzip_payload(gz);
    // zlib at level 6 is timed again as the baseline; its output is discarded.
    double t_zlib = best_of_3([&] { (void)deflate_raw(data, 6); });
    if (int rc = analyse_and_rebuild("libdeflate-gzip -6", stream, data, t_zlib)) return rc;
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
