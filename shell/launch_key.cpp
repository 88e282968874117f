/*
 * Makes the per-launch key from 16 random bytes, encodes it as 20 Z85 characters, and checks a
 * presented key against it in time that does not depend on where the two differ.
 */
#include "shell/launch_key.hpp"

#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>

namespace qv::shell {

namespace {
constexpr char kZ85[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve(n / 4 * 5);
  // Each group of four bytes becomes one 32-bit big-endian value and then five base-85 digits, so
  // 16 bytes give 4 groups and 20 characters.
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint32_t v = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                      (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
    char group[5];
    // The digits are filled from the last position back, so the most significant digit comes
    // first.
    for (int d = 4; d >= 0; --d) {
      group[d] = kZ85[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::string> make_launch_key() {
  std::uint8_t raw[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR, and both cases retry until all
  // 16 bytes are filled.
  while (got < sizeof raw) {
    ssize_t r = getrandom(raw + got, sizeof raw - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(r);
  }
  return z85_encode(raw, sizeof raw);
}

bool key_matches(std::string_view key, std::string_view given) {
  // The length is public (always 20); only the content must not leak through timing.
  if (key.size() != given.size() || key.empty()) return false;
  return CRYPTO_memcmp(key.data(), given.data(), key.size()) == 0;
}

}  // namespace qv::shell
