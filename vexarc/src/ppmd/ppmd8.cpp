/*
 * Compresses and decompresses byte streams with a context-model (PPM) coder driven by a range
 * coder. Model keeps everything in one mmap'd arena. The text of recent symbols grows up from the
 * bottom, while contexts and their symbol-state arrays are carved from the top and recycled
 * through free lists indexed by size. encode_symbol and decode_symbol try the current context
 * first, then escape through shorter suffix contexts with the symbols already seen masked out; an
 * update routine then adjusts counts and grows the context tree, and the model restarts from
 * scratch when the arena fills. Encoder and Decoder wrap a Model: start comes first, then write or
 * read in 64 KiB chunks that poll for cancellation, and Encoder::finish flushes the coder and
 * frees the model.
 */
#include "ppmd/ppmd8.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "ppmd/ppmd8_model.hpp"

namespace vexarc::ppmd {

using namespace detail;

namespace {

constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
// Indexed by prob >> 10 after a binary escape. It sets init_esc_, the escape count a one-symbol
// context gets when it grows to two symbols.
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Work is cut into chunks so that a cancel request is seen within a few milliseconds.
constexpr std::size_t kChunk = 1 << 16;

// Gives the step by which a binary probability moves toward the coded outcome: prob /
// 2^kPeriodBits, with a rounding term of a quarter of that divisor.
inline unsigned get_mean(unsigned prob) { return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits; }

// Each time count runs out while shift is below kPeriodBits, summ doubles and shift grows by one.
// The estimate summ >> shift stays the same while gaining precision, and count restarts at 3 <<
// shift, so shift 3 gives 24.
inline void see_update(Model::See* see) {
  if (see->shift < kPeriodBits && --see->count == 0) {
    see->summ = static_cast<std::uint16_t>(see->summ << 1);
    see->count = static_cast<std::uint8_t>(3u << see->shift++);
  }
}

const char* kDecodeError = "Error during PPMd decoding";

}  // namespace

// ------------------------------------------------------------------------------------------------
// Construction and memory

Model::Model() {
  // Block sizes of the free lists: 1, 2, 3, 4, 6, 8, 10, 12, 15, ... up to 128 units.
  unsigned k = 0;
  // Entry n-1 of units2indx_ names the smallest list whose blocks hold n units; for example, 5
  // units go to list 4 of 6-unit blocks. indx2units_ records each list's block size.
  for (unsigned i = 0; i < kNumIndexes; i++) {
    unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
    do {
      units2indx_[k++] = static_cast<std::uint8_t>(i);
    } while (--step);
    indx2units_[i] = static_cast<std::uint8_t>(k);
  }
  // Turns the suffix's symbol count into a bin_summ_ column offset: 0 gives 0, 1 gives 2, 2 to 10
  // give 4, and 11 and up give 6. The values are even so that prev_success_ can be added as the
  // low bit.
  ns2bsindx_[0] = 0 << 1;
  ns2bsindx_[1] = 1 << 1;
  std::memset(ns2bsindx_ + 2, 2 << 1, 9);
  std::memset(ns2bsindx_ + 11, 3 << 1, 256 - 11);
  // Quantises symbol counts and binary frequencies: exact up to 5, then ever wider steps.
  unsigned i = 0;
  for (; i < 5; i++) ns2indx_[i] = static_cast<std::uint8_t>(i);
  for (unsigned m = i, step = 1; i < 260; i++) {
    ns2indx_[i] = static_cast<std::uint8_t>(m);
    // From 5 on, each value covers one more count than the last: 5 covers one count, 6 covers two,
    // 7 covers three, and so on.
    if (--step == 0) step = (++m) - 4;
  }
  // Used for the 256-symbol root context; see_update never changes it because its shift already
  // equals kPeriodBits.
  dummy_see_ = {0, kPeriodBits, 64};
}

Model::~Model() { release(); }

void Model::release() {
  if (base_) munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
}

bool Model::allocate(std::uint32_t size) {
  release();
  // Units must sit on 4-byte boundaries, and the top of the memory is where the first unit goes.
  align_ = 4 - (size & 3);
  // Fresh anonymous memory reads as zeros, so nothing the model reads is ever indeterminate.
  // The model jumps all over its memory: huge pages save most of the TLB misses and page faults.
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  std::size_t want = std::size_t(align_) + size;
  // Requests of at least 2 MiB are rounded up to whole 2 MiB, so a 3 MiB request maps 4 MiB.
  std::size_t len = want >= kHuge ? (want + kHuge - 1) / kHuge * kHuge : want;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // base_ is already null here because release ran first.
  if (p == MAP_FAILED) {
    size_ = 0;
    return false;
  }
  // Only a hint: its result is ignored, and the mapping works the same without huge pages.
  if (len >= kHuge) madvise(p, len, MADV_HUGEPAGE);
  base_ = static_cast<std::uint8_t*>(p);
  mapped_ = len;
  size_ = size;
  return true;
}

// Pushes a block onto list indx and stamps it with kEmptyNode and its unit count so
// glue_free_blocks can find and merge it. Lists hold offsets from base_, and 0 means empty; no
// block sits at offset 0 because align_ is at least 1.
void Model::insert_node(void* p, unsigned indx) {
  Node* node = static_cast<Node*>(p);
  node->stamp = kEmptyNode;
  node->next = free_list_[indx];
  node->nu = i2u(indx);
  free_list_[indx] = ref(node);
  stamps_[indx]++;
}

// Pops the head of list indx; the caller must have checked that the list is not empty.
void* Model::remove_node(unsigned indx) {
  Node* node = reinterpret_cast<Node*>(base_ + free_list_[indx]);
  free_list_[indx] = node->next;
  stamps_[indx]--;
  return node;
}

// Keeps the first new_indx-sized part in place and frees the rest. If the remainder is not a list
// size, it frees the largest smaller list size plus the leftover: 15 units cut to 6 leaves 9,
// which is freed as 8 units plus 1.
void Model::split_block(void* ptr, unsigned old_indx, unsigned new_indx) {
  unsigned nu = i2u(old_indx) - i2u(new_indx);
  std::uint8_t* p = static_cast<std::uint8_t*>(ptr) + u2b(i2u(new_indx));
  unsigned i = u2i(nu);
  if (i2u(i) != nu) {
    unsigned k = i2u(--i);
    insert_node(p + u2b(k), nu - k - 1);
  }
  insert_node(p, i);
}

void Model::glue_free_blocks() {
  // The next glue happens only after 8192 more allocations that found no larger free block and
  // fell back to the text area.
  glue_count_ = 1u << 13;
  // The counts are rebuilt by insert_node as the lists are refilled.
  std::memset(stamps_, 0, sizeof(stamps_));

  // The order-0 context always holds the top unit, so a run of free blocks ends there at the
  // latest; the gap between lo_unit_ and hi_unit_ needs a guard that is not a free stamp.
  if (lo_unit_ != hi_unit_) reinterpret_cast<Node*>(lo_unit_)->stamp = 0;

  // Join every free block with the free blocks that follow it in memory, list by list.
  std::uint32_t head = 0;
  std::uint32_t* prev = &head;
  for (unsigned i = 0; i < kNumIndexes; i++) {
    std::uint32_t next = free_list_[i];
    free_list_[i] = 0;
    while (next != 0) {
      Node* node = reinterpret_cast<Node*>(base_ + next);
      // A block with nu 0 was already absorbed into the free block just before it in memory, so it
      // is not chained again.
      if (node->nu != 0) {
        *prev = next;
        prev = &node->next;
        Node* node2;
        while ((node2 = node + node->nu)->stamp == kEmptyNode) {
          node->nu += node2->nu;
          node2->nu = 0;
        }
      }
      next = node->next;
    }
  }
  *prev = 0;

  // Hand the joined blocks back out in the sizes the lists hold.
  while (head != 0) {
    Node* node = reinterpret_cast<Node*>(base_ + head);
    head = node->next;
    unsigned nu = node->nu;
    // A block can be chained first and absorbed later, so absorbed blocks are skipped here as
    // well.
    if (nu == 0) continue;
    // Runs longer than 128 units go into the largest list in 128-unit pieces; the remainder is
    // split as in split_block.
    for (; nu > 128; nu -= 128, node += 128) insert_node(node, kNumIndexes - 1);
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      unsigned k = i2u(--i);
      insert_node(node + k, nu - k - 1);
    }
    insert_node(node, i);
  }
}

