// Turns DeflateBlock records back into Deflate bits. Every free choice of the format is fixed
// by the record (the code header) or by a rule (canonical codes, zero padding).
#pragma once
#include <cstdint>
#include <vector>

#include "redeflux/bit_writer.hpp"
#include "redeflux/deflate_block.hpp"
#include "redeflux/error.hpp"

namespace redeflux {

class DeflateWriter {
 public:
  // Fails only for a record that breaks the code header's invariants (damaged correction data).
  Status write_block(const DeflateBlock& block);
  void flush_whole_bytes() { bits_.flush_whole_bytes(); }
  std::vector<std::uint8_t>& output() { return bits_.output; }
  BitWriter& bits() { return bits_; }

 private:
  BitWriter bits_;
};

// Writes all blocks and the whole bytes; the convenience form of the writer.
Outcome<std::vector<std::uint8_t>> write_deflate_blocks(const std::vector<DeflateBlock>& blocks);

}  // namespace redeflux
