// The PPMd variant I context model, its memory allocator and its range coder. Internal to the
// coder (ppmd8.cpp); the public face is ppmd8.hpp.
//
// Everything lives in one block of model memory addressed by 32-bit offsets from its base, laid
// out as the algorithm fixes it: the text area (the recent symbols) grows upward from the bottom,
// 12-byte units are handed out from a region above it, and contexts are taken from the top down.
// The exact allocation policy decides when the memory runs out and so when the model restarts,
// which is part of the compressed format; it must not be "improved".
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ppmd/ppmd8.hpp"

namespace vexarc::ppmd {

static_assert(std::endian::native == std::endian::little,
              "the one-state overlay of a context reads its symbol and frequency as one 16-bit value");

namespace detail {

inline constexpr unsigned kUnitSize = 12;
inline constexpr unsigned kNumIndexes = 4 + 4 + 4 + 26;
inline constexpr unsigned kMaxFreq = 124;
inline constexpr unsigned kIntBits = 7;
inline constexpr unsigned kPeriodBits = 7;
inline constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
inline constexpr std::uint32_t kTop = 1u << 24;
inline constexpr std::uint32_t kBot = 1u << 15;
inline constexpr std::uint32_t kEmptyNode = 0xFFFFFFFFu;

// A symbol of a context: 6 bytes, the successor split in halves so that states pack in pairs
// into one 12-byte unit.
struct State {
  std::uint8_t symbol;
  std::uint8_t freq;
  std::uint16_t succ_lo;
  std::uint16_t succ_hi;
};
static_assert(sizeof(State) == 6);

// A context. With one symbol (num_stats 0) that symbol's State sits in place of summ_freq and
// stats, so a binary context takes one unit.
struct Context {
  std::uint8_t num_stats;  // number of symbols minus one
  std::uint8_t flags;      // 0x04 rescaled, 0x08 holds a symbol >= 0x40, 0x10 reached by one
  std::uint16_t summ_freq;
  std::uint32_t stats;
  std::uint32_t suffix;
};
static_assert(sizeof(Context) == kUnitSize);

// Secondary escape estimation: an adaptive escape frequency for contexts with masked symbols.
struct See {
  std::uint16_t summ;
  std::uint8_t shift;
  std::uint8_t count;
};

// A free block on one of the free lists; stamp kEmptyNode marks free units while blocks are glued.
struct Node {
  std::uint32_t stamp;
  std::uint32_t next;
  std::uint32_t nu;
};
static_assert(sizeof(Node) == kUnitSize);

}  // namespace detail

class Model {
 public:
  using State = detail::State;
  using Context = detail::Context;
  using See = detail::See;
  using Node = detail::Node;

  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  bool allocate(std::uint32_t size);
  void release();
  void init(unsigned max_order);

  // Range encoder.
  void enc_init() {
    low_ = 0;
    range_ = 0xFFFFFFFFu;
  }
  // Codes one symbol, or the end mark for symbol -1. False when the symbol cannot be coded (the
  // model lost it, which a sound model never does) or the coder's range collapsed.
  bool encode_symbol(int symbol);
  void enc_flush() {
    for (int i = 0; i < 4; i++, low_ <<= 8) out_.push_back(static_cast<std::uint8_t>(low_ >> 24));
  }
  std::vector<std::uint8_t> out_;
  // Restarts after the initial start: the model memory filled up.
  std::uint64_t restarts_ = 0;

  // Range decoder.
  static constexpr int kSymEnd = -1;
  static constexpr int kSymError = -2;
  // Sets the code from four bytes; false for FF FF FF FF.
  bool dec_init(std::uint32_t code) {
    low_ = 0;
    range_ = 0xFFFFFFFFu;
    code_ = code;
    return code != 0xFFFFFFFFu;
  }
  int decode_symbol();
  bool dec_finished_ok() const { return code_ == low_; }
  std::uint8_t take_byte() { return next_byte(); }

  // Decoder input: bytes are taken from [in_cur_, in_end_), refilled from the source.
  const std::uint8_t* in_cur_ = nullptr;
  const std::uint8_t* in_end_ = nullptr;
  ByteSource source_;
  bool in_ended_ = false;
  std::optional<Error> in_error_;

