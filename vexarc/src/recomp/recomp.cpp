/*
 * Finds Deflate streams in zip, gzip and PDF files and rewrites the file as a list of segments.
 * The file is scanned for candidate stream starts, each candidate is analysed by redeflux into its
 * inflated text plus correction data, and accepted streams become type 1 segments between raw type
 * 0 runs, ended by 255. read_deflate_segments replays such a list into the original bytes, calling
 * redeflux_recreate for each stream. verify_deflate_segments runs that replay into a CRC counter
 * and checks the size and CRC. Limits on inflated size, on analysis work and on cancellation are
 * checked between candidates.
 */
#include "recomp/recomp.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <new>

#include "redeflux/stream_processor.hpp"
#include "transforms.hpp"

namespace vexarc {

namespace {

constexpr std::size_t kCopyPiece = 262144;
// Segment bodies are read in pieces and the buffer grows with them, so a segment that
// declares more than its payload holds fails at the payload's end, not at the allocation.
constexpr std::size_t kReadPiece = std::size_t(4) << 20;
// A fixed cost charged for each analysis, so candidates that inflate little still use up the
// budget.
constexpr std::uint64_t kAnalysisOverhead = 4096;

// A null flag means no cancellation.
bool is_set(const std::atomic<bool>* f) { return f && f->load(std::memory_order_relaxed); }

// Little-endian, as in gzip and zip headers.
std::uint16_t u16_at(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// The first candidate of a gzip member starting at data[0], as an offset into data.
std::optional<std::uint64_t> gzip_candidate(const std::uint8_t* d, std::size_t n) {
  // 18 bytes is the 10-byte gzip header plus the 8-byte trailer. The optional fields are skipped
  // by flag: FEXTRA (0x04) has a 2-byte length, FNAME (0x08) and FCOMMENT (0x10) end with a zero
  // byte, and FHCRC (0x02) is 2 bytes. Example: flags 0x08 with name "a" give q = 12.
  if (n < 18 || d[0] != 0x1F || d[1] != 0x8B || d[2] != 8) return std::nullopt;
  const std::uint8_t flg = d[3];
  std::uint64_t q = 10;
  if (flg & 0x04) q = 12 + std::uint64_t(u16_at(d + 10));
  for (std::uint8_t bit : {std::uint8_t(0x08), std::uint8_t(0x10)}) {
    if (!(flg & bit)) continue;
    while (q < n && d[q] != 0) ++q;
    // A missing terminator puts q past n, so the check below rejects the member.
    q = q < n ? q + 1 : n + 1;
  }
  if (flg & 0x02) q += 2;
  if (q < n) return q;
  return std::nullopt;
}

void put_segment_head(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t n) {
  out.push_back(type);
  put_u64(out, n);
}

// A writer that keeps only a running CRC-32 and a byte count, so a replay can be checked without
// storing its output.
class CrcCounter : public ByteWriter {
 public:
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* p, std::size_t n) override {
    crc = crc32_update(crc, p, n);
    count += n;
    return {};
  }
  std::uint32_t crc = 0;
  std::uint64_t count = 0;
};

// Reads n bytes in pieces of at most 4 MiB, e.g. 10 MiB in 4, 4 and 2 MiB. A body declared at 1
// GiB with only 5 MiB present fails on its second piece, after at most 8 MiB has been allocated.
IoStatus read_growing(ByteReader& in, std::vector<std::uint8_t>& buf, std::uint64_t n) {
  buf.clear();
  while (buf.size() < n) {
    const std::size_t k = std::size_t(std::min<std::uint64_t>(n - buf.size(), kReadPiece));
    const std::size_t at = buf.size();
    buf.resize(at + k);
    if (auto s = read_exact(in, buf.data() + at, k); !s) return s;
  }
  return {};
}

}  // namespace

std::optional<DeflateContainerKind> deflate_container_kind(const std::uint8_t* h, std::size_t n) {
  // A zip local file header signature, a PDF header, or gzip's magic bytes with method 8.
  if (n >= 4 && h[0] == 0x50 && h[1] == 0x4B && h[2] == 3 && h[3] == 4) return DeflateContainerKind::Zip;
  if (n >= 5 && std::memcmp(h, "%PDF-", 5) == 0) return DeflateContainerKind::Pdf;
  if (n >= 3 && h[0] == 0x1F && h[1] == 0x8B && h[2] == 8) return DeflateContainerKind::Gzip;
  return std::nullopt;
}

std::optional<DeflateContainerKind> sniff_deflate_container(int fd, std::uint64_t size) {
  // The size bounds are tested first, so files outside them are never read.
  if (size < kMinDeflateCandidateFile || size > kMaxDeflateCandidateFile) return std::nullopt;
  std::uint8_t head[8];
  ssize_t k;
  // The read is retried on EINTR. A file shorter than 8 bytes is still sniffed, using the bytes
  // read.
  do k = ::pread(fd, head, sizeof head, 0);
  while (k < 0 && errno == EINTR);
  if (k <= 0) return std::nullopt;
  return deflate_container_kind(head, std::size_t(k));
}

std::vector<std::uint64_t> find_deflate_candidates(const std::uint8_t* d, std::size_t n, DeflateContainerKind kind) {
  std::vector<std::uint64_t> out;
  if (kind == DeflateContainerKind::Zip) {
    if (n < 30) return out;
    // Each zip local header with method 8 (offset 8) gives a candidate at 30 + name length (offset
    // 26) + extra length (offset 28), e.g. i + 40 for a 10-byte name. After a header the scan
    // moves on only 4 bytes, so the stream's own bytes are scanned too.
    for (std::size_t i = 0; i + 30 <= n;) {
      if (!(d[i] == 0x50 && d[i + 1] == 0x4B && d[i + 2] == 3 && d[i + 3] == 4)) {
        ++i;
        continue;
      }
      if (u16_at(d + i + 8) == 8) {
        const std::uint64_t off = std::uint64_t(i) + 30 + u16_at(d + i + 26) + u16_at(d + i + 28);
        if (off < n) out.push_back(off);
      }
      i += 4;
    }
    return out;
  }
  if (kind == DeflateContainerKind::Gzip) {
    // Only the first gzip member is found here; later members are added while recompressing.
    if (auto q = gzip_candidate(d, n)) out.push_back(*q);
    return out;
  }
  static const char kKeyword[] = "stream";
  // After each "stream" keyword, an optional CR and LF are skipped, then a zlib header is accepted
  // if CM is 8 with the top CINFO bit clear (mask 0x8F), FDICT is clear and CMF*256+FLG is a
  // multiple of 31, e.g. 0x78 0x9C gives 30876 = 31*996. The candidate is the byte after the
  // header.
  for (std::size_t j = 0; n >= 6 && j <= n - 6;) {
    const std::uint8_t* hit = static_cast<const std::uint8_t*>(memmem(d + j, n - j, kKeyword, 6));
    if (!hit) break;
    std::size_t p = std::size_t(hit - d) + 6;
    j = p;
    if (p < n && d[p] == 0x0D) ++p;
    if (p < n && d[p] == 0x0A) ++p;
    // At least one byte must follow the two header bytes; the search continues after the keyword
    // either way.
    if (p + 2 >= n) continue;
    const std::uint8_t cmf = d[p], flg = d[p + 1];
    if ((cmf & 0x8F) == 0x08 && (flg & 0x20) == 0 && (std::uint32_t(cmf) * 256 + flg) % 31 == 0) out.push_back(p + 2);
  }
  return out;
}

std::optional<RecompressionResult> recompress_deflate_streams(const std::uint8_t* data, std::size_t size,
                                                              DeflateContainerKind kind,
                                                              const RecompressLimits& limits) {
  // The defaults cap inflated output at the lesser of 1 GiB and 16 times the file size, and
  // analysis at 8 times the size plus 1 MiB; a 10 MB file gets 160 MB and about 81 MB.
  const std::uint64_t max_inflated =
      limits.max_inflated ? limits.max_inflated : std::min<std::uint64_t>(std::uint64_t(1) << 30, 16 * std::uint64_t(size));
  std::uint64_t analysis_left = limits.max_analysed ? limits.max_analysed : 8 * std::uint64_t(size) + (1u << 20);
  RecompressionResult res;
  std::uint64_t s = 0;
  std::vector<std::uint64_t> cands = find_deflate_candidates(data, size, kind);
  for (std::size_t ci = 0; ci < cands.size(); ++ci) {
    if (is_set(limits.cancel)) return std::nullopt;
    const std::uint64_t f = cands[ci];
    // Candidates that start inside a stream already taken (f < s) are skipped.
    if (f < s || f >= size) continue;
    const std::uint64_t inflated_left = max_inflated - res.inflated_total;
    if (inflated_left == 0 || analysis_left <= kAnalysisOverhead) break;
    redeflux::AnalysisSettings settings;
    settings.plain_text_limit = std::min<std::uint64_t>({kMaxSegmentInflated, inflated_left, analysis_left});
    settings.cancel = limits.cancel;
    try {
      redeflux::AnalysisState st(settings);
      auto r = redeflux::redeflux_analyze(st, data + f, size - f);
      // Work is charged whether or not the analysis succeeds.
      const std::uint64_t work = st.reader.inflated_seen + kAnalysisOverhead;
      analysis_left -= std::min(analysis_left, work);
      if (!r) continue;
      const std::uint64_t S = r->compressed_size;
      const std::uint64_t C = r->correction_data.size();
      const std::vector<std::uint8_t>& text = st.plain_text().bytes;
      // Only the plain-text bytes after prefix_length are stored and counted.
      const std::uint64_t N = text.size() - st.plain_text().prefix_length;
      // A stream is accepted only if it is at least 64 bytes, lies within the file, is within the
      // limits, and its correction data is at most half its compressed size; S = 1000 with C = 600
      // is refused.
      if (S < 64 || S > size - f || 2 * C > S || C > kMaxSegmentCorrection || N > inflated_left) continue;
      // The gap before the stream becomes a raw segment: type 0, a u64 length, then the bytes.
      if (f > s) {
        put_segment_head(res.segments, 0, f - s);
        res.segments.insert(res.segments.end(), data + s, data + f);
      }
      // The layout is a u64 N, a u32 C, N text bytes, then C correction bytes, which is the layout
      // read_deflate_segments reads back.
      put_segment_head(res.segments, 1, N);
      put_u32(res.segments, std::uint32_t(C));
      res.segments.insert(res.segments.end(), text.begin() + st.plain_text().prefix_length, text.end());
      res.segments.insert(res.segments.end(), r->correction_data.begin(), r->correction_data.end());
      res.compressed_total += S;
      res.inflated_total += N;
      res.count++;
      s = f + S;
    } catch (const std::bad_alloc&) {
      // A stream too large for the memory left stays raw, like any other refusal.
      continue;
    }
    // This is reached only for accepted streams. A gzip member's stream is followed by its 8-byte
    // trailer, after which another member may start; its candidate is appended so this loop visits
    // it.
    if (kind == DeflateContainerKind::Gzip) {
      const std::uint64_t u = s + 8;
      if (u < size)
        if (auto q = gzip_candidate(data + u, size - std::size_t(u))) cands.push_back(u + *q);
    }
  }
  // If no stream was accepted, no segment list is produced.
  if (res.count == 0) return std::nullopt;
  if (s < size) {
    put_segment_head(res.segments, 0, size - s);
    res.segments.insert(res.segments.end(), data + s, data + size);
  }
  res.segments.push_back(255);
  return res;
}

IoError deflate_length_error() { return IoError::invalid("Deflate data has the wrong length"); }

// declared is the exact size of the original bytes. Each segment is checked against what is still
// owed, so produced never passes declared, and the end marker requires them to be equal.
IoStatus read_deflate_segments(ByteReader& in, std::uint64_t declared, ByteWriter& out, const std::atomic<bool>* cancel) {
  std::uint64_t produced = 0;
  std::vector<std::uint8_t> buf, inflated, corr;
  for (;;) {
    if (is_set(cancel)) return IoError::cancelled();
    std::uint8_t t;
    if (auto s = read_exact(in, &t, 1); !s) return s;
    if (t == 0) {
      std::uint8_t h[8];
      if (auto s = read_exact(in, h, 8); !s) return s;
      std::uint64_t n = get_u64(h);
      // Because produced never exceeds declared, this subtraction cannot wrap.
      if (n > declared - produced) return IoError::invalid("Deflate segment is longer than the file");
      while (n > 0) {
        const std::size_t k = std::size_t(std::min<std::uint64_t>(n, kCopyPiece));
        buf.resize(k);
        if (auto s = read_exact(in, buf.data(), k); !s) return s;
        if (auto s = out.write(buf.data(), k); !s) return s;
        produced += k;
        n -= k;
      }
    } else if (t == 1) {
      std::uint8_t h[12];
      if (auto s = read_exact(in, h, 12); !s) return s;
      const std::uint64_t n = get_u64(h);
      const std::uint32_t m = get_u32(h + 8);
      // The limits are checked before any body is read or allocated.
      if (n > kMaxSegmentInflated || m > kMaxSegmentCorrection)
        return IoError::invalid("Deflate segment exceeds the limits");
      if (auto s = read_growing(in, inflated, n); !s) return s;
      if (auto s = read_growing(in, corr, m); !s) return s;
      auto rebuilt = redeflux_recreate(inflated.data(), inflated.size(), corr.data(), corr.size(), declared - produced);
      if (!rebuilt) {
        const Refusal& r = rebuilt.error();
        if (r.cancelled) return IoError::cancelled();
        if (r.too_long) return IoError::invalid("Deflate segment is longer than the file");
        if (r.detail) return IoError::invalid(fmt::format("cannot rebuild a Deflate stream ({})", *r.detail));
        return IoError::invalid("cannot rebuild a Deflate stream (damaged data)");
      }
      // The rebuilt size is checked again before it is written, whatever limit the rebuild
      // applied.
      if (rebuilt->size() > declared - produced) return IoError::invalid("Deflate segment is longer than the file");
      if (auto s = out.write(rebuilt->data(), rebuilt->size()); !s) return s;
      produced += rebuilt->size();
    } else if (t == 255) {
      if (produced != declared) return deflate_length_error();
      return {};
    } else {
      return IoError::invalid("unknown Deflate segment type");
    }
  }
}

bool verify_deflate_segments(const std::vector<std::uint8_t>& segments, std::uint64_t expected_size,
                             std::uint32_t expected_crc, const std::atomic<bool>* cancel) {
  try {
    MemReader in(segments.data(), segments.size());
    CrcCounter out;
    if (auto s = read_deflate_segments(in, expected_size, out, cancel); !s) return false;
    return out.count == expected_size && out.crc == expected_crc;
  } catch (...) {
    return false;
  }
}

bool deflate_recompression_available() { return true; }

Outcome<std::vector<std::uint8_t>, Refusal> redeflux_recreate(const std::uint8_t* inflated, std::size_t n,
                                                              const std::uint8_t* correction, std::size_t m,
                                                              std::uint64_t max_output,
                                                              const std::atomic<bool>* cancel) {
  try {
    redeflux::RecreateLimits lim;
    lim.max_output = max_output;
    lim.cancel = cancel;
    auto r = redeflux::redeflux_recreate(inflated, n, correction, m, lim);
    if (r) return std::move(*r);
    const std::string& msg = r.error().message;
    Refusal refusal;
    // The refusal is classed by the message prefix. A cancel counts only if the flag is actually
    // set; anything else keeps the full error text as detail.
    if (msg.rfind(redeflux::kTooLongText, 0) == 0) refusal.too_long = true;
    else if (msg.rfind(redeflux::kCancelledText, 0) == 0 && is_set(cancel)) refusal.cancelled = true;
    else refusal.detail = r.error().text();
    return refusal;
  } catch (...) {
    // An abnormal stop (memory ran out while rebuilding) is a refusal without detail.
    return Refusal{};
  }
}

}  // namespace vexarc
