#include "redeflux/add_policy.hpp"

#include <algorithm>

namespace redeflux {

AddPolicy choose_add_policy(const std::vector<DeflateBlock>& blocks) {
  // Marks per window position: 0 for positions every policy inserts, L for the inside of a
  // match of length L, 0x8000 + L for its last position (0x4000 more when the window-edge
  // rule inserts it anyway). A reference landing on a mark proves the compressor inserted it.
  std::vector<std::uint16_t> w(32768, 0);
  std::uint32_t q = 0;
  std::uint32_t longest_any = 0, longest_interior = 0;
  bool non_edge_hit = false, block_tail_clear = true;
  for (const DeflateBlock& b : blocks) {
    if (b.kind == BlockKind::Stored) {
      for (std::size_t i = 0; i < b.stored.size(); ++i) w[(q + i) & 0x7FFF] = 0;
      q += std::uint32_t(b.stored.size());
      continue;
    }
    for (const DeflateToken& t : b.tokens) {
      if (!t.is_reference()) {
        w[q & 0x7FFF] = 0;
        q += 1;
        continue;
      }
      std::uint32_t d = t.dist, len = t.len();
      std::uint16_t v = w[(q - d) & 0x7FFF];
      w[q & 0x7FFF] = 0;
      for (std::uint32_t i = 1; i + 1 < len; ++i) w[(q + i) & 0x7FFF] = std::uint16_t(len);
      w[(q + len - 1) & 0x7FFF] = std::uint16_t(0x8000 + len + (window_edge(q, len) ? 0x4000 : 0));
      std::uint32_t m = v & 0xFFF;
      longest_any = std::max(longest_any, m);
      if (!(v & 0x8000)) longest_interior = std::max(longest_interior, m);
      if (m != 0 && !(v & 0x4000)) non_edge_hit = true;
      if (!((q & 0xFFF) < 4093 && ((q - d) & 0xFFF) < 4093)) block_tail_clear = false;
      q += len;
    }
  }
  if (longest_any == 0 && block_tail_clear) return {AddPolicyTag::FirstExceptBlockTail, 0};
  if (!non_edge_hit) return {AddPolicyTag::FirstPlusWindowEdge, std::uint16_t(longest_any)};
  if (longest_interior < longest_any) return {AddPolicyTag::FirstAndLastAboveLimit, std::uint16_t(longest_interior)};
  if (longest_any < 258) return {AddPolicyTag::FirstAboveLimit, std::uint16_t(longest_any)};
  return {AddPolicyTag::AllPositions, std::uint16_t(longest_any)};
}

}  // namespace redeflux
