// Media filters: the probe against hand-made headers and real writers, the picture filter
// against an independent implementation, the byte planes, the filter choice and the
// payload writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>

#include "media/media.hpp"
#include "testkit.hpp"
#include "vac/vac.hpp"

namespace vexarc {
namespace {
using namespace test;

// Fixed interpreter path used both by REQUIRE_PROGRAM and as argv[0] for every Python run; no PATH
// search is done.
const char* kPython = "/usr/bin/python3";

// True only when the exact path is executable by this process according to access(X_OK); a missing
// file and a non-executable file both give false.
bool have_program(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// Python and ImageMagick are the oracles here; under CI a missing one is a failure.
#define REQUIRE_PROGRAM(path, package)                                                        \
  do {                                                                                        \
    if (!have_program(path)) {                                                                \
      if (std::getenv("CI")) FAIL() << path << " is missing: install " << package;            \
      GTEST_SKIP() << path << " is missing (" << package << ")";                              \
    }                                                                                         \
  } while (0)

// Tries the two fixed locations in order and returns the first executable one; when neither works
// it still returns the first path, so REQUIRE_PROGRAM can name it in the skip or failure message.
std::string find_convert() {
  for (const char* p : {"/usr/bin/convert", "/usr/local/bin/convert"})
    if (have_program(p)) return p;
  return "/usr/bin/convert";
}

// Narrows v to 16 bits before handing it to put_u16; callers pass tags, channel counts and bit
// widths, all of which fit.
void le16(Bytes& b, std::uint32_t v) { put_u16(b, std::uint16_t(v)); }
// Most significant byte first, for AIFF fields.
void be16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
// Writes four bytes starting with v >> 24, so 0x01020304 becomes 01 02 03 04.
void be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(std::uint8_t(v >> (8 * i)));
}

// One chunk of a RIFF or FORM container; when size is set it is written as the length field while
// the real data is still written in full, so tests can make the field disagree with the bytes.
struct Chunk {
  std::string id;
  Bytes data;
  std::optional<std::uint32_t> size;  // a size field that differs from the data
};

// A RIFF/WAVE or FORM/AIFF(C) file from its chunks, padded to even lengths.
Bytes container(const std::string& magic, const std::string& form, const std::vector<Chunk>& chunks, bool big) {
  // The form type ("WAVE", "AIFF", "AIFC") opens the body, so it is counted in the outer size
  // field.
  Bytes body(form.begin(), form.end());
  for (auto& c : chunks) {
    body.insert(body.end(), c.id.begin(), c.id.end());
    // The length field never counts the pad byte added below.
    std::uint32_t n = c.size ? *c.size : std::uint32_t(c.data.size());
    if (big) be32(body, n);
    else put_u32(body, n);
    body.insert(body.end(), c.data.begin(), c.data.end());
    // Odd-length data gets one zero byte so the next chunk starts at an even offset; a 5-byte LIST
    // chunk takes 8 + 5 + 1 = 14 bytes.
    if (c.data.size() & 1) body.push_back(0);
  }
  Bytes out(magic.begin(), magic.end());
  // The outer size is the body size: for wav(1, 16, 9000) it is 4 + (8 + 16) + (8 + 9000) = 9036,
  // and the file is 9044 bytes.
  if (big) be32(out, std::uint32_t(body.size()));
  else put_u32(out, std::uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Lays out a format chunk at 44100 Hz: tag at 0, channels at 2, rate at 4, byte rate at 8, block
// align at 12 and bits at 14. A len above 16 adds the extension size at 16 and zero fill up to
// len. In the extensible layout the sub-format starts at byte 24, so sub sets its first two bytes
// there. With len 24, as in ext_24, there is no room for it and sub is dropped.
Bytes fmt_chunk(unsigned tag, unsigned channels, unsigned bits, std::optional<unsigned> sub = std::nullopt,
                std::size_t len = 16) {
  Bytes f;
  le16(f, tag);
  le16(f, channels);
  put_u32(f, 44100);
  // Byte rate derived from the same fields; 2 channels of 16 bits give 44100 * 4 = 176400.
  put_u32(f, 44100 * channels * bits / 8);
  // Block align is the frame size in bytes: 2 channels of 16 bits give 4. A probe that checks this
  // is what bad_align below trips.
  le16(f, channels * bits / 8);
  le16(f, bits);
  if (len > 16) {
    le16(f, std::uint32_t(len - 18));
    while (f.size() < len) f.push_back(0);
    if (sub && len >= 26) {
      f[24] = std::uint8_t(*sub);
      f[25] = std::uint8_t(*sub >> 8);
    }
  }
  return f;
}

// Gives the canonical layout: 12 bytes of RIFF header, 8 + 16 for fmt and 8 for the data header,
// so samples start at 44, the offset most WAV cases below expect.
Bytes wav(unsigned channels, unsigned bits, std::size_t data_bytes, unsigned tag = 1) {
  return container("RIFF", "WAVE", {{"fmt ", fmt_chunk(tag, channels, bits)}, {"data", pseudo_random(data_bytes, 5)}}, false);
}

// COMM body: channels (2 bytes), frames (4), bits (2) and a 10-byte sample rate, 18 bytes in all.
// A compression type adds four bytes and two zero bytes for an empty name, giving 24. These are
// the 18 and 24 in the expected AIFF offsets.
Bytes comm(unsigned channels, std::uint32_t frames, unsigned bits, const char* compression = nullptr) {
  Bytes c;
  be16(c, channels);
  be32(c, frames);
  be16(c, bits);
  Bytes rate{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  c.insert(c.end(), rate.begin(), rate.end());
  if (compression) {
    c.insert(c.end(), compression, compression + 4);
    c.push_back(0);
    c.push_back(0);
  }
  return c;
}

// SSND body: an offset field, a zero block size, then offset + bytes of data. The samples
// therefore begin offset bytes after the 8-byte prefix, which is the "+ 16" (chunk header plus
// prefix) and the "+ 6" in the aiff16 expectation.
Bytes ssnd(std::size_t bytes, std::uint32_t offset = 0) {
  Bytes s;
  be32(s, offset);
  be32(s, 0);
  Bytes d = pseudo_random(bytes + offset, 9);
  s.insert(s.end(), d.begin(), d.end());
  return s;
}

Bytes bmp(std::int32_t width, std::int32_t height, unsigned bpp, std::uint32_t compression = 0, std::uint32_t info = 40,
          std::size_t pixel_bytes = SIZE_MAX) {
  // Rounds each row up to a multiple of 32 bits. 100 pixels at 24 bpp give (2400 + 31) >> 3 = 303,
  // masked to 300; 101 pixels at 8 bpp give 104.
  std::uint64_t stride = ((std::uint64_t(width) * bpp + 31) >> 3) & ~std::uint64_t(3);
  // A negative height means rows stored top-down, so the default pixel size uses its magnitude;
  // widening to 64 bits first keeps INT32_MIN from overflowing on negation.
  if (pixel_bytes == SIZE_MAX) pixel_bytes = std::size_t(stride * std::uint64_t(height < 0 ? -std::int64_t(height) : height));
  // Pixel offset after the 14-byte file header and the info header, plus a 1024-byte zero palette
  // for 8 bpp: 54 for 24 and 32 bpp, 1078 for 8 bpp, matching PictureHeaders.
  std::uint32_t offset = 14 + info + (bpp == 8 ? 1024 : 0);
  Bytes b{'B', 'M'};
  put_u32(b, std::uint32_t(offset + pixel_bytes));
  put_u32(b, 0);
  put_u32(b, offset);
  put_u32(b, info);
  put_u32(b, std::uint32_t(width));
  put_u32(b, std::uint32_t(height));
  le16(b, 1);
  le16(b, bpp);
  put_u32(b, compression);
  while (b.size() < offset) b.push_back(0);
  Bytes px = pseudo_random(pixel_bytes, 11);
  b.insert(b.end(), px.begin(), px.end());
  return b;
}

// Builds a 1084-byte tracker module header. It has a title, 31 sample records of 30 bytes whose
// big-endian length in 16-bit words sits at 42 + 30 * i, a song length of 1 at 950, an order table
// whose entries 0 and 1 are 0 and highest, and the signature at 1080. Only sample 0 gets a length,
// so the expected frame count is sample_words * 2. The file is then padded with 0x11 bytes up to
// total.
Bytes module(const char* sig, std::uint8_t highest, std::uint32_t sample_words, std::size_t total) {
  Bytes m(1084, 0);
  std::memcpy(m.data(), "title", 5);
  for (int i = 0; i < 31; i++) {
    std::uint32_t words = i == 0 ? sample_words : 0;
    m[42 + 30 * i] = std::uint8_t(words >> 8);
    m[43 + 30 * i] = std::uint8_t(words);
  }
  m[950] = 1;
  m[952] = 0;
  m[953] = highest;
  std::memcpy(m.data() + 1080, sig, 4);
  m.resize(total, 0x11);
  return m;
}

// All calls share one static directory and overwrite the same file. The descriptor is moved to 100
// before probing so that a position of 0 afterwards shows the probe rewinds. The position is only
// reported when asked for.
MediaProbe probe_bytes(const Bytes& b, std::uint64_t* position = nullptr) {
  static TempDir t;
  write_file(t / "f", b);
  int fd = ::open((t / "f").c_str(), O_RDONLY);
  ::lseek(fd, 100, SEEK_SET);
  MediaProbe m = probe_media_file(fd, b.size());
  if (position) *position = std::uint64_t(::lseek(fd, 0, SEEK_CUR));
  ::close(fd);
  return m;
}

// Takes the size from fstat so that sparse and externally written files are probed at their real
// length.
MediaProbe probe_path(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  struct stat st;
  ::fstat(fd, &st);
  MediaProbe m = probe_media_file(fd, std::uint64_t(st.st_size));
  ::close(fd);
  return m;
}

TEST(MediaProbe, SoundHeaders) {
  std::vector<Chunk> many;
  // Each one-byte junk chunk takes 10 bytes (header, byte, pad), so with_data_at(254) puts data at
  // 44 + 2540 as the 256th chunk after fmt. The 257th-chunk case below is rejected, so the probe
  // looks at no more than 256 chunks.
  for (int i = 0; i < 254; i++) many.push_back({"junk", Bytes(1, 0)});
  auto with_data_at = [&](std::size_t junk) {
    std::vector<Chunk> cs(many.begin(), many.begin() + long(junk));
    cs.insert(cs.begin(), Chunk{"fmt ", fmt_chunk(1, 1, 16)});
    cs.push_back({"data", pseudo_random(9000, 3)});
    return container("RIFF", "WAVE", cs, false);
  };
  // Two fmt chunks: the probe takes the second (2 channels, 24 bits), so data starts at 12 + 24 +
  // 24 + 8 = 68 and 9000 / 6 gives 1500 frames.
  Bytes later_fmt = container("RIFF", "WAVE",
                              {{"fmt ", fmt_chunk(3, 1, 32)}, {"fmt ", fmt_chunk(1, 2, 24)}, {"data", pseudo_random(9000, 3)}}, false);
  // A data size of 0 and one far past the end both fall back to the bytes up to the end of the
  // file. 9003 samples plus the pad byte make 9004 bytes, so 2251 four-byte frames.
  Bytes size0 = container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 2, 16)}, {"data", pseudo_random(9003, 3), 0u}}, false);
  Bytes too_long = container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 2, 16)}, {"data", pseudo_random(9003, 3), 900000u}}, false);
  // The 5-byte LIST chunk is padded to 6, so data starts at 12 + 14 + 24 + 8 = 58.
  Bytes odd = container("RIFF", "WAVE", {{"LIST", Bytes(5, 1)}, {"fmt ", fmt_chunk(1, 1, 8)}, {"data", pseudo_random(9000, 3)}}, false);
  Bytes data_first = container("RIFF", "WAVE", {{"data", pseudo_random(9000, 3)}, {"fmt ", fmt_chunk(1, 1, 16)}}, false);
  // Extensible fmt of 40 bytes with sub-format 1 is accepted as PCM at 12 + 48 + 8 = 68, 9000 / 4
  // = 2250 frames. The 24-byte form and sub-format 3 are rejected.
  Bytes ext_pcm = container("RIFF", "WAVE", {{"fmt ", fmt_chunk(0xFFFE, 2, 16, 1, 40)}, {"data", pseudo_random(9000, 3)}}, false);
  Bytes ext_24 = container("RIFF", "WAVE", {{"fmt ", fmt_chunk(0xFFFE, 2, 16, 1, 24)}, {"data", pseudo_random(9000, 3)}}, false);
  Bytes ext_float = container("RIFF", "WAVE", {{"fmt ", fmt_chunk(0xFFFE, 2, 16, 3, 40)}, {"data", pseudo_random(9000, 3)}}, false);
  Bytes short_fmt = container("RIFF", "WAVE", {{"fmt ", Bytes(14, 1)}, {"data", pseudo_random(9000, 3)}}, false);
  // Byte 32 is the low byte of block align (12 + 8 + 12); 3 instead of 4 must make the probe
  // reject the file.
  Bytes bad_align = wav(2, 16, 9000);
  bad_align[32] = 3;
  // The SSND offset of 6 moves the samples 6 bytes further; 2500 stereo 16-bit frames fill the
  // 10000 bytes exactly.
  Bytes aiff16 = container("FORM", "AIFF", {{"COMM", comm(2, 2500, 16)}, {"SSND", ssnd(10000, 6)}}, true);
  Bytes aiff8 = container("FORM", "AIFF", {{"COMM", comm(1, 9000, 8)}, {"SSND", ssnd(9000)}}, true);
  Bytes aifc_none = container("FORM", "AIFC", {{"FVER", Bytes(4, 0)}, {"COMM", comm(1, 5000, 16, "NONE")}, {"SSND", ssnd(10000)}}, true);
  Bytes aifc_twos = container("FORM", "AIFC", {{"COMM", comm(1, 5000, 16, "twos")}, {"SSND", ssnd(10000)}}, true);
  Bytes aifc_sowt = container("FORM", "AIFC", {{"COMM", comm(1, 5000, 16, "sowt")}, {"SSND", ssnd(10000)}}, true);
  Bytes aifc_fl32 = container("FORM", "AIFC", {{"COMM", comm(1, 5000, 32, "fl32")}, {"SSND", ssnd(20000)}}, true);
  Bytes ssnd_first = container("FORM", "AIFF", {{"SSND", ssnd(10000)}, {"COMM", comm(1, 5000, 16)}}, true);
  // COMM claims 100000 frames but SSND holds 10000 bytes, so the frame count is cut to the 5000
  // that fit.
  Bytes aiff_short = container("FORM", "AIFF", {{"COMM", comm(1, 100000, 16)}, {"SSND", ssnd(10000)}}, true);
  Bytes mod4 = module("M.K.", 0, 5000, 20000);
  Bytes mod8 = module("OCTA", 2, 5000, 20000);
  Bytes mod_small = module("M.K.", 0, 2047, 20000);
  // Module headers whose first bytes read "BM" are rejected; the "FORM....ILBM" variant is still
  // taken as a module.
  Bytes bm_mod = module("M.K.", 0, 5000, 20000);
  bm_mod[0] = 'B';
  bm_mod[1] = 'M';
  Bytes form_mod = module("M.K.", 0, 5000, 20000);
  std::memcpy(form_mod.data(), "FORM\0\0\0\0ILBM", 12);
  // Expected probe results; kind 0 is sound, 1 picture, 2 rejected, and fields past kind are only
  // checked for sound. Format 0 marks RIFF cases, 1 FORM cases and 2 modules. The two smallest
  // cases show that 8192 bytes is the least file size accepted (44 + 8148), and the 4095/4096 pair
  // that the samples must fill at least 4096 bytes. Module data starts after the patterns: 1084 +
  // 1024 for one 4-channel pattern, 1084 + 3 * 2048 for three 8-channel ones.
  struct Case {
    const char* name;
    Bytes file;
    int kind;
    std::uint64_t offset = 0, frames = 0;
    unsigned channels = 0, bits = 0;
    bool big = false, is_signed = false;
    int format = 0;
  } cases[] = {
      {"wav 8191 bytes", [] { auto b = wav(1, 16, 8148); b.resize(8191); return b; }(), 2},
      {"wav 8192 bytes", wav(1, 16, 8148), 0, 44, 4074, 1, 16, false, true, 0},
      {"wav 8-bit", wav(1, 8, 9000), 0, 44, 9000, 1, 8, false, false, 0},
      {"wav 24-bit", wav(3, 24, 9001), 0, 44, 1000, 3, 24, false, true, 0},
      {"wav 32-bit 8 ch", wav(8, 32, 9000), 0, 44, 281, 8, 32, false, true, 0},
      {"wav 9 channels", wav(9, 16, 9000), 2},
      {"wav 12-bit", container("RIFF", "WAVE", {{"fmt ", [] { auto f = fmt_chunk(1, 1, 16); f[14] = 12; f[12] = 2; return f; }()}, {"data", pseudo_random(9000, 1)}}, false), 2},
      {"wav 20-bit", container("RIFF", "WAVE", {{"fmt ", [] { auto f = fmt_chunk(1, 1, 24); f[14] = 20; return f; }()}, {"data", pseudo_random(9000, 1)}}, false), 2},
      {"wav 4095 frame bytes", container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 3, 8)}, {"data", pseudo_random(4095, 1)}, {"pad ", Bytes(5000, 0)}}, false), 2},
      {"wav 4096 frame bytes", container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 2, 16)}, {"data", pseudo_random(4096, 1)}, {"pad ", Bytes(5000, 0)}}, false), 0, 44, 1024, 2, 16, false, true, 0},
      {"wav float", wav(1, 32, 9000, 3), 2},
      {"wav later fmt wins", later_fmt, 0, 68, 1500, 2, 24, false, true, 0},
      {"wav data size 0", size0, 0, 44, 2251, 2, 16, false, true, 0},
      {"wav data size past the end", too_long, 0, 44, 2251, 2, 16, false, true, 0},
      {"wav odd chunk padded", odd, 0, 58, 9000, 1, 8, false, false, 0},
      {"wav data before fmt", data_first, 2},
      {"wav extensible PCM", ext_pcm, 0, 68, 2250, 2, 16, false, true, 0},
      {"wav extensible fmt of 24", ext_24, 2},
      {"wav extensible float", ext_float, 2},
      {"wav fmt of 14", short_fmt, 2},
      {"wav block align wrong", bad_align, 2},
      {"wav data is chunk 256", with_data_at(254), 0, 44 + 254 * 10, 4500, 1, 16, false, true, 0},
      {"wav data is chunk 257", [&] { auto cs = many; cs.push_back({"junk", Bytes(1, 0)}); cs.insert(cs.begin(), Chunk{"fmt ", fmt_chunk(1, 1, 16)}); cs.push_back({"data", pseudo_random(9000, 3)}); return container("RIFF", "WAVE", cs, false); }(), 2},
      {"aiff 16-bit", aiff16, 0, 12 + 8 + 18 + 16 + 6, 2500, 2, 16, true, true, 1},
      {"aiff 8-bit", aiff8, 0, 12 + 8 + 18 + 16, 9000, 1, 8, true, true, 1},
      {"aifc NONE", aifc_none, 0, 12 + 12 + 8 + 24 + 16, 5000, 1, 16, true, true, 1},
      {"aifc twos", aifc_twos, 0, 12 + 8 + 24 + 16, 5000, 1, 16, true, true, 1},
      {"aifc sowt", aifc_sowt, 2},
      {"aifc fl32", aifc_fl32, 2},
      {"aiff SSND before COMM", ssnd_first, 2},
      {"aiff frames past the data", aiff_short, 0, 12 + 8 + 18 + 16, 5000, 1, 16, true, true, 1},
      {"module M.K. order 0", mod4, 0, 2108, 10000, 1, 8, false, true, 2},
      {"module OCTA order 2", mod8, 0, 1084 + 3 * 256 * 8, 10000, 1, 8, false, true, 2},
      {"module samples under 4096", mod_small, 2},
      {"module behind BM", bm_mod, 2},
      {"module behind FORM ILBM", form_mod, 0, 2108, 10000, 1, 8, false, true, 2},
      {"module unknown signature", module("XXXX", 0, 5000, 20000), 2},
  };
  // pos starts non-zero so that the check really shows the probe left the descriptor at offset 0,
  // for rejected files as well.
  for (auto& c : cases) {
    std::uint64_t pos = 1;
    auto m = probe_bytes(c.file, &pos);
    EXPECT_EQ(pos, 0u) << c.name;
    ASSERT_EQ(int(m.kind), c.kind) << c.name;
    if (c.kind != 0) continue;
    EXPECT_EQ(m.data_offset, c.offset) << c.name;
    EXPECT_EQ(m.frames, c.frames) << c.name;
    EXPECT_EQ(m.channels, c.channels) << c.name;
    EXPECT_EQ(m.bits, c.bits) << c.name;
    EXPECT_EQ(m.big_endian, c.big) << c.name;
    EXPECT_EQ(m.signed8, c.is_signed) << c.name;
    EXPECT_EQ(int(m.format), c.format) << c.name;
  }
}

