// Choosing a media filter by measuring samples of the file, and writing the filtered
// payload of the chosen one.
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

#include "create.hpp"
#include "media/media.hpp"
#include "vac/vac.hpp"

namespace vexarc {

namespace {

// Buffer size for copying unfiltered header and trailing bytes.
constexpr std::size_t kPiece = 65536;
// Frames per codec group. Measurement and the payload both use this value, and the reuse of
// measured groups relies on that.
constexpr std::size_t kVacGroup = 4096;
// Frames per shuffle group. The planes are laid out within each group, so measurement and payload
// must group alike.
constexpr std::size_t kShuffleGroup = 32768;
// A sound whose PCM bytes fit in this is measured whole. A larger sound is measured through three
// windows of kAudioWindow bytes each.
constexpr std::uint64_t kWholeAudio = 3145728;
constexpr std::uint64_t kAudioWindow = 786432;
constexpr std::uint64_t kImageSample = 4194304;
// A fixed zstd level, so each candidate is compared under the same compressor setting.
constexpr int kMeasureLevel = 3;

// Reads exactly n bytes at pos without moving the file offset. It retries on EINTR and reports end
// of file as an error.
IoStatus pread_exact(int fd, std::uint64_t pos, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::pread(fd, buf, n, off_t(pos));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return IoError::os(errno);
    if (k == 0) return IoError::eof();
    buf += k;
    n -= std::size_t(k);
    pos += std::uint64_t(k);
  }
  return {};
}

IoResult<std::uint64_t> zstd_size(ZSTD_CCtx* cx, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  // Sizing to the compress bound means the output never runs out of room. `out` is only scratch,
  // and just the compressed length is returned.
  out.resize(ZSTD_compressBound(in.size()));
  std::size_t k = ZSTD_compressCCtx(cx, out.data(), out.size(), in.data(), in.size(), kMeasureLevel);
  if (ZSTD_isError(k)) return IoError::other(ZSTD_getErrorName(k));
  return std::uint64_t(k);
}

// One group of PCM frames through the sound codec, checked by decoding it again.
Outcome<std::vector<std::uint8_t>, std::string> vac_group(const std::uint8_t* pcm, const AudioParams& a, std::size_t frames,
                                                          int effort, std::vector<std::vector<std::int64_t>>& ch) {
  // `ch` is reused scratch; pcm_to_channels empties and refills it for each group.
  pcm_to_channels(pcm, a, frames, ch);
  return vac::vac_encode_checked(ch, a.channels, a.bits, unsigned(effort));
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Memory of the process-wide budget, held for one scope.
struct BudgetHold {
  // The amount actually granted, which is what gets released; it may differ from `want`.
  std::uint64_t n;
  explicit BudgetHold(std::uint64_t want) : n(MemoryBudget::process().acquire(want)) {}
  ~BudgetHold() { MemoryBudget::process().release(n); }
};

}  // namespace

// Copies the probed fields that the sound filters use.
AudioParams audio_params_of(const MediaProbe& m) {
  AudioParams a;
  a.header_len = m.data_offset;
  a.frames = m.frames;
  a.channels = m.channels;
  a.bits = m.bits;
  a.big_endian = m.big_endian;
  a.signed8 = m.signed8;
  return a;
}

ImageParams image_params_of(const MediaProbe& m) {
  ImageParams i;
  i.pixel_offset = m.data_offset;
  i.width = m.width;
  i.height = m.height;
  i.bpp = m.bpp;
  i.stride = m.stride;
  return i;
}

// Compresses the same sample once without a filter and once per candidate method, summing sizes
// over every window. It rewinds the descriptor before returning. For a probe kind other than 0 or
// 1, `sizes` stays empty.
IoResult<MediaMeasurement> measure_media_methods(int fd, const MediaProbe& m, int effort, MeasuredSound* keep) {
  MediaMeasurement mm;
  // Cleared first, so any early error return leaves no partial sound behind.
  if (keep) *keep = MeasuredSound{};
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cx(ZSTD_createCCtx());
  if (!cx) return IoError::other("cannot start the compressor");
  std::vector<std::uint8_t> sample, scratch, filtered;
  if (m.kind == 1) {
    ImageParams img = image_params_of(m);
    // Takes as many whole rows as fit in kImageSample, capped by the height, and at least one row.
    // With a stride of 3000 that is 4194304 / 3000 = 1398 rows.
    std::uint64_t rows = m.stride > kImageSample ? 1 : std::min<std::uint64_t>(kImageSample / m.stride, m.height);
    sample.resize(std::size_t(rows * m.stride));
    if (auto s = pread_exact(fd, m.data_offset, sample.data(), sample.size()); !s) return s.error();
    mm.sample_bytes = sample.size();
    auto raw = zstd_size(cx.get(), sample, scratch);
    if (!raw) return raw.error();
    mm.raw = *raw;
    // The filter sees only the sampled rows.
    img.height = std::uint32_t(rows);
    filtered = image_filter_encode(sample.data(), img);
    auto med = zstd_size(cx.get(), filtered, scratch);
    if (!med) return med.error();
    mm.sizes.push_back({1, *med});
  } else if (m.kind == 0) {
    AudioParams a = audio_params_of(m);
    // Method 1 is the codec, 2 is Shuffle and 3 is Shuf+Delta; Shuffle is not tried for 8-bit
    // sound. The order counts because the first smallest wins.
    std::vector<std::uint8_t> methods{1};
    if (m.bits != 8) methods.push_back(2);
    methods.push_back(3);
    for (auto method : methods) mm.sizes.push_back({method, 0});
    const std::uint64_t fb = std::uint64_t(m.bits / 8) * m.channels, f = m.frames;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // (first frame, frames)
    // Otherwise, windows start at 5, 45 and 85 % of the frames. The 128-bit product keeps f × pct
    // from overflowing. Because the sound is larger than kWholeAudio while a window is at most
    // kAudioWindow bytes, w < f, so f - w cannot wrap. For 16-bit stereo, fb = 4 and w = 196608
    // frames.
    if (f * fb <= kWholeAudio) {
      windows.push_back({0, f});
    } else {
      std::uint64_t w = kAudioWindow / fb;
      for (unsigned pct : {5u, 45u, 85u}) {
        auto at = std::uint64_t((unsigned __int128)f * pct / 100);
        windows.push_back({std::min(at, f - w), w});
      }
    }
    std::vector<std::uint8_t> planes;
    std::vector<std::vector<std::int64_t>> ch;
    // One window is the whole sound, grouped from its first frame as the payload groups it.
    const bool whole = windows.size() == 1;
    MeasuredSound kept;
    for (auto [first, n] : windows) {
      sample.resize(std::size_t(n * fb));
      if (auto s = pread_exact(fd, m.data_offset + first * fb, sample.data(), sample.size()); !s) return s.error();
      mm.sample_bytes += sample.size();
      auto raw = zstd_size(cx.get(), sample, scratch);
      if (!raw) return raw.error();
      // raw sums over the same windows as each method's size, so the two stay comparable.
      mm.raw += *raw;
      for (auto& [method, size] : mm.sizes) {
        if (method == 1) {
          // The codec's groups are stored as they are, so their own size is what counts.
          for (std::uint64_t done = 0; done < n;) {
            // The last group of a window may be shorter.
            std::size_t g = std::size_t(std::min<std::uint64_t>(kVacGroup, n - done));
            auto coded = vac_group(sample.data() + done * fb, a, g, effort, ch);
            if (!coded) return IoError::other(coded.error());
            // The 4-byte length prefix is counted because the payload writes one before each
            // group.
            size += 4 + coded->size();
            done += g;
            // `ends` records the cumulative end of each length-plus-group, so group i spans
            // ends[i-1] to ends[i], starting at 0 for the first.
            if (keep && whole) {
              std::uint8_t len[4];
              set_u32(len, std::uint32_t(coded->size()));
              kept.coded.insert(kept.coded.end(), len, len + 4);
              kept.coded.insert(kept.coded.end(), coded->begin(), coded->end());
              kept.ends.push_back(kept.coded.size());
            }
          }
          continue;
        }
        // Fresh delta state for each method and window, carried across shuffle groups as
        // encode_media_payload carries it.
        std::vector<std::uint32_t> running(m.channels, 0);
        filtered.clear();
        for (std::uint64_t done = 0; done < n;) {
          std::size_t g = std::size_t(std::min<std::uint64_t>(kShuffleGroup, n - done));
          audio_shuffle(sample.data() + done * fb, a, g, method == 3, running, planes);
          filtered.insert(filtered.end(), planes.begin(), planes.end());
          done += g;
        }
        auto z = zstd_size(cx.get(), filtered, scratch);
        if (!z) return z.error();
        size += *z;
      }
    }
    // `sample` holds the whole sound only when there was one window, which is why both conditions
    // are checked.
    if (keep && whole && !kept.ends.empty()) {
      kept.effort = effort;
      kept.pcm = std::move(sample);
      *keep = std::move(kept);
    }
  }
  // On failure, the kept sound is dropped as well, so the caller gets nothing stale.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    if (keep) *keep = MeasuredSound{};
    return IoError::os(errno);
  }
  return mm;
}