void* Model::alloc_units_rare(unsigned indx) {
  // Glueing is done first when due, in case it makes a block of the wanted size.
  if (glue_count_ == 0) {
    glue_free_blocks();
    if (free_list_[indx] != 0) return remove_node(indx);
  }
  unsigned i = indx;
  do {
    if (++i == kNumIndexes) {
      std::uint32_t num_bytes = u2b(i2u(indx));
      glue_count_--;
      // When no larger list has a block, units are taken from the top of the text area while text
      // has not reached them. nullptr makes the caller restart the model.
      if (static_cast<std::uint32_t>(units_start_ - text_) > num_bytes) {
        units_start_ -= num_bytes;
        return units_start_;
      }
      return nullptr;
    }
  } while (free_list_[i] == 0);
  // Takes the smallest larger free block and returns its tail to the lists.
  void* block = remove_node(i);
  split_block(block, i, indx);
  return block;
}

void* Model::alloc_units(unsigned indx) {
  // Tries an exact-size free block first, then the gap between lo_unit_ and hi_unit_, growing
  // lo_unit_ upward, and only then the slow path.
  if (free_list_[indx] != 0) return remove_node(indx);
  std::uint32_t num_bytes = u2b(i2u(indx));
  if (num_bytes <= static_cast<std::uint32_t>(hi_unit_ - lo_unit_)) {
    void* block = lo_unit_;
    lo_unit_ += num_bytes;
    return block;
  }
  return alloc_units_rare(indx);
}

// A block that stays in the same size class is left as is. Otherwise the data moves to a free
// block of the smaller size if one exists, or the old block is split in place.
void* Model::shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu) {
  unsigned i0 = u2i(old_nu);
  unsigned i1 = u2i(new_nu);
  if (i0 == i1) return old_ptr;
  if (free_list_[i1] != 0) {
    void* ptr = remove_node(i1);
    std::memcpy(ptr, old_ptr, u2b(new_nu));
    insert_node(old_ptr, i0);
    return ptr;
  }
  split_block(old_ptr, i0, i1);
  return old_ptr;
}

// Contexts are one unit and come off the top of the gap, so they grow down while state arrays grow
// up from lo_unit_.
Model::Context* Model::alloc_context() {
  if (hi_unit_ != lo_unit_) {
    hi_unit_ -= kUnitSize;
    return reinterpret_cast<Context*>(hi_unit_);
  }
  if (free_list_[0] != 0) return static_cast<Context*>(remove_node(0));
  return static_cast<Context*>(alloc_units_rare(0));
}

// ------------------------------------------------------------------------------------------------
// Model

void Model::init(unsigned max_order) {
  max_order_ = static_cast<int>(max_order);
  restart();
  // restart has just counted itself, so restarts_ is zeroed afterward and counts only later
  // restarts.
  restarts_ = 0;
  dummy_see_ = {0, kPeriodBits, 64};
}

