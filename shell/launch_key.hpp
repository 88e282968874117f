#pragma once
// The per-launch command key: drawn fresh at every start, never written to a file,
// handed only to our own page, and compared in constant time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

// Z85 text of `n` bytes; `n` must be a multiple of 4 (the 16-byte key is).
std::string z85_encode(const std::uint8_t* data, std::size_t n);

// 16 bytes from the system's random source as 20 characters of Z85; none when the
// random source fails.
std::optional<std::string> make_launch_key();

// Whether `given` is the key. The time taken does not depend on where they differ.
bool key_matches(std::string_view key, std::string_view given);

}  // namespace qv::shell
