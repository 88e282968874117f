// Cover pictures: decoding by content, the Lanczos-3 resampler and the JPEG writer.
#include "archive_cmds/cover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "app/errors.hpp"

namespace qv {

namespace {

// 64 MiB cap on the picture file, checked from stat and again while reading.
constexpr std::uint64_t kFileLimit = 67108864;
// 512 MiB cap on a decoder's pixel buffer. over_limit applies it, and it is also handed to libjpeg
// and libpng as their own memory caps.
constexpr std::uint64_t kDecodeLimit = 536870912;
// Passed to jpeg_set_quality for every cover written.
constexpr int kQuality = 90;

// An errno value as the system's message followed by its number, for the "Cannot read" errors.
std::string io_display(int err) { return fmt::format("{} (os error {})", system_message(err), err); }

Err unreadable(const std::string& why) { return err("This picture cannot be read: " + why); }

// The decoder's buffer for w × h pixels of `channels` bytes must stay under the limit;
// checked from the header before anything is allocated.
std::optional<std::string> over_limit(std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
  // Example: 20000 × 20000 × 3 = 1.2e9 bytes exceeds 536870912, so that JPEG is refused before any
  // pixel is decoded.
  if (w * h * channels > kDecodeLimit)
    return fmt::format("a {} x {} picture needs more than the 512 MiB the decoder may use", w, h);
  return std::nullopt;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member, because jpeg_fail casts the library's err pointer back to the
  // whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's error_exit. It keeps the library's message in text, then jumps back
// to the setjmp in decode_jpeg or encode_cover_jpeg instead of returning.
void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}
// Warnings and trace messages are dropped.
void jpeg_quiet(j_common_ptr, int) {}

// After setjmp only memory reached through pointers set before it is changed: the
// picture lives on the heap so that a jump out of the decoder finds it intact.
Result<RgbPicture> decode_jpeg(const std::vector<std::uint8_t>& b) {
  auto held = std::make_unique<RgbPicture>();
  RgbPicture& pic = *held;
  jpeg_decompress_struct d;
  JpegError e;
  d.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_fail;
  e.mgr.emit_message = jpeg_quiet;
  e.text[0] = 0;
  // A libjpeg error lands here with its message. The decompressor is destroyed, and the heap
  // picture is freed by its unique_ptr.
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&d);
    return unreadable(e.text);
  }
  jpeg_create_decompress(&d);
  // Also caps libjpeg's own working memory at the decode limit.
  d.mem->max_memory_to_use = long(kDecodeLimit);
  jpeg_mem_src(&d, b.data(), (unsigned long)b.size());
  jpeg_read_header(&d, TRUE);
  if (d.image_width == 0 || d.image_height == 0) {
    jpeg_destroy_decompress(&d);
    return err("This picture is empty.");
  }
  // Three bytes per pixel, the size of the RGB buffer allocated below.
  if (auto l = over_limit(d.image_width, d.image_height, 3)) {
    jpeg_destroy_decompress(&d);
    return unreadable(*l);
  }
  // libjpeg converts the source colour space, such as YCbCr or greyscale, so that every output row
  // is width × 3 bytes.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  pic.width = int(d.output_width);
  pic.height = int(d.output_height);
  pic.pixels.resize(std::size_t(pic.width) * std::size_t(pic.height) * 3);
  // One scanline per call, written straight into its place in pic.pixels.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = pic.pixels.data() + std::size_t(d.output_scanline) * std::size_t(pic.width) * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return std::move(pic);
}

// ---- PNG ----

struct PngSource {
  // The encoded bytes and the read offset into them; text receives the last libpng error message.
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
  char text[256] = {0};
};

// libpng error handler. It copies the message, cut to 255 characters, then longjmps to the setjmp
// in decode_png.
void png_fail(png_structp p, png_const_charp msg) {
  auto* s = static_cast<PngSource*>(png_get_error_ptr(p));
  std::snprintf(s->text, sizeof s->text, "%s", msg);
  png_longjmp(p, 1);
}
void png_warning_quiet(png_structp, png_const_charp) {}

// A request past the end raises a libpng error, which leaves through png_fail rather than
// returning short data.
void png_read_memory(png_structp p, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
  if (s->bytes->size() - s->at < n) png_error(p, "the PNG data ends early");
  std::memcpy(out, s->bytes->data() + s->at, n);
  s->at += n;
}

