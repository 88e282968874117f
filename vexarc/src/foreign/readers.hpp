#pragma once
// Byte readers of the foreign formats: a window of a file, raw Deflate, one gzip member,
// and the TAR member walk.
#include <zlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"
#include "vexarc/foreign.hpp"

namespace vexarc {

// Reads [offset, offset + length) of a file with pread; the descriptor is not owned.
class FileWindow : public ByteReader {
 public:
  FileWindow(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), pos_(offset), left_(length) {}
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  int fd_;
  std::uint64_t pos_, left_;
};

// Raw Deflate (RFC 1951) over another reader, with a 32 KiB input buffer.
class InflateReader : public ByteReader {
 public:
  explicit InflateReader(ByteReader& in);
  ~InflateReader() override;
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  bool ended() const { return ended_; }
  // Input bytes taken by zlib but left after the end of the Deflate stream.
  std::size_t leftover() const { return zs_.avail_in; }
  const std::uint8_t* leftover_data() const { return zs_.next_in; }
  ByteReader& inner() { return in_; }

 private:
  ByteReader& in_;
  z_stream zs_{};
  std::vector<std::uint8_t> buf_;
  bool ended_ = false, eof_ = false, ok_ = false;
};

// The first gzip member (RFC 1952) of a reader; the trailer's CRC-32 and ISIZE are checked.
class GzipReader : public ByteReader {
 public:
  explicit GzipReader(ByteReader& in) : in_(in) {}
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  IoStatus read_header();
  ByteReader& in_;
  std::unique_ptr<InflateReader> inf_;
  bool started_ = false, done_ = false;
  std::uint32_t crc_ = 0, size_ = 0;
};

class TarReader {
 public:
  explicit TarReader(ByteReader& in) : in_(in) {}
  // The next member, none at the end of the archive.
  ArcResult<std::optional<ForeignEntry>> next();
  // Reads the current member's data (at most what is left of it).
  IoResult<std::size_t> read_data(std::uint8_t* buf, std::size_t n);
  std::uint64_t remaining() const { return remaining_; }

 private:
  ArcStatus skip(std::uint64_t n);
  ByteReader& in_;
  std::uint64_t remaining_ = 0, padding_ = 0;
  bool done_ = false;
  std::optional<std::string> long_name_;
  std::map<std::string, std::string> pax_;
};

void parse_pax_records(const std::string& content, std::map<std::string, std::string>& pax);
std::string lossy_utf8(const std::string& s);

// The entry's data reader over an open ZIP file (Stored or Deflate).
struct ZipEntryReader {
  std::unique_ptr<FileWindow> window;
  std::unique_ptr<InflateReader> inflate;
  ByteReader& reader() { return inflate ? static_cast<ByteReader&>(*inflate) : static_cast<ByteReader&>(*window); }
};
ArcResult<ZipEntryReader> zip_open_entry(const ForeignEntry& e, int fd);
// Refuses an index whose entries share bytes of the file (a ZIP bomb's form).
ArcStatus zip_check_overlap(const std::vector<ForeignEntry>& entries);

}  // namespace vexarc