void Model::restart() {
  restarts_++;
  std::memset(free_list_, 0, sizeof(free_list_));
  std::memset(stamps_, 0, sizeof(stamps_));
  text_ = base_ + align_;
  hi_unit_ = text_ + size_;
  // Text runs from text_ up to units_start_, and the top seven eighths of the size, in whole
  // units, hold contexts and state arrays.
  lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
  glue_count_ = 0;

  order_fall_ = max_order_;
  // init_rl_ is -(min(order, 12)) - 1, so order 6 gives -7. While run_length_ stays negative,
  // bin_summ uses the columns with 0x20 set.
  run_length_ = init_rl_ = -(max_order_ < 12 ? max_order_ : 12) - 1;
  prev_success_ = 0;

  hi_unit_ -= kUnitSize;
  min_ctx_ = max_ctx_ = reinterpret_cast<Context*>(hi_unit_);
  min_ctx_->suffix = 0;
  // num_stats holds the symbol count minus one. The root's 255 means 256 symbols, and 0 marks a
  // binary context whose single state lives inside the context.
  min_ctx_->num_stats = 255;
  min_ctx_->flags = 0;
  min_ctx_->summ_freq = 256 + 1;
  found_ = reinterpret_cast<State*>(lo_unit_);
  // Two states fit in one unit, so 256 states take 128 units.
  lo_unit_ += u2b(256 / 2);
  min_ctx_->stats = ref(found_);
  for (unsigned i = 0; i < 256; i++) {
    State* s = &found_[i];
    s->symbol = static_cast<std::uint8_t>(i);
    s->freq = 1;
    // A successor of 0 means the state has none yet.
    set_succ(s, 0);
  }

  // The initial probabilities of a row belong to the highest frequency (or symbol count) that
  // maps onto that row.
  for (unsigned i = 0, m = 0; m < 25; m++) {
    while (ns2indx_[i] == m) i++;
    for (unsigned k = 0; k < 8; k++) {
      auto val = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
      // The same value fills columns k, k+8, and so on up to k+56.
      for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = val;
    }
  }
  for (unsigned i = 0, m = 0; m < 24; m++) {
    while (ns2indx_[i + 3] == m + 3) i++;
    for (unsigned k = 0; k < 32; k++) {
      See* s = &see_[m][k];
      s->shift = kPeriodBits - 4;
      // Each cell's estimate summ >> shift starts at 2i+5.
      s->summ = static_cast<std::uint16_t>((2 * i + 5) << s->shift);
      s->count = 7;
    }
  }
}

void Model::rescale() {
  Context* mc = min_ctx_;
  State* first = stats(mc);
  State* s = found_;

  // The found symbol moves to the front.
  if (s != first) {
    State tmp = *s;
    do s[0] = s[-1];
    while (--s != first);
    *s = tmp;
  }
  unsigned sum_freq = s->freq;
  unsigned esc_freq = mc->summ_freq - sum_freq;
  // At the highest order the halved counts may reach zero, and such symbols are dropped.
  unsigned adder = order_fall_ != 0;
  // The found symbol keeps a bonus of 4 before halving; with adder 1, a count of 130 becomes 67.
  s->freq = static_cast<std::uint8_t>((sum_freq + 4 + adder) >> 1);
  sum_freq = s->freq;

  unsigned i = mc->num_stats;
  do {
    unsigned freq = (++s)->freq;
    esc_freq -= freq;
    freq = (freq + adder) >> 1;
    sum_freq += freq;
    s->freq = static_cast<std::uint8_t>(freq);
    // Insertion keeps the array sorted by descending count, so symbols halved to zero collect at
    // the end.
    if (freq > s[-1].freq) {
      State tmp = *s;
      State* s1 = s;
      do s1[0] = s1[-1];
      while (--s1 != first && freq > s1[-1].freq);
      *s1 = tmp;
    }
  } while (--i);

  if (s->freq == 0) {
    unsigned num_stats = mc->num_stats;
    do {
      i++;
    } while ((--s)->freq == 0);
    // i counts the dropped symbols, and each adds one to the escape count.
    esc_freq += i;
    mc->num_stats = static_cast<std::uint8_t>(mc->num_stats - i);
    if (mc->num_stats == 0) {
      State tmp = *first;
      // A sound model never gets here with no escape count; the guard keeps damaged input safe.
      unsigned esc = esc_freq ? esc_freq : 1;
      // The last symbol's count is scaled by its share against escapes and capped at kMaxFreq/3; a
      // count of 40 with escape 20 gives (80+19)/20 = 4.
      unsigned freq = (2 * tmp.freq + esc - 1) / esc;
      tmp.freq = static_cast<std::uint8_t>(std::min(freq, kMaxFreq / 3));
      insert_node(first, u2i((num_stats + 2) >> 1));
      // Flag 0x08 records a symbol of at least 0x40 in the context, and 0x10 carries over. Both
      // feed the bin_summ_ and see_ indexes.
      mc->flags = static_cast<std::uint8_t>((mc->flags & 0x10) + 0x08 * (tmp.symbol >= 0x40));
      found_ = one_state(mc);
      *found_ = tmp;
      return;
    }
    unsigned n0 = (num_stats + 2) >> 1;
    unsigned n1 = (mc->num_stats + 2u) >> 1;
    if (n0 != n1) mc->stats = ref(shrink_units(first, n0, n1));
    mc->flags &= static_cast<std::uint8_t>(~0x08);
    s = stats(mc);
    mc->flags |= static_cast<std::uint8_t>(0x08 * (s->symbol >= 0x40));
    i = mc->num_stats;
    do {
      mc->flags |= static_cast<std::uint8_t>(0x08 * ((++s)->symbol >= 0x40));
    } while (--i);
  }
  // The escape count is halved, rounding up, and flag 0x04 marks that a rescale happened.
  mc->summ_freq = static_cast<std::uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
  mc->flags |= 0x04;
  found_ = stats(mc);
}