TEST(MediaProbe, PictureHeaders) {
  // Accepted cases need a 40-byte header, no compression, 8, 24 or 32 bpp, non-zero sizes, all
  // pixels inside the file and at least 4096 pixel bytes. A width of 3 at 24 bpp gives a stride of
  // 12. 40x40x24 has 4800 pixel bytes but is rejected because its whole file is 4854 bytes.
  struct Case {
    const char* name;
    Bytes file;
    int kind;
    std::uint32_t width = 0, height = 0, stride = 0;
    unsigned bpp = 0;
  } cases[] = {
      {"24-bit", bmp(100, 50, 24), 1, 100, 50, 300, 24},
      {"24-bit width 3", bmp(3, 3000, 24), 1, 3, 3000, 12, 24},
      {"24-bit top-down", bmp(100, -50, 24), 1, 100, 50, 300, 24},
      {"32-bit", bmp(64, 64, 32), 1, 64, 64, 256, 32},
      {"8-bit palette", bmp(101, 90, 8), 1, 101, 90, 104, 8},
      {"16-bit", bmp(100, 50, 16), 2},
      {"bitfields", bmp(100, 50, 32, 3), 2},
      {"RLE", bmp(100, 90, 8, 1), 2},
      {"core header of 12", bmp(100, 50, 24, 0, 12), 2},
      {"height 0", bmp(100, 0, 24, 0, 40, 20000), 2},
      {"width 0", bmp(0, 50, 24, 0, 40, 20000), 2},
      {"pixels past the end", bmp(100, 50, 24, 0, 40, 14000), 2},
      {"4092 pixel bytes", [] { auto b = bmp(4092, 1, 8); b.resize(9000); return b; }(), 2},
      {"4096 pixel bytes", [] { auto b = bmp(4096, 1, 8); b.resize(9000); return b; }(), 1, 4096, 1, 4096, 8},
      {"small file", bmp(40, 40, 24), 2},
  };
  for (auto& c : cases) {
    std::uint64_t pos = 1;
    auto m = probe_bytes(c.file, &pos);
    EXPECT_EQ(pos, 0u) << c.name;
    ASSERT_EQ(int(m.kind), c.kind) << c.name;
    if (c.kind != 1) continue;
    EXPECT_EQ(m.width, c.width) << c.name;
    EXPECT_EQ(m.height, c.height) << c.name;
    EXPECT_EQ(m.stride, c.stride) << c.name;
    EXPECT_EQ(m.bpp, c.bpp) << c.name;
    // The offsets follow from bmp(): 54 without a palette, 1078 with the 8-bit one.
    EXPECT_EQ(m.data_offset, c.bpp == 8 ? 1078u : 54u) << c.name;
    EXPECT_EQ(int(m.format), 3) << c.name;
  }
}

