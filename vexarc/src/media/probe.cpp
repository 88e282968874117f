// Recognising uncompressed sound and pictures from their headers alone. Everything here
// reads outside input: offsets and sizes stay in 64 bits and are checked before use, and
// only headers are read, so any file, however large or damaged, answers quickly.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transforms.hpp"

namespace vexarc {

namespace {

// probe_headers rejects files smaller than this before it reads any header.
constexpr std::uint64_t kMinMediaFile = 8192;
constexpr std::uint64_t kMinSampleBytes = 4096;
// Limits each chunk walk to 256 headers, so a file made of many tiny chunks still finishes
// quickly.
constexpr int kMaxChunks = 256;

// Exactly n bytes at an absolute position, or false.
bool read_at(int fd, std::uint64_t pos, std::uint8_t* buf, std::size_t n) {
  // pread may return fewer bytes than asked for, so the loop resumes at the advanced position
  // until all n bytes arrive. End of file or any error other than EINTR gives false.
  while (n > 0) {
    if (pos > std::uint64_t(INT64_MAX)) return false;
    ssize_t k = ::pread(fd, buf, n, off_t(pos));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    buf += k;
    n -= std::size_t(k);
    pos += std::uint64_t(k);
  }
  return true;
}

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) { return get_u32(p); }
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return get_be32(p); }

// Whole frames of the sample area, with the limits every sound filter relies on.
MediaProbe audio_rule(std::uint8_t format, std::uint64_t offset, std::uint64_t length, unsigned channels, unsigned bits,
                      bool big_endian, bool is_signed) {
  if (channels < 1 || channels > 8) return {};
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return {};
  // Example: 16-bit stereo gives frame_bytes 4, and a length of 10001 gives 2500 frames (10000
  // bytes), which passes the minimum. A trailing partial frame is dropped.
  std::uint64_t frame_bytes = std::uint64_t(bits / 8) * channels;
  std::uint64_t frames = length / frame_bytes;
  if (frames * frame_bytes < kMinSampleBytes) return {};
  MediaProbe m;
  m.kind = 0;
  m.data_offset = offset;
  m.frames = frames;
  m.channels = std::uint8_t(channels);
  m.bits = std::uint8_t(bits);
  m.big_endian = big_endian;
  m.signed8 = is_signed;
  m.format = format;
  return m;
}

MediaProbe walk_wav(int fd, std::uint64_t size) {
  // Chunks begin after the 12-byte RIFF header.
  std::uint64_t p = 12;
  bool have_fmt = false;
  unsigned tag = 0, channels = 0, align = 0, bits = 0;
  for (int i = 0; i < kMaxChunks; i++) {
    if (p + 8 > size) return {};
    std::uint8_t h[8];
    if (!read_at(fd, p, h, 8)) return {};
    // The size is read into 64 bits, so p + 8 + csize cannot wrap.
    std::uint64_t csize = le32(h + 4);
    if (std::memcmp(h, "fmt ", 4) == 0) {
      if (csize < 16) return {};
      std::uint8_t f[40];
      // At most 40 bytes are read, and a shorter chunk only up to its own size. Since csize is at
      // least 16, bytes 0 to 15 are always valid.
      if (!read_at(fd, p + 8, f, std::size_t(std::min<std::uint64_t>(csize, 40)))) return {};
      tag = le16(f);
      // The extensible layout (0xFFFE) keeps the real tag at byte 24, which is why csize must be
      // at least 26.
      if (tag == 0xFFFE) {
        if (csize < 26) return {};
        tag = le16(f + 24);
      }
      channels = le16(f + 2);
      align = le16(f + 12);
      bits = le16(f + 14);
      have_fmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      // Only tag 1 in whole bytes is accepted, and a data chunk must come after fmt. The block
      // align must match the frame size: 2 channels × 16 / 8 = 4.
      if (!have_fmt || tag != 1 || bits % 8 != 0 || channels * bits / 8 != align) return {};
      std::uint64_t start = p + 8;
      std::uint64_t rest = size > start ? size - start : 0;
      // A size of zero means the data runs to end of file. Otherwise the declared size is clipped
      // to the bytes actually present.
      std::uint64_t length = csize == 0 ? rest : std::min(csize, rest);
      // 8-bit samples are passed as unsigned, and wider ones as signed.
      return audio_rule(0, start, length, channels, bits, false, bits != 8);
    }
    // Chunks are padded to even length, so an odd size skips one more byte.
    p += 8 + csize + (csize & 1);
  }
  return {};
}

MediaProbe walk_aiff(int fd, std::uint64_t size, bool aifc) {
  std::uint64_t p = 12;
  bool have_comm = false;
  unsigned channels = 0, bits = 0;
  std::uint64_t frames = 0;
  for (int i = 0; i < kMaxChunks; i++) {
    if (p + 8 > size) return {};
    std::uint8_t h[8];
    if (!read_at(fd, p, h, 8)) return {};
    std::uint64_t csize = be32(h + 4);
    if (std::memcmp(h, "COMM", 4) == 0) {
      if (csize < 18) return {};
      std::uint8_t c[26];
      if (!read_at(fd, p + 8, c, std::size_t(std::min<std::uint64_t>(csize, 26)))) return {};
      if (aifc) {
        if (csize < 22) return {};
        // In AIFC, byte 18 holds the compression type, and only these two uncompressed types pass.
        if (std::memcmp(c + 18, "NONE", 4) != 0 && std::memcmp(c + 18, "twos", 4) != 0) return {};
      }
      channels = be16(c);
      frames = be32(c + 2);
      bits = be16(c + 6);
      have_comm = true;
    } else if (std::memcmp(h, "SSND", 4) == 0) {
      if (!have_comm || csize < 8) return {};
      std::uint8_t s[8];
      if (!read_at(fd, p + 8, s, 8)) return {};
      if (bits % 8 != 0) return {};
      // The SSND body starts with an 8-byte header whose first field gives an extra offset before
      // the samples.
      std::uint64_t start = p + 16 + be32(s);
      if (start > size) return {};
      std::uint64_t frame_bytes = std::uint64_t(bits / 8) * channels;
      if (frame_bytes == 0) return {};
      // At most 8191 × 65535 × 2^32: no wrap in 64 bits.
      std::uint64_t length = std::min(size - start, frame_bytes * frames);
      // AIFF samples are passed as big-endian and signed.
      return audio_rule(1, start, length, channels, bits, true, true);
    }
    p += 8 + csize + (csize & 1);
  }
  return {};
}