// Gives the found symbol real successor contexts where it only had a pointer into the text: walks
// down the suffixes while their state for the symbol points at the same text position, then builds
// one new binary context per order on the way back up, each predicting the symbol that followed.
Model::Context* Model::create_successors(bool skip, State* s1, Context* c) {
  // up_branch is the text offset the found state points at, so each suffix state with the same
  // pointer needs a new context.
  const std::uint32_t up_branch = succ(found_);
  // One state per order below the current context, plus the found state itself.
  State* ps[kMaxOrder + 2];
  unsigned num_ps = 0;
  // With skip set, found_ is left out because update_model sets its successor itself.
  if (!skip) ps[num_ps++] = found_;

  while (c->suffix) {
    State* s;
    c = suffix(c);
    // s1 is the state the caller already found in the first suffix, which saves a search.
    if (s1) {
      s = s1;
      s1 = nullptr;
    } else if (c->num_stats != 0) {
      for (s = stats(c); s->symbol != found_->symbol; s++) {
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq++;
        c->summ_freq++;
      }
    } else {
      s = one_state(c);
      // A binary context's count rises by one only while its suffix is also binary and the count
      // is below 24.
      s->freq = static_cast<std::uint8_t>(s->freq + (!suffix(c)->num_stats & (s->freq < 24)));
    }
    std::uint32_t successor = succ(s);
    // The first suffix state pointing elsewhere already has a real context, and the new chain
    // hangs below it.
    if (successor != up_branch) {
      c = ctx(successor);
      if (num_ps == 0) return c;
      break;
    }
    // Stops before ps overflows; nullptr makes the caller restart.
    if (num_ps == std::size(ps)) return nullptr;
    ps[num_ps++] = s;
  }

  State up;
  // Every new context predicts the byte stored at up_branch, and its successor is the next text
  // position.
  up.symbol = base_[up_branch];
  set_succ(&up, up_branch + 1);
  auto flags = static_cast<std::uint8_t>(0x10 * (found_->symbol >= 0x40) + 0x08 * (up.symbol >= 0x40));

  if (c->num_stats == 0) {
    up.freq = one_state(c)->freq;
  } else {
    State* s;
    for (s = stats(c); s->symbol != up.symbol; s++) {
    }
    std::uint32_t cf = s->freq - 1u;
    std::uint32_t s0 = c->summ_freq - c->num_stats - cf;
    // cf is the symbol's count above 1, and s0 is the rest of c's counts above one per symbol. For
    // cf 3 and s0 10 the add is 1 (6 <= 10 and 15 > 10); for cf 20 and s0 10 it is (20+17)/10 = 3.
    std::uint32_t add = (2 * cf <= s0) ? (5 * cf > s0) : (s0 ? (cf + 2 * s0 - 3) / s0 : 0);
    up.freq = static_cast<std::uint8_t>(1 + add);
  }

  // Builds contexts from the shortest order up: each new binary context takes the previous one as
  // suffix and becomes the successor of the matching collected state.
  do {
    Context* c1 = alloc_context();
    if (!c1) return nullptr;
    c1->num_stats = 0;
    c1->flags = flags;
    *one_state(c1) = up;
    c1->suffix = ref(c);
    set_succ(ps[--num_ps], ref(c1));
    c = c1;
  } while (num_ps != 0);
  return c;
}

// For a found symbol without any successor: points it and the same symbol in the shorter contexts
// at the text, lowering the order the next symbol starts from, until a context that already has a
// successor for it.
Model::Context* Model::reduce_order(State* s1, Context* c) {
  State* s = nullptr;
  Context* c1 = c;
  // The current text position becomes the successor of every state passed on the way down.
  const std::uint32_t up_branch = ref(text_);

  set_succ(found_, up_branch);
  order_fall_++;

  for (;;) {
    if (s1) {
      c = suffix(c);
      s = s1;
      s1 = nullptr;
    } else {
      if (!c->suffix) return c;
      c = suffix(c);
      if (c->num_stats) {
        for (s = stats(c); s->symbol != found_->symbol; s++) {
        }
        if (s->freq < kMaxFreq - 9) {
          s->freq += 2;
          c->summ_freq += 2;
        }
      } else {
        s = one_state(c);
        s->freq = static_cast<std::uint8_t>(s->freq + (s->freq < 32));
      }
    }
    // Stops at the first suffix state that already has a successor.
    if (succ(s)) break;
    set_succ(s, up_branch);
    order_fall_++;
  }

  // Text lies below the units, so a successor at or below up_branch is a text pointer and gets
  // real contexts built, with found_ swapped out for the duration.
  if (succ(s) <= up_branch) {
    State* s2 = found_;
    found_ = s;
    Context* successor = create_successors(false, nullptr, c);
    set_succ(s, successor ? ref(successor) : 0);
    found_ = s2;
  }
  // When only one order was dropped from the longest context, found_ takes the same successor and
  // text_ steps back one byte.
  if (order_fall_ == 1 && c1 == max_ctx_) {
    set_succ(found_, succ(s));
    text_--;
  }
  if (succ(s) == 0) return nullptr;
  return ctx(succ(s));
}

