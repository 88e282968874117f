// The length and distance code tables of RFC 1951 section 3.2.5.
#pragma once
#include <array>
#include <cstdint>

namespace redeflux {

// Index i stands for length symbol 257 + i; kLengthExtra[i] extra bits added to kLengthBase[i]
// give the exact length.
inline constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                              15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,
                                                            17,   25,   33,   49,   65,   97,    129,   193,
                                                            257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                                            4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Length minus 3 (0..255) to its code index 0..28; 258 is always index 28.
inline constexpr std::array<std::uint8_t, 256> kLengthCode = [] {
  std::array<std::uint8_t, 256> t{};
  // Code 27 (base 227, 5 extra bits) spans 227..258, so the bound stops at 258, and the next line
  // then moves 258 from code 27 to code 28, the only code for 258 that the reader accepts.
  for (int i = 0; i < 28; ++i)
    for (int l = kLengthBase[i]; l < kLengthBase[i] + (1 << kLengthExtra[i]) && l <= 258; ++l) t[l - 3] = std::uint8_t(i);
  t[255] = 28;
  return t;
}();

// zlib-style distance code table: index dist-1 for dist <= 256, else 256 + (dist-1)/128.
inline constexpr std::array<std::uint8_t, 512> kDistCode = [] {
  std::array<std::uint8_t, 512> t{};
  for (int j = 0; j < 30; ++j)
    for (int d = kDistBase[j]; d < kDistBase[j] + (1 << kDistExtra[j]); ++d) {
      // Above 256 each code's range starts just after a multiple of 128, so one slot per 128
      // distances is enough: dist 300 gives 256 + 299/128 = slot 258, code 16 (257..384), and dist
      // 32768 lands in the last slot, 511.
      if (d <= 256) t[d - 1] = std::uint8_t(j);
      else t[256 + (d - 1) / 128] = std::uint8_t(j);
    }
  return t;
}();

inline std::uint32_t dist_code(std::uint32_t dist) {
  // dist must be 1..32768; the two branches read the table the way it was filled, with (dist-1)>>7
  // equal to (dist-1)/128.
  return dist <= 256 ? kDistCode[dist - 1] : kDistCode[256 + ((dist - 1) >> 7)];
}

}  // namespace redeflux