TEST(MediaProbe, PictureSizeLimitsOnSparseFiles) {
  // 256 MiB of pixels exactly, and one row more; the files are sparse, the probe reads headers only.
  TempDir t;
  struct Case {
    std::int32_t width, height;
    int kind;
  } cases[] = {{8192, 8192, 1}, {8192, -8192, 1}, {8192, 8193, 2}, {1 << 30, 2, 2}, {INT32_MAX, INT32_MIN, 2}};
  for (auto& c : cases) {
    // A 54-byte header with no pixels plus four zero bytes; width and height are then patched in
    // at 18 and 22 as raw little-endian int32 values.
    Bytes h = bmp(1, 1, 32, 0, 40, 0);
    put_u32(h, 0);
    std::memcpy(h.data() + 18, &c.width, 4);
    std::memcpy(h.data() + 22, &c.height, 4);
    write_file(t / "s.bmp", h);
    // The length is 54 + 8193 rows of 32768 bytes, so the 8193-row case still has its pixels
    // inside the file and is rejected by the 256 MiB cap alone.
    ASSERT_EQ(::truncate((t / "s.bmp").c_str(), off_t(54 + 268435456 + 32768)), 0);
    auto m = probe_path(t / "s.bmp");
    EXPECT_EQ(int(m.kind), c.kind) << c.width << "x" << c.height;
    if (c.kind == 1) {
      // Top-down pictures report a positive height, so stride * height is 8192 * 4 * 8192 for both
      // accepted cases.
      EXPECT_EQ(std::uint64_t(m.stride) * m.height, 268435456u);
    }
  }
}

