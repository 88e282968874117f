#pragma once
// Name patterns, lower-casing and the bounded content reader as the quick search and
// the index search use them. The criteria search builds the same rules on its own
// branch; the two are to be joined into one module, after which these names go.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"

namespace qv::quick {

// One pattern, lower-cased, as code points: "*" any run, "?" one character.
using Pattern = std::u32string;

// Splits at Unicode white space, "," and ";", dropping empty pieces; each piece
// lower-cased with the full mapping. Never empty: no piece gives the pattern "*".
std::vector<Pattern> parse_patterns(std::string_view text);
// Whole-name test with one backtracking point (the last "*"), no recursion.
bool wildcard_match(std::u32string_view pattern, std::u32string_view name);

// Full Unicode lower-case mapping (root locale) of UTF-8 text, invalid sequences
// replaced by U+FFFD first; ASCII takes a fast path with the same result.
std::string lower_utf8(std::string_view text);
// UTF-8 to code points, each invalid sequence one U+FFFD.
std::u32string utf8_chars(std::string_view text);
std::string chars_utf8(std::u32string_view chars);

// Lower-cases each name once and tries the patterns in order. One per thread.
class NameMatcher {
 public:
  explicit NameMatcher(std::vector<Pattern> patterns);
  bool matches(std::string_view name);
  const std::vector<Pattern>& patterns() const { return patterns_; }

 private:
  std::vector<Pattern> patterns_;
  bool match_all_ = false;
  std::u32string chars_;
};

// Reads a regular file (a link to one is followed; FIFOs, devices and sockets are
// refused without blocking) but never more than limit + 1 bytes: a longer result means
// the file holds more than the limit.
Result<std::string> read_regular_limited(const std::string& path, std::uint64_t limit);

}  // namespace qv::quick