// After a symbol: adds it to every context escaped from (from the longest down to the one that held
// it), builds or finds the context to continue in, and restarts the model when memory runs out.
void Model::update_model() {
  std::uint32_t f_successor = succ(found_);
  const unsigned f_freq = found_->freq;
  const std::uint8_t f_symbol = found_->symbol;
  State* s = nullptr;

  // First strengthens the found symbol in the next shorter context; s is kept so the builders
  // below can skip the search.
  if (found_->freq < kMaxFreq / 4 && min_ctx_->suffix != 0) {
    Context* c = suffix(min_ctx_);
    if (c->num_stats == 0) {
      s = one_state(c);
      if (s->freq < 32) s->freq++;
    } else {
      s = stats(c);
      if (s->symbol != f_symbol) {
        do {
          s++;
        } while (s->symbol != f_symbol);
        // The swap moves the symbol one place forward once its count catches up with its
        // neighbour's.
        if (s[0].freq >= s[-1].freq) {
          std::swap(s[0], s[-1]);
          s--;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq += 2;
        c->summ_freq += 2;
      }
    }
  }

  Context* c = max_ctx_;
  // At the top order with any successor, contexts are built from it, and nothing is appended to
  // the text.
  if (order_fall_ == 0 && f_successor) {
    Context* cs = create_successors(true, s, min_ctx_);
    if (!cs) {
      set_succ(found_, 0);
      restart();
      return;
    }
    set_succ(found_, ref(cs));
    max_ctx_ = cs;
    return;
  }

  *text_++ = f_symbol;
  std::uint32_t successor = ref(text_);
  // Once the text reaches the units there is no room left, so the model restarts.
  if (text_ >= units_start_) {
    restart();
    return;
  }

  if (!f_successor) {
    Context* cs = reduce_order(s, min_ctx_);
    if (!cs) {
      restart();
      return;
    }
    f_successor = ref(cs);
  } else if (base_ + f_successor < units_start_) {
    Context* cs = create_successors(false, s, min_ctx_);
    if (!cs) {
      restart();
      return;
    }
    f_successor = ref(cs);
  }

  // When the order is back at the top, the new states point at the real successor context instead
  // of the text.
  if (--order_fall_ == 0) {
    successor = f_successor;
    text_ -= (max_ctx_ != min_ctx_);
  }

  const unsigned ns = min_ctx_->num_stats;
  // s0 is the total of the other symbols' counts in the context that held the symbol, above one
  // per symbol.
  const std::uint32_t s0 = min_ctx_->summ_freq - ns - f_freq;
  const auto flag = static_cast<std::uint8_t>(0x08 * (f_symbol >= 0x40));

  // Adds the symbol to every context that escaped, from max_ctx_ down to, but not including, the
  // one that coded it.
  for (; c != min_ctx_; c = suffix(c)) {
    unsigned ns1 = c->num_stats;
    if (ns1 != 0) {
      // An odd num_stats means an even symbol count that fills whole units: 4 symbols use 2 units,
      // and the fifth needs 3 unless the block's list size already holds 3.
      if ((ns1 & 1) != 0) {
        // The stats are full; they grow by one unit.
        unsigned old_nu = (ns1 + 1) >> 1;
        unsigned i = u2i(old_nu);
        if (i != u2i(old_nu + 1)) {
          void* ptr = alloc_units(i + 1);
          if (!ptr) {
            restart();
            return;
          }
          void* old_ptr = stats(c);
          std::memcpy(ptr, old_ptr, u2b(old_nu));
          insert_node(old_ptr, i);
          c->stats = ref(ptr);
        }
      }
      // A context with far fewer symbols than the coding context gets one extra escape count.
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (3 * ns1 + 1 < ns));
    } else {
      State* s2 = static_cast<State*>(alloc_units(0));
      if (!s2) {
        restart();
        return;
      }
      *s2 = *one_state(c);
      c->stats = ref(s2);
      // The single count doubles when turning into a two-symbol array, or is set to kMaxFreq-4 if
      // doubling would reach kMaxFreq/4.
      if (s2->freq < kMaxFreq / 4 - 1)
        s2->freq = static_cast<std::uint8_t>(s2->freq << 1);
      else
        s2->freq = kMaxFreq - 4;
      c->summ_freq = static_cast<std::uint16_t>(s2->freq + init_esc_ + (ns > 2));
    }
    std::uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
    std::uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      // The new count follows the symbol's share in the coding context. For f_freq 2, summ 20 and
      // s0 30: cf = 2*2*26 = 104 and sf = 50, and 104 < 300 gives 1+1+0 = 2.
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 4);
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
    }
    // The new state goes right after the last existing one.
    State* s2 = stats(c) + ns1 + 1;
    set_succ(s2, successor);
    s2->symbol = f_symbol;
    s2->freq = static_cast<std::uint8_t>(cf);
    c->flags |= flag;
    c->num_stats = static_cast<std::uint8_t>(ns1 + 1);
  }
  max_ctx_ = min_ctx_ = ctx(f_successor);
}

// At the highest order with a real successor the model simply moves on; otherwise it grows.
void Model::next_context() {
  std::uint8_t* c = base_ + succ(found_);
  // A successor at or above units_start_ is a context, so at the top order nothing needs to grow.
  if (order_fall_ == 0 && c >= units_start_) {
    min_ctx_ = max_ctx_ = reinterpret_cast<Context*>(c);
  } else {
    update_model();
    min_ctx_ = max_ctx_;
  }
}

void Model::update1() {
  State* s = found_;
  s->freq += 4;
  min_ctx_->summ_freq += 4;
  // The found symbol moves one place forward when it passes its neighbour, and only then is the
  // rescale limit checked.
  if (s[0].freq > s[-1].freq) {
    std::swap(s[0], s[-1]);
    found_ = --s;
    if (s->freq > kMaxFreq) rescale();
  }
  next_context();
}