Result<RgbPicture> decode_png(const std::vector<std::uint8_t>& b) {
  // Zero sides are refused by the library with its own words; the user gets ours.
  if (b.size() >= 24 && (std::memcmp(b.data() + 16, "\0\0\0\0", 4) == 0 || std::memcmp(b.data() + 20, "\0\0\0\0", 4) == 0))
    return err("This picture is empty.");
  PngSource src{&b};
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_fail, png_warning_quiet);
  if (!p) return unreadable("out of memory");
  png_infop info = png_create_info_struct(p);
  // Held lives on the heap for the same reason as the picture in decode_jpeg, so the rows and
  // pixels stay intact after a longjmp.
  struct Held {
    RgbPicture pic;
    std::vector<png_bytep> rows;
  };
  auto held = std::make_unique<Held>();
  RgbPicture& pic = held->pic;
  std::vector<png_bytep>& rows = held->rows;
  if (!info) {
    png_destroy_read_struct(&p, nullptr, nullptr);
    return unreadable("out of memory");
  }
  // Any libpng error after this point returns here with src.text set. Both structs are freed, and
  // held frees the buffers.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return unreadable(src.text);
  }
  png_set_read_fn(p, &src, png_read_memory);
  // Raises libpng's default width and height limits to the format's maximum. Size is policed by
  // over_limit instead, and each chunk allocation by the decode limit.
  png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(p, kDecodeLimit);
  png_read_info(p, info);
  png_uint_32 w = png_get_image_width(p, info), h = png_get_image_height(p, info);
  // The bound is eight bytes per pixel, the size of a 16-bit RGBA pixel.
  if (auto l = over_limit(w, h, 8)) {
    png_destroy_read_struct(&p, &info, nullptr);
    return unreadable(*l);
  }
  int type = png_get_color_type(p, info);
  // Transparency is dropped, never blended: a transparent pixel keeps its stored colour.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(p);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(p, info) < 8) png_set_expand_gray_1_2_4_to_8(p);
  if (png_get_bit_depth(p, info) == 16) png_set_scale_16(p);
  if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(p);
  // After these transforms every colour type reaches 8-bit RGB. For example, 16-bit grey with
  // alpha is scaled to 8 bits, loses its alpha, and has its grey copied into three channels.
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(p);
  // Lets png_read_image run all the interlace passes, so an interlaced picture comes out whole.
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  // After png_read_update_info each row must be exactly w × 3 bytes, or a libpng error jumps out
  // before the buffer is used.
  if (png_get_rowbytes(p, info) != std::size_t(w) * 3) png_error(p, "unexpected row layout");
  pic.width = int(w);
  pic.height = int(h);
  pic.pixels.resize(std::size_t(w) * h * 3);
  rows.resize(h);
  // Row pointers into the one contiguous buffer, top to bottom.
  for (png_uint_32 y = 0; y < h; y++) rows[y] = pic.pixels.data() + std::size_t(y) * w * 3;
  png_read_image(p, rows.data());
  png_destroy_read_struct(&p, &info, nullptr);
  return std::move(pic);
}

// ---- GIF (first frame on its logical screen) ----

struct GifSource {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};

// Near the end of the data it returns fewer bytes than asked, down to 0.
int gif_read_memory(GifFileType* g, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  std::size_t k = std::min<std::size_t>(std::size_t(n), s->bytes->size() - s->at);
  std::memcpy(out, s->bytes->data() + s->at, k);
  s->at += k;
  return int(k);
}

// GifErrorString can give null for a code it does not know; then the number itself is named.
std::string gif_reason(int code) {
  const char* t = GifErrorString(code);
  return t ? t : fmt::format("GIF error {}", code);
}

