/*
 * Derives a 32-byte key from a password with Argon2id and obtains that password from an argument,
 * the environment, the terminal or standard input. It also encrypts and decrypts a byte stream in
 * authenticated chunks. EncryptingWriter seals a full chunk only after a further byte arrives, so
 * the final chunk, which may be empty, is sealed by finish() with the last flag set in its nonce.
 * Each sealed chunk goes out as a 4-byte big-endian ciphertext length followed by the ciphertext.
 * DecryptingReader reads one length header ahead to learn whether the current chunk is the last,
 * so a cut or reordered stream fails authentication. Both build nonces with make_nonce from the
 * same prefix and counter, and wipe the key once done.
 */
#include "crypto.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vexarc {

namespace {
// Runs sodium_init exactly once per process, whichever thread arrives first. The libsodium callers
// here go through it before using the library. A failed initialisation aborts rather than
// continuing without a usable random source.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// Shared by the no-prompt refusal and by an empty or unreadable standard-input line, so both
// report the same message.
const char* kNeedPassword =
    "This archive is encrypted and a password is required.\nUse -p<password> on the command line, or set the "
    "VEXARC_PASSWORD environment variable.";
}  // namespace

void random_bytes(std::uint8_t* p, std::size_t n) {
  init_sodium();
  randombytes_buf(p, n);
}

bool validate_kdf_params(std::uint32_t m, std::uint32_t t, std::uint32_t lanes) {
  // Lanes are checked first, so 8 * lanes is at most 512 when the memory test runs. With 4 lanes,
  // m = 31 fails and m = 32 passes. Memory is capped at 1048576 and passes must be 1 to 64.
  return lanes >= 1 && lanes <= 64 && std::uint64_t(m) >= 8ull * lanes && m <= 1048576 && t >= 1 && t <= 64;
}

Outcome<Key, std::string> derive_archive_key(const std::string& password, const std::uint8_t salt[16], std::uint32_t m,
                                             std::uint32_t t, std::uint32_t lanes) {
  Key key{};
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = std::uint32_t(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt);
  ctx.saltlen = 16;
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = lanes;
  // One thread per lane.
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return key;
  // The output buffer is wiped before the error is returned.
  wipe(key.data(), key.size());
  std::string why = argon2_error_message(rc);
  // Allocation and thread failures are reported as resource failures; every other Argon2 code
  // counts as bad parameters.
  bool params = rc != ARGON2_MEMORY_ALLOCATION_ERROR && rc != ARGON2_THREAD_FAIL;
  return params ? fmt::format("invalid key-derivation parameters: {}", why) : fmt::format("key derivation failed: {}", why);
}

ArcStatus check_password_length(const std::string& pw) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which for valid UTF-8 is
  // the number of code points. Eight two-byte characters are 16 bytes but count as 8.
  std::size_t chars = 0;
  for (unsigned char c : pw)
    if ((c & 0xC0) != 0x80) chars++;
  if (chars < 8) return ArchiveError{ErrorKind::Password, "Password too short: at least 8 characters are required."};
  return {};
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  int c;
  bool any = false;
  // Keeps the newline so it is validated with the rest, and stops there so later lines stay
  // unread.
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    line.push_back(char(c));
    if (c == '\n') break;
  }
  // No bytes, a read error or invalid UTF-8 all give nullopt, with the partial line wiped. A bare
  // newline instead yields an empty string after the trailing CR/LF run is stripped ("pw\r\n"
  // becomes "pw").
  if (!any || std::ferror(stdin) || !is_valid_utf8(line)) {
    wipe(line);
    return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

namespace {
// Reads one line from the controlling terminal with echo off.
ArcResult<std::string> read_terminal_password() {
  // Reads from the terminal device rather than descriptor 0. O_NOCTTY keeps this open from making
  // it the controlling terminal.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ArchiveError{ErrorKind::Failed, fmt::format("Cannot read password: {}", IoError::os(errno).text())};
  Fd f(fd);
  const char* prompt = "Enter password: ";
  (void)!::write(fd, prompt, std::strlen(prompt));
  termios old{};
  // Echo is turned off only if the current settings could be read, and those same settings are
  // restored afterwards. TCSAFLUSH discards input typed before the change.
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    termios raw = old;
    raw.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &raw);
  }
  std::string line;
  char ch;
  int err = 0;
  for (;;) {
    ssize_t k = ::read(fd, &ch, 1);
    // Interrupted reads are retried. EOF or a newline ends the line, and the newline is not
    // stored.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) { err = errno; break; }
    if (k == 0 || ch == '\n') break;
    line.push_back(ch);
  }
  // Settings are restored first; then a newline is written, because the user's Enter was not
  // echoed.
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &old);
  (void)!::write(fd, "\n", 1);
  if (err) {
    wipe(line);
    return ArchiveError{ErrorKind::Failed, fmt::format("Cannot read password: {}", IoError::os(err).text())};
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // Any CR sent before the newline has been stripped. An empty line is a Password error, not a
  // read failure.
  if (line.empty()) return ArchiveError{ErrorKind::Password, "No password entered."};
  return line;
}
}  // namespace