// The strict < keeps the first of equal sizes. With raw 1000, the best must be under 980 to be
// chosen.
std::optional<std::uint8_t> pick_media_method(const MediaMeasurement& mm) {
  if (mm.sizes.empty()) return std::nullopt;
  auto best = mm.sizes.front();
  for (auto& c : mm.sizes)
    if (c.second < best.second) best = c;
  if (double(mm.raw) * 0.98 > double(best.second)) return best.first;
  return std::nullopt;
}

std::optional<std::uint8_t> choose_media_method(int fd, const MediaProbe& m, int effort, MeasuredSound* keep) {
  auto mm = measure_media_methods(fd, m, effort, keep);
  // Any failure while measuring means no filter.
  if (!mm) return std::nullopt;
  return pick_media_method(*mm);
}

// Layout: u64 data offset. Sound adds u64 frames, then bytes for channels and bits, then a flags
// byte (bit 0 big-endian, bit 1 signed8), 19 bytes in all. A picture adds u32 width, u32 height, a
// bpp byte and u32 stride, 21 bytes in all.
std::vector<std::uint8_t> media_filter_params(const MediaProbe& m) {
  std::vector<std::uint8_t> p;
  put_u64(p, m.data_offset);
  if (m.kind == 0) {
    put_u64(p, m.frames);
    p.push_back(m.channels);
    p.push_back(m.bits);
    p.push_back(std::uint8_t((m.big_endian ? 1 : 0) + 2 * (m.signed8 ? 1 : 0)));
  } else {
    put_u32(p, m.width);
    put_u32(p, m.height);
    p.push_back(m.bpp);
    put_u32(p, m.stride);
  }
  return p;
}