Result<RgbPicture> decode_gif(const std::vector<std::uint8_t>& b) {
  GifSource src{&b};
  int code = 0;
  GifFileType* g = DGifOpen(&src, gif_read_memory, &code);
  if (!g) return unreadable(gif_reason(code));
  // Closes the GIF handle on every return below, including each error return.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e;
      DGifCloseFile(g, &e);
    }
  } closer{g};
  // The logical screen size becomes the output size, and the first frame is painted onto it.
  int sw = g->SWidth, sh = g->SHeight;
  if (sw <= 0 || sh <= 0) return err("This picture is empty.");
  // Checked at 4 bytes per pixel before any frame is read.
  if (auto l = over_limit(std::uint64_t(sw), std::uint64_t(sh), 4)) return unreadable(*l);
  // The palette index to skip, taken from a graphics control block seen before the first image; -1
  // when none is seen.
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return unreadable(gif_reason(g->Error));
    if (rt == TERMINATE_RECORD_TYPE) return unreadable("the GIF file holds no picture");
    if (rt == EXTENSION_RECORD_TYPE) {
      int ext_code;
      GifByteType* ext;
      if (DGifGetExtension(g, &ext_code, &ext) == GIF_ERROR) return unreadable(gif_reason(g->Error));
      // ext[0] is the block's byte count; DGifExtensionToGCB needs at least 4.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // Drains the extension's remaining sub-blocks; ext becomes null at its end.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return unreadable(gif_reason(g->Error));
      }
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return unreadable(gif_reason(g->Error));
    const GifImageDesc& d = g->Image;
    // A local colour table takes precedence over the global one.
    ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map) return unreadable("the GIF file has no colour table");
    if (d.Width <= 0 || d.Height <= 0) return err("This picture is empty.");
    // One index byte per pixel of the frame's own rectangle.
    if (auto l = over_limit(std::uint64_t(d.Width), std::uint64_t(d.Height), 1)) return unreadable(*l);
    std::vector<GifPixelType> idx(std::size_t(d.Width) * std::size_t(d.Height));
    if (d.Interlace) {
      // The four interlace passes read every 8th row from 0, every 8th from 4, every 4th from 2,
      // then every 2nd from 1. Each line is stored at its final row, so idx ends in top-to-bottom
      // order.
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++)
        for (int y = start[pass]; y < d.Height; y += step[pass])
          if (DGifGetLine(g, idx.data() + std::size_t(y) * d.Width, d.Width) == GIF_ERROR)
            return unreadable(gif_reason(g->Error));
    } else {
      for (int y = 0; y < d.Height; y++)
        if (DGifGetLine(g, idx.data() + std::size_t(y) * d.Width, d.Width) == GIF_ERROR)
          return unreadable(gif_reason(g->Error));
    }
    RgbPicture pic;
    pic.width = sw;
    pic.height = sh;
    // The screen starts black, so uncovered area stays 0,0,0.
    pic.pixels.assign(std::size_t(sw) * std::size_t(sh) * 3, 0);
    for (int y = 0; y < d.Height; y++) {
      int cy = d.Top + y;
      // Parts of the frame outside the logical screen are clipped.
      if (cy < 0 || cy >= sh) continue;
      for (int x = 0; x < d.Width; x++) {
        int cx = d.Left + x;
        if (cx < 0 || cx >= sw) continue;
        int i = idx[std::size_t(y) * d.Width + x];
        // A transparent index, or one beyond the colour table, leaves the pixel black.
        if (i == transparent || i >= map->ColorCount) continue;
        std::uint8_t* o = pic.pixels.data() + (std::size_t(cy) * sw + cx) * 3;
        o[0] = map->Colors[i].Red;
        o[1] = map->Colors[i].Green;
        o[2] = map->Colors[i].Blue;
      }
    }
    // Only the first image is returned; any later records are never read.
    return pic;
  }
}

// ---- WebP (first frame of an animation) ----

std::string webp_reason(VP8StatusCode c) {
  switch (c) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "the WebP data is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "the WebP file uses an unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding was suspended";
    case VP8_STATUS_USER_ABORT: return "decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the WebP data ends early";
    default: return "the WebP data cannot be decoded";
  }
}