 private:
  // --- memory -------------------------------------------------------------------------------
  std::uint32_t ref(const void* p) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - base_);
  }
  Context* ctx(std::uint32_t r) const { return reinterpret_cast<Context*>(base_ + r); }
  State* stats(const Context* c) const { return reinterpret_cast<State*>(base_ + c->stats); }
  Context* suffix(const Context* c) const { return ctx(c->suffix); }
  static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }
  static std::uint32_t succ(const State* s) { return s->succ_lo | (std::uint32_t(s->succ_hi) << 16); }
  static void set_succ(State* s, std::uint32_t v) {
    s->succ_lo = static_cast<std::uint16_t>(v);
    s->succ_hi = static_cast<std::uint16_t>(v >> 16);
  }
  unsigned i2u(unsigned indx) const { return indx2units_[indx]; }
  unsigned u2i(unsigned nu) const { return units2indx_[nu - 1]; }
  static std::uint32_t u2b(unsigned nu) { return nu * detail::kUnitSize; }

  void insert_node(void* p, unsigned indx);
  void* remove_node(unsigned indx);
  void split_block(void* ptr, unsigned old_indx, unsigned new_indx);
  void glue_free_blocks();
  void* alloc_units_rare(unsigned indx);
  void* alloc_units(unsigned indx);
  void* shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu);
  Context* alloc_context();

  // --- model --------------------------------------------------------------------------------
  void restart();
  void rescale();
  void update1();
  void update1_0();
  void update2();
  void update_bin();
  void next_context();
  void update_model();
  Context* create_successors(bool skip, State* s1, Context* c);
  Context* reduce_order(State* s1, Context* c);
  See* make_esc_freq(unsigned num_masked, std::uint32_t* esc_freq);
  std::uint16_t* bin_summ();

  // Symbols seen in the contexts escaped from while coding the current symbol carry the current
  // mask stamp; a new stamp starts each escape sequence, so nothing is cleared per symbol.
  void new_mask() {
    if (++mask_stamp_ == 0) {
      std::memset(char_mask_, 0, sizeof(char_mask_));
      mask_stamp_ = 1;
    }
  }
  bool masked(unsigned sym) const { return char_mask_[sym] == mask_stamp_; }
  void mask(unsigned sym) { char_mask_[sym] = mask_stamp_; }

  // --- range coder --------------------------------------------------------------------------
  void enc_normalize() {
    while ((low_ ^ (low_ + range_)) < detail::kTop ||
           (range_ < detail::kBot && ((range_ = (0 - low_) & (detail::kBot - 1)), true))) {
      out_.push_back(static_cast<std::uint8_t>(low_ >> 24));
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  // Returns false when the range collapsed to zero, which would stall the coder for ever.
  bool enc_encode(std::uint32_t start, std::uint32_t size, std::uint32_t total) {
    range_ /= total;
    if (range_ == 0) return false;
    low_ += start * range_;
    range_ *= size;
    enc_normalize();
    return true;
  }
  std::uint8_t next_byte() {
    if (in_cur_ != in_end_) return *in_cur_++;
    return refill();
  }
  std::uint8_t refill();
  void dec_normalize() {
    while ((low_ ^ (low_ + range_)) < detail::kTop ||
           (range_ < detail::kBot && ((range_ = (0 - low_) & (detail::kBot - 1)), true))) {
      code_ = (code_ << 8) | next_byte();
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  void dec_decode(std::uint32_t start, std::uint32_t size) {
    low_ += start * range_;
    range_ *= size;
    dec_normalize();
  }

  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t align_ = 0;
  std::uint8_t* text_ = nullptr;
  std::uint8_t* units_start_ = nullptr;
  std::uint8_t* lo_unit_ = nullptr;
  std::uint8_t* hi_unit_ = nullptr;
  std::uint32_t glue_count_ = 0;
  std::uint32_t free_list_[detail::kNumIndexes] = {};
  std::uint32_t stamps_[detail::kNumIndexes] = {};

  Context* min_ctx_ = nullptr;
  Context* max_ctx_ = nullptr;
  State* found_ = nullptr;
  int order_fall_ = 0;
  unsigned init_esc_ = 0;
  unsigned prev_success_ = 0;
  int max_order_ = 0;
  std::int32_t run_length_ = 0;
  std::int32_t init_rl_ = 0;

  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0;
  std::uint32_t code_ = 0;

  std::uint8_t char_mask_[256] = {};
  std::uint8_t mask_stamp_ = 0;

  std::uint8_t indx2units_[detail::kNumIndexes];
  std::uint8_t units2indx_[128];
  std::uint8_t ns2indx_[260];
  std::uint8_t ns2bsindx_[256];
  See dummy_see_;
  See see_[24][32];
  std::uint16_t bin_summ_[25][64];
};

}  // namespace vexarc::ppmd