ArcResult<std::string> acquire_password(const std::string& given, bool may_prompt) {
  // A non-empty given password wins. The environment variable is used only when it is set,
  // non-empty and valid UTF-8.
  if (!given.empty()) return given;
  if (const char* env = std::getenv("VEXARC_PASSWORD"); env && *env && is_valid_utf8(env)) return std::string(env);
  // Inside the application nothing may wait on a terminal or standard input: the caller
  // asks the user and opens again with the password.
  if (!may_prompt) return ArchiveError{ErrorKind::Password, kNeedPassword};
  // When descriptor 0 is a terminal, the user gets an echo-free prompt on the tty. Otherwise one
  // line is taken from standard input, and an empty line counts as no password.
  if (::isatty(0)) return read_terminal_password();
  auto line = read_stdin_line();
  if (!line || line->empty()) {
    if (line) wipe(*line);
    return ArchiveError{ErrorKind::Password, kNeedPassword};
  }
  return *line;
}

EncryptingWriter::EncryptingWriter(ByteWriter& out, const Key& key, const std::array<std::uint8_t, 19>& prefix,
                                   std::vector<std::uint8_t> ad)
    : out_(out), encrypted_(true), key_(key), prefix_(prefix), ad_(std::move(ad)) {
  init_sodium();
  // One byte beyond a chunk is buffered so that write can tell a full middle chunk from the final
  // one.
  plain_.reserve(kChunkPlain + 1);
  // Room for the 4-byte length prefix plus the largest sealed chunk.
  sealed_.resize(kChunkSealedMax + 4);
}

EncryptingWriter::~EncryptingWriter() { wipe(key_.data(), key_.size()); wipe(plain_); }

// The nonce holds 19 prefix bytes, the counter big-endian in bytes 19 to 22, and byte 23 set to 1
// only for the last chunk.
static void make_nonce(std::uint8_t nonce[24], const std::array<std::uint8_t, 19>& prefix, std::uint32_t counter, bool last) {
  std::memcpy(nonce, prefix.data(), 19);
  set_be32(nonce + 19, counter);
  nonce[23] = last ? 1 : 0;
}

IoStatus EncryptingWriter::seal(std::size_t n, bool last) {
  // A non-last chunk is refused once the counter is at its maximum, since it could not advance
  // further; the last chunk may still use that value.
  if (!last && counter_ == 0xFFFFFFFFu) return IoError::other("encryption failed");
  std::uint8_t nonce[24];
  make_nonce(nonce, prefix_, counter_, last);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed_.data() + 4, &clen, plain_.data(), n, ad_.data(), ad_.size(),
                                                 nullptr, nonce, key_.data()) != 0)
    return IoError::other("encryption failed");
  // The ciphertext is the plaintext plus a 16-byte tag, and its length is written big-endian in
  // front: a full chunk gives 65552.
  set_be32(sealed_.data(), std::uint32_t(clen));
  // The counter advances only after a non-last chunk.
  if (!last) counter_++;
  return out_.write(sealed_.data(), std::size_t(clen) + 4);
}

IoStatus EncryptingWriter::write(const std::uint8_t* buf, std::size_t n) {
  if (!encrypted_) return out_.write(buf, n);
  if (finished_) return IoError::other("encryption failed");
  while (n > 0) {
    // plain_ fills up to kChunkPlain + 1 bytes. When that extra byte arrives, the first
    // kChunkPlain bytes are sealed as non-last and the extra byte starts the next chunk. For
    // example, writing 65537 bytes gives one sealed chunk with 1 byte held back.
    std::size_t room = kChunkPlain + 1 - plain_.size();
    std::size_t k = std::min(room, n);
    plain_.insert(plain_.end(), buf, buf + k);
    buf += k;
    n -= k;
    if (plain_.size() == kChunkPlain + 1) {
      // A chunk is sealed as non-last only once a following byte is known.
      if (auto s = seal(kChunkPlain, false); !s) return s;
      std::uint8_t extra = plain_.back();
      plain_.clear();
      plain_.push_back(extra);
    }
  }
  return {};
}

