/*
 * Implements the I/O layer: error construction and text, exact and best-effort reads over any
 * ByteReader, the single mapping from IoError to ArchiveError, buffered and descriptor-backed
 * readers and writers, CRC-32, secret wiping and strict UTF-8 checking. Readers stack, so
 * read_exact and read_full work unchanged over a BufReader, FdReader or any other ByteReader.
 */
#include "io.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace vexarc {

std::string IoError::text() const {
  // An os error number takes precedence over the message; for example os(2) gives "No such file or
  // directory (os error 2)".
  if (os_error != 0) return fmt::format("{} (os error {})", std::strerror(os_error), os_error);
  return message;
}

IoError IoError::os(int err) {
  IoError e;
  e.os_error = err;
  // Only EINTR and ENOENT get specific kinds; read loops retry Interrupted, and NotFound lets
  // callers tell a missing file apart.
  switch (err) {
    case EINTR: e.kind = IoKind::Interrupted; break;
    case ENOENT: e.kind = IoKind::NotFound; break;
    default: e.kind = IoKind::Other; break;
  }
  return e;
}

IoStatus read_exact(ByteReader& r, std::uint8_t* buf, std::size_t n, const char* eof_text) {
  std::size_t got = 0;
  while (got < n) {
    auto k = r.read(buf + got, n - got);
    if (!k) {
      if (k.error().kind == IoKind::Interrupted) continue;
      return k.error();
    }
    // A zero-byte read before n bytes is treated as truncation and reported with the caller's
    // text.
    if (*k == 0) return IoError::eof(eof_text);
    got += *k;
  }
  return {};
}

IoResult<std::size_t> read_full(ByteReader& r, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto k = r.read(buf + got, n - got);
    if (!k) {
      if (k.error().kind == IoKind::Interrupted) continue;
      return k.error();
    }
    // Unlike read_exact, an early end is not an error; the short count is returned.
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

ArchiveError archive_io_error(const IoError& e, const std::string& context) {
  // Order matters: the auth flag is checked before the kind, because auth errors are also
  // InvalidData and would otherwise become Damaged. Cancellation is recognised before the Other
  // branch for the same reason.
  if (e.auth_failed)
    return {ErrorKind::Password, "Wrong password, or the archive is damaged / has been tampered with."};
  if (e.is_cancel()) return cancelled_error();
  if (e.kind == IoKind::UnexpectedEof)
    return {ErrorKind::Damaged, fmt::format("{}: unexpected end of archive (file truncated?)", context)};
  if (e.kind == IoKind::Other && (context.rfind("Reading", 0) == 0 || context.rfind("Verifying", 0) == 0))
    return {ErrorKind::Damaged, fmt::format("Archive is damaged: {}", e.text())};
  if (e.kind == IoKind::InvalidData) return {ErrorKind::Damaged, fmt::format("{}: {}", context, e.text())};
  return {ErrorKind::Failed, fmt::format("{}: {}", context, e.text())};
}

ArchiveError header_truncated_error() { return {ErrorKind::Damaged, "Archive header is truncated."}; }
ArchiveError invalid_name_error() { return {ErrorKind::Damaged, "Archive is damaged (invalid file name encoding)."}; }

void report_warning(const std::string& text) {
  std::string line = "WARNING: " + text + "\n";
  // A function-local mutex serialises whole lines, so warnings from several threads never
  // interleave on stderr.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

IoResult<std::size_t> BufReader::read(std::uint8_t* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (pos_ == len_) {
    // With the buffer empty, a request at least as large as the buffer reads straight into the
    // caller's memory, avoiding a copy.
    if (n >= buf_.size()) return inner_.read(buf, n);
    auto k = inner_.read(buf_.data(), buf_.size());
    if (!k) return k.error();
    pos_ = 0;
    len_ = *k;
    if (len_ == 0) return std::size_t{0};
  }
  std::size_t k = std::min(n, len_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

IoStatus BufWriter::write(const std::uint8_t* buf, std::size_t n) {
  // On overflow the pending bytes are flushed first to keep order, then a write of cap or more
  // bypasses the buffer.
  if (buf_.size() + n > cap_) {
    if (auto s = flush(); !s) return s;
    if (n >= cap_) return inner_.write(buf, n);
  }
  buf_.insert(buf_.end(), buf, buf + n);
  return {};
}

IoStatus BufWriter::flush() {
  if (buf_.empty()) return {};
  auto s = inner_.write(buf_.data(), buf_.size());
  buf_.clear();
  return s;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<std::size_t> FdReader::read(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return std::size_t(k);
    if (errno == EINTR) continue;
    return IoError::os(errno);
  }
}

IoStatus FdWriter::write(const std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd_, buf, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    // A zero-length write with bytes left would loop forever, so it is turned into WriteZero.
    if (k == 0) return IoError::make(IoKind::WriteZero, "failed to write whole buffer");
    buf += k;
    n -= std::size_t(k);
  }
  return {};
}

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // zlib's crc32 takes a uInt length, so inputs are fed in 1 GiB pieces to avoid truncating
    // sizes above its range.
    uInt k = n > (1u << 30) ? (1u << 30) : uInt(n);
    crc = std::uint32_t(::crc32(crc, p, k));
    p += k;
    n -= k;
  }
  return crc;
}

void wipe(void* p, std::size_t n) {
  if (p && n) sodium_memzero(p, n);
}

bool is_valid_utf8(const std::string& s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte's high bits; a continuation byte or 0xF8 and above gives 0
    // and fails.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong encodings, for example C0 80 decodes to 0 with length 2, and also
    // surrogates and values above U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace vexarc
