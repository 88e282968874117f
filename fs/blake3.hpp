#pragma once
// BLAKE3, unkeyed, 32-byte output. Debian carries no library for it, so this is ours;
// b3sum is the reference the tests compare with.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

class Blake3 {
 public:
  Blake3();
  void update(const void* data, std::size_t len);
  std::array<std::uint8_t, 32> finish() const;

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter = 0;
    std::uint8_t block[64] = {};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_done = 0;
    std::size_t len() const { return std::size_t{blocks_done} * 64 + block_len; }
  };
  void reset_chunk(std::uint64_t counter);
  void chunk_update(const std::uint8_t* p, std::size_t n);
  void push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks);

  ChunkState chunk_;
  std::uint32_t stack_[54][8];
  std::size_t stack_len_ = 0;
};

}  // namespace qv