MediaProbe check_bmp(int fd, std::uint64_t size) {
  std::uint8_t b[54];
  if (!read_at(fd, 0, b, sizeof b)) return {};
  std::uint64_t pixel_offset = le32(b + 10);
  std::uint32_t info = le32(b + 14);
  // Width and height are signed 32-bit values; a negative height is made positive below.
  std::int64_t width = std::int32_t(le32(b + 18));
  std::int64_t height = std::int32_t(le32(b + 22));
  unsigned bpp = le16(b + 28);
  std::uint32_t compression = le32(b + 30);
  if (info < 40 || width <= 0 || compression != 0 || height == 0 || (bpp != 8 && bpp != 24 && bpp != 32)) return {};
  std::uint64_t rows = std::uint64_t(height < 0 ? -height : height);
  std::uint64_t row_bits = std::uint64_t(width) * bpp;
  // This cap keeps the stride within 32 bits: (34359738336 + 31) >> 3 = 4294967295, masked to
  // 4294967292.
  if (row_bits > 34359738336ull) return {};
  // Rows are padded to 4 bytes. Example: width 101 at 24 bpp is 2424 bits, (2424 + 31) >> 3 = 306,
  // masked to 304.
  std::uint64_t stride = ((row_bits + 31) >> 3) & ~std::uint64_t(3);
  std::uint64_t pixel_bytes = rows * stride;  // < 2^31 × 2^32
  if (pixel_bytes < 4096 || pixel_bytes > 268435456) return {};
  // pixel_offset is below 2^32 and pixel_bytes at most 2^28, so the sum cannot wrap.
  if (pixel_offset + pixel_bytes > size) return {};
  MediaProbe m;
  m.kind = 1;
  m.data_offset = pixel_offset;
  m.width = std::uint32_t(width);
  m.height = std::uint32_t(rows);
  m.stride = std::uint32_t(stride);
  m.bpp = std::uint8_t(bpp);
  m.format = 3;
  return m;
}

MediaProbe check_module(int fd, std::uint64_t size) {
  std::uint8_t h[1084];
  if (!read_at(fd, 0, h, sizeof h)) return {};
  const std::uint8_t* sig = h + 1080;
  unsigned channels = 0;
  // The signature at byte 1080 sets the channel count.
  for (const char* s : {"M.K.", "M!K!", "4CHN", "FLT4"})
    if (std::memcmp(sig, s, 4) == 0) channels = 4;
  if (std::memcmp(sig, "6CHN", 4) == 0) channels = 6;
  for (const char* s : {"8CHN", "CD81", "OCTA", "FLT8"})
    if (std::memcmp(sig, s, 4) == 0) channels = 8;
  if (channels == 0) return {};
  unsigned highest = 0;
  // The largest byte of the 128 at 952 gives the last pattern index. Each pattern then takes 256 ×
  // channels bytes.
  for (int i = 952; i < 1080; i++) highest = std::max<unsigned>(highest, h[i]);
  // Example: highest 9 with 4 channels places samples at 1084 + 10 × 1024 = 11324.
  std::uint64_t offset = 1084 + std::uint64_t(highest + 1) * 256 * channels;
  if (offset >= size) return {};
  std::uint64_t sum = 0;
  // The 31 records of 30 bytes each hold a big-endian length at offset 22. The sum is doubled
  // below, so each length counts 2-byte units.
  for (int i = 0; i < 31; i++) sum += be16(h + 42 + 30 * i);
  std::uint64_t length = std::min(2 * sum, size - offset);
  if (length < kMinSampleBytes) return {};
  MediaProbe m;
  m.kind = 0;
  m.data_offset = offset;
  // With mono 8-bit samples, frames equal bytes.
  m.frames = length;
  m.channels = 1;
  m.bits = 8;
  m.big_endian = false;
  m.signed8 = true;
  m.format = 2;
  return m;
}

MediaProbe probe_headers(int fd, std::uint64_t size) {
  if (size < kMinMediaFile) return {};
  std::uint8_t h[12];
  if (!read_at(fd, 0, h, sizeof h)) return {};
  if (std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0) return walk_wav(fd, size);
  if (std::memcmp(h, "FORM", 4) == 0 && std::memcmp(h + 8, "AIFF", 4) == 0) return walk_aiff(fd, size, false);
  if (std::memcmp(h, "FORM", 4) == 0 && std::memcmp(h + 8, "AIFC", 4) == 0) return walk_aiff(fd, size, true);
  if (h[0] == 'B' && h[1] == 'M') return check_bmp(fd, size);
  // Anything not matched above falls through to the module check, which decides by the signature
  // at 1080.
  return check_module(fd, size);
}

}  // namespace

MediaProbe probe_media_file(int fd, std::uint64_t size) {
  MediaProbe m = probe_headers(fd, size);
  // The descriptor is rewound so the caller reads from the start. If the rewind fails, the probe
  // result is discarded.
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  return m;
}

}  // namespace vexarc