// Writes sound files with Python's own writers and compares the probe with Python's readers.
TEST(MediaProbe, AgreesWithPythonSoundReaders) {
  REQUIRE_PROGRAM(kPython, "python3");
  TempDir t;
  // The script writes 3 kinds × 4 sample widths × 5 channel counts = 60 files, each with a
  // different frame count (9000 + 17n). It reads each back with the same module and prints "path
  // frames channels bits". The deprecation warning for aifc is silenced so stderr stays free of
  // it.
  const char* script = R"(
import sys, wave, warnings, random
warnings.simplefilter('ignore')
import aifc
random.seed(4)
out = sys.argv[1]
rows = []
n = 0
for kind in ('wav', 'aiff', 'aifc'):
    for width in (1, 2, 3, 4):
        for ch in (1, 2, 3, 6, 8):
            frames = 9000 + 17 * n
            name = f'{out}/{kind}-{width}-{ch}.{kind}'
            w = (wave if kind == 'wav' else aifc).open(name, 'wb')
            if kind == 'aiff': w.aiff()
            w.setnchannels(ch); w.setsampwidth(width); w.setframerate(22050)
            w.writeframes(random.randbytes(frames * ch * width))
            w.close()
            r = (wave if kind == 'wav' else aifc).open(name, 'rb')
            rows.append(f'{name} {r.getnframes()} {r.getnchannels()} {r.getsampwidth() * 8}')
            r.close()
            n += 1
print('\n'.join(rows))
)";
  auto r = run({kPython, "-c", script, t.path});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string name;
  std::uint64_t frames;
  unsigned channels, bits;
  int count = 0;
  while (lines >> name >> frames >> channels >> bits) {
    auto m = probe_path(name);
    // Both .aiff and .aifc names contain ".aif"; those are big-endian.
    bool big = name.find(".aif") != std::string::npos;
    ASSERT_EQ(int(m.kind), 0) << name;
    EXPECT_EQ(m.frames, frames) << name;
    EXPECT_EQ(m.channels, channels) << name;
    EXPECT_EQ(m.bits, bits) << name;
    EXPECT_EQ(m.big_endian, big) << name;
    // Only 8-bit WAV samples are unsigned; AIFF 8-bit and every wider width are signed.
    EXPECT_EQ(m.signed8, big || bits != 8) << name;
    // The samples end where the file's own frames end (Python writes nothing after them).
    struct stat st;
    ::stat(name.c_str(), &st);
    EXPECT_LE(m.data_offset + frames * channels * bits / 8, std::uint64_t(st.st_size)) << name;
    count++;
  }
  EXPECT_EQ(count, 60);
}

TEST(MediaProbe, AgreesWithPillowOnImageMagickBitmaps) {
  REQUIRE_PROGRAM(kPython, "python3-pil");
  std::string convert = find_convert();
  REQUIRE_PROGRAM(convert, "imagemagick");
  TempDir t;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int kind;
    unsigned bpp;
  } cases[] = {
      {"p24.bmp", {"-size", "123x77", "plasma:", "-seed", "2", "-type", "truecolor"}, 1, 24},
      {"p32.bmp", {"-size", "90x60", "gradient:red-blue", "-alpha", "set", "-define", "bmp3:alpha=true"}, 1, 32},
      {"p8.bmp", {"-size", "201x99", "gradient:", "-type", "palette", "-compress", "none"}, 1, 8},
      {"rle8.bmp", {"-size", "201x99", "gradient:", "-type", "palette", "-compress", "rle"}, 2, 0},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{convert};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The "BMP3:" prefix makes ImageMagick write the version 3 format with the 40-byte info header
    // that the probe accepts.
    argv.push_back(std::string("BMP3:") + (t / c.name));
    auto r = run(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    auto m = probe_path(t / c.name);
    ASSERT_EQ(int(m.kind), c.kind) << c.name;
    if (c.kind != 1) continue;
    EXPECT_EQ(m.bpp, c.bpp) << c.name;
    // Pillow's first tile entry holds the pixel data offset at index 2, compared against the
    // probe's data_offset.
    auto py = run({kPython, "-c",
                   "import sys\nfrom PIL import BmpImagePlugin as B\nfrom PIL import Image\n"
                   "im = Image.open(sys.argv[1]); print(im.size[0], im.size[1], im.tile[0][2])",
                   t / c.name});
    ASSERT_EQ(py.code, 0) << py.err;
    std::istringstream in(py.out);
    std::uint32_t w, h;
    std::uint64_t offset;
    in >> w >> h >> offset;
    EXPECT_EQ(m.width, w) << c.name;
    EXPECT_EQ(m.height, h) << c.name;
    EXPECT_EQ(m.data_offset, offset) << c.name;
  }
}

