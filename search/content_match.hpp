#pragma once
// Whether a file's contents hold a text, an expression or a byte string, read as UTF-8,
// UTF-16, Latin-1, raw bytes or through an office document's XML parts. Prepared once
// per search; a prepared matcher is read-only and may be shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "app/result.hpp"
#include "search/find_records.hpp"

namespace qv {

// Files larger than this are not read for a plain content test.
inline constexpr std::uint64_t kContentReadLimit = 8u << 20;

struct TextMatcher {
  std::string needle;                // hex bytes, or the typed text (lower-cased unless case-sensitive)
  std::unique_ptr<re2::RE2> expr;    // present exactly when regex is on and hex off
  TextOpts opts;
  // A set of 16-bit units of which one must appear for the needle to occur in a UTF-16
  // reading (empty when no such set is known): skips decoding most files that cannot match.
  std::vector<std::uint64_t> utf16_units;
  // Every unit of that set holds a zero byte: bytes without any NUL cannot match as UTF-16.
  bool utf16_needs_nul = false;
};

// No matcher for a blank text; "Invalid RegEx: {}" or the hexadecimal text on failure.
Result<std::unique_ptr<TextMatcher>> prepare_text_matcher(const std::string& text, const TextOpts& opts);

// The content test of one entry that is not a folder; `size` is what the walk saw.
bool file_content_matches(const TextMatcher& m, const std::string& path, std::string_view name,
                          std::uint64_t size);
// The text test on decoded text (valid UTF-8).
bool text_matches(const TextMatcher& m, std::string_view text);
// Raw bytes read as UTF-16 little-endian, then big-endian.
bool utf16_text_matches(const TextMatcher& m, std::string_view bytes);
// Names ending in one of the office document extensions (ASCII case-insensitive).
bool is_office_document(std::string_view name);

}  // namespace qv
