/*
 * Writes the prediction parameters and the coded correction bytes as one compact record, and reads
 * such a record back, refusing any that is short, overlong or out of range. Numbers go through
 * small helpers that pick the narrowest little-endian width and mark it with a header byte.
 * Correction bytes are packed several to a byte when their spread allows it. Cursor walks the
 * input and checks bounds on every read. decode_correction_record reads the fields in exactly the
 * order serialise_correction_record writes them, so a change to one must be made to both.
 */
#include "redeflux/parameters.hpp"

namespace redeflux {

namespace {

// Two bytes, low byte first, with no header; the decoder's u16 reads them back the same way.
void put_u16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(std::uint8_t(v));
  o.push_back(std::uint8_t(v >> 8));
}

// Appends the low n bytes of v, least significant first; any bytes above n are dropped.
void put_le(std::vector<std::uint8_t>& o, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) o.push_back(std::uint8_t(v >> (8 * i)));
}

// A header byte names the width: 4 for one byte, 2 for two, 0 for four. For example, 300 is
// written as 2, 0x2C, 0x01. The reader also takes odd headers, which add a four-byte base, but
// this writer only emits even ones.
void put_u32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  if (v < 256) {
    o.push_back(4);
    put_le(o, v, 1);
  } else if (v < 65536) {
    o.push_back(2);
    put_le(o, v, 2);
  } else {
    o.push_back(0);
    put_le(o, v, 4);
  }
}

// Lengths up to 254 take one byte. 255 escapes to a header byte and a little-endian value, where
// 6, 4, 2 or 0 name one, two, four or eight bytes. Only 255 itself uses the one-byte form of the
// escape (255, 6, 255), while 1000 becomes 255, 4, 0xE8, 0x03.
void put_length(std::vector<std::uint8_t>& o, std::uint64_t n) {
  if (n <= 254) {
    o.push_back(std::uint8_t(n));
    return;
  }
  o.push_back(255);
  if (n < 256) o.push_back(6), put_le(o, n, 1);
  else if (n < 65536) o.push_back(4), put_le(o, n, 2);
  else if (n < (std::uint64_t(1) << 32)) o.push_back(2), put_le(o, n, 4);
  else o.push_back(0), put_le(o, n, 8);
}

// Both tables are indexed by packing. kGroup values share one byte, each as a digit of base kBase,
// so kBase to the power kGroup stays at most 256 (6 cubed is 216, 3 to the fifth is 243).
constexpr std::uint32_t kGroup[6] = {1, 2, 3, 4, 5, 8};
constexpr std::uint32_t kBase[6] = {256, 16, 6, 4, 3, 2};

// Picks the packing with the most values per byte whose base is still greater than x, the largest
// value to store. Inputs of 0 or 1 give packing 5 (eight to a byte), 4 or 5 give packing 2 (base
// 6), and anything from 16 up gives packing 0.
int packing_for(std::uint32_t x) {
  if (x < 2) return 5;
  if (x == 2) return 4;
  if (x == 3) return 3;
  if (x <= 5) return 2;
  if (x <= 15) return 1;
  return 0;
}

// Each group of g values becomes one byte, with the first value as the lowest digit; a short last
// group leaves the higher digits zero. Subtracting minus wraps in uint8, which the reader undoes
// by adding it back.
void put_packed(std::vector<std::uint8_t>& o, const std::vector<std::uint8_t>& v, std::uint8_t minus, int packing) {
  const std::uint32_t g = kGroup[packing], base = kBase[packing];
  for (std::size_t i = 0; i < v.size(); i += g) {
    std::uint32_t byte = 0, mul = 1;
    for (std::uint32_t k = 0; k < g && i + k < v.size(); ++k) {
      byte += std::uint32_t(std::uint8_t(v[i + k] - minus)) * mul;
      mul *= base;
    }
    o.push_back(std::uint8_t(byte));
  }
}

// Vectors of at most two bytes go raw, because the length written before them already tells the
// reader how many follow. Longer ones get a header: an even 2a packs the values themselves, while
// an odd 2g-1 is followed by the smallest value lo and packs each value minus lo.
void put_bytes(std::vector<std::uint8_t>& o, const std::vector<std::uint8_t>& v) {
  if (v.size() <= 2) {
    o.insert(o.end(), v.begin(), v.end());
    return;
  }
  std::uint8_t lo = 255, hi = 0;
  for (std::uint8_t b : v) lo = std::min(lo, b), hi = std::max(hi, b);
  int a = packing_for(hi), g = packing_for(std::uint32_t(hi - lo));
  // The offset form costs one extra byte, so it is taken only for six values or more and only when
  // the spread packs denser. Example: {10,11,10,12,11,10,13} has hi 13 (packing 1) and spread 3
  // (packing 3). It is written as header 5 and lo 10, then byte 132 for offsets 0,1,0,2 and byte
  // 49 for 1,0,3.
  if (v.size() < 6 || a >= g) {
    o.push_back(std::uint8_t(2 * a));
    put_packed(o, v, 0, a);
  } else {
    o.push_back(std::uint8_t(2 * g - 1));
    o.push_back(lo);
    put_packed(o, v, lo, g);
  }
}