// An independent statement of the picture filter: planes, colour step, median-edge
// residuals, padding last.
const char* kMedPython = R"(
import sys
w, h, stride, bpp = map(int, sys.argv[3:7])
d = bpp // 8
rows = open(sys.argv[1], 'rb').read()
planes = [[rows[y * stride + x * d + k] for y in range(h) for x in range(w)] for k in range(d)]
if d >= 3:
    for i in range(w * h):
        planes[0][i] = (planes[0][i] - planes[1][i]) % 256
        planes[2][i] = (planes[2][i] - planes[1][i]) % 256
out = bytearray()
for v in planes:
    for y in range(h):
        for x in range(w):
            cur = v[y * w + x]
            if y == 0:
                p = 0 if x == 0 else v[x - 1]
            elif x == 0:
                p = v[(y - 1) * w]
            else:
                a, b, c = v[y * w + x - 1], v[(y - 1) * w + x], v[(y - 1) * w + x - 1]
                if c >= max(a, b): p = min(a, b)
                elif c <= min(a, b): p = max(a, b)
                else: p = a + b - c
            out.append((cur - p) % 256)
for y in range(h):
    out += rows[y * stride + w * d:(y + 1) * stride]
open(sys.argv[2], 'wb').write(out)
)";

// The C++ filter and the Python statement in kMedPython must produce identical bytes for every
// size, including 1-pixel-wide and 1-row pictures, and decoding must restore the rows together
// with their padding.
TEST(MedFilter, MatchesAnIndependentImplementationAndComesBack) {
  REQUIRE_PROGRAM(kPython, "python3");
  TempDir t;
  struct Case {
    std::uint32_t w, h;
    unsigned bpp;
  } cases[] = {{1, 9, 24}, {9, 1, 8}, {3, 5, 24}, {17, 13, 32}, {31, 7, 8}, {5, 6, 32}, {64, 3, 24}};
  for (auto& c : cases) {
    // The same 32-bit row rounding as bmp(); 17 pixels at 32 bpp give 68, 31 at 8 bpp give 32.
    std::uint32_t stride = ((c.w * c.bpp + 31) >> 3) & ~3u;
    Bytes rows = pseudo_random(std::size_t(stride) * c.h, c.w * 31 + c.h);
    // Smooth areas too, so ties and all three predictor branches are met.
    for (std::size_t i = 0; i < rows.size() / 2; i++) rows[i] = std::uint8_t((i % stride) / 3 + i / stride);
    ImageParams img{0, c.w, c.h, std::uint8_t(c.bpp), stride};
    Bytes ours = image_filter_encode(rows.data(), img);
    write_file(t / "rows", rows);
    // The script takes input path, output path, width, height, stride and bpp. It splits each
    // pixel's bytes into planes and, for three or more bytes, subtracts plane 1 from planes 0 and
    // 2 modulo 256. Each sample is predicted from its left neighbour on the first row (zero at the
    // origin), from above on the first column, and by the median-edge rule elsewhere, and each
    // row's padding is appended after all planes.
    auto r = run({kPython, "-c", kMedPython, t / "rows", t / "med", std::to_string(c.w), std::to_string(c.h),
                  std::to_string(stride), std::to_string(c.bpp)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ours, read_file(t / "med")) << c.w << "x" << c.h << "x" << c.bpp;
    EXPECT_EQ(image_filter_decode(ours.data(), img), rows) << c.w << "x" << c.h << "x" << c.bpp;
  }
}

// Worked ties: a = 10, b = 20 and c = 15 lie between, so the prediction is 10 + 20 − 15. c = 25 is
// at or above both, so min 10; c = 5 is at or below both, so max 20. A c equal to the larger picks
// the smaller and one equal to the smaller picks the larger. 0 + 255 − 128 gives 127.
TEST(MedFilter, PredictorTies) {
  // A 2×2 palette picture: above-left c, above b, left a; the last residual is X − prediction.
  struct Case {
    std::uint8_t a, b, c, predicted;
  } cases[] = {{10, 20, 15, 15}, {10, 20, 25, 10}, {10, 20, 20, 10}, {10, 20, 5, 20}, {10, 20, 10, 20},
               {7, 7, 0, 7},     {7, 7, 255, 7},   {20, 10, 10, 20}, {20, 10, 20, 10}, {0, 255, 128, 127}};
  for (auto& c : cases) {
    // Stride 4 with width 2 leaves 2 padding bytes per row: row 0 is c, b, AA, BB and row 1 is a,
    // X = 100, CC, DD.
    Bytes rows{c.c, c.b, 0xAA, 0xBB, c.a, 100, 0xCC, 0xDD};
    ImageParams img{0, 2, 2, 8, 4};
    Bytes f = image_filter_encode(rows.data(), img);
    // Residuals come first in raster order, so f[3] is X's; the four padding bytes follow in row
    // order.
    EXPECT_EQ(f[3], std::uint8_t(100 - c.predicted)) << int(c.a) << " " << int(c.b) << " " << int(c.c);
    EXPECT_EQ((Bytes{f[4], f[5], f[6], f[7]}), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(image_filter_decode(f.data(), img), rows);
  }
}

TEST(SoundSamples, ByteLayoutAndSignedValues) {
  // The third to sixth fields are channels, bits, big-endian and signed, as the cases below use
  // them.
  AudioParams le24{0, 0, 1, 24, false, true}, be24{0, 0, 1, 24, true, true};
  Bytes s{1, 2, 3};
  std::vector<std::uint32_t> run(1, 0);
  Bytes out;
  // One 24-bit mono frame gives three one-byte planes, least significant byte first: little-endian
  // input stays 1, 2, 3 and big-endian input is reversed.
  audio_shuffle(s.data(), le24, 1, false, run, out);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  audio_shuffle(s.data(), be24, 1, false, run, out);
  EXPECT_EQ(out, (Bytes{3, 2, 1}));

  struct Case {
    AudioParams a;
    Bytes pcm;
    std::vector<std::int64_t> values;
  } cases[] = {
      {{0, 0, 1, 8, false, false}, {0x00, 0xFF, 0x80}, {-128, 127, 0}},
      {{0, 0, 1, 8, false, true}, {0x00, 0xFF, 0x80}, {0, -1, -128}},
      {{0, 0, 1, 16, false, false}, {0xFF, 0xFF, 0x00, 0x80}, {-1, -32768}},
      {{0, 0, 1, 16, true, true}, {0x80, 0x00, 0x00, 0x01}, {-32768, 1}},
      {{0, 0, 1, 24, false, true}, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}, {8388607, -8388608}},
      {{0, 0, 1, 32, false, true}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}, {-1, -2147483648ll}},
      {{0, 0, 1, 32, true, true}, {0x7F, 0xFF, 0xFF, 0xFF}, {2147483647}},
  };
  for (auto& c : cases) {
    std::size_t frames = c.values.size();
    std::vector<std::vector<std::int64_t>> ch;
    pcm_to_channels(c.pcm.data(), c.a, frames, ch);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0], c.values) << int(c.a.bits);
    Bytes back;
    channels_to_pcm(ch, c.a, frames, back);
    EXPECT_EQ(back, c.pcm) << int(c.a.bits);
  }
  // Channels interleave frame by frame; the vectors are emptied before filling.
  AudioParams st{0, 0, 3, 16, false, true};
  Bytes pcm = pseudo_random(3 * 2 * 50, 8);
  std::vector<std::vector<std::int64_t>> ch(3, std::vector<std::int64_t>(9, 42));
  pcm_to_channels(pcm.data(), st, 50, ch);
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[2].size(), 50u);
  // Frame 4, channel 1 of a 3-channel 16-bit stream starts at byte (4 * 3 + 1) * 2 = 26, read
  // little-endian.
  EXPECT_EQ(ch[1][4], std::int16_t(pcm[(4 * 3 + 1) * 2] | (pcm[(4 * 3 + 1) * 2 + 1] << 8)));
  Bytes back;
  channels_to_pcm(ch, st, 50, back);
  EXPECT_EQ(back, pcm);
}

