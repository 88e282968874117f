#pragma once
// An archive's cover: any picture the user picks, made into one square baseline JPEG.
#include <cstdint>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

inline constexpr int kCoverSide = 1024;

// 8-bit RGB pixels, rows top to bottom.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads the file at `path` (at most 64 MiB), decodes a JPEG, PNG, GIF, WebP or BMP told
// by its content, scales it to cover the square, crops the middle and answers the JPEG.
Result<std::vector<std::uint8_t>> prepare_cover_picture(const std::string& path);

// The pieces, for tests and benchmarks.
Result<RgbPicture> decode_picture(const std::vector<std::uint8_t>& bytes);
// The size that covers the square: w·s and h·s with s = max(side/w, side/h).
void cover_scaled_size(int w, int h, int* out_w, int* out_h);
// Lanczos-3 (support widened by the reduction factor) from `src` to a scale_w × scale_h
// picture, producing only the out_w × out_h window at (x0, y0) of it.
RgbPicture resample_window(const RgbPicture& src, int scale_w, int scale_h, int x0, int y0, int out_w, int out_h);
// A baseline JPEG, quality 90, no chroma subsampling, JFIF 1.02, standard Huffman tables.
Result<std::vector<std::uint8_t>> encode_cover_jpeg(const RgbPicture& pic);

}  // namespace qv
