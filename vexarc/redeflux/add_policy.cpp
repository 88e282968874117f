#include "redeflux/add_policy.hpp"

#include <algorithm>
#include <thread>

namespace redeflux {

namespace {

// What the references prove about the insertions, gathered over a run of blocks.
struct PolicyEvidence {
  std::uint32_t longest_any = 0, longest_interior = 0;
  bool non_edge_hit = false, block_tail_clear = true;

  void join(const PolicyEvidence& o) {
    longest_any = std::max(longest_any, o.longest_any);
    longest_interior = std::max(longest_interior, o.longest_interior);
    non_edge_hit = non_edge_hit || o.non_edge_hit;
    block_tail_clear = block_tail_clear && o.block_tail_clear;
  }
};

std::uint32_t block_length(const DeflateBlock& b) {
  if (b.kind == BlockKind::Stored) return std::uint32_t(b.stored.size());
  std::uint32_t n = 0;
  for (const DeflateToken& t : b.tokens) n += t.len();
  return n;
}

// Marks per window position: 0 for positions every policy inserts, L for the inside of a
// match of length L, 0x8000 + L for its last position (0x4000 more when the window-edge
// rule inserts it anyway). A reference landing on a mark proves the compressor inserted it.
// The marks are those of the last 32 KiB only, so blocks [warm, first) from position q only
// set them, and blocks [first, end) are judged by them.
PolicyEvidence gather(const std::vector<DeflateBlock>& blocks, std::size_t warm, std::size_t first, std::size_t end,
                      std::uint32_t q) {
  std::vector<std::uint16_t> w(32768, 0);
  PolicyEvidence e;
  for (std::size_t bi = warm; bi < end; ++bi) {
    const DeflateBlock& b = blocks[bi];
    const bool judge = bi >= first;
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
      if (judge) {
        std::uint32_t m = v & 0xFFF;
        e.longest_any = std::max(e.longest_any, m);
        if (!(v & 0x8000)) e.longest_interior = std::max(e.longest_interior, m);
        if (m != 0 && !(v & 0x4000)) e.non_edge_hit = true;
        if (!((q & 0xFFF) < 4093 && ((q - d) & 0xFFF) < 4093)) e.block_tail_clear = false;
      }
      q += len;
    }
  }
  return e;
}

}  // namespace

AddPolicy choose_add_policy(const std::vector<DeflateBlock>& blocks, unsigned threads) {
  PolicyEvidence ev;
  const std::size_t n = blocks.size();
  const unsigned pieces = unsigned(std::min<std::size_t>(threads ? threads : 1, n));
  if (pieces <= 1) {
    ev = gather(blocks, 0, 0, n, 0);
  } else {
    // Pieces side by side, each after the blocks that cover the 32 KiB before it.
    std::vector<std::uint32_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) start[i + 1] = start[i] + block_length(blocks[i]);
    std::vector<PolicyEvidence> parts(pieces);
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < pieces; ++k) {
      const std::size_t first = n * k / pieces, end = n * (k + 1) / pieces;
      std::size_t warm = first;
      while (warm > 0 && start[first] - start[warm] < 32768) --warm;
      auto job = [&, k, warm, first, end] { parts[k] = gather(blocks, warm, first, end, start[warm]); };
      if (k + 1 == pieces) job();
      else pool.emplace_back(job);
    }
    for (std::thread& t : pool) t.join();
    for (const PolicyEvidence& p : parts) ev.join(p);
  }
  if (ev.longest_any == 0 && ev.block_tail_clear) return {AddPolicyTag::FirstExceptBlockTail, 0};
  if (!ev.non_edge_hit) return {AddPolicyTag::FirstPlusWindowEdge, std::uint16_t(ev.longest_any)};
  if (ev.longest_interior < ev.longest_any)
    return {AddPolicyTag::FirstAndLastAboveLimit, std::uint16_t(ev.longest_interior)};
  if (ev.longest_any < 258) return {AddPolicyTag::FirstAboveLimit, std::uint16_t(ev.longest_any)};
  return {AddPolicyTag::AllPositions, std::uint16_t(ev.longest_any)};
}

}  // namespace redeflux