TEST(SoundSamples, ShuffleVectors) {
  AudioParams a16{0, 0, 1, 16, false, true};
  std::vector<std::uint32_t> run;
  Bytes out, back;
  // Shuf+Delta: 0x0001 then 0xFFFF are stored as 0x0001 and 0xFFFE.
  Bytes s{0x01, 0x00, 0xFF, 0xFF};
  audio_shuffle(s.data(), a16, 2, true, run, out);
  // Planes hold all low bytes then all high bytes: stored values 0x0001 and 0xFFFE give 01 FE | 00
  // FF. An empty running-value vector starts from zero, so the first value is kept as is.
  EXPECT_EQ(out, (Bytes{0x01, 0xFE, 0x00, 0xFF}));
  std::vector<std::uint32_t> run2;
  audio_unshuffle(out.data(), a16, 2, true, run2, back);
  EXPECT_EQ(back, s);
  // Two stereo 16-bit frames: planes are ch0 low, ch0 high, ch1 low, ch1 high.
  AudioParams st{0, 0, 2, 16, false, true};
  Bytes f{0x11, 0x12, 0x21, 0x22, 0x31, 0x32, 0x41, 0x42};
  run.clear();
  audio_shuffle(f.data(), st, 2, false, run, out);
  // Frame 0 is ch0 11 12, ch1 21 22 and frame 1 is ch0 31 32, ch1 41 42; each plane takes one byte
  // position of one channel across frames.
  EXPECT_EQ(out, (Bytes{0x11, 0x31, 0x12, 0x32, 0x21, 0x41, 0x22, 0x42}));
  // 8-bit mono: one plane, the bytes unchanged.
  AudioParams m8{0, 0, 1, 8, false, false};
  Bytes b = pseudo_random(100, 2);
  run.clear();
  audio_shuffle(b.data(), m8, 100, false, run, out);
  EXPECT_EQ(out, b);

  // Running values carry across groups, in both directions, for every layout.
  for (unsigned bits : {8u, 16u, 24u, 32u})
    for (unsigned ch : {1u, 2u, 5u, 8u})
      for (bool big : {false, true}) {
        AudioParams a{0, 0, std::uint8_t(ch), std::uint8_t(bits), big, true};
        std::size_t fb = ch * bits / 8;
        Bytes pcm = pseudo_random(fb * 700, bits * ch + big);
        std::vector<std::uint32_t> enc, dec, whole;
        Bytes all, part, piece;
        // Groups of 300, 300 and 100 frames. enc and dec keep their running values between calls,
        // so each group's first difference is taken from the previous group's last sample.
        for (std::size_t g = 0; g < 700; g += 300) {
          std::size_t n = std::min<std::size_t>(300, 700 - g);
          audio_shuffle(pcm.data() + g * fb, a, n, true, enc, part);
          audio_unshuffle(part.data(), a, n, true, dec, piece);
          all.insert(all.end(), piece.begin(), piece.end());
          if (g == 300) {
            // The first stored value of the second group is its difference from the first group's last.
            std::uint64_t first = 0, last = 0;
            // Rebuilds both samples of channel 0 as unsigned integers, reading big-endian bytes in
            // reverse.
            for (unsigned k = 0; k < bits / 8; k++) {
              unsigned bi = big ? bits / 8 - 1 - k : k;
              first |= std::uint64_t(pcm[300 * fb + bi]) << (8 * k);
              last |= std::uint64_t(pcm[299 * fb + bi]) << (8 * k);
            }
            std::uint64_t stored = 0;
            // Byte k of the first stored value is the first entry of plane k, each plane being n
            // bytes long.
            for (unsigned k = 0; k < bits / 8; k++) stored |= std::uint64_t(part[k * n]) << (8 * k);
            // Differences wrap at the sample width; 32 bits is special-cased because 1 << 32 is
            // not needed for the mask.
            std::uint64_t mask = bits == 32 ? 0xFFFFFFFFull : (1ull << bits) - 1;
            EXPECT_EQ(stored, (first - last) & mask);
          }
        }
        EXPECT_EQ(all, pcm) << bits << " " << ch << " " << big;
      }
}

TEST(MediaChoice, TwoPercentRuleAndOrder) {
  // A method is chosen only if its size is below 98% of raw: 979 of 1000 passes, 980 does not, and
  // 49 of 50 fails. Among passing sizes the smallest wins, and an equal size keeps the one listed
  // first. An empty list and a raw size of 0 give no choice.
  struct Case {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> sizes;
    std::uint64_t raw;
    std::optional<std::uint8_t> method;
  } cases[] = {
      {{{1, 980}}, 1000, std::nullopt},
      {{{1, 979}}, 1000, 1},
      {{{1, 49}}, 50, std::nullopt},
      {{{2, 500}, {3, 500}}, 1000, 2},
      {{{2, 600}, {3, 500}}, 1000, 3},
      {{{1, 500}, {2, 400}, {3, 400}}, 1000, 2},
      {{}, 1000, std::nullopt},
      {{{3, 0}}, 0, std::nullopt},
  };
  for (auto& c : cases) {
    MediaMeasurement mm;
    mm.sizes = c.sizes;
    mm.raw = c.raw;
    EXPECT_EQ(pick_media_method(mm), c.method) << c.raw;
  }
}

TEST(MediaChoice, SampleWindows) {
  TempDir t;
  auto measure = [&](const Bytes& file) {
    write_file(t / "m", file);
    int fd = ::open((t / "m").c_str(), O_RDONLY);
    auto m = probe_media_file(fd, file.size());
    auto mm = measure_media_methods(fd, m, 1);
    // Measuring must leave the descriptor rewound, like the probe.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
    return std::make_pair(m, mm);
  };
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t sample;
    std::vector<std::uint8_t> methods;
  } cases[] = {
      {"3 MiB whole", wav(2, 16, 3145728), 3145728, {1, 2, 3}},
      {"one frame more", wav(2, 16, 3145732), 3 * 786432, {1, 2, 3}},
      {"24-bit mono windows", wav(1, 24, 3145731), 3 * 786432, {1, 2, 3}},
      {"8-bit", wav(2, 8, 20000), 20000, {1, 3}},
      {"picture one row over 4 MiB", [] { auto b = bmp(1398102, 2, 24, 0, 40, 0); b.resize(54 + 2 * 4194308); return b; }(), 4194308, {1}},
      {"picture rows of 4 MiB", bmp(1000, 3000, 24), 1398 * 3000, {1}},
  };
  for (auto& c : cases) {
    auto [m, mm] = measure(c.file);
    ASSERT_NE(int(m.kind), 2) << c.name;
    ASSERT_TRUE(mm) << c.name;
    EXPECT_EQ(mm->sample_bytes, c.sample) << c.name;
    std::vector<std::uint8_t> got;
    for (auto& s : mm->sizes) got.push_back(s.first);
    EXPECT_EQ(got, c.methods) << c.name;
    EXPECT_GT(mm->raw, 0u) << c.name;
  }
}

