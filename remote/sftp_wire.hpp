/*
 * Writer appends fields to one growing byte string and returns itself, so a packet body is built
 * by chained calls and taken out with bytes(). Reader consumes the same field kinds from the front
 * of a view and hands each back as an optional. Both encode a string as a 32-bit length followed
 * by its bytes. Reader's strings are views into the caller's buffer, which must outlive them.
 */
#pragma once
// SFTP version 3 packet numbers and the big-endian encoding of its fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sftp {

enum : std::uint8_t {
  kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
  kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
  kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20,
  kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
  kExtended = 200, kExtendedReply = 201,
};

// Status codes of STATUS replies, in the same order as the name table that sftp_error_text
// indexes.
enum : std::uint32_t {
  kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
  kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8,
};

class Writer {
 public:
  Writer& u8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    // Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
  }
  Writer& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  // Appends with no length prefix, for parts that are already encoded.
  Writer& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads fields off a packet body; any read past the end leaves the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  std::optional<std::uint8_t> u8() {
    if (d_.size() < 1) return fail<std::uint8_t>();
    std::uint8_t v = static_cast<std::uint8_t>(d_[0]);
    d_.remove_prefix(1);
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (d_.size() < 4) return fail<std::uint32_t>();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(d_[i]);
    d_.remove_prefix(4);
    return v;
  }
  std::optional<std::uint64_t> u64() {
    auto hi = u32();
    auto lo = u32();
    // Both halves are read before checking, and a failed first read empties the reader, so the
    // second read then fails as well.
    if (!hi || !lo) return fail<std::uint64_t>();
    return (static_cast<std::uint64_t>(*hi) << 32) | *lo;
  }
  std::optional<std::string_view> str() {
    auto n = u32();
    // A length longer than what remains fails the whole reader rather than giving back a short
    // string.
    if (!n || d_.size() < *n) return fail<std::string_view>();
    std::string_view v = d_.substr(0, *n);
    d_.remove_prefix(*n);
    return v;
  }
  bool empty() const { return d_.empty(); }
  bool failed() const { return failed_; }
  std::string_view rest() const { return d_; }

 private:
  template <class T>
  std::optional<T> fail() {
    // Dropping the rest makes every later read fail too, and empty() then reports true.
    failed_ = true;
    d_ = {};
    return std::nullopt;
  }
  std::string_view d_;
  bool failed_ = false;
};

}  // namespace qv::sftp
