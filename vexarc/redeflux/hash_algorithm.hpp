// The hash families of the compressors redeflux models. Correction data replays only with
// the exact hash that made it, so every formula here is part of the stored format.
#pragma once
#include <cstdint>
#include <cstring>

namespace redeflux {

enum class HashTag : std::uint16_t {
  NoHash = 0,
  ZlibShift = 1,
  MinizFastest = 2,
  LibdeflateMul4 = 3,
  LibdeflateDual = 4,
  ZlibNgMul4 = 5,
  RandomTable3 = 6,
  Crc32cLow16 = 7,
};

struct HashAlgorithm {
  HashTag tag = HashTag::NoHash;
  std::uint16_t mask = 0;   // ZlibShift only
  std::uint32_t shift = 0;  // ZlibShift only

  static HashAlgorithm zlib(std::uint16_t mask, std::uint32_t shift) { return {HashTag::ZlibShift, mask, shift}; }
  // zlib at a memory level: hash bits = level + 7, shift = (level + 9) / 3.
  static HashAlgorithm zlib_mem_level(std::uint32_t m) {
    return zlib(std::uint16_t((std::uint32_t(1) << (m + 7)) - 1), (m + 9) / 3);
  }
  static HashAlgorithm of(HashTag t) { return {t, 0, 0}; }

  // tag | mask << 16 | shift << 32; families without data have zero upper bits.
  std::uint64_t packed() const {
    if (tag != HashTag::ZlibShift) return std::uint64_t(tag);
    return std::uint64_t(tag) | std::uint64_t(mask) << 16 | std::uint64_t(shift) << 32;
  }
  bool operator==(const HashAlgorithm&) const = default;
};

extern const std::uint16_t kRandomTable0[256];
extern const std::uint16_t kRandomTable1[256];
extern const std::uint16_t kRandomTable2[256];
extern const std::uint32_t kCrc32cTable[256];

inline std::uint32_t load_u32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline std::uint32_t zlib_hash(const std::uint8_t* p, std::uint32_t mask, std::uint32_t shift) {
  std::uint32_t s = shift % 16;
  return ((((std::uint32_t(p[0]) << s) ^ p[1]) << s) ^ p[2]) & mask;
}
inline std::uint32_t miniz_hash(const std::uint8_t* p) {
  return ((std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8) & 0xFFF) ^ (std::uint32_t(p[2]) >> 1);
}
inline std::uint32_t libdeflate_hash4(const std::uint8_t* p) { return (load_u32le(p) * 0x1E35A7BDu) >> 16; }
inline std::uint32_t libdeflate_hash3(const std::uint8_t* p) {
  return ((std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16) * 0x1E35A7BDu) >> 17;
}
// The same where a fourth byte exists: one load, the fourth byte masked off.
inline std::uint32_t libdeflate_hash3_of4(const std::uint8_t* p) { return ((load_u32le(p) & 0xFFFFFFu) * 0x1E35A7BDu) >> 17; }
inline std::uint32_t zlibng_hash(const std::uint8_t* p) { return (load_u32le(p) * 0x9E3779B1u) >> 16; }
inline std::uint32_t random_table_hash(const std::uint8_t* p) {
  return std::uint32_t(kRandomTable0[p[0]] ^ kRandomTable1[p[1]] ^ kRandomTable2[p[2]]);
}
inline std::uint32_t crc32c_register(const std::uint8_t* p) {
  std::uint32_t r = 0;
  for (int i = 0; i < 4; ++i) r = (r >> 8) ^ kCrc32cTable[(r ^ p[i]) & 0xFF];
  return r;
}
inline std::uint32_t crc32c_hash(const std::uint8_t* p) { return crc32c_register(p) & 0xFFFF; }

// Bytes that must exist from a position for the family's main hash.
inline std::uint32_t hash_bytes_needed(HashTag t) {
  switch (t) {
    case HashTag::NoHash: return 0;
    case HashTag::ZlibShift:
    case HashTag::MinizFastest:
    case HashTag::RandomTable3: return 3;
    default: return 4;
  }
}

// The family's main hash (hash4 for LibdeflateDual); NoHash answers 0.
inline std::uint32_t hash_at(const HashAlgorithm& h, const std::uint8_t* p) {
  switch (h.tag) {
    case HashTag::NoHash: return 0;
    case HashTag::ZlibShift: return zlib_hash(p, h.mask, h.shift);
    case HashTag::MinizFastest: return miniz_hash(p);
    case HashTag::LibdeflateMul4:
    case HashTag::LibdeflateDual: return libdeflate_hash4(p);
    case HashTag::ZlibNgMul4: return zlibng_hash(p);
    case HashTag::RandomTable3: return random_table_hash(p);
    case HashTag::Crc32cLow16: return crc32c_hash(p);
  }
  return 0;
}

// Calls f with a functor of the family's main hash (as hash_at), so a caller templated on it
// runs the hash inline in its hot loop; zlib's usual constants are folded in. NoHash gets a
// functor answering 0.
template <class F>
decltype(auto) with_hash_fn(const HashAlgorithm& h, F&& f) {
  switch (h.tag) {
    case HashTag::ZlibShift:
      if (h.mask == 0x7FFF && h.shift % 16 == 5) return f([](const std::uint8_t* p) { return zlib_hash(p, 0x7FFF, 5); });
      if (h.mask == 0x07FF && h.shift % 16 == 4) return f([](const std::uint8_t* p) { return zlib_hash(p, 0x07FF, 4); });
      return f([m = std::uint32_t(h.mask), s = std::uint32_t(h.shift)](const std::uint8_t* p) { return zlib_hash(p, m, s); });
    case HashTag::MinizFastest: return f([](const std::uint8_t* p) { return miniz_hash(p); });
    case HashTag::LibdeflateMul4:
    case HashTag::LibdeflateDual: return f([](const std::uint8_t* p) { return libdeflate_hash4(p); });
    case HashTag::ZlibNgMul4: return f([](const std::uint8_t* p) { return zlibng_hash(p); });
    case HashTag::RandomTable3: return f([](const std::uint8_t* p) { return random_table_hash(p); });
    case HashTag::Crc32cLow16: return f([](const std::uint8_t* p) { return crc32c_hash(p); });
    case HashTag::NoHash: break;
  }
  return f([](const std::uint8_t*) { return std::uint32_t(0); });
}

}  // namespace redeflux