void Model::update1_0() {
  State* s = found_;
  Context* mc = min_ctx_;
  // A success means the first symbol held at least half the total; run_length_ counts successes.
  prev_success_ = 2u * s->freq >= mc->summ_freq;
  run_length_ += static_cast<std::int32_t>(prev_success_);
  mc->summ_freq += 4;
  s->freq += 4;
  if (s->freq > kMaxFreq) rescale();
  next_context();
}

void Model::update2() {
  State* s = found_;
  s->freq += 4;
  min_ctx_->summ_freq += 4;
  if (s->freq > kMaxFreq) rescale();
  // After an escape, the run resets and the model always grows.
  run_length_ = init_rl_;
  update_model();
  min_ctx_ = max_ctx_;
}

void Model::update_bin() {
  // A binary context's count stops rising at 196.
  found_->freq = static_cast<std::uint8_t>(found_->freq + (found_->freq < 196));
  prev_success_ = 1;
  run_length_++;
  next_context();
}

Model::See* Model::make_esc_freq(unsigned num_masked, std::uint32_t* esc_freq) {
  const Context* mc = min_ctx_;
  const unsigned ns = mc->num_stats;
  if (ns != 0xFF) {
    // Picks a cell: the row comes from the quantised symbol count, and the column adds 1 for a
    // large total, 2 for a context with few symbols against its suffix and the masked ones, and
    // the flags. The largest column is 1+2+4+8+16 = 31.
    See* see = see_[ns2indx_[ns + 2] - 3] + (mc->summ_freq > 11 * (ns + 1)) +
               2 * (2 * ns < unsigned(suffix(mc)->num_stats) + num_masked) + mc->flags;
    // The estimate, at least 1, is removed from summ here, and an escape later adds the coded
    // total back.
    unsigned r = see->summ >> see->shift;
    see->summ = static_cast<std::uint16_t>(see->summ - r);
    *esc_freq = r + (r == 0);
    return see;
  }
  *esc_freq = 1;
  return &dummy_see_;
}

std::uint16_t* Model::bin_summ() {
  Context* mc = min_ctx_;
  const State* s = one_state(mc);
  // The row comes from the quantised count. The column adds the suffix-size offset, prev_success_,
  // flags and 0x20 while run_length_ is negative (its top bits shift down as ones).
  return &bin_summ_[ns2indx_[s->freq - 1]]
                   [ns2bsindx_[suffix(mc)->num_stats] + prev_success_ + mc->flags + ((run_length_ >> 26) & 0x20)];
}

// Symbol -1 is the end mark: it matches no state, escapes past the root and returns true.
bool Model::encode_symbol(int symbol) {
  Context* mc = min_ctx_;
  if (mc->num_stats != 0) {
    State* s = stats(mc);
    const std::uint32_t total = mc->summ_freq;
    if (s->symbol == symbol) {
      if (!enc_encode(0, s->freq, total)) return false;
      found_ = s;
      update1_0();
      return true;
    }
    prev_success_ = 0;
    std::uint32_t sum = s->freq;
    unsigned i = mc->num_stats;
    do {
      if ((++s)->symbol == symbol) {
        if (!enc_encode(sum, s->freq, total)) return false;
        found_ = s;
        update1();
        return true;
      }
      sum += s->freq;
    } while (--i);
    // An escape takes the part of the total after all the symbols.
    if (!enc_encode(sum, total - sum, total)) return false;
    new_mask();
    i = mc->num_stats + 1;
    s = stats(mc);
    do mask((s++)->symbol);
    while (--i);
  } else {
    std::uint16_t* prob = bin_summ();
    State* s = one_state(mc);
    const unsigned p = *prob;
    if (s->symbol == symbol) {
      range_ = (range_ >> 14) * p;
      enc_normalize();
      *prob = static_cast<std::uint16_t>(p + (1u << kIntBits) - get_mean(p));
      found_ = s;
      update_bin();
      return true;
    }
    low_ += p * (range_ >>= 14);
    range_ *= kBinScale - p;
    enc_normalize();
    *prob = static_cast<std::uint16_t>(p - get_mean(p));
    // A miss also sets the escape count for when this context gets a second symbol.
    init_esc_ = kExpEscape[*prob >> 10];
    new_mask();
    mask(s->symbol);
    prev_success_ = 0;
  }

  // Escapes: each shorter context codes the symbol among those not already excluded above it; a
  // context whose symbols were all excluded is skipped without coding anything.
  for (;;) {
    const unsigned num_masked = min_ctx_->num_stats;
    do {
      order_fall_++;
      // Past the order-0 context: the end mark has been coded (any real symbol is found there).
      if (!min_ctx_->suffix) return symbol < 0;
      min_ctx_ = suffix(min_ctx_);
    } while (min_ctx_->num_stats == num_masked || min_ctx_->num_stats == 0);

    std::uint32_t esc_freq;
    See* see = make_esc_freq(num_masked, &esc_freq);
    State* s = stats(min_ctx_);
    std::uint32_t sum = 0;
    unsigned i = min_ctx_->num_stats + 1;
    do {
      const unsigned cur = s->symbol;
      if (static_cast<int>(cur) == symbol) {
        // The total covers every unmasked symbol, including those after the found one, and low
        // sums only the unmasked ones before it.
        const std::uint32_t low = sum;
        State* s1 = s;
        do {
          if (!masked(s->symbol)) sum += s->freq;
          s++;
        } while (--i);
        if (!enc_encode(low, s1->freq, sum + esc_freq)) return false;
        see_update(see);
        found_ = s1;
        update2();
        return true;
      }
      if (!masked(cur)) {
        sum += s->freq;
        mask(cur);
      }
      s++;
    } while (--i);

    if (!enc_encode(sum, esc_freq, sum + esc_freq)) return false;
    // The escape adds the coded total to the cell, which raises later escape estimates.
    see->summ = static_cast<std::uint16_t>(see->summ + sum + esc_freq);
  }
}