// `kind` here is the record's filter kind: 1 sound, 2 picture, 3 Deflate. These are one above the
// probe's 0 sound and 1 picture.
std::string media_filter_name(std::uint8_t kind, std::uint8_t method) {
  if (kind == 1 && method == 1) return "VAC";
  if (kind == 1 && method == 2) return "Shuffle";
  if (kind == 1 && method == 3) return "Shuf+Delta";
  if (kind == 2 && method == 1) return "MED";
  if (kind == 3 && method == 2) return "Deflate recompressed";
  if (kind == 3 && method == 1) return "Deflate recompressed (1.2)";
  return "?";
}

std::string media_format_name(std::uint8_t format) {
  static const char* names[] = {"WAV", "AIFF", "MOD", "BMP"};
  return format < 4 ? names[format] : "?";
}

// Never reads past r.remaining, and folds every byte read into r.crc. Running out of the declared
// size and the file ending early are reported as different errors.
IoStatus read_source_exact(SourceReader& r, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    if (r.remaining == 0) return IoError::eof("failed to fill whole buffer");
    std::size_t want = std::size_t(std::min<std::uint64_t>(n, r.remaining));
    ssize_t k = ::read(r.fd, buf, want);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return IoError::os(errno);
    if (k == 0) return IoError::eof("file became shorter while it was being archived");
    r.crc = crc32_update(r.crc, buf, std::size_t(k));
    r.remaining -= std::uint64_t(k);
    buf += k;
    n -= std::size_t(k);
  }
  return {};
}

IoStatus copy_source_bytes(SourceReader& r, ByteWriter& chunks, std::uint64_t n) {
  // With n = 0 the buffer is empty and nothing is read.
  std::vector<std::uint8_t> buf(std::size_t(std::min<std::uint64_t>(n, kPiece)));
  while (n > 0) {
    std::size_t k = std::size_t(std::min<std::uint64_t>(n, kPiece));
    if (auto s = read_source_exact(r, buf.data(), k); !s) return s;
    if (auto s = chunks.write(buf.data(), k); !s) return s;
    n -= k;
  }
  return {};
}

