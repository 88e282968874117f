#pragma once
// The compression layer between the record stream and the encryption layer: mode 0
// stored, mode 1 one zstd stream, mode 2 framed blocks (engine byte, parameters, u32
// frames, zero frame; the byte 0 ends the block sequence).
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "engine.hpp"
#include "io.hpp"

namespace vexarc {

inline constexpr std::uint32_t kFrameSize = 262144;
inline constexpr std::uint32_t kFrameMaxRead = 1048576;

std::vector<std::uint8_t> encode_block_header(const BlockSettings& s);
std::string describe_block(const BlockSettings& s);

class FrameReader : public ByteReader {
 public:
  explicit FrameReader(ByteReader& in) : in_(in) {}
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  ByteReader& in_;
  std::uint32_t left_ = 0;
  bool ended_ = false;
};

class FrameWriter : public ByteWriter {
 public:
  explicit FrameWriter(ByteWriter& out) : out_(out) { buf_.reserve(kFrameSize); }
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override;
  IoStatus finish();  // last partial frame and the zero frame

 private:
  ByteWriter& out_;
  std::vector<std::uint8_t> buf_;
};

// Writing side of mode 2 over one inner writer (the archive or a worker's spill buffer).
class BlockWriter : public ByteWriter {
 public:
  explicit BlockWriter(ByteWriter& inner, CancelCheck c = {}) : inner_(inner), cancel_(c) {}
  IoStatus begin_block(const BlockSettings& s);
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override;
  IoStatus end_block();
  IoStatus close_block_sequence();
  bool block_open() const { return enc_ != nullptr; }

 private:
  ByteWriter& inner_;
  CancelCheck cancel_;
  std::unique_ptr<FrameWriter> frames_;
  std::unique_ptr<BlockEncoder> enc_;
};

// Writing side of modes 0 and 1.
class StreamWriter : public ByteWriter {
 public:
  static IoResult<std::unique_ptr<StreamWriter>> create(ByteWriter& inner, std::uint32_t mode, int level, unsigned threads);
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override;
  IoStatus finish();

 private:
  explicit StreamWriter(ByteWriter& inner) : inner_(inner) {}
  ByteWriter& inner_;
  std::unique_ptr<BlockEncoder> zstd_;
};

// Reading side: archive_stream_read over the decrypted bytes for any mode.
class StreamDecoder : public ByteReader {
 public:
  static IoResult<std::unique_ptr<StreamDecoder>> create(ByteReader& inner, std::uint32_t mode, CancelCheck c = {});
  ~StreamDecoder() override;
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  // Mode 2, before the first read: the blocks ahead of the reader are taken off the inner
  // reader and decoded on `workers` threads of their own, each into a bounded buffer. The
  // bytes read, and what any damage gives, are those of reading without it; the inner
  // reader is not read past the block sequence's end.
  void read_ahead(unsigned workers);

  BlockSettings current{Engine::None, 0, 0, 0, 0};
  std::uint32_t blocks_started = 0;

 private:
  explicit StreamDecoder(ByteReader& inner);
  IoStatus start_block();
  IoResult<std::size_t> read_decoded(std::uint8_t* buf, std::size_t n);
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
  ByteReader* inner_;  // null after a failure at a block boundary
  std::uint32_t mode_ = 0;
  CancelCheck cancel_;
  std::unique_ptr<BlockDecoder> zstd_;  // mode 1
  std::unique_ptr<FrameReader> frames_;
  std::unique_ptr<BlockDecoder> block_;
  ByteReader* held_ = nullptr;
  bool ended_ = false;
};

}  // namespace vexarc