// Pulls the next chunk from source_ and returns its first byte. An error or an empty chunk ends
// the input for good.
std::uint8_t Model::refill() {
  while (!in_ended_) {
    SourceResult r = source_ ? source_() : SourceResult{};
    if (r.error) {
      in_error_ = std::move(r.error);
      in_ended_ = true;
      break;
    }
    if (r.bytes.empty()) {
      in_ended_ = true;
      break;
    }
    in_cur_ = r.bytes.data();
    in_end_ = in_cur_ + r.bytes.size();
    return *in_cur_++;
  }
  // Past the end the coder reads zeros; the caller sees in_ended_ and stops.
  in_cur_ = in_end_ = nullptr;
  return 0;
}

// Returns the symbol, kSymEnd after escaping past the root, or kSymError when damaged input gives
// an empty range or a count beyond the total.
int Model::decode_symbol() {
  Context* mc = min_ctx_;
  if (mc->num_stats != 0) {
    State* s = stats(mc);
    const std::uint32_t total = mc->summ_freq;
    range_ /= total;
    if (range_ == 0) return kSymError;
    const std::uint32_t count = (code_ - low_) / range_;
    if (count >= total) return kSymError;
    std::uint32_t hi = s->freq;
    if (count < hi) {
      dec_decode(0, s->freq);
      found_ = s;
      const int sym = s->symbol;
      update1_0();
      return sym;
    }
    prev_success_ = 0;
    unsigned i = mc->num_stats;
    do {
      ++s;
      if (count < hi + s->freq) {
        dec_decode(hi, s->freq);
        found_ = s;
        const int sym = s->symbol;
        update1();
        return sym;
      }
      hi += s->freq;
    } while (--i);
    dec_decode(hi, total - hi);
    new_mask();
    i = mc->num_stats + 1;
    s = stats(mc);
    do mask((s++)->symbol);
    while (--i);
  } else {
    std::uint16_t* prob = bin_summ();
    State* s = one_state(mc);
    const unsigned p = *prob;
    range_ >>= 14;
    if ((code_ - low_) / range_ < p) {
      range_ *= p;
      dec_normalize();
      *prob = static_cast<std::uint16_t>(p + (1u << kIntBits) - get_mean(p));
      found_ = s;
      const int sym = s->symbol;
      update_bin();
      return sym;
    }
    low_ += p * range_;
    range_ *= kBinScale - p;
    dec_normalize();
    *prob = static_cast<std::uint16_t>(p - get_mean(p));
    init_esc_ = kExpEscape[*prob >> 10];
    new_mask();
    mask(s->symbol);
    prev_success_ = 0;
  }

  // Collects this context's unmasked states; no context holds more than 256.
  State* ps[256];
  for (;;) {
    const unsigned num_masked = min_ctx_->num_stats;
    do {
      order_fall_++;
      if (!min_ctx_->suffix) return kSymEnd;
      min_ctx_ = suffix(min_ctx_);
    } while (min_ctx_->num_stats == num_masked || min_ctx_->num_stats == 0);

    std::uint32_t esc_freq;
    See* see = make_esc_freq(num_masked, &esc_freq);
    State* s = stats(min_ctx_);
    unsigned i = min_ctx_->num_stats + 1;
    unsigned n = 0;
    std::uint32_t hi = 0;
    do {
      if (!masked(s->symbol)) {
        hi += s->freq;
        ps[n++] = s;
      }
      s++;
    } while (--i);

    const std::uint32_t total = hi + esc_freq;
    range_ /= total;
    if (range_ == 0) return kSymError;
    const std::uint32_t count = (code_ - low_) / range_;
    if (count >= total) return kSymError;
    if (count < hi) {
      std::uint32_t acc = 0;
      State** pp = ps;
      while (count >= acc + (*pp)->freq) acc += (*pp++)->freq;
      s = *pp;
      dec_decode(acc, s->freq);
      see_update(see);
      found_ = s;
      const int sym = s->symbol;
      update2();
      return sym;
    }
    dec_decode(hi, esc_freq);
    see->summ = static_cast<std::uint16_t>(see->summ + total);
    // After an escape, every symbol of this context is masked for the shorter contexts.
    for (unsigned k = 0; k < n; k++) mask(ps[k]->symbol);
  }
}

// ------------------------------------------------------------------------------------------------
// Public coders

std::optional<Error> check_params(const Params& params) {
  if (params.order < kMinOrder || params.order > kMaxOrder)
    return Error{Errc::bad_params, "PPMd order must be between 2 and 16"};
  if (params.memory < kMinMemory || params.memory > kMaxMemory)
    return Error{Errc::bad_params, "PPMd memory size is out of range"};
  if (params.restore_method != kRestoreRestart)
    return Error{Errc::bad_params, "PPMd restore method is not supported"};
  return std::nullopt;
}

namespace {
Error alloc_error() { return Error{Errc::out_of_memory, "Memory allocation error (out of memory?)"}; }
}  // namespace

