#pragma once
// The encryption layer: Argon2id key derivation and XChaCha20-Poly1305 in 64 KiB chunks
// (STREAM construction: 19-byte prefix, u32 big-endian counter, last-chunk flag), with the
// header bytes as the associated data of every chunk.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"

namespace vexarc {

inline constexpr std::size_t kChunkPlain = 65536;
inline constexpr std::size_t kChunkSealedMax = kChunkPlain + 16;

struct KdfParams {
  std::uint32_t m_cost = 65536, t_cost = 3, lanes = 4;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 19> prefix{};
};

using Key = std::array<std::uint8_t, 32>;

// Argon2id v0x13, 32-byte output; the error is the text the caller turns into kind 1.
Outcome<Key, std::string> derive_archive_key(const std::string& password, const std::uint8_t salt[16], std::uint32_t m_cost,
                                             std::uint32_t t_cost, std::uint32_t lanes);
bool validate_kdf_params(std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t lanes);
void random_bytes(std::uint8_t* p, std::size_t n);

// Password for opening: the given one, VEXARC_PASSWORD, then (only when `may_prompt`)
// the terminal or a line of standard input.
ArcResult<std::string> acquire_password(const std::string& given, bool may_prompt);
ArcStatus check_password_length(const std::string& pw);
std::optional<std::string> read_stdin_line();

// Seals everything written into chunks; plain form passes bytes through.
class EncryptingWriter : public ByteWriter {
 public:
  explicit EncryptingWriter(ByteWriter& out) : out_(out) {}
  EncryptingWriter(ByteWriter& out, const Key& key, const std::array<std::uint8_t, 19>& prefix, std::vector<std::uint8_t> ad);
  ~EncryptingWriter() override;
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override;
  // Seals the last chunk (encrypted form) and writes it out.
  IoStatus finish();

 private:
  IoStatus seal(std::size_t n, bool last);
  ByteWriter& out_;
  bool encrypted_ = false;
  Key key_{};
  std::array<std::uint8_t, 19> prefix_{};
  std::vector<std::uint8_t> ad_, plain_, sealed_;
  std::uint32_t counter_ = 0;
  bool finished_ = false;
};

class DecryptingReader : public ByteReader {
 public:
  explicit DecryptingReader(ByteReader& in) : in_(in) {}
  DecryptingReader(ByteReader& in, const Key& key, const std::array<std::uint8_t, 19>& prefix, std::vector<std::uint8_t> ad);
  ~DecryptingReader() override;
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  IoStatus next_chunk();
  ByteReader& in_;
  bool encrypted_ = false;
  Key key_{};
  std::array<std::uint8_t, 19> prefix_{};
  std::vector<std::uint8_t> ad_, chunk_, sealed_;
  std::size_t pos_ = 0;
  std::uint32_t counter_ = 0;
  bool pending_ = false, finished_ = false, started_ = false;
  std::uint32_t pending_len_ = 0;
};

}  // namespace vexarc
