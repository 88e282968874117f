// The inflated bytes of one stream and the cursor the predictors walk over them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace redeflux {

struct PlainText {
  std::vector<std::uint8_t> bytes;
  // Bytes at the start kept from earlier data of the same stream; the batch follows them.
  std::uint32_t prefix_length = 0;
  // Position in the whole stream of the byte at index prefix_length.
  std::uint32_t pos_offset = 0;

  // Set by borrow: the bytes are read in place from a caller's buffer instead of from bytes.
  const std::uint8_t* borrowed = nullptr;
  std::size_t borrowed_size = 0;

  // Reads n bytes at p, which outlive this text, instead of a copy; such a text is never
  // appended to.
  void borrow(const std::uint8_t* p, std::size_t n) {
    borrowed = p;
    borrowed_size = n;
  }
  std::size_t size() const { return borrowed ? borrowed_size : bytes.size(); }
  const std::uint8_t* data() const { return borrowed ? borrowed : bytes.data(); }
  void append(const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }
  void push(std::uint8_t b) { bytes.push_back(b); }
  void truncate(std::size_t n) {
    if (n < bytes.size()) bytes.resize(n);
  }
  std::uint32_t absolute(std::uint32_t index) const { return index - prefix_length + pos_offset; }
  std::string debug_text() const;
};

// What the per-token loops keep of a cursor in registers: the byte at it, the bytes from it
// to the end, and its absolute position.
struct TextPlace {
  const std::uint8_t* cur;
  std::uint32_t rem;
  std::uint32_t a;
};

struct RedefluxInput {
  const PlainText* data = nullptr;
  std::uint32_t pos = 0;

  std::uint32_t remaining() const { return static_cast<std::uint32_t>(data->size() - pos); }
  bool at_end() const { return pos >= data->size(); }
  const std::uint8_t* cur() const { return data->data() + pos; }
  std::uint8_t byte() const { return data->data()[pos]; }
  std::uint32_t absolute() const { return data->absolute(pos); }
  TextPlace place() const { return {cur(), remaining(), absolute()}; }
  void advance(std::uint32_t n) { pos += n; }
  std::string debug_text() const;
};

}  // namespace redeflux
