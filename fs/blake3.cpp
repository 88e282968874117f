/*
 * Computes an unkeyed 32-byte BLAKE3 digest of input fed in pieces. update fills the open
 * 1024-byte chunk through chunk_update, closes each full chunk once more input follows it, and
 * pushes the chunk's chaining value onto stack_, where push_chunk_cv merges finished subtrees.
 * Runs of whole chunks that are not at the input's end go eight per call through hash8_chunks.
 * finish leaves the state untouched: it folds the open chunk with the stack from the top and sets
 * the root flag on the last compression only.
 */
#include "fs/blake3.hpp"

#include <cstring>

namespace qv {

namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Row r lists which message words feed the eight mixing calls of round r, so the seven rows make
// seven rounds.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},  {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},  {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},  {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};
// Single-bit domain flags ORed into the last state word: first block of a chunk, last block of a
// chunk, parent node, final output.
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kChunkLen = 1024;

inline std::uint32_t load32(const std::uint8_t* p) {
  // Little-endian, so bytes 01 02 03 04 give 0x04030201.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One compression; the first eight output words are the new chaining value.
void compress(const std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter, std::uint32_t len,
              std::uint32_t flags, std::uint32_t out[8]) {
  // State is the chaining value, four IV words, the 64-bit counter split low then high, the
  // block's byte length and its flags.
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32), len, flags};
  auto g = [&s](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    s[a] += s[b] + x; s[d] = rotr(s[d] ^ s[a], 16); s[c] += s[d]; s[b] = rotr(s[b] ^ s[c], 12);
    s[a] += s[b] + y; s[d] = rotr(s[d] ^ s[a], 8);  s[c] += s[d]; s[b] = rotr(s[b] ^ s[c], 7);
  };
  for (const auto& r : kSchedule) {
    g(0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  // s already holds a copy of cv, so out may be cv itself, as chunk_update passes.
  for (int i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
}

void words(const std::uint8_t* block, std::uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

// Both child values form one 64-byte block compressed from the IV with counter 0; push_chunk_cv
// passes flags 0, while finish builds its own parents so it can add kRoot.
void parent_cv(const std::uint32_t l[8], const std::uint32_t r[8], std::uint32_t flags, std::uint32_t out[8]) {
  std::uint32_t m[16];
  std::memcpy(m, l, 32);
  std::memcpy(m + 8, r, 32);
  compress(kIv, m, 0, 64, kParent | flags, out);
}

// Eight whole chunks at once, one per vector lane: the chunks are independent until
// their chaining values meet in the tree, so the lanes never exchange anything.
typedef std::uint32_t V8 __attribute__((vector_size(32)));

// GCC builds an AVX2 and a generic copy of this function and picks one by the CPU at load time.
__attribute__((target_clones("avx2", "default")))
void hash8_chunks(const std::uint8_t* in, std::uint64_t counter, std::uint32_t out[8][8]) {
  V8 h[8];
  for (int i = 0; i < 8; ++i) h[i] = V8{} + kIv[i];
  V8 ctr_lo, ctr_hi;
  for (int l = 0; l < 8; ++l) {
    // Lane l hashes chunk counter + l, so each lane needs its own split counter.
    ctr_lo[l] = static_cast<std::uint32_t>(counter + static_cast<std::uint64_t>(l));
    ctr_hi[l] = static_cast<std::uint32_t>((counter + static_cast<std::uint64_t>(l)) >> 32);
  }
  for (int b = 0; b < 16; ++b) {
    V8 m[16];
    for (int w = 0; w < 16; ++w)
      for (int l = 0; l < 8; ++l) m[w][l] = load32(in + l * kChunkLen + b * 64 + w * 4);
    // Every lane is a full chunk, so all share these flags, and no lane is ever the root.
    std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == 15 ? kChunkEnd : 0);
    V8 s[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                V8{} + kIv[0], V8{} + kIv[1], V8{} + kIv[2], V8{} + kIv[3], ctr_lo, ctr_hi, V8{} + 64u, V8{} + flags};
#define QV_ROT(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define QV_G(a, b, c, d, x, y)                                                   \
  s[a] += s[b] + (x); s[d] = QV_ROT(s[d] ^ s[a], 16); s[c] += s[d]; s[b] = QV_ROT(s[b] ^ s[c], 12); \
  s[a] += s[b] + (y); s[d] = QV_ROT(s[d] ^ s[a], 8);  s[c] += s[d]; s[b] = QV_ROT(s[b] ^ s[c], 7);
    for (const auto& r : kSchedule) {
      QV_G(0, 4, 8, 12, m[r[0]], m[r[1]]);
      QV_G(1, 5, 9, 13, m[r[2]], m[r[3]]);
      QV_G(2, 6, 10, 14, m[r[4]], m[r[5]]);
      QV_G(3, 7, 11, 15, m[r[6]], m[r[7]]);
      QV_G(0, 5, 10, 15, m[r[8]], m[r[9]]);
      QV_G(1, 6, 11, 12, m[r[10]], m[r[11]]);
      QV_G(2, 7, 8, 13, m[r[12]], m[r[13]]);
      QV_G(3, 4, 9, 14, m[r[14]], m[r[15]]);
    }
#undef QV_G
#undef QV_ROT
    for (int i = 0; i < 8; ++i) h[i] = s[i] ^ s[i + 8];
  }
  // Transposes lanes back: out[l] is the chaining value of chunk counter + l.
  for (int l = 0; l < 8; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = h[i][l];
}

}  // namespace

Blake3::Blake3() { reset_chunk(0); }

void Blake3::reset_chunk(std::uint64_t counter) {
  std::memcpy(chunk_.cv, kIv, sizeof kIv);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
}

void Blake3::chunk_update(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // A full block is compressed only once more input follows it: the chunk's last
    // block needs the end flag, and the root flag when it is the whole input.
    if (chunk_.block_len == 64) {
      std::uint32_t m[16];
      words(chunk_.block, m);
      std::uint32_t flags = chunk_.blocks_done == 0 ? kChunkStart : 0;
      compress(chunk_.cv, m, chunk_.counter, 64, flags, chunk_.cv);
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
    }
    // Fills the block to at most 64 bytes; it is compressed only on a later pass, when bytes
    // remain.
    std::size_t take = std::min<std::size_t>(64 - chunk_.block_len, n);
    std::memcpy(chunk_.block + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

void Blake3::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) {
  std::uint32_t cur[8];
  std::memcpy(cur, cv, 32);
  // Each trailing zero bit of the chunk count completes one subtree.
  while ((total_chunks & 1) == 0) {
    // Example: after the fourth chunk total_chunks is 4 (binary 100), so chunk 3 joins chunk 4,
    // then that parent joins the parent of chunks 1 and 2, leaving one entry; the stack holds one
    // value per set bit of the count.
    --stack_len_;
    parent_cv(stack_[stack_len_], cur, 0, cur);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_++], cur, 32);
}

void Blake3::update(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    if (chunk_.len() == kChunkLen) {
      // The chunk is full and more input follows, so it is not the last: close it.
      std::uint32_t m[16], cv[8];
      words(chunk_.block, m);
      std::uint32_t flags = kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      compress(chunk_.cv, m, chunk_.counter, chunk_.block_len, flags, cv);
      // counter is zero-based, so this closes the (counter + 1)th chunk.
      std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      reset_chunk(total);
    }
    if (chunk_.len() == 0) {
      // Whole chunks with input still after them go eight at a time.
      while (len > 8 * kChunkLen) {
        std::uint32_t cvs[8][8];
        hash8_chunks(p, chunk_.counter, cvs);
        // Lane l completes the running count counter + l + 1 that push_chunk_cv expects.
        for (int l = 0; l < 8; ++l) push_chunk_cv(cvs[l], chunk_.counter + static_cast<std::uint64_t>(l) + 1);
        reset_chunk(chunk_.counter + 8);
        p += 8 * kChunkLen;
        len -= 8 * kChunkLen;
      }
    }
    std::size_t take = std::min(kChunkLen - chunk_.len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

std::array<std::uint8_t, 32> Blake3::finish() const {
  // The output node: the open chunk's last block, then folded with the stack from the top.
  std::uint32_t cv[8], m[16];
  std::memcpy(cv, chunk_.cv, 32);
  // The block is zero-padded but len carries the real count, so empty input hashes one empty block
  // flagged start, end and root.
  std::uint8_t block[64] = {};
  std::memcpy(block, chunk_.block, chunk_.block_len);
  words(block, m);
  std::uint32_t len = chunk_.block_len;
  std::uint32_t flags = kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
  std::uint64_t counter = chunk_.counter;
  // Each pass turns the pending node into a child and makes it the right half of a parent whose
  // left half is the next stack entry down.
  for (std::size_t i = stack_len_; i > 0; --i) {
    std::uint32_t child[8];
    compress(cv, m, counter, len, flags, child);
    std::memcpy(m, stack_[i - 1], 32);
    std::memcpy(m + 8, child, 32);
    std::memcpy(cv, kIv, 32);
    counter = 0;
    len = 64;
    flags = kParent;
  }
  std::uint32_t out[8];
  // With an empty stack this is the open chunk's own last block.
  compress(cv, m, counter, len, flags | kRoot, out);
  std::array<std::uint8_t, 32> d{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) d[static_cast<std::size_t>(4 * i + k)] = static_cast<std::uint8_t>(out[i] >> (8 * k));
  return d;
}

}  // namespace qv
