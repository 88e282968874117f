#pragma once
// Low-level I/O values of the library: the I/O error with its kind, the byte reader and
// writer interfaces every layer implements, and exact reads and full writes over them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vexarc/error.hpp"

namespace vexarc {

enum class IoKind : std::uint8_t { UnexpectedEof, InvalidData, InvalidInput, Other, Interrupted, NotFound, WriteZero };

// An I/O failure: a kind and either a system error number or a message. `auth_failed`
// marks the decryption layer's authentication failure, recognised by archive_io_error
// through the flag and never through the text.
struct IoError {
  IoKind kind = IoKind::Other;
  int os_error = 0;
  std::string message;
  bool auth_failed = false;

  std::string text() const;
  static IoError os(int err);
  static IoError make(IoKind k, std::string msg) { return IoError{k, 0, std::move(msg), false}; }
  static IoError eof(std::string msg = "failed to fill whole buffer") { return make(IoKind::UnexpectedEof, std::move(msg)); }
  static IoError invalid(std::string msg) { return make(IoKind::InvalidData, std::move(msg)); }
  static IoError other(std::string msg) { return make(IoKind::Other, std::move(msg)); }
  static IoError auth() { return IoError{IoKind::InvalidData, 0, "authentication failed", true}; }
  static IoError cancelled() { return make(IoKind::Other, "Cancelled."); }
  bool is_cancel() const { return kind == IoKind::Other && os_error == 0 && message == "Cancelled."; }
};

template <class T>
using IoResult = Outcome<T, IoError>;
using IoStatus = Outcome<void, IoError>;

// A source of bytes: fills up to n bytes, 0 only at the end of the data.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) = 0;
};

// A sink that takes all bytes or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoStatus write(const std::uint8_t* buf, std::size_t n) = 0;
  IoStatus write(const std::vector<std::uint8_t>& v) { return write(v.data(), v.size()); }
};

// Exactly n bytes or an error; an early end is UnexpectedEof with `eof_text`.
IoStatus read_exact(ByteReader& r, std::uint8_t* buf, std::size_t n, const char* eof_text = "failed to fill whole buffer");
// Reads until n bytes or the end; returns the count.
IoResult<std::size_t> read_full(ByteReader& r, std::uint8_t* buf, std::size_t n);

// The one translation from an I/O error to an archive error, with a context phrase.
ArchiveError archive_io_error(const IoError& e, const std::string& context);
ArchiveError header_truncated_error();
ArchiveError invalid_name_error();

// Little-endian helpers.
inline std::uint16_t get_u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t get_u64(const std::uint8_t* p) { return std::uint64_t(get_u32(p)) | (std::uint64_t(get_u32(p + 4)) << 32); }
inline std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline void put_u16(std::vector<std::uint8_t>& v, std::uint16_t x) { v.push_back(std::uint8_t(x)); v.push_back(std::uint8_t(x >> 8)); }
inline void put_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(std::uint8_t(x >> (8 * i)));
}
inline void put_u64(std::vector<std::uint8_t>& v, std::uint64_t x) {
  for (int i = 0; i < 8; i++) v.push_back(std::uint8_t(x >> (8 * i)));
}
inline void set_u32(std::uint8_t* p, std::uint32_t x) {
  for (int i = 0; i < 4; i++) p[i] = std::uint8_t(x >> (8 * i));
}
inline void set_be32(std::uint8_t* p, std::uint32_t x) {
  for (int i = 0; i < 4; i++) p[i] = std::uint8_t(x >> (24 - 8 * i));
}

// A buffered reader over another reader; reads at least as large as the buffer bypass it.
class BufReader : public ByteReader {
 public:
  BufReader(ByteReader& inner, std::size_t cap = 262144) : inner_(inner), buf_(cap) {}
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  ByteReader& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

// A buffered writer; flush() must be called to push the last bytes.
class BufWriter : public ByteWriter {
 public:
  BufWriter(ByteWriter& inner, std::size_t cap = 262144) : inner_(inner) { buf_.reserve(cap); cap_ = cap; }
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override;
  IoStatus flush();

 private:
  ByteWriter& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t cap_;
};

// A reader over a memory span (tests, trial decoding).
class MemReader : public ByteReader {
 public:
  MemReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
    std::size_t k = std::min(n, n_ - pos_);
    if (k) std::memcpy(buf, p_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, pos_ = 0;
};

// A writer appending to a vector.
class VecWriter : public ByteWriter {
 public:
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override {
    out.insert(out.end(), buf, buf + n);
    return {};
  }
  std::vector<std::uint8_t> out;
};

// A descriptor owned by scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = o.release(); }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset();

 private:
  int fd_ = -1;
};

// Reader and writer over a descriptor, repeating interrupted calls.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  int fd_;
};
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override;

 private:
  int fd_;
};

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n);

// Overwrites secrets before their memory is released.
void wipe(void* p, std::size_t n);
inline void wipe(std::string& s) { wipe(s.data(), s.capacity()); s.clear(); }
inline void wipe(std::vector<std::uint8_t>& v) { wipe(v.data(), v.capacity()); v.clear(); }

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(const std::string& s);

}  // namespace vexarc
