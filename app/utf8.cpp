/*
 * Two walks over a byte string using decode_utf8: one copies each valid sequence and puts one
 * U+FFFD in place of each invalid subpart, the other stops at the first fault and reports it.
 */
#include "app/utf8.hpp"

#include <fmt/format.h>

namespace qv {

std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Step step = decode_utf8(s, i);
    if (step.valid) out.append(s, i, step.length);
    else out += "\xEF\xBF\xBD";
    // step.length is at least 1, so the walk always advances; an invalid run of k bytes becomes
    // one replacement.
    i += step.length;
  }
  return out;
}

std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Step step = decode_utf8(s, i);
    if (step.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!step.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i);
    i += step.length;
  }
  return std::nullopt;
}

}  // namespace qv
