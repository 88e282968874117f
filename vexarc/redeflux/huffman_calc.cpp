/*
 * Turns symbol frequencies into Huffman code lengths using a binary min-heap ordered by weight and
 * then by subtree depth. Each merge pops the lightest node and pairs it with the new top. Both go
 * into a done list, and the merged node goes back on top, so the done list ends with the root. A
 * stack walk from that root gives each leaf its depth. If the deepest leaf exceeds max_bits, the
 * number of codes per length is rebalanced and lengths are dealt back to the leaves in done-list
 * order.
 */
#include "redeflux/huffman_calc.hpp"

#include <algorithm>

namespace redeflux {

namespace {

// One heap or tree entry; depth is the height of the subtree below it (0 for a leaf) and only
// breaks weight ties.
struct Node {
  bool leaf = true;
  std::uint16_t symbol = 0;
  std::uint32_t child0 = 0, child1 = 0;  // positions in the done list
  std::uint32_t weight = 0;
  std::uint32_t depth = 0;
};

// Equal weight and equal depth count as "before", which decides ties in favour of the
// entry being sifted.
inline bool before(const Node& a, const Node& b) {
  return a.weight < b.weight || (a.weight == b.weight && a.depth <= b.depth);
}

// Moves the saved entry down by lifting the preferred child into the hole each level and writing v
// once at the end; because before() holds on full ties, v stops above a child equal to it.
void sift_down(std::vector<Node>& heap, std::size_t i) {
  const std::size_t s = heap.size();
  Node v = heap[i];
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= s) break;
    if (c + 1 < s && before(heap[c + 1], heap[c])) ++c;
    if (before(v, heap[c])) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = v;
}

}  // namespace

std::vector<std::uint8_t> calc_code_lengths(const std::vector<std::uint16_t>& freq, std::uint32_t max_bits) {
  std::vector<Node> heap;
  std::size_t last = 0;
  for (std::size_t s = 0; s < freq.size(); ++s)
    if (freq[s]) {
      Node n;
      n.symbol = std::uint16_t(s);
      n.weight = freq[s];
      heap.push_back(n);
      last = s;
    }
  std::vector<std::uint8_t> lengths(last + 1, 0);
  // With fewer than two used symbols there is no tree, so two lengths of 1 are forced: empty input
  // or only symbol 0 gives {1, 1}, and only symbol 5 gives lengths[0] = 1 and lengths[5] = 1 with
  // zeros between.
  if (heap.size() < 2) {
    if (lengths.size() < 2) lengths.resize(2, 0);
    lengths[last] = 1;
    lengths[0] = 1;
    if (last == 0) lengths[1] = 1;
    return lengths;
  }
  for (std::size_t i = heap.size() / 2; i-- > 0;) sift_down(heap, i);

  std::vector<Node> done;
  done.reserve(heap.size() * 2);
  for (;;) {
    // n leaves the heap; m is read but stays on top, where the merged x overwrites it, so each
    // round shrinks the heap by one.
    Node n = heap[0];
    heap[0] = heap.back();
    heap.pop_back();
    sift_down(heap, 0);
    Node m = heap[0];
    std::uint32_t t = std::uint32_t(done.size());
    done.push_back(n);
    done.push_back(m);
    Node x;
    x.leaf = false;
    x.child0 = t + 1;
    x.child1 = t;
    x.weight = n.weight + m.weight;
    x.depth = std::max(n.depth, m.depth) + 1;
    // Only n and m were left, so x is the root and is stored last in done, where the depth walk
    // starts.
    if (heap.size() == 1) {
      done.push_back(x);
      break;
    }
    heap[0] = x;
    sift_down(heap, 0);
  }

  // Depth of every leaf below the root; an explicit stack instead of recursion.
  std::uint32_t longest = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{std::uint32_t(done.size() - 1), 0}};
  while (!stack.empty()) {
    auto [at, depth] = stack.back();
    stack.pop_back();
    const Node& nd = done[at];
    if (nd.leaf) {
      lengths[nd.symbol] = std::uint8_t(std::min<std::uint32_t>(depth, 255));
      longest = std::max(longest, depth);
    } else {
      stack.emplace_back(nd.child0, depth + 1);
      stack.emplace_back(nd.child1, depth + 1);
    }
  }
  if (longest <= max_bits) return lengths;

  // count[k] is how many lengths equal k, with lengths above max_bits folded into count[max_bits]
  // and unused symbols counted at 0; overflow is how many were folded.
  std::vector<std::int64_t> count(max_bits + 1, 0);
  std::int64_t overflow = 0;
  for (std::uint8_t l : lengths) {
    count[std::min<std::uint32_t>(l, max_bits)]++;
    if (l > max_bits) ++overflow;
  }
  // Example with max_bits 2 and lengths {1,2,3,3}: count[1]=1, count[2]=3, overflow 2; bits=1
  // gives count[1]=0, count[2]=4, overflow 0, so all four symbols end at length 2.
  do {
    std::int64_t bits = std::int64_t(max_bits) - 1;
    while (bits > 0 && count[bits] == 0) --bits;
    count[bits]--;
    count[bits + 1] += 2;
    count[max_bits]--;
    overflow -= 2;
  } while (overflow > 0);
  // Leaves are revisited in the order they left the heap, lightest first, and take lengths from
  // max_bits downward, so only the per-length counts survive, not each symbol's tree depth.
  std::int64_t l = max_bits;
  for (const Node& nd : done) {
    if (!nd.leaf) continue;
    while (l > 0 && count[l] == 0) --l;
    lengths[nd.symbol] = std::uint8_t(l);
    count[l]--;
  }
  return lengths;
}

}  // namespace redeflux
