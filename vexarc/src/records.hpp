#pragma once
// Record stream writing: record heads, chunk framing of filtered payloads, and the
// worker spill buffer. The reading side is in the public archive header.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io.hpp"
#include "reader.hpp"

namespace vexarc {

IoStatus write_record_head(ByteWriter& w, std::uint8_t type, const std::string& name, std::uint64_t mtime,
                           std::uint32_t attributes, std::optional<std::uint64_t> size);
IoStatus write_end_record(ByteWriter& w, std::uint64_t count);

class ChunkWriter : public ByteWriter {
 public:
  explicit ChunkWriter(ByteWriter& sink) : sink_(sink) { buf_.reserve(131072); }
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* p, std::size_t n) override;
  IoStatus finish();

 private:
  ByteWriter& sink_;
  std::vector<std::uint8_t> buf_;
};

// A worker's private output: memory up to a budget, then a spill file.
class SpillBuffer : public ByteWriter {
 public:
  SpillBuffer(std::string spill_path, std::uint64_t budget) : path_(std::move(spill_path)), budget_(budget) {}
  ~SpillBuffer() override;
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* p, std::size_t n) override;
  // Memory bytes, or the spill file's path.
  IoResult<std::variant<std::vector<std::uint8_t>, std::string>> finish();
  std::uint64_t written() const { return written_; }

 private:
  std::string path_;
  std::uint64_t budget_;
  std::vector<std::uint8_t> mem_;
  Fd fd_;
  std::unique_ptr<FdWriter> fw_;
  std::unique_ptr<BufWriter> file_;
  std::uint64_t written_ = 0;
  bool remove_on_drop_ = true;
  bool spilled_ = false;
};

// Where decoded payload bytes go: memory (bounded) or an output file.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  virtual IoStatus put(const std::uint8_t* p, std::size_t n) = 0;
};

// Decodes one file payload (plain or filtered) into the sink; returns the CRC-32 of all
// bytes produced. `plain_write_error` words a sink failure on the plain path.
ArcResult<std::uint32_t> decode_payload(ArchiveReader& r, const EntryRecord& e, PayloadSink& sink, bool file_sink);
// The same for a filtered payload (type 3) read from `in`: the archive stream, or its chunk
// framing taken off the stream earlier so that another thread can decode it.
ArcResult<std::uint32_t> decode_filtered_payload(ByteReader& in, const EntryRecord& e, PayloadSink& sink);

}  // namespace vexarc