Result<RgbPicture> decode_webp(const std::vector<std::uint8_t>& b) {
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(b.data(), b.size(), &f);
  if (st != VP8_STATUS_OK) return unreadable(webp_reason(st));
  if (f.width <= 0 || f.height <= 0) return err("This picture is empty.");
  if (auto l = over_limit(std::uint64_t(f.width), std::uint64_t(f.height), 4)) return unreadable(*l);
  RgbPicture pic;
  pic.width = f.width;
  pic.height = f.height;
  pic.pixels.resize(std::size_t(f.width) * std::size_t(f.height) * 3);
  // A still picture decodes straight into the RGB buffer, with a stride of width × 3.
  if (!f.has_animation) {
    if (!WebPDecodeRGBInto(b.data(), b.size(), pic.pixels.data(), pic.pixels.size(), f.width * 3))
      return unreadable("the WebP data is damaged");
    return pic;
  }
  WebPData data{b.data(), b.size()};
  WebPAnimDecoderOptions opt;
  if (!WebPAnimDecoderOptionsInit(&opt)) return unreadable("the WebP decoder cannot start");
  // The animation decoder composes frames onto an RGBA canvas; the alpha byte is dropped in the
  // copy below.
  opt.color_mode = MODE_RGBA;
  opt.use_threads = 0;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opt);
  if (!dec) return unreadable("the WebP animation is damaged");
  std::uint8_t* frame = nullptr;
  int ts = 0;
  bool ok = WebPAnimDecoderGetNext(dec, &frame, &ts);
  if (ok) {
    WebPAnimInfo info;
    // The first frame is used only if its canvas matches the size the buffer was made for.
    ok = WebPAnimDecoderGetInfo(dec, &info) && int(info.canvas_width) == f.width && int(info.canvas_height) == f.height;
  }
  if (ok)
    for (std::size_t i = 0, n = std::size_t(f.width) * std::size_t(f.height); i < n; i++)
      std::memcpy(pic.pixels.data() + i * 3, frame + i * 4, 3);
  // The decoder owns frame, so it is deleted only after the copy.
  WebPAnimDecoderDelete(dec);
  if (!ok) return unreadable("the first frame of the WebP animation is damaged");
  return pic;
}

// ---- BMP ----

Result<RgbPicture> decode_bmp(const std::vector<std::uint8_t>& b) {
  // stb_image takes an int length, so larger buffers are refused first.
  if (b.size() > 0x7fffffff) return unreadable("the BMP file is too large");
  int w = 0, h = 0, comp = 0;
  // Reads only the header, so the limit check runs before any pixels are decoded.
  if (!stbi_info_from_memory(b.data(), int(b.size()), &w, &h, &comp)) return unreadable(stbi_failure_reason());
  if (w <= 0 || h <= 0) return err("This picture is empty.");
  if (auto l = over_limit(std::uint64_t(w), std::uint64_t(h), 4)) return unreadable(*l);
  // The final 3 asks for RGB output whatever channel count the file has.
  stbi_uc* px = stbi_load_from_memory(b.data(), int(b.size()), &w, &h, &comp, 3);
  if (!px) return unreadable(stbi_failure_reason());
  RgbPicture pic;
  pic.width = w;
  pic.height = h;
  pic.pixels.assign(px, px + std::size_t(w) * std::size_t(h) * 3);
  stbi_image_free(px);
  return pic;
}

// ---- the resampler ----