// Writes the header bytes unchanged, then the filtered samples or pixels, then whatever follows
// them up to `size`, also unchanged.
IoStatus encode_media_payload(SourceReader& r, std::uint64_t size, const MediaProbe& m, std::uint8_t method, int effort,
                              ByteWriter& chunks, MeasuredSound* measured) {
  if (auto s = copy_source_bytes(r, chunks, m.data_offset); !s) return s;
  std::uint64_t end = m.data_offset;
  if (m.kind == 1) {
    if (method != 1) return IoError::other("unknown image method");
    ImageParams img = image_params_of(m);
    std::uint64_t area = std::uint64_t(m.stride) * m.height;
    end += area;
    // The rows and their filtered block are held at once, up to 512 MiB per picture.
    BudgetHold hold(2 * area);
    std::vector<std::uint8_t> rows(area);
    if (auto s = read_source_exact(r, rows.data(), rows.size()); !s) return s;
    auto block = image_filter_encode(rows.data(), img);
    // Frees the rows before the write, though the budget hold lasts to the end of the scope.
    std::vector<std::uint8_t>().swap(rows);
    if (auto s = chunks.write(block.data(), block.size()); !s) return s;
  } else if (m.kind == 0) {
    if (method < 1 || method > 3) return IoError::other("unknown audio method");
    AudioParams a = audio_params_of(m);
    const std::uint64_t fb = std::uint64_t(m.bits / 8) * m.channels;
    end += m.frames * fb;
    const std::size_t per_group = method == 1 ? kVacGroup : kShuffleGroup;
    std::vector<std::uint8_t> group(per_group * fb), planes;
    // Carried across shuffle groups, matching how measurement computed its sizes.
    std::vector<std::uint32_t> running(m.channels, 0);
    std::vector<std::vector<std::int64_t>> ch;
    // The groups coded while measuring, when they were coded from these very samples.
    const bool reuse = method == 1 && measured && measured->effort == effort && measured->pcm.size() == m.frames * fb &&
                       measured->ends.size() == (m.frames + kVacGroup - 1) / kVacGroup;
    std::size_t index = 0;
    for (std::uint64_t left = m.frames; left > 0; index++) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(left, per_group));
      if (auto s = read_source_exact(r, group.data(), n * fb); !s) return s;
      const std::uint64_t at = (m.frames - left) * fb;
      // The bytes just read must match the measured ones, so a file that changed since measuring
      // is coded afresh.
      if (reuse && std::memcmp(group.data(), measured->pcm.data() + at, n * fb) == 0) {
        // The length and the group go out as two writes, as below: the chunk boundaries
        // depend on how the bytes are handed over.
        const std::size_t from = index == 0 ? 0 : measured->ends[index - 1], to = measured->ends[index];
        if (auto s = chunks.write(measured->coded.data() + from, 4); !s) return s;
        if (auto s = chunks.write(measured->coded.data() + from + 4, to - from - 4); !s) return s;
        // Counts the groups written from the measurement.
        measured->reused++;
      } else if (method == 1) {
        auto coded = vac_group(group.data(), a, n, effort, ch);
        if (!coded) return IoError::other(coded.error());
        std::uint8_t len[4];
        set_u32(len, std::uint32_t(coded->size()));
        if (auto s = chunks.write(len, 4); !s) return s;
        if (auto s = chunks.write(*coded); !s) return s;
      } else {
        audio_shuffle(group.data(), a, n, method == 3, running, planes);
        if (auto s = chunks.write(planes.data(), planes.size()); !s) return s;
      }
      left -= n;
    }
  } else {
    return IoError::other("not a media file");
  }
  // The guard keeps the count from wrapping when the filtered data reaches past `size`.
  return copy_source_bytes(r, chunks, size > end ? size - end : 0);
}

std::string format_size_decimal(std::uint64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double x = double(n) / 1000.0;
  int u = 0;
  while (x >= 1000 && u < 3) {
    x /= 1000;
    u++;
  }
  if (x >= 100) return fmt::format("{:.0f} {}", x, units[u]);
  if (x >= 10) return fmt::format("{:.1f} {}", x, units[u]);
  return fmt::format("{:.2f} {}", x, units[u]);
}

bool media_transforms_available() { return true; }

}  // namespace vexarc
