// Code lengths from symbol frequencies, as a zlib-like compressor would pick them. The
// correction data records only where real lengths differ from this, so every tie-break is fixed.
#pragma once
#include <cstdint>
#include <vector>

namespace redeflux {

std::vector<std::uint8_t> calc_code_lengths(const std::vector<std::uint16_t>& frequencies, std::uint32_t max_bits);

}  // namespace redeflux