Encoder::Encoder() = default;
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::optional<Error> Encoder::start(const Params& params, ByteSink sink, CancelPoll cancel) {
  // Clearing first lets start be called again; on failure model_ stays empty, so write and finish
  // report "not started".
  model_.reset();
  finished_ = false;
  in_ = out_ = 0;
  if (auto e = check_params(params)) return e;
  auto model = std::make_unique<Model>();
  if (!model->allocate(params.memory)) return alloc_error();
  model->init(params.order);
  model->enc_init();
  // Output is handed on after each 64 KiB input chunk; room for two chunks is reserved up front.
  model->out_.reserve(kChunk * 2);
  model_ = std::move(model);
  sink_ = std::move(sink);
  cancel_ = std::move(cancel);
  return std::nullopt;
}

std::optional<Error> Encoder::drain() {
  auto& out = model_->out_;
  // Copies the restart count out so it can still be read after finish frees the model.
  restarts_ = model_->restarts_;
  if (out.empty()) return std::nullopt;
  out_ += out.size();
  std::optional<Error> e;
  if (sink_) e = sink_(std::span<const std::uint8_t>(out.data(), out.size()));
  out.clear();
  return e;
}

std::optional<Error> Encoder::write(std::span<const std::uint8_t> data) {
  if (!model_ || finished_) return Error{Errc::bad_params, "PPMd encoder is not started"};
  while (!data.empty()) {
    // Cancellation is polled once per 64 KiB of input.
    if (cancel_ && cancel_()) return Error{Errc::cancelled, "Cancelled."};
    const std::size_t n = std::min(data.size(), kChunk);
    for (std::size_t i = 0; i < n; i++) {
      if (!model_->encode_symbol(data[i])) return Error{Errc::data, "Error during PPMd encoding"};
    }
    in_ += n;
    data = data.subspan(n);
    if (auto e = drain()) return e;
  }
  return std::nullopt;
}

std::optional<Error> Encoder::finish(bool end_mark) {
  if (!model_ || finished_) return Error{Errc::bad_params, "PPMd encoder is not started"};
  finished_ = true;
  // The end mark is coded as symbol -1.
  if (end_mark && !model_->encode_symbol(-1)) return Error{Errc::data, "Error during PPMd encoding"};
  model_->enc_flush();
  auto e = drain();
  // The model is freed here, so every later write or finish fails as not started.
  model_.reset();
  return e;
}

Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

std::optional<Error> Decoder::start(const Params& params, ByteSource source, CancelPoll cancel) {
  model_.reset();
  // The state stays failed unless every step below succeeds, and read then returns the stored
  // error.
  state_ = State::failed;
  failure_ = check_params(params);
  if (failure_) return failure_;
  auto model = std::make_unique<Model>();
  model->source_ = std::move(source);
  std::uint32_t code = 0;
  // The first four bytes seed the code value before memory is allocated, so short input fails
  // without a large mapping.
  for (int i = 0; i < 4; i++) code = (code << 8) | model->take_byte();
  if (model->in_error_) {
    failure_ = Error{Errc::input, "Io error: " + model->in_error_->text};
    return failure_;
  }
  if (model->in_ended_) {
    failure_ = Error{Errc::input, "Io error: failed to fill whole buffer"};
    return failure_;
  }
  if (!model->dec_init(code)) {
    failure_ = Error{Errc::bad_start, "Could not initialize the range decoder"};
    return failure_;
  }
  if (!model->allocate(params.memory)) {
    failure_ = alloc_error();
    return failure_;
  }
  model->init(params.order);
  model_ = std::move(model);
  cancel_ = std::move(cancel);
  state_ = State::running;
  return std::nullopt;
}

Decoder::ReadResult Decoder::read(std::span<std::uint8_t> out) {
  if (state_ == State::failed) return {0, failure_ ? failure_ : Error{Errc::data, kDecodeError}};
  // After the end mark or the end of input, reads return no bytes and no error.
  if (state_ != State::running) return {0, std::nullopt};
  std::size_t done = 0;
  while (done < out.size()) {
    if (cancel_ && cancel_()) {
      state_ = State::failed;
      failure_ = Error{Errc::cancelled, "Cancelled."};
      return {0, failure_};
    }
    const std::size_t end = std::min(out.size(), done + kChunk);
    for (; done < end; done++) {
      const int sym = model_->decode_symbol();
      if (model_->in_error_) {
        state_ = State::failed;
        // Bytes decoded earlier in this call are returned first, and the stored error comes on the
        // next call.
        failure_ = model_->in_error_;
        failure_->code = Errc::input;
        if (done > 0) return {done, std::nullopt};
        return {0, failure_};
      }
      // When the source runs dry, output stops without an error.
      if (model_->in_ended_) {
        state_ = State::input_ended;
        return {done, std::nullopt};
      }
      if (sym < 0) {
        // An end mark counts only if the range decoder also ends in a consistent state.
        if (sym == Model::kSymEnd && model_->dec_finished_ok()) {
          state_ = State::end_mark;
          return {done, std::nullopt};
        }
        // What was decoded before the damage is handed out first; the error comes next call.
        state_ = State::failed;
        failure_ = Error{Errc::data, kDecodeError};
        if (done > 0) return {done, std::nullopt};
        return {0, failure_};
      }
      out[done] = static_cast<std::uint8_t>(sym);
    }
  }
  return {done, std::nullopt};
}

// The part of the last chunk the decoder has not read, such as data after the compressed stream;
// it is empty once the input has ended.
std::span<const std::uint8_t> Decoder::unconsumed() const {
  if (!model_ || !model_->in_cur_) return {};
  return {model_->in_cur_, static_cast<std::size_t>(model_->in_end_ - model_->in_cur_)};
}

}  // namespace vexarc::ppmd