double lanczos3(double x) {
  // Lanczos kernel with a = 3. sinc(x)·sinc(x/3) is written as 3·sin(πx)·sin(πx/3)/(πx)², and the
  // kernel is zero for |x| ≥ 3. Near 0 it returns the limit 1, which avoids 0/0.
  x = std::fabs(x);
  if (x >= 3.0) return 0.0;
  if (x < 1e-12) return 1.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of out positions [first, first + count) of an in_size → out_size scaling.
struct Taps {
  // start[i] is the first source sample of output i, and count[i] is how many samples it uses.
  // weights has width slots per output, of which the first count[i] are filled.
  std::vector<int> start, count;
  std::vector<float> weights;  // `width` per position
  int width = 0;
};

// When shrinking (scale > 1), the kernel is stretched by scale so each output covers every source
// sample under it. When enlarging, it stays at 3 samples each side. Example, 1000 → 500: scale 2,
// support 6, width 14. Output 0 has centre 1, lo = floor(-4.5) = -5 clamped to 0, hi = floor(7.5)
// = 7, so n = 7. Its weights are normalised to sum 1.
Taps make_taps(int in_size, int out_size, int first, int count) {
  Taps t;
  const double scale = double(in_size) / double(out_size);
  const double fs = std::max(scale, 1.0);
  const double support = 3.0 * fs;
  t.width = int(std::ceil(support)) * 2 + 2;
  t.start.resize(std::size_t(count));
  t.count.resize(std::size_t(count));
  t.weights.assign(std::size_t(count) * std::size_t(t.width), 0.0f);
  std::vector<double> w(std::size_t(t.width));
  for (int i = 0; i < count; i++) {
    // Output i's centre in source coordinates. The +0.5 in the kernel argument below measures each
    // source sample at its centre too.
    const double center = (double(first + i) + 0.5) * scale;
    int lo = int(std::floor(center - support + 0.5));
    int hi = int(std::floor(center + support + 0.5));
    lo = std::max(lo, 0);
    hi = std::min(hi, in_size);
    if (hi <= lo) {  // a far edge: the nearest sample stands alone
      lo = std::clamp(int(center), 0, in_size - 1);
      hi = lo + 1;
    }
    // Capped at width, so a span never overruns its weight slots.
    int n = std::min(hi - lo, t.width);
    double sum = 0;
    for (int k = 0; k < n; k++) {
      w[std::size_t(k)] = lanczos3((double(lo + k) - center + 0.5) / fs);
      sum += w[std::size_t(k)];
    }
    t.start[std::size_t(i)] = lo;
    t.count[std::size_t(i)] = n;
    float* o = t.weights.data() + std::size_t(i) * std::size_t(t.width);
    // If the weights cancel to a zero sum, the first sample takes all the weight.
    for (int k = 0; k < n; k++) o[k] = float(sum != 0 ? w[std::size_t(k)] / sum : (k == 0 ? 1.0 : 0.0));
  }
  return t;
}

template <class F>
void parallel_rows(int n, F&& f) {
  // Between 1 and 8 threads. A hardware_concurrency of 0 becomes 1.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // Fewer than 64 rows run on the calling thread.
  if (n < 64 || threads == 1) {
    f(0, n);
    return;
  }
  std::vector<std::thread> pool;
  // Equal blocks, rounded up. For example, 100 rows on 8 threads gives blocks of 13, and the last
  // block, 91–99, holds 9 rows.
  int per = (n + int(threads) - 1) / int(threads);
  // Each thread gets a disjoint [s, end) range, and all threads are joined before returning, so f
  // may capture locals by reference.
  for (int s = 0; s < n; s += per) pool.emplace_back([&, s] { f(s, std::min(n, s + per)); });
  for (auto& t : pool) t.join();
}

// ---- JPEG writing ----

struct JpegSink {
  // jpeg_mem_dest allocates and grows data. The destructor frees it on every return, including the
  // one after the error jump.
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~JpegSink() { std::free(data); }
};

// The segments before the scan, with both quantisation tables moved behind the frame
// header; the scan and what follows stay as written.
std::vector<std::uint8_t> tables_after_frame(const std::uint8_t* p, std::size_t n) {
  // The offset of one segment, its total length including marker and length bytes, and its marker
  // byte.
  struct Seg {
    std::size_t at, len;
    std::uint8_t marker;
  };
  std::vector<Seg> segs;
  // Skips the 2-byte start-of-image marker. The loop stops at the start-of-scan marker 0xDA, at a
  // byte that is not 0xFF, or at a segment that runs past the end.
  std::size_t i = 2;
  while (i + 4 <= n && p[i] == 0xFF && p[i + 1] != 0xDA) {
    // The big-endian length counts its own two bytes but not the marker, hence the +2. For
    // example, bytes 00 43 give 67 + 2 = 69.
    std::size_t len = 2 + ((std::size_t(p[i + 2]) << 8) | p[i + 3]);
    if (i + len > n) break;
    segs.push_back({i, len, p[i + 1]});
    i += len;
  }
  std::vector<std::uint8_t> out(p, p + 2);
  out.reserve(n);
  std::vector<Seg> order;
  for (auto& s : segs)
    if (s.marker != 0xDB) order.push_back(s);
  // 0xC0 is the baseline frame header. Every 0xDB quantisation segment is put right after it, in
  // its written order.
  auto sof = std::find_if(order.begin(), order.end(), [](const Seg& s) { return s.marker == 0xC0; });
  if (sof != order.end()) {
    std::vector<Seg> dqt;
    for (auto& s : segs)
      if (s.marker == 0xDB) dqt.push_back(s);
    order.insert(sof + 1, dqt.begin(), dqt.end());
  } else {
    // Without a baseline frame header, the segments keep their written order.
    order = segs;
  }
  for (auto& s : order) out.insert(out.end(), p + s.at, p + s.at + s.len);
  // Everything from the scan onward, and any bytes the loop could not parse, is copied unchanged.
  out.insert(out.end(), p + i, p + n);
  return out;
}

}  // namespace

