#pragma once
// The engine slot: what a block coder implements. A block encoder takes record-stream
// bytes and writes its compressed stream only into the block's frame sink; a block
// decoder reads compressed bytes only from the block's frame source and returns
// decompressed bytes, 0 once its stream has ended. Each block gets a fresh coder.
//
// The PPMd variant I coder (ppmd/ppmd_engine.hpp) fills the PPMd slot below. An empty
// slot answers "the PPMd engine is not available in this build". Error texts and kinds are those of
// the PPMd table (writing side kind Other, reading side InvalidData): "Wrong PPMd
// parameter", "Memory allocation error (out of memory?)", "Could not initialize the range
// decoder", "Io error: {}", "Error during PPMd decoding". The decoder reads its first 4
// bytes inside make_decoder (FF FF FF FF refused), pulls single bytes afterwards, stops at
// the end mark having taken exactly its stream's bytes (the caller drains the frames and
// reports anything left), and treats an UnexpectedEof from the frame source as the end of
// its stream. The encoder writes every output byte into `frames` and, in finish(), the end
// mark and four flush bytes. Both poll the CancelCheck and return IoError::cancelled().
#include <atomic>
#include <cstdint>
#include <memory>

#include "io.hpp"

namespace vexarc {

// Engine values of BlockSettings (the stored engine byte minus 1).
enum class Engine : std::uint8_t { Zstd = 0, Lzma2 = 1, Ppmd = 2, None = 255 };

// One block's settings, packed as the 64-bit value the planner passes around:
// byte 0 engine, 1 lc or order, 2 lp, 3 pb, 4..7 level / dictionary / memory size.
struct BlockSettings {
  Engine engine = Engine::Zstd;
  std::uint8_t lc_or_order = 0, lp = 0, pb = 0;
  std::uint32_t size = 0;

  std::uint64_t pack() const {
    return std::uint64_t(std::uint8_t(engine)) | (std::uint64_t(lc_or_order) << 8) | (std::uint64_t(lp) << 16) |
           (std::uint64_t(pb) << 24) | (std::uint64_t(size) << 32);
  }
  static BlockSettings unpack(std::uint64_t v) {
    return {Engine(std::uint8_t(v)), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24), std::uint32_t(v >> 32)};
  }
  static BlockSettings zstd(int level) { return {Engine::Zstd, 0, 0, 0, std::uint32_t(level)}; }
  static BlockSettings lzma2(std::uint32_t dict, std::uint8_t lc = 3, std::uint8_t lp = 0, std::uint8_t pb = 2) {
    return {Engine::Lzma2, lc, lp, pb, dict};
  }
  static BlockSettings ppmd(std::uint8_t order, std::uint32_t mem) { return {Engine::Ppmd, order, 0, 0, mem}; }
};

struct PpmdParams {
  unsigned order = 6;               // 2..16
  std::uint32_t memory = 16u << 20;  // 64 KiB .. 1 GiB
  unsigned restore = 0;             // always 0: restart the model when memory is full
};

// Polled by coders between pieces of work (at least every few hundred KiB).
struct CancelCheck {
  const std::atomic<bool>* flag = nullptr;
  bool cancelled() const { return flag && flag->load(std::memory_order_relaxed); }
};

class BlockEncoder {
 public:
  virtual ~BlockEncoder() = default;
  virtual IoStatus write(const std::uint8_t* p, std::size_t n) = 0;  // takes all bytes
  virtual IoStatus finish() = 0;                                      // ends the engine stream
};

class BlockDecoder {
 public:
  virtual ~BlockDecoder() = default;
  virtual IoResult<std::size_t> read(std::uint8_t* p, std::size_t n) = 0;  // 0 once the stream has ended
};

IoResult<std::unique_ptr<BlockEncoder>> make_block_encoder(const BlockSettings& s, ByteWriter& frames, const CancelCheck& c);
// Parameters as stored in the block header (already range-checked by the caller).
IoResult<std::unique_ptr<BlockDecoder>> make_block_decoder(const BlockSettings& s, ByteReader& frames, const CancelCheck& c);

// The mode-1 zstd stream coders.
IoResult<std::unique_ptr<BlockEncoder>> make_zstd_stream_encoder(int level, unsigned threads, ByteWriter& out);
IoResult<std::unique_ptr<BlockDecoder>> make_zstd_decoder(ByteReader& in);

// Bytes the block would take in the archive stream (header, frames, zero frame).
IoResult<std::uint64_t> trial_compress_block(const std::uint8_t* data, std::size_t n, const BlockSettings& s);

// The PPMd slot: the built-in coder, unless a test has emptied it to reach the refusal.
using PpmdEncoderMaker = IoResult<std::unique_ptr<BlockEncoder>> (*)(const PpmdParams&, ByteWriter&, const CancelCheck&);
using PpmdDecoderMaker = IoResult<std::unique_ptr<BlockDecoder>> (*)(const PpmdParams&, ByteReader&, const CancelCheck&);
struct PpmdSlot {
  PpmdEncoderMaker encoder = nullptr;
  PpmdDecoderMaker decoder = nullptr;
};
// Puts `slot` in the PPMd slot and answers the one it replaced (for tests).
PpmdSlot replace_ppmd_slot(PpmdSlot slot);
bool ppmd_available();

}  // namespace vexarc
