#pragma once
// The one UTF-8 decoder. Every view of a name (the text the page shows, the characters
// a search compares, the check before a database write) walks bytes the same way, so a
// damaged name reads alike everywhere.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Utf8Step {
  char32_t code;       // the character, or U+FFFD when the sequence is invalid
  std::size_t length;  // bytes taken: the whole sequence, or its maximal invalid subpart
  bool valid;
  bool truncated;      // invalid because the text ended inside the sequence
};

// Decodes the sequence that starts at s[i] (i < s.size()).
inline Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned c = p[i];
  if (c < 0x80) return {c, 1, true, false};
  int len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  if (len == 0) return {0xFFFD, 1, false, false};
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    if (i + k >= n) return {0xFFFD, static_cast<std::size_t>(k), false, true};
    unsigned b = p[i + k];
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // One U+FFFD for the maximal invalid subpart, as the standard recommends.
    if (b < l || b > h) return {0xFFFD, static_cast<std::size_t>(k), false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::size_t>(len), true, false};
}

// Bytes as UTF-8 text with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);
// The first fault of s in the words of a strict decoder ("invalid utf-8 sequence of N
// bytes from index I", "incomplete utf-8 byte sequence from index I"), or none.
std::optional<std::string> utf8_fault(std::string_view s);

}  // namespace qv
