// Cover pictures from files the usual tools write, checked with Pillow and djpeg, and the
// resampler against ImageMagick's Lanczos.
#include <gtest/gtest.h>

#include <cmath>

#include "archive_cmds/cover.hpp"
#include "archive_cmds/vex_testing.hpp"

namespace qv {
namespace {

using test::shell_quote;
using test::sh;

// A fixture that gives each test its own temporary home; files the tests write and read are named
// inside it through pic.
class CoverTest : public ::testing::Test {
 protected:
  std::string pic(const std::string& name) { return home.sub(name); }
  // The JPEG's facts as Pillow sees them.
  std::string pillow_facts(const std::string& jpeg_path) {
    // Runs Python with Pillow on the JPEG and prints one line: format, size, mode, chroma
    // sampling, JFIF version, density unit, density and the progressive flag. The tests compare
    // that line whole.
    return sh("/usr/bin/python3 -c " +
              shell_quote("import sys\nfrom PIL import Image, JpegImagePlugin\n"
                    "im = Image.open(sys.argv[1]); im.load()\n"
                    "print(im.format, im.size, im.mode, JpegImagePlugin.get_sampling(im), im.info.get('jfif_version'),"
                    " im.info.get('jfif_unit'), im.info.get('jfif_density'), im.info.get('progressive', 0))\n") +
              " " + shell_quote(jpeg_path));
  }
  test::TempHome home;
};

// Answers the path it wrote, so a call can sit inside an expression that needs the file's name.
std::string save(const std::string& path, const std::vector<std::uint8_t>& b) {
  test::write_file(path, std::string(b.begin(), b.end()));
  return path;
}

TEST_F(CoverTest, DecodesWhatTheToolsWrite) {
  QV_NEED_PROGRAM("convert", "imagemagick");
  QV_NEED_PROGRAM("cwebp", "webp");
  QV_NEED_PROGRAM("img2webp", "webp");
  QV_NEED_PROGRAM("djpeg", "libjpeg-turbo-progs");
  const std::string base = shell_quote(pic("base.png"));
  sh("convert -size 320x200 gradient:yellow-navy -draw 'circle 160,100 160,150' " + base);
  sh("cd " + shell_quote(home.path()) + " && convert base.png -quality 80 photo.jpg && convert base.png -alpha set "
     "-channel A -evaluate set 30% +channel alpha.png && convert base.png -colorspace Gray grey.png && "
     "convert base.png -depth 16 deep.png && convert base.png -colorspace Gray grey.jpg && "
     "convert -delay 10 base.png -negate base.png anim.gif && convert base.png BMP3:old.bmp && "
     "convert base.png pal.gif && cwebp -quiet base.png -o still.webp && "
     "convert base.png -negate neg.png && img2webp base.png neg.png -o anim.webp >/dev/null 2>&1 && "
     "cp photo.jpg photo.png");
  for (auto name : {"photo.jpg", "alpha.png", "grey.png", "deep.png", "grey.jpg", "anim.gif", "old.bmp", "pal.gif",
                    "still.webp", "anim.webp", "photo.png"}) {
    SCOPED_TRACE(name);
    auto j = prepare_cover_picture(pic(name));
    ASSERT_TRUE(j.ok()) << j.error();
    std::string out = save(pic(std::string(name) + ".cover.jpg"), *j);
    // Pillow reports sampling 0 for 4:4:4, so no chroma subsampling. It also reports JFIF 1.02,
    // unit 0, density 1×1 and a non-progressive file.
    EXPECT_EQ(pillow_facts(out), "JPEG (1024, 1024) RGB 0 (1, 2) 0 (1, 1) 0\n");
    // djpeg's header is "P6\n1024 1024\n255\n". Its first 15 bytes are "P6\n1024 1024\n25", and
    // the second line of those is the size.
    EXPECT_EQ(sh("djpeg -pnm " + shell_quote(out) + " | head -c 15 | head -2 | tail -1"), "1024 1024\n");
  }
}

// Builds a 64×64 picture that is red but fully transparent, then reads back the prepared cover.
TEST_F(CoverTest, TransparencyIsDroppedNotBlended) {
  // Fully transparent red stays red: the stored colour is kept, no background behind it.
  sh("/usr/bin/python3 -c " +
     shell_quote("import sys\nfrom PIL import Image\nImage.new('RGBA', (64, 64), (255, 0, 0, 0)).save(sys.argv[1])") + " " +
     shell_quote(pic("clear.png")));
  auto j = prepare_cover_picture(pic("clear.png"));
  ASSERT_TRUE(j.ok()) << j.error();
  // The cover is decoded again, so the red check below passes through one round of JPEG loss; that
  // is why the tolerances are loose.
  auto d = decode_picture(*j);
  ASSERT_TRUE(d.ok());
  // Offsets the middle pixel: row 512, column 512, three bytes per pixel.
  const std::uint8_t* m = d->pixels.data() + (512 * 1024 + 512) * 3;
  EXPECT_GT(m[0], 240);
  EXPECT_LT(m[1], 16);
  EXPECT_LT(m[2], 16);
}

TEST_F(CoverTest, Refusals) {
  QV_NEED_PROGRAM("convert", "imagemagick");
  sh("cd " + shell_quote(home.path()) + " && convert -size 40x30 xc:teal a.tif && convert -size 32x32 xc:teal a.ico");
  test::write_file(pic("cover.jpg"), "just some text\n");
  // A PNG signature followed by the start of its header chunk, cut off at 26 bytes. The decoder's
  // own reason must follow the fixed prefix.
  test::write_file(pic("cut.png"), std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x10\0\0\0\x10\x08\x02", 26));
  // A GIF header whose logical width is zero, which must give the empty-picture message and not a
  // decode failure.
  test::write_file(pic("zero.gif"), std::string("GIF89a\0\0\x10\0\0\0\0", 13));
  test::write_file(pic("empty"), "");
  struct Case {
    const char* file;
    std::string want;  // a prefix when it ends in ": "
  } cases[] = {
      {"a.tif", "This picture cannot be read: the TIFF format is not supported"},
      {"a.ico", "This picture cannot be read: the ICO format is not supported"},
      {"cover.jpg", "This picture cannot be read: the file is not a picture in a known format"},
      {"empty", "This picture cannot be read: the file is not a picture in a known format"},
      {"cut.png", "This picture cannot be read: "},
      {"zero.gif", "This picture is empty."},
      {"missing.png", "Cannot read '" + home.sub("missing.png") + "': No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    auto r = prepare_cover_picture(pic(c.file));
    ASSERT_FALSE(r.ok()) << c.file;
    // When want ends in ": ", rfind(want, 0) == 0 tests for a prefix. The next check then requires
    // some reason text after that prefix.
    if (c.want.size() > 2 && c.want.substr(c.want.size() - 2) == ": ") {
      EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.want.size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(r.error(), c.want) << c.file;
    }
  }
}

// The BMP file is exactly 64 MiB, so it gets past the size limit and is refused by the decoder
// because of the huge size in its header.
TEST_F(CoverTest, SixtyFourMebibyteBoundary) {
  // A BMP header naming far more pixels than the decoder may hold, padded to the size.
  std::string bmp(67108864, '\0');
  // A 54-byte BMP layout: "BM", file size and reserved fields left as zero, a pixel offset of 54
  // and a 40-byte info header. One plane and 24 bits per pixel follow the sizes.
  const unsigned char head[] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                0x00, 0x00, 0x01, 0x00,  // width 65536
                                0x00, 0x00, 0x01, 0x00,  // height 65536
                                1, 0, 24, 0};
  std::copy(head, head + sizeof head, bmp.begin());
  test::write_file(pic("edge.bmp"), bmp);
  auto r = prepare_cover_picture(pic("edge.bmp"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("This picture cannot be read: ", 0), 0u) << r.error();
  // One more byte makes the file 64 MiB + 1, which is refused by size before any decoding.
  bmp.push_back('\0');
  test::write_file(pic("over.bmp"), bmp);
  auto o = prepare_cover_picture(pic("over.bmp"));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "The picture is too large (at most 64 MB).");
}

// Each case scales the picture by max(1024/w, 1024/h) and crops the middle. For 3000×2000, s =
// 0.512 gives 1536×1024 and x0 = (1536 − 1024)/2 = 256. For 10000×1, s = 1024 gives 10240000×1024
// and x0 = 5119488.
TEST(CoverGeometry, ScaledSizesAndCrops) {
  struct Case {
    int w, h, sw, sh, x0, y0;
  } cases[] = {
      {3000, 2000, 1536, 1024, 256, 0}, {2000, 3000, 1024, 1536, 0, 256}, {100, 50, 2048, 1024, 512, 0},
      {1024, 1024, 1024, 1024, 0, 0},   {7, 7, 1024, 1024, 0, 0},         {5000, 5000, 1024, 1024, 0, 0},
      {10000, 1, 10240000, 1024, 5119488, 0},
  };
  for (auto& c : cases) {
    int sw, sh;
    cover_scaled_size(c.w, c.h, &sw, &sh);
    EXPECT_EQ(sw, c.sw) << c.w << "x" << c.h;
    EXPECT_EQ(sh, c.sh) << c.w << "x" << c.h;
    // A tall picture is centred vertically and any other is centred horizontally. A square gives 0
    // for both offsets.
    EXPECT_EQ(sh > sw ? 0 : (sw - 1024) / 2, c.x0);
    EXPECT_EQ(sh > sw ? (sh - 1024) / 2 : 0, c.y0);
  }
}

TEST_F(CoverTest, ElongatedPicturesStayCheap) {
  QV_NEED_PROGRAM("convert", "imagemagick");
  // 10000 × 1 would scale to ten million columns; only the kept window is computed.
  sh("convert -size 1x10000 gradient:white-black -rotate 90 " + shell_quote(pic("line.png")));
  auto j = prepare_cover_picture(pic("line.png"));
  ASSERT_TRUE(j.ok()) << j.error();
  auto d = decode_picture(*j);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->width, 1024);
  EXPECT_EQ(d->height, 1024);
  // The middle of a white-to-black line is mid grey, top to bottom.
  for (int y : {0, 511, 1023}) {
    // Reads the red byte of column 512 in row y. Every row comes from the same single source row,
    // so every row should hold the same grey.
    int v = d->pixels[std::size_t(y * 1024 + 512) * 3];
    EXPECT_NEAR(v, 128, 6) << y;
  }
}

// Passes when the mean absolute difference per byte, taken over all 1024×1024×3 bytes, is at most
// 2.
TEST_F(CoverTest, ResamplerMatchesImageMagickLanczos) {
  QV_NEED_PROGRAM("convert", "imagemagick");
  struct Case {
    const char* geometry;  // source size
    const char* resize;
    const char* crop;
  } cases[] = {
      {"1200x800", "1536x1024", "1024x1024+256+0"},  // reducing
      {"300x200", "1536x1024", "1024x1024+256+0"},   // enlarging
      {"400x900", "1024x2304", "1024x1024+0+640"},   // tall, enlarging
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.geometry);
    // The fixed seed makes the plasma the same on every run. Depth 8 makes the decoded source
    // match what ImageMagick resamples.
    sh("convert -seed 7 -size " + std::string(c.geometry) + " plasma:fractal -blur 0x1 -depth 8 " + shell_quote(pic("src.png")));
    // "!" forces the exact size. The raw rgb: output is rows top to bottom with three bytes per
    // pixel, the same layout as RgbPicture, so the two can be compared byte by byte.
    sh("convert " + shell_quote(pic("src.png")) + " -filter Lanczos -resize " + c.resize + "! -crop " + c.crop +
       " +repage -depth 8 rgb:" + shell_quote(pic("im.rgb")));
    auto bytes = test::read_file(pic("src.png"));
    auto src = decode_picture(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(src.ok()) << src.error();
    int sw, sh2;
    cover_scaled_size(src->width, src->height, &sw, &sh2);
    // This is the crop rule from the geometry test. For 400×900, s = 2.56 gives 1024×2304 and y0 =
    // 640, matching "+0+640".
    int x0 = sh2 > sw ? 0 : (sw - 1024) / 2, y0 = sh2 > sw ? (sh2 - 1024) / 2 : 0;
    RgbPicture ours = resample_window(*src, sw, sh2, x0, y0, 1024, 1024);
    std::string theirs = test::read_file(pic("im.rgb"));
    ASSERT_EQ(theirs.size(), ours.pixels.size());
    double sum = 0;
    for (std::size_t i = 0; i < theirs.size(); i++) sum += std::abs(int(std::uint8_t(theirs[i])) - int(ours.pixels[i]));
    EXPECT_LE(sum / double(theirs.size()), 2.0);
  }
}

TEST_F(CoverTest, JpegLayout) {
  RgbPicture p;
  p.width = p.height = 1024;
  p.pixels.resize(1024 * 1024 * 3);
  // i·31/7, truncated to a byte, gives a busy pattern so that every table gets used.
  for (std::size_t i = 0; i < p.pixels.size(); i++) p.pixels[i] = std::uint8_t(i * 31 / 7);
  auto j = encode_cover_jpeg(p);
  ASSERT_TRUE(j.ok());
  const auto& b = *j;
  // Segment order up to the scan.
  std::vector<std::string> order;
  std::size_t i = 2;
  ASSERT_EQ(b[0], 0xFF);
  ASSERT_EQ(b[1], 0xD8);
  std::vector<std::vector<std::uint8_t>> dqt;
  // A segment is FF, a marker byte, then a big-endian length that counts its own two bytes but not
  // the marker; the next segment therefore starts at i + 2 + len.
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    std::uint8_t m = b[i + 1];
    std::size_t len = (std::size_t(b[i + 2]) << 8) | b[i + 3];
    static const std::map<int, const char*> names = {{0xE0, "APP0"}, {0xC0, "SOF0"}, {0xDB, "DQT"}, {0xC4, "DHT"},
                                                     {0xDA, "SOS"}};
    order.push_back(names.count(m) ? names.at(m) : "other");
    // Keeps the DQT payload without its length field: the precision/id byte and the 64 entries.
    if (m == 0xDB) dqt.emplace_back(b.begin() + long(i) + 4, b.begin() + long(i) + 2 + long(len));
    // 0 and 1 are the DC tables 0 and 1; 16 and 17 are the AC tables, since the class sits in the
    // high nibble. Luminance comes first.
    if (m == 0xC4) order.back() += std::to_string(b[i + 4]);  // class and table id
    if (m == 0xE0) {
      // "JFIF\0", version 1.02, density unit 0.
      EXPECT_EQ(std::string(b.begin() + long(i) + 4, b.begin() + long(i) + 9), std::string("JFIF\0", 5));
      EXPECT_EQ(b[i + 9], 1);
      EXPECT_EQ(b[i + 10], 2);
      EXPECT_EQ(b[i + 11], 0);
    }
    if (m == 0xC0) {
      // Three components, each with id c+1 and sampling 1×1 (0x11). Y uses quantisation table 0
      // and both chroma components use table 1.
      EXPECT_EQ(b[i + 9], 3);
      for (int c = 0; c < 3; c++) {
        EXPECT_EQ(b[i + 10 + c * 3], c + 1);
        EXPECT_EQ(b[i + 11 + c * 3], 0x11);
        EXPECT_EQ(b[i + 12 + c * 3], c == 0 ? 0 : 1);
      }
    }
    // Stops at SOS, because the entropy-coded data after it carries no length fields.
    if (m == 0xDA) break;
    i += 2 + len;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"APP0", "SOF0", "DQT", "DQT", "DHT0", "DHT16", "DHT1", "DHT17", "SOS"}));
  // The standard tables scaled for quality 90, in zig-zag order as stored.
  static const int lum[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                              14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                              18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                              49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static const int chr[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                              99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  ASSERT_EQ(dqt.size(), 2u);
  for (int t = 0; t < 2; t++) {
    ASSERT_EQ(dqt[std::size_t(t)].size(), 65u);
    EXPECT_EQ(dqt[std::size_t(t)][0], t);
    for (int k = 0; k < 64; k++) {
      int q = (t == 0 ? lum : chr)[zigzag[k]];
      // Quality 90 scales each entry by 200 − 2·90 = 20 percent, rounded and clamped. For example,
      // lum[0] = 16 gives (320 + 50)/100 = 3.
      int want = std::clamp((q * 20 + 50) / 100, 1, 255);
      EXPECT_EQ(dqt[std::size_t(t)][std::size_t(k) + 1], want) << t << " " << k;
    }
  }
  QV_NEED_PROGRAM("djpeg", "libjpeg-turbo-progs");
  save(home.sub("layout.jpg"), b);
  // The PNM is a 17-byte header plus 1024·1024·3 = 3145728 pixel bytes, which makes 3145745.
  EXPECT_EQ(sh("djpeg -pnm " + shell_quote(home.sub("layout.jpg")) + " | wc -c"), "3145745\n");
}

}  // namespace
}  // namespace qv