// The larger of the two ratios is used, so the shorter side becomes kCoverSide and the longer side
// at least that. For example, a 4S × 2S picture with S = kCoverSide gets s = 1/2 and becomes 2S ×
// S. Each side is at least 1.
void cover_scaled_size(int w, int h, int* out_w, int* out_h) {
  const double s = std::max(double(kCoverSide) / double(w), double(kCoverSide) / double(h));
  *out_w = std::max(1, int(std::llround(double(w) * s)));
  *out_h = std::max(1, int(std::llround(double(h) * s)));
}

// Scales src as if to scale_w × scale_h, but computes only the out_w × out_h window at (x0, y0).
// It filters horizontally first, into floats, then vertically, then rounds and clamps to 0–255.
RgbPicture resample_window(const RgbPicture& src, int scale_w, int scale_h, int x0, int y0, int out_w, int out_h) {
  const Taps tx = make_taps(src.width, scale_w, x0, out_w);
  const Taps ty = make_taps(src.height, scale_h, y0, out_h);
  // Only the source rows the output rows reach are scaled across.
  int r0 = src.height, r1 = 0;
  for (int i = 0; i < out_h; i++) {
    r0 = std::min(r0, ty.start[std::size_t(i)]);
    r1 = std::max(r1, ty.start[std::size_t(i)] + ty.count[std::size_t(i)]);
  }
  const int rows = r1 - r0;
  // Holds the horizontally filtered source rows r0 to r1-1 at output width. They stay in float so
  // the vertical pass sums unrounded values.
  std::vector<float> mid(std::size_t(rows) * std::size_t(out_w) * 3);
  parallel_rows(rows, [&](int a, int b) {
    for (int r = a; r < b; r++) {
      const std::uint8_t* in = src.pixels.data() + std::size_t(r0 + r) * std::size_t(src.width) * 3;
      float* o = mid.data() + std::size_t(r) * std::size_t(out_w) * 3;
      for (int x = 0; x < out_w; x++) {
        const float* w = tx.weights.data() + std::size_t(x) * std::size_t(tx.width);
        const std::uint8_t* s = in + std::size_t(tx.start[std::size_t(x)]) * 3;
        float c0 = 0, c1 = 0, c2 = 0;
        for (int k = 0, n = tx.count[std::size_t(x)]; k < n; k++, s += 3) {
          c0 += w[k] * s[0];
          c1 += w[k] * s[1];
          c2 += w[k] * s[2];
        }
        o[x * 3] = c0;
        o[x * 3 + 1] = c1;
        o[x * 3 + 2] = c2;
      }
    }
  });
  RgbPicture out;
  out.width = out_w;
  out.height = out_h;
  out.pixels.resize(std::size_t(out_w) * std::size_t(out_h) * 3);
  parallel_rows(out_h, [&](int a, int b) {
    // Each thread has its own accumulator row.
    std::vector<float> acc(std::size_t(out_w) * 3);
    for (int y = a; y < b; y++) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const float* w = ty.weights.data() + std::size_t(y) * std::size_t(ty.width);
      for (int k = 0, n = ty.count[std::size_t(y)]; k < n; k++) {
        const float* m = mid.data() + std::size_t(ty.start[std::size_t(y)] - r0 + k) * std::size_t(out_w) * 3;
        const float wk = w[k];
        for (std::size_t i = 0; i < acc.size(); i++) acc[i] += wk * m[i];
      }
      std::uint8_t* o = out.pixels.data() + std::size_t(y) * std::size_t(out_w) * 3;
      // The negative lobes of Lanczos can push sums below 0 or above 255, hence the clamp after
      // rounding.
      for (std::size_t i = 0; i < acc.size(); i++) o[i] = std::uint8_t(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
  });
  return out;
}

Result<RgbPicture> decode_picture(const std::vector<std::uint8_t>& b) {
  // True if b holds the n bytes of sig at offset at; input too short never matches.
  auto starts = [&](const char* sig, std::size_t n, std::size_t at = 0) {
    return b.size() >= at + n && std::memcmp(b.data() + at, sig, n) == 0;
  };
  // The format is chosen from the leading bytes alone.
  if (starts("\xFF\xD8\xFF", 3)) return decode_jpeg(b);
  if (starts("\x89PNG\r\n\x1A\n", 8)) return decode_png(b);
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return decode_gif(b);
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return decode_webp(b);
  if (starts("BM", 2)) return decode_bmp(b);
  // These formats are recognised only so the error can name them; none of them is decoded.
  static const struct {
    const char* sig;
    std::size_t len, at;
    const char* name;
  } others[] = {
      {"II*\0", 4, 0, "TIFF"},          {"MM\0*", 4, 0, "TIFF"},      {"\0\0\1\0", 4, 0, "ICO"},
      {"\0\0\2\0", 4, 0, "CUR"},        {"8BPS", 4, 0, "PSD"},        {"qoif", 4, 0, "QOI"},
      {"DDS ", 4, 0, "DDS"},            {"#?RADIANCE", 10, 0, "HDR"}, {"\x76\x2F\x31\x01", 4, 0, "OpenEXR"},
      {"farbfeld", 8, 0, "farbfeld"},   {"ftypavif", 8, 4, "AVIF"},   {"ftypheic", 8, 4, "HEIF"},
  };
  for (auto& o : others)
    if (starts(o.sig, o.len, o.at)) return unreadable(fmt::format("the {} format is not supported", o.name));
  return unreadable("the file is not a picture in a known format");
}

Result<std::vector<std::uint8_t>> encode_cover_jpeg(const RgbPicture& pic) {
  jpeg_compress_struct c;
  JpegError e;
  JpegSink sink;
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_fail;
  e.mgr.emit_message = jpeg_quiet;
  e.text[0] = 0;
  // A libjpeg error during compression lands here. The sink's destructor frees any output already
  // written.
  if (setjmp(e.jump)) {
    jpeg_destroy_compress(&c);
    return err(std::string("The cover could not be written: ") + e.text);
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &sink.data, &sink.size);
  c.image_width = JDIMENSION(pic.width);
  c.image_height = JDIMENSION(pic.height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kQuality, TRUE);
  // Sampling factor 1 on every component, so there is no chroma subsampling.
  for (int i = 0; i < c.num_components; i++) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  // Uses the standard Huffman tables rather than tables optimised per image.
  c.optimize_coding = FALSE;
  // A JFIF 1.02 header with no density unit and a 1:1 pixel aspect.
  c.write_JFIF_header = TRUE;
  c.JFIF_major_version = 1;
  c.JFIF_minor_version = 2;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // The const_cast only fits libjpeg's row type; the compressor reads these rows.
    JSAMPROW row = const_cast<JSAMPROW>(pic.pixels.data() + std::size_t(c.next_scanline) * std::size_t(pic.width) * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The finished JPEG has its quantisation tables moved behind the frame header before it is
  // returned.
  return tables_after_frame(sink.data, sink.size);
}

Result<std::vector<std::uint8_t>> prepare_cover_picture(const std::string& path) {
  struct stat st;
  // stat comes first, so a file over the limit is refused before it is opened.
  if (::stat(path.c_str(), &st) != 0) return err(fmt::format("Cannot read '{}': {}", path, io_display(errno)));
  if (std::uint64_t(st.st_size) > kFileLimit) return err("The picture is too large (at most 64 MB).");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("Cannot read '{}': {}", path, io_display(errno)));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t(st.st_size) + 1);
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      int e = errno;
      ::close(fd);
      return err(fmt::format("Cannot read '{}': {}", path, io_display(e)));
    }
    if (k == 0) break;
    bytes.insert(bytes.end(), buf, buf + k);
    if (bytes.size() > kFileLimit) {  // it grew since it was measured
      ::close(fd);
      return err("The picture is too large (at most 64 MB).");
    }
  }
  ::close(fd);
  QV_TRY(pic, decode_picture(bytes));
  if (pic.width <= 0 || pic.height <= 0) return err("This picture is empty.");
  // The file bytes are released before resampling, since only the decoded picture is needed from
  // here on.
  bytes = {};
  int sw, sh;
  cover_scaled_size(pic.width, pic.height, &sw, &sh);
  // The window is centred on the longer axis. For example, sw = 2S and sh = S give x0 = S/2 and y0
  // = 0.
  const int x0 = sh > sw ? 0 : (sw - kCoverSide) / 2;
  const int y0 = sh > sw ? (sh - kCoverSide) / 2 : 0;
  // The result is a kCoverSide × kCoverSide square, handed to the JPEG writer.
  RgbPicture square = resample_window(pic, sw, sh, x0, y0, kCoverSide, kCoverSide);
  return encode_cover_jpeg(square);
}

}  // namespace qv
