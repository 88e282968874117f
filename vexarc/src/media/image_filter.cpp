// The median-edge picture filter. Both directions work straight between the row layout
// and the filtered block (residual planes, then the row padding), so neither needs plane
// buffers of its own besides its input and output.
#include <algorithm>

#include "media/media.hpp"

namespace vexarc {

namespace {

inline std::uint8_t med_predict(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  std::uint8_t lo = std::min(a, b), hi = std::max(a, b);
  if (c >= hi) return lo;
  if (c <= lo) return hi;
  return std::uint8_t(a + b - c);
}

}  // namespace

std::vector<std::uint8_t> image_filter_encode(const std::uint8_t* rows, const ImageParams& img) {
  const std::size_t w = img.width, h = img.height, stride = img.stride, d = img.bpp / 8;
  const std::size_t plane = w * h, pad = stride - w * d;
  std::vector<std::uint8_t> out(stride * h);
  const bool colour = d >= 3;
  // Value of plane k at pixel (x, y) after the colour step.
  auto v = [&](std::size_t k, std::size_t x, std::size_t y) -> std::uint8_t {
    const std::uint8_t* px = rows + y * stride + x * d;
    if (colour && (k == 0 || k == 2)) return std::uint8_t(px[k] - px[1]);
    return px[k];
  };
  for (std::size_t k = 0; k < d; k++) {
    std::uint8_t* r = out.data() + k * plane;
    for (std::size_t y = 0; y < h; y++) {
      std::uint8_t* ry = r + y * w;
      if (y == 0) {
        std::uint8_t left = v(k, 0, 0);
        ry[0] = left;
        for (std::size_t x = 1; x < w; x++) {
          std::uint8_t cur = v(k, x, 0);
          ry[x] = std::uint8_t(cur - left);
          left = cur;
        }
        continue;
      }
      std::uint8_t left = v(k, 0, y), above_left = v(k, 0, y - 1);
      ry[0] = std::uint8_t(left - above_left);
      for (std::size_t x = 1; x < w; x++) {
        std::uint8_t cur = v(k, x, y), above = v(k, x, y - 1);
        ry[x] = std::uint8_t(cur - med_predict(left, above, above_left));
        left = cur;
        above_left = above;
      }
    }
  }
  std::uint8_t* tail = out.data() + d * plane;
  if (pad > 0)
    for (std::size_t y = 0; y < h; y++) std::copy_n(rows + y * stride + w * d, pad, tail + y * pad);
  return out;
}

std::vector<std::uint8_t> image_filter_decode(const std::uint8_t* block, const ImageParams& img) {
  const std::size_t w = img.width, h = img.height, stride = img.stride, d = img.bpp / 8;
  const std::size_t plane = w * h, pad = stride - w * d;
  std::vector<std::uint8_t> out(stride * h);
  // Each plane is rebuilt in place in the rows: its neighbours sit d bytes to the left and
  // one stride above. The colour step is undone afterwards, once plane 1 is complete.
  for (std::size_t k = 0; k < d; k++) {
    const std::uint8_t* r = block + k * plane;
    for (std::size_t y = 0; y < h; y++) {
      const std::uint8_t* ry = r + y * w;
      std::uint8_t* row = out.data() + y * stride + k;
      if (y == 0) {
        std::uint8_t left = ry[0];
        row[0] = left;
        for (std::size_t x = 1; x < w; x++) {
          left = std::uint8_t(left + ry[x]);
          row[x * d] = left;
        }
        continue;
      }
      const std::uint8_t* up = row - stride;
      std::uint8_t left = std::uint8_t(ry[0] + up[0]);
      row[0] = left;
      for (std::size_t x = 1; x < w; x++) {
        std::uint8_t cur = std::uint8_t(ry[x] + med_predict(left, up[x * d], up[(x - 1) * d]));
        row[x * d] = cur;
        left = cur;
      }
    }
  }
  if (d >= 3)
    for (std::size_t y = 0; y < h; y++) {
      std::uint8_t* px = out.data() + y * stride;
      for (std::size_t x = 0; x < w; x++, px += d) {
        px[0] = std::uint8_t(px[0] + px[1]);
        px[2] = std::uint8_t(px[2] + px[1]);
      }
    }
  const std::uint8_t* tail = block + d * plane;
  if (pad > 0)
    for (std::size_t y = 0; y < h; y++) std::copy_n(tail + y * pad, pad, out.data() + y * stride + w * d);
  return out;
}

}  // namespace vexarc