IoStatus EncryptingWriter::finish() {
  if (!encrypted_) return {};
  if (finished_) return {};
  // Seals whatever is buffered as the last chunk, even zero bytes, which yields a 16-byte chunk
  // holding only the tag.
  auto s = seal(plain_.size(), true);
  // Marked finished even if sealing failed, so later writes are refused and a second finish
  // returns success without output.
  finished_ = true;
  wipe(key_.data(), key_.size());
  wipe(plain_);
  return s;
}

DecryptingReader::DecryptingReader(ByteReader& in, const Key& key, const std::array<std::uint8_t, 19>& prefix,
                                   std::vector<std::uint8_t> ad)
    : in_(in), encrypted_(true), key_(key), prefix_(prefix), ad_(std::move(ad)) {
  init_sodium();
}

DecryptingReader::~DecryptingReader() {
  wipe(key_.data(), key_.size());
  wipe(chunk_);
}

IoStatus DecryptingReader::next_chunk() {
  std::uint32_t len;
  // Uses the header already read ahead by the previous call instead of reading again.
  if (pending_) {
    len = pending_len_;
    pending_ = false;
  } else {
    std::uint8_t h[4];
    auto got = read_full(in_, h, 4);
    if (!got) return got.error();
    // Zero bytes before any chunk means there is no encrypted data at all; 1 to 3 bytes is a cut
    // header.
    if (*got == 0 && !started_) return IoError::eof("encrypted stream is empty or truncated");
    if (*got < 4) return IoError::eof("truncated chunk header");
    len = get_be32(h);
  }
  started_ = true;
  // Rejects anything below the 16-byte tag or above a full sealed chunk, such as 15 or 65553,
  // before resizing.
  if (len < 16 || len > kChunkSealedMax) return IoError::invalid("invalid encrypted chunk size");
  sealed_.resize(len);
  if (auto s = read_exact(in_, sealed_.data(), len); !s) return s;
  // Reads the next chunk's header ahead. Four bytes mean more follows, so this chunk is not last;
  // end of input means it is; a partial header is truncation.
  std::uint8_t h[4];
  auto got = read_full(in_, h, 4);
  if (!got) return got.error();
  bool last;
  if (*got == 4) {
    last = false;
    pending_ = true;
    pending_len_ = get_be32(h);
  } else if (*got == 0) {
    last = true;
  } else {
    return IoError::eof("truncated chunk header");
  }
  // Same counter limit as the writer.
  if (!last && counter_ == 0xFFFFFFFFu) return IoError::auth();
  std::uint8_t nonce[24];
  make_nonce(nonce, prefix_, counter_, last);
  // The plaintext is the sealed length minus the 16-byte tag.
  chunk_.resize(len - 16);
  unsigned long long plen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(chunk_.data(), &plen, nullptr, sealed_.data(), len, ad_.data(),
                                                      ad_.size(), nonce, key_.data());
  // On failure the output is emptied, so no unauthenticated plaintext can be read.
  if (rc != 0) {
    chunk_.clear();
    return IoError::auth();
  }
  chunk_.resize(std::size_t(plen));
  pos_ = 0;
  // After the last chunk no further decryption is needed, so the key is wiped.
  if (last) {
    finished_ = true;
    wipe(key_.data(), key_.size());
  } else {
    counter_++;
  }
  return {};
}

IoResult<std::size_t> DecryptingReader::read(std::uint8_t* buf, std::size_t n) {
  if (!encrypted_) return in_.read(buf, n);
  // A zero-length request returns 0 without pulling a chunk.
  if (n == 0) return std::size_t{0};
  for (;;) {
    // Serves only the current chunk's remainder, so one call never crosses a chunk boundary. A
    // chunk with no plaintext loops on to the next chunk or to the end.
    if (pos_ < chunk_.size()) {
      std::size_t k = std::min(n, chunk_.size() - pos_);
      std::memcpy(buf, chunk_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // Returns 0 as end of data once the last chunk is drained.
    if (finished_) return std::size_t{0};
    if (auto s = next_chunk(); !s) return s.error();
  }
}

}  // namespace vexarc