// Reads the record front to back. Every reader returns false rather than read past n_, so the
// decoder only has to stop at the first false.
class Cursor {
 public:
  Cursor(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool byte(std::uint8_t& out) {
    if (p_ >= n_) return false;
    out = d_[p_++];
    return true;
  }
  bool le(std::uint64_t& out, int n) {
    // Written as a subtraction so that a large n cannot overflow p_ plus n; p_ never exceeds n_.
    if (n_ - p_ < std::size_t(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) out |= std::uint64_t(d_[p_ + i]) << (8 * i);
    p_ += std::size_t(n);
    return true;
  }
  bool u16(std::uint16_t& out) {
    std::uint64_t v;
    if (!le(v, 2)) return false;
    out = std::uint16_t(v);
    return true;
  }
  // Mirrors put_u32: header 4, 2 or 0 selects one, two or four bytes. An odd header (1 or 3) first
  // reads a four-byte minimum to add, then uses the width of the even header above it. The sum is
  // cut to 32 bits.
  bool u32(std::uint32_t& out) {
    std::uint8_t h;
    if (!byte(h) || h > 4) return false;
    std::uint64_t minimum = 0, v = 0;
    if (h & 1) {
      if (!le(minimum, 4)) return false;
      ++h;
    }
    if (!le(v, h == 4 ? 1 : h == 2 ? 2 : 4)) return false;
    out = std::uint32_t(minimum + v);
    return true;
  }
  // Mirrors put_length, where an odd header adds an eight-byte minimum. The result is refused if
  // the addition wrapped or if it reaches 2 to the 51 minus 1.
  bool length(std::uint64_t& out) {
    std::uint8_t first;
    if (!byte(first)) return false;
    if (first != 255) {
      out = first;
      return true;
    }
    std::uint8_t h;
    if (!byte(h) || h > 6) return false;
    std::uint64_t minimum = 0, v = 0;
    if (h & 1) {
      if (!le(minimum, 8)) return false;
      ++h;
    }
    if (!le(v, h == 6 ? 1 : h == 4 ? 2 : h == 2 ? 4 : 8)) return false;
    out = minimum + v;
    return out >= minimum && out < (std::uint64_t(1) << 51) - 1;
  }
  bool bytes(std::vector<std::uint8_t>& out, std::uint64_t n) {
    // The count is checked against what is left before anything is allocated.
    if (n <= 2) {
      if (n_ - p_ < n) return false;
      out.assign(d_ + p_, d_ + p_ + n);
      p_ += std::size_t(n);
      return true;
    }
    std::uint8_t h;
    if (!byte(h) || h > 10) return false;
    std::uint8_t minimum = 0;
    if (h & 1) {
      if (!byte(minimum)) return false;
      ++h;
    }
    // Headers 0 to 10 map to packings 0 to 5, since an odd header was raised to the even one above
    // after its minimum byte was read.
    int packing = h / 2;
    const std::uint64_t g = kGroup[packing], base = kBase[packing];
    // Values packed g to a byte need n/g bytes, rounded up; 7 values at packing 3 need 2.
    const std::uint64_t packed = (n + g - 1) / g;
    if (n_ - p_ < packed) return false;
    out.resize(std::size_t(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t b = d_[p_ + i / g];
      std::uint32_t k = std::uint32_t(i % g);
      std::uint32_t x = b;
      for (std::uint32_t s = 0; s < k; ++s) x /= std::uint32_t(base);
      // The highest digit of a full group is not reduced by base, so any excess in a byte lands in
      // that value; with g equal to 1 the byte is taken whole.
      if (k + 1 < g) x %= std::uint32_t(base);
      // Adding minimum wraps in uint8, undoing the subtraction made in put_packed.
      out[i] = std::uint8_t(x + minimum);
    }
    p_ += std::size_t(packed);
    return true;
  }
  bool at_end() const { return p_ == n_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t p_ = 0;
};

// Fields that later size tables or bound loops are kept to the values an analysis writes.
bool in_range(const PredictionParameters& p) {
  if (p.window_bits > 15 || p.nice_length > 258 || p.max_chain > 4096) return false;
  // A shortest_match of 0 passes; any other value must lie between 3 and 258.
  if (p.shortest_match != 0 && (p.shortest_match < 3 || p.shortest_match > 258)) return false;
  if (p.len3_max_distance > 32768) return false;
  if (p.lazy_matching.good_length > 258 || p.lazy_matching.max_lazy > 258) return false;
  if (p.add_policy.limit > 258) return false;
  return true;
}

}  // namespace

// Writes the fields in a fixed order. The optional ones (add-policy limit, lazy lengths, hash mask
// and shift) are present only when their tag or flag calls for them, and the correction bytes end
// the record after their length.
std::vector<std::uint8_t> serialise_correction_record(const PredictionParameters& p,
                                                      const std::vector<std::uint8_t>& corrections) {
  std::vector<std::uint8_t> o;
  o.push_back(p.reaches_stream_start ? 1 : 0);
  o.push_back(p.beyond_window_matches ? 1 : 0);
  put_u32(o, p.window_bits);
  o.push_back(std::uint8_t(p.strategy));
  put_u32(o, p.nice_length);
  o.push_back(std::uint8_t(p.add_policy.tag));
  if (p.add_policy.tag == AddPolicyTag::FirstAboveLimit || p.add_policy.tag == AddPolicyTag::FirstAndLastAboveLimit)
    put_u16(o, p.add_policy.limit);
  put_u16(o, p.block_token_limit);
  o.push_back(p.zlib_search_limits ? 1 : 0);
  put_u32(o, p.len3_max_distance);
  o.push_back(p.lazy_matching.lazy ? 1 : 0);
  if (p.lazy_matching.lazy) {
    put_u16(o, p.lazy_matching.good_length);
    put_u16(o, p.lazy_matching.max_lazy);
  }
  put_u32(o, p.max_chain);
  put_u32(o, p.shortest_match);
  o.push_back(std::uint8_t(p.hash_algorithm.tag));
  if (p.hash_algorithm.tag == HashTag::ZlibShift) {
    put_u16(o, p.hash_algorithm.mask);
    put_u32(o, p.hash_algorithm.shift);
  }
  o.push_back(std::uint8_t(p.block_type_mix));
  put_length(o, corrections.size());
  put_bytes(o, corrections);
  return o;
}

// Reads the fields back in the writer's order. Flags use only their low bit and enum bytes are
// masked, so several byte values decode to the same field; add-policy tag 5 and hash tags 8 to 15
// are refused. The record must end exactly after the corrections, and the range checks run last,
// once every field has been read.
Outcome<CorrectionRecord> decode_correction_record(const std::uint8_t* data, std::size_t size) {
  auto bad = [] { return make_error(ExitCode::InvalidCompressedWrapper, kBadRecordText); };
  Cursor c(data, size);
  CorrectionRecord r;
  PredictionParameters& p = r.parameters;
  std::uint8_t b;
  if (!c.byte(b)) return bad();
  p.reaches_stream_start = b & 1;
  if (!c.byte(b)) return bad();
  p.beyond_window_matches = b & 1;
  if (!c.u32(p.window_bits)) return bad();
  if (!c.byte(b)) return bad();
  p.strategy = Strategy(b & 3);
  if (!c.u32(p.nice_length)) return bad();
  if (!c.byte(b) || b % 6 == 5) return bad();
  p.add_policy.tag = AddPolicyTag(b % 6);
  if (p.add_policy.tag == AddPolicyTag::FirstAboveLimit || p.add_policy.tag == AddPolicyTag::FirstAndLastAboveLimit)
    if (!c.u16(p.add_policy.limit)) return bad();
  if (!c.u16(p.block_token_limit)) return bad();
  if (!c.byte(b)) return bad();
  p.zlib_search_limits = b & 1;
  if (!c.u32(p.len3_max_distance)) return bad();
  if (!c.byte(b)) return bad();
  p.lazy_matching.lazy = b & 1;
  if (p.lazy_matching.lazy)
    if (!c.u16(p.lazy_matching.good_length) || !c.u16(p.lazy_matching.max_lazy)) return bad();
  if (!c.u32(p.max_chain) || !c.u32(p.shortest_match)) return bad();
  if (!c.byte(b) || (b & 15) >= 8) return bad();
  p.hash_algorithm.tag = HashTag(b & 15);
  if (p.hash_algorithm.tag == HashTag::ZlibShift)
    if (!c.u16(p.hash_algorithm.mask) || !c.u32(p.hash_algorithm.shift)) return bad();
  if (!c.byte(b)) return bad();
  p.block_type_mix = BlockTypeMix(b & 3);
  std::uint64_t n;
  if (!c.length(n) || !c.bytes(r.corrections, n) || !c.at_end()) return bad();
  if (!in_range(p)) return bad();
  return r;
}

}  // namespace redeflux