TEST(MediaPayload, SourceReaderTexts) {
  TempDir t;
  write_file(t / "f", pseudo_random(1000, 1));
  int fd = ::open((t / "f").c_str(), O_RDONLY);
  Bytes buf(2000);
  // The reader expects 2000 bytes but the file holds 1000, which is reported as the file
  // shrinking.
  SourceReader shrunk{2000, fd, 0};
  auto s = read_source_exact(shrunk, buf.data(), 2000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(s.error().text(), "file became shorter while it was being archived");
  ::lseek(fd, 0, SEEK_SET);
  // Asking for 600 bytes when only 500 are allowed fails with a different text, after reading and
  // checksumming the 500 that were allowed.
  SourceReader allowed{500, fd, 0};
  s = read_source_exact(allowed, buf.data(), 600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed to fill whole buffer");
  EXPECT_EQ(allowed.crc, crc32_update(0, pseudo_random(1000, 1).data(), 500));
  ::close(fd);
}

TEST(MediaPayload, LayoutOfPictureAndSound) {
  TempDir t;
  // Picture: header, the filtered block, then the tail unchanged.
  Bytes pic = bmp(50, 90, 24);
  Bytes tail = pseudo_random(333, 4);
  pic.insert(pic.end(), tail.begin(), tail.end());
  // Sound: header, byte planes in groups of 32768 frames, the partial frame and chunks after.
  Bytes snd = container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 2, 16)}, {"data", pseudo_random(4 * 40000 + 3, 6)}, {"LIST", Bytes(9, 2)}}, false);
  for (auto* file : {&pic, &snd}) {
    write_file(t / "f", *file);
    int fd = ::open((t / "f").c_str(), O_RDONLY);
    auto m = probe_media_file(fd, file->size());
    ASSERT_NE(int(m.kind), 2);
    // Method 1 for the picture and method 3 (delta shuffle, as the expected planes below are built
    // with delta on) for the sound.
    std::uint8_t method = m.kind == 1 ? 1 : 3;
    SourceReader r{file->size(), fd, 0};
    VecWriter out;
    ASSERT_TRUE(encode_media_payload(r, file->size(), m, method, 1, out));
    ::close(fd);
    EXPECT_EQ(r.remaining, 0u);
    EXPECT_EQ(r.crc, crc32_update(0, file->data(), file->size()));
    // Neither filter changes the size: the payload is as long as the file.
    ASSERT_EQ(out.out.size(), file->size());
    Bytes expect(file->begin(), file->begin() + long(m.data_offset));
    if (m.kind == 1) {
      auto img = image_params_of(m);
      Bytes block = image_filter_encode(file->data() + m.data_offset, img);
      expect.insert(expect.end(), block.begin(), block.end());
      expect.insert(expect.end(), file->end() - 333, file->end());
    } else {
      auto a = audio_params_of(m);
      std::vector<std::uint32_t> run;
      Bytes planes;
      // The first group is 32768 frames starting at offset 44; the same run vector then carries
      // the running values into the second group of 7232 frames.
      audio_shuffle(file->data() + 44, a, 32768, true, run, planes);
      expect.insert(expect.end(), planes.begin(), planes.end());
      audio_shuffle(file->data() + 44 + 4 * 32768, a, 40000 - 32768, true, run, planes);
      expect.insert(expect.end(), planes.begin(), planes.end());
      expect.insert(expect.end(), file->begin() + 44 + 160000, file->end());
    }
    EXPECT_EQ(out.out, expect);
  }
}

// A smooth signal with a little noise, as PCM of any width and channel count.
Bytes smooth_pcm(std::size_t frames, unsigned channels, unsigned bits, bool big) {
  // A fixed seed makes every call with the same arguments return the same bytes.
  Bytes d;
  std::uint32_t x = 9;
  for (std::size_t i = 0; i < frames; i++)
    for (unsigned c = 0; c < channels; c++) {
      x = x * 1103515245u + 12345u;
      // A sine wave whose frequency grows with the channel index, at half amplitude, plus up to
      // 31/8192 of noise from the linear congruential generator.
      double v = std::sin(double(i) * 0.004 * (c + 1)) * 0.5 + double((x >> 16) % 32) / 8192.0;
      // Scaled to the largest positive value for the width; negative values keep their two's
      // complement bits, of which only bits / 8 low bytes are written.
      std::uint64_t s = std::uint64_t(std::int64_t(v * double((1ll << (bits - 1)) - 1)));
      // 8-bit PCM is unsigned, so the sign bit is flipped.
      if (bits == 8) s ^= 0x80;
      for (unsigned k = 0; k < bits / 8; k++) d.push_back(std::uint8_t(s >> (8 * (big ? bits / 8 - 1 - k : k))));
    }
  return d;
}

// The sound codec's payload: the header, then every group of 4096 frames as its length
// and its checked bytes, the last group short, then the tail; and the measurement counts
// exactly those group bytes, uncompressed.
TEST(MediaPayload, VacGroupsAndTheirMeasuredSize) {
  TempDir t;
  struct Case {
    const char* name;
    Bytes file;
    int effort;
  } cases[] = {
      {"16-bit stereo, two groups and 5 frames", container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 2, 16)}, {"data", smooth_pcm(8197, 2, 16, false)}, {"LIST", Bytes(7, 3)}}, false), 0},
      {"24-bit mono, one whole group", container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 1, 24)}, {"data", smooth_pcm(4096, 1, 24, false)}}, false), 1},
      {"8-bit three channels, one short group", container("RIFF", "WAVE", {{"fmt ", fmt_chunk(1, 3, 8)}, {"data", smooth_pcm(3000, 3, 8, false)}}, false), 2},
      {"big-endian 32-bit stereo", container("FORM", "AIFF", {{"COMM", comm(2, 4097, 32)}, {"SSND", [] { Bytes b(8, 0); auto d = smooth_pcm(4097, 2, 32, true); b.insert(b.end(), d.begin(), d.end()); return b; }()}}, true), 2},
  };
  for (auto& c : cases) {
    write_file(t / "f", c.file);
    int fd = ::open((t / "f").c_str(), O_RDONLY);
    auto m = probe_media_file(fd, c.file.size());
    ASSERT_EQ(int(m.kind), 0) << c.name;
    MeasuredSound kept;
    auto mm = measure_media_methods(fd, m, c.effort, &kept);
    ASSERT_TRUE(mm) << c.name;
    ASSERT_FALSE(mm->sizes.empty()) << c.name;
    ::lseek(fd, 0, SEEK_SET);
    SourceReader r{c.file.size(), fd, 0};
    VecWriter out;
    // A first payload is coded from scratch; the second one below is handed the groups kept during
    // measuring and must come out byte for byte the same.
    ASSERT_TRUE(encode_media_payload(r, c.file.size(), m, 1, c.effort, out)) << c.name;
    EXPECT_EQ(r.crc, crc32_update(0, c.file.data(), c.file.size())) << c.name;
    // The same payload from the groups the measurement coded.
    ::lseek(fd, 0, SEEK_SET);
    SourceReader again{c.file.size(), fd, 0};
    VecWriter taken;
    ASSERT_TRUE(encode_media_payload(again, c.file.size(), m, 1, c.effort, taken, &kept)) << c.name;
    ::close(fd);
    // Every group is taken from the measurement: 8197 frames give 3 groups, 4096 give 1, 3000 give
    // 1 and 4097 give 2.
    EXPECT_EQ(kept.reused, std::size_t((m.frames + 4095) / 4096)) << c.name;
    EXPECT_EQ(again.crc, r.crc) << c.name;
    EXPECT_EQ(taken.out, out.out) << c.name;
    const auto a = audio_params_of(m);
    const std::size_t fb = std::size_t(m.channels) * (m.bits / 8);
    Bytes expect(c.file.begin(), c.file.begin() + long(m.data_offset));
    std::uint64_t measured = 0;
    std::vector<std::vector<std::int64_t>> ch;
    Bytes pcm;
    for (std::uint64_t done = 0; done < m.frames;) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(4096, m.frames - done));
      const std::uint8_t* at = c.file.data() + m.data_offset + done * fb;
      pcm_to_channels(at, a, n, ch);
      auto g = vac::vac_encode_checked(ch, m.channels, m.bits, unsigned(c.effort));
      ASSERT_TRUE(g) << c.name;
      // Each group is stored as a 4-byte length written with put_u32, then the coded bytes.
      put_u32(expect, std::uint32_t(g->size()));
      expect.insert(expect.end(), g->begin(), g->end());
      // The measured size counts the length fields too, and must equal method 1's entry in the
      // measurement.
      measured += 4 + g->size();
      // Each group alone gives its frames back.
      auto back = vexarc::vac_decode_frame(g->data(), g->size(), m.channels, m.bits, n);
      ASSERT_TRUE(back) << c.name << ": " << back.error();
      channels_to_pcm(*back, a, n, pcm);
      EXPECT_EQ(pcm, Bytes(at, at + n * fb)) << c.name << " at frame " << done;
      done += n;
    }
    // The tail starts right after the last whole frame and runs to the end of the file.
    expect.insert(expect.end(), c.file.begin() + long(m.data_offset + m.frames * fb), c.file.end());
    EXPECT_EQ(out.out, expect) << c.name;
    EXPECT_EQ(mm->sizes.front(), (std::pair<std::uint8_t, std::uint64_t>{1, measured})) << c.name;
  }
}

