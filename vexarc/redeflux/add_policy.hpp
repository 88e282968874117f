// Which positions of a token a compressor puts into its dictionary, and the estimate of
// that rule from a stream's blocks.
#pragma once
#include <cstdint>
#include <vector>

#include "redeflux/deflate_block.hpp"

namespace redeflux {

enum class AddPolicyTag : std::uint16_t {
  AllPositions = 0,
  FirstAboveLimit = 1,
  FirstAndLastAboveLimit = 2,
  FirstExceptBlockTail = 3,
  FirstPlusWindowEdge = 4,
};

struct AddPolicy {
  AddPolicyTag tag = AddPolicyTag::AllPositions;
  std::uint16_t limit = 0;
  bool operator==(const AddPolicy&) const = default;
};

// A run of positions to insert, as an offset from the token's first position and a count.
struct PositionRun {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
};

// The end of a match that starts before offset 32507 of a 32 KiB window and ends at or past 32505.
inline bool window_edge(std::uint32_t a, std::uint32_t len) {
  return (a & 0x7FFF) < 32507 && ((a + len) & 0x7FFE) >= 32506;
}

// Fills up to two runs for a token of length len (1 for a literal) at absolute position a;
// answers how many.
inline int add_policy_positions(const AddPolicy& p, std::uint32_t len, std::uint32_t a, PositionRun out[2]) {
  if (p.tag == AddPolicyTag::FirstExceptBlockTail) {
    if ((a & 0xFFF) > 4092) return 0;
    out[0] = {0, 1};
    return 1;
  }
  if (len == 1) {
    out[0] = {0, 1};
    return 1;
  }
  switch (p.tag) {
    case AddPolicyTag::AllPositions: out[0] = {0, len}; return 1;
    case AddPolicyTag::FirstAboveLimit:
      out[0] = len > p.limit ? PositionRun{0, 1} : PositionRun{0, len};
      return 1;
    case AddPolicyTag::FirstAndLastAboveLimit:
      if (len <= p.limit) {
        out[0] = {0, len};
        return 1;
      }
      out[0] = {0, 1};
      out[1] = {len - 1, 1};
      return 2;
    case AddPolicyTag::FirstPlusWindowEdge:
      out[0] = {0, 1};
      if (window_edge(a, len)) {
        out[1] = {len - 1, 1};
        return 2;
      }
      return 1;
    default: break;
  }
  out[0] = {0, 1};
  return 1;
}

// threads: how many runs of blocks may be judged side by side; the answer is the same.
AddPolicy choose_add_policy(const std::vector<DeflateBlock>& blocks, unsigned threads = 1);

}  // namespace redeflux
