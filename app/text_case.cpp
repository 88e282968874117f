/*
 * Lower-cases and classifies Unicode text for case-insensitive search. Pure ASCII goes through
 * byte tricks that handle eight bytes at a time. Other text is decoded to code points and mapped
 * one at a time through a cached simple-mapping table, with U+0130 written inline. Any text that
 * contains capital sigma is handed whole to ICU's context-aware lowering. Decoding, re-encoding,
 * the white-space and word tests and trimming share the same UTF-8 helpers, and several functions
 * reuse thread-local buffers.
 */
#include "app/text_case.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "app/utf8.hpp"

namespace qv {

namespace {
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Eight ASCII bytes at once: the bytes in A..Z gain 0x20 (no byte carries into the next,
// since every byte is below 0x80).
std::uint64_t lower8(std::uint64_t x) {
  // Worked bytes: 'A' (0x41) gives 0x80 here and 0x66 below, so only this sum has its high bit
  // set. '[' (0x5B) gives 0x9A and 0x80, both high, so the XOR clears the bit. The largest ASCII
  // byte plus 0x3F is 0xBE, so no sum carries.
  std::uint64_t ge_a = x + kOnes * (0x80 - 'A');
  std::uint64_t gt_z = x + kOnes * (0x80 - 'Z' - 1);
  std::uint64_t upper = (ge_a ^ gt_z) & kHigh;
  // 0x80 shifted right by two is 0x20, the case bit, so 0x41 becomes 0x61.
  return x | (upper >> 2);
}
}  // namespace

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size(), i = 0;
  std::uint64_t acc = 0;
  for (; i + 32 <= n; i += 32) acc |= load8(p + i) | load8(p + i + 8) | load8(p + i + 16) | load8(p + i + 24);
  for (; i + 8 <= n; i += 8) acc |= load8(p + i);
  if (acc & kHigh) return false;
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

bool lower_ascii_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  const char* p = text.data();
  char* o = out.data();
  size_t n = text.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = load8(p + i);
    // On a non-ASCII byte, out is left partly written; lower_utf8_into relies on
    // lower_chars_to_utf8 clearing it.
    if (x & kHigh) return false;
    x = lower8(x);
    std::memcpy(o + i, &x, 8);
  }
  for (; i < n; ++i) {
    char c = p[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    o[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return true;
}

namespace {

// Lower-cases valid UTF-8 with ICU's root locale (full mapping, Final_Sigma included).
void icu_lower_valid(std::string_view text, std::string& out) {
  thread_local std::vector<UChar> src, dst;
  UErrorCode ec = U_ZERO_ERROR;
  int32_t n16 = 0;
  // UTF-16 never needs more units than UTF-8 has bytes, so text.size() plus one always fits.
  src.resize(text.size() + 1);
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &n16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &ec);
  if (U_FAILURE(ec)) {
    out.assign(text);
    return;
  }
  // Lower-casing can grow a string (U+0130 becomes two units): retry with the size asked for.
  dst.resize(static_cast<size_t>(n16) + 16);
  ec = U_ZERO_ERROR;
  int32_t nl = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &ec);
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<size_t>(nl) + 1);
    ec = U_ZERO_ERROR;
    nl = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &ec);
  }
  // Any ICU failure returns the text unchanged instead of a partial result.
  if (U_FAILURE(ec)) {
    out.assign(text);
    return;
  }
  // Each UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so this size is enough.
  out.resize(static_cast<size_t>(nl) * 3 + 4);
  int32_t n8 = 0;
  ec = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n8, dst.data(), nl, 0xFFFD, nullptr, &ec);
  if (U_FAILURE(ec)) {
    out.assign(text);
    return;
  }
  out.resize(static_cast<size_t>(n8));
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// The simple lower-case mapping, from a table for the Basic Multilingual Plane.
char32_t simple_lower(char32_t c) {
  // Built once, as a thread-safe function-local static, by asking ICU about every BMP code point;
  // code points above the BMP go to ICU directly.
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(0x10000);
    for (UChar32 u = 0; u < 0x10000; ++u) t[static_cast<size_t>(u)] = static_cast<char32_t>(u_tolower(u));
    return t;
  }();
  if (c < 0x10000) return table[c];
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

void lower_utf8_into(std::string_view text, std::string& out) {
  out.clear();
  if (lower_ascii_into(text, out)) return;
  thread_local std::u32string chars;
  utf8_to_chars(text, chars);
  lower_chars_to_utf8(chars, out);
}

void lower_chars_to_utf8(std::u32string_view chars, std::string& out) {
  out.clear();
  // The full mapping differs from the simple one only at U+0130 (two characters) and at
  // capital sigma, whose form depends on its neighbours: ICU handles texts holding it.
  for (char32_t c : chars) {
    // The scan finishes before any output is written, so the ICU path re-encodes the whole text
    // instead of a tail.
    if (c == 0x03A3) {
      icu_lower_valid(chars_to_utf8(chars), out);
      return;
    }
  }
  out.reserve(chars.size() + 8);
  for (char32_t c : chars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
    } else if (c == 0x0130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(simple_lower(c), out);
    }
  }
}

std::string lower_utf8(std::string_view text) {
  std::string out;
  lower_utf8_into(text, out);
  return out;
}

void utf8_to_chars(std::string_view s, std::u32string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Only bytes from 0x80 up reach decode_utf8, and the loop advances by the length it reports
    // for each sequence.
    Utf8Step step = decode_utf8(s, i);
    out.push_back(step.code);
    i += step.length;
  }
}

void lower_chars_into(std::string_view name, std::u32string& out, std::string& scratch) {
  out.clear();
  if (is_ascii(name)) {
    out.resize(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      out[i] = static_cast<char32_t>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    return;
  }
  // The full mapping may change the number of characters, so the name is lowered as UTF-8 in
  // scratch and decoded again.
  thread_local std::u32string chars;
  utf8_to_chars(name, chars);
  lower_chars_to_utf8(chars, scratch);
  utf8_to_chars(scratch, out);
}

std::string chars_to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(c, out);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_word_char(char32_t c) {
  // c | 0x20 folds ASCII capitals onto lower case, so 'G' (0x47) is tested as 'g' (0x67).
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view text) {
  std::u32string chars;
  // Work on byte offsets: decode one character at a time from each end.
  size_t b = 0, e = text.size();
  auto decode_at = [&](size_t pos, size_t& len) -> char32_t {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // The length is guessed from the lead byte. A stray continuation byte counts as one, and a
    // sequence that runs past the end is cut to one byte.
    len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (pos + len > text.size()) len = 1;
    utf8_to_chars(text.substr(pos, len), chars);
    // Anything that does not decode to exactly one character counts as U+FFFD, which is not white
    // space, so trimming stops there.
    return chars.size() == 1 ? chars[0] : 0xFFFD;
  };
  while (b < e) {
    size_t len = 1;
    char32_t c = decode_at(b, len);
    if (!is_white_space(c)) break;
    b += len;
  }
  while (e > b) {
    // Step back to the start of the last character.
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && e - s < 4) --s;
    size_t len = 1;
    char32_t c = decode_at(s, len);
    // If the character found does not end exactly at e, the bytes are malformed and trimming
    // stops.
    if (s + len != e || !is_white_space(c)) break;
    e = s;
  }
  // The result is a view into the argument, valid only while the caller's text lives.
  return text.substr(b, e - b);
}

}  // namespace qv