// The VAC groups coded while measuring go into the payload only when the sound was measured
// whole, at the same effort, and only for groups whose samples the payload reads unchanged;
// the payload is always the one coded from the bytes read while writing.
TEST(MediaPayload, MeasuredGroupsAreTakenOnlyForUnchangedSamples) {
  TempDir t;
  auto sound = [](std::size_t frames, unsigned channels, unsigned bits, std::size_t junk = 0) {
    // Samples start at 44 without junk; with junk the header grows by 8 + junk bytes.
    std::vector<Chunk> chunks{{"fmt ", fmt_chunk(1, channels, bits), std::nullopt}};
    if (junk) chunks.push_back({"junk", Bytes(junk, 7), std::nullopt});
    chunks.push_back({"data", smooth_pcm(frames, channels, bits, false), std::nullopt});
    chunks.push_back({"LIST", Bytes(5, 1), std::nullopt});
    return container("RIFF", "WAVE", chunks, false);
  };
  struct Case {
    const char* name;
    Bytes file;
    int measured_at, written_at;   // efforts
    std::optional<std::size_t> changed;  // a sample byte changed after measuring
    std::size_t reused;
  } cases[] = {
      {"unchanged", sound(10000, 2, 16), 1, 1, std::nullopt, 3},
      {"first group changed", sound(10000, 2, 16), 1, 1, 44 + 17, 2},
      {"last frame changed", sound(10000, 2, 16), 1, 1, 44 + 4 * 10000 - 1, 2},
      {"tail changed only", sound(10000, 2, 16), 1, 1, 44 + 4 * 10000 + 8 + 2, 3},
      {"another effort", sound(10000, 2, 16), 0, 2, std::nullopt, 0},
      {"3 MiB measured whole", sound(786432, 2, 16), 0, 0, 44 + 3000000, 191},
      {"one frame more: windows", sound(786433, 2, 16), 0, 0, std::nullopt, 0},
      // A header of 65,532 bytes: the first group's length fills the first chunk.
      {"a length ends the first chunk", sound(5000, 1, 16, 65480), 2, 2, std::nullopt, 2},
  };
  for (auto& c : cases) {
    write_file(t / "f", c.file);
    int fd = ::open((t / "f").c_str(), O_RDONLY);
    auto m = probe_media_file(fd, c.file.size());
    ASSERT_EQ(int(m.kind), 0) << c.name;
    MeasuredSound kept;
    ASSERT_TRUE(measure_media_methods(fd, m, c.measured_at, &kept)) << c.name;
    ::close(fd);
    Bytes now = c.file;
    if (c.changed) {
      // Flipping bits with a non-zero mask always changes the byte.
      now[*c.changed] ^= 0x5A;
      write_file(t / "f", now);
    }
    fd = ::open((t / "f").c_str(), O_RDONLY);
    // Through chunk writers, whose chunk boundaries follow how the bytes are handed over.
    SourceReader plain{now.size(), fd, 0};
    VecWriter want;
    ChunkWriter want_chunks(want);
    // The reference payload is coded without the kept groups, so reuse can be checked against it.
    ASSERT_TRUE(encode_media_payload(plain, now.size(), m, 1, c.written_at, want_chunks)) << c.name;
    ASSERT_TRUE(want_chunks.finish());
    ::lseek(fd, 0, SEEK_SET);
    SourceReader r{now.size(), fd, 0};
    VecWriter got;
    ChunkWriter got_chunks(got);
    ASSERT_TRUE(encode_media_payload(r, now.size(), m, 1, c.written_at, got_chunks, &kept)) << c.name;
    ASSERT_TRUE(got_chunks.finish());
    ::close(fd);
    EXPECT_EQ(kept.reused, c.reused) << c.name;
    EXPECT_EQ(r.crc, crc32_update(0, now.data(), now.size())) << c.name;
    // Reused or not, the chunked output must be identical, including where its chunk boundaries
    // fall.
    EXPECT_TRUE(got.out == want.out) << c.name;
  }
}

TEST(MediaPayload, FilterHeadBytesAndNames) {
  MediaProbe s;
  s.kind = 0;
  s.data_offset = 0x0102;
  s.frames = 0x030405;
  s.channels = 2;
  s.bits = 24;
  s.big_endian = true;
  s.signed8 = true;
  // The sound parameters are data_offset as 8 little-endian bytes, frames as 8, then channels,
  // bits and a flags byte. The flags byte is 3 with big_endian and signed8 both set and 0 with
  // neither.
  EXPECT_EQ(media_filter_params(s), (Bytes{2, 1, 0, 0, 0, 0, 0, 0, 5, 4, 3, 0, 0, 0, 0, 0, 2, 24, 3}));
  s.big_endian = false;
  s.signed8 = false;
  EXPECT_EQ(media_filter_params(s).back(), 0);
  MediaProbe p;
  p.kind = 1;
  p.data_offset = 54;
  p.width = 0x0201;
  p.height = 7;
  p.bpp = 32;
  p.stride = 0x0804;
  // The picture parameters take 21 bytes: offset (8 bytes), width (4), height (4), bpp (1) and
  // stride (4), all little-endian.
  EXPECT_EQ(media_filter_params(p), (Bytes{54, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 7, 0, 0, 0, 32, 4, 8, 0, 0}));
  struct Name {
    std::uint8_t kind, method;
    const char* text;
  } names[] = {{1, 1, "VAC"}, {1, 2, "Shuffle"}, {1, 3, "Shuf+Delta"}, {2, 1, "MED"}, {3, 2, "Deflate recompressed"},
               {1, 4, "?"},   {2, 2, "?"},       {4, 1, "?"},          {0, 0, "?"}};
  for (auto& n : names) EXPECT_EQ(media_filter_name(n.kind, n.method), n.text);
  EXPECT_EQ(media_format_name(0), "WAV");
  EXPECT_EQ(media_format_name(3), "BMP");
}

TEST(MediaPayload, FormatSizeDecimal) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},          {999, "999 B"},          {1000, "1.00 KB"},        {12345, "12.3 KB"},
               {123456, "123 KB"},  {1500000, "1.50 MB"},    {999999, "1000 KB"},      {2500000000ull, "2.50 GB"},
               {5000000000000000ull, "5000 TB"}};
  for (auto& c : cases) EXPECT_EQ(format_size_decimal(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace vexarc
