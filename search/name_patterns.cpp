/*
 * Turns a line of name patterns into lower-cased wildcard patterns and tests names against them.
 * parse_name_patterns splits and lowers the line. NameMatcher also keeps byte copies of the
 * ASCII-only patterns, and for each name it takes a byte path when the name is pure ASCII and a
 * code-point path otherwise. Both paths end in the same wildcard routine.
 */
#include "search/name_patterns.hpp"

#include "app/text_case.hpp"

namespace qv {

namespace {
bool is_separator(char32_t c) { return c == ',' || c == ';' || is_white_space(c); }
}  // namespace

std::vector<NamePattern> parse_name_patterns(std::string_view text) {
  std::u32string chars;
  utf8_to_chars(text, chars);
  std::vector<NamePattern> out;
  std::string piece_lower;
  size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && is_separator(chars[i])) ++i;
    size_t start = i;
    while (i < chars.size() && !is_separator(chars[i])) ++i;
    if (i > start) {
      // Lower-case the piece as a whole text, so context-dependent mappings see the piece.
      lower_utf8_into(chars_to_utf8(std::u32string_view(chars).substr(start, i - start)), piece_lower);
      NamePattern p;
      utf8_to_chars(piece_lower, p);
      out.push_back(std::move(p));
    }
  }
  // A line made only of separators still yields "*", so the matcher never holds an empty list that
  // would match nothing.
  if (out.empty()) out.push_back(U"*");
  return out;
}

namespace {
template <class Char>
bool wildcard_match_of(std::basic_string_view<Char> pattern, std::basic_string_view<Char> name) {
  size_t p = 0, t = 0, mark = 0;
  size_t star = std::basic_string_view<Char>::npos;
  while (t < name.size()) {
    if (p < pattern.size() && (pattern[p] == Char('?') || pattern[p] == name[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == Char('*')) {
      // A later star replaces an earlier one, and mark records where that star's run of text
      // begins.
      star = p;
      mark = t;
      ++p;
    } else if (star == std::basic_string_view<Char>::npos) {
      return false;
    } else {
      // On a mismatch the last star takes one more unit and matching resumes after it. For "*b"
      // against "ab", 'a' fails against 'b', the star takes 'a', and 'b' then matches.
      ++mark;
      t = mark;
      p = star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == Char('*')) ++p;
  return p == pattern.size();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool wildcard_match(std::u32string_view pattern, std::u32string_view name) {
  return wildcard_match_of<char32_t>(pattern, name);
}

NameMatcher::NameMatcher(std::vector<NamePattern> patterns) : patterns_(std::move(patterns)) {
  for (const auto& p : patterns_) {
    AsciiPattern a;
    bool ascii = true;
    for (char32_t c : p) {
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      a.text.push_back(static_cast<char>(c));
    }
    if (!ascii) continue;
    // A pattern like "*.txt" needs only a tail compare. "*" alone has an empty tail and covers
    // every name.
    a.suffix = !a.text.empty() && a.text[0] == '*' && a.text.find_first_of("*?", 1) == std::string::npos;
    ascii_.push_back(std::move(a));
  }
}

bool NameMatcher::matches(std::string_view name) {
  scratch_.resize(name.size());
  unsigned char high = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // The OR of all the bytes stays below 0x80 only when no byte has the high bit set, meaning the
    // name is pure ASCII.
    high |= static_cast<unsigned char>(name[i]);
    scratch_[i] = ascii_lower(name[i]);
  }
  if (high < 0x80) {
    const std::string_view lowered(scratch_);
    for (const auto& p : ascii_) {
      if (p.suffix) {
        const size_t n = p.text.size() - 1;
        if (lowered.size() >= n && lowered.compare(lowered.size() - n, n, p.text, 1, n) == 0) return true;
      } else if (wildcard_match_of<char>(p.text, lowered)) {
        return true;
      }
    }
    return false;
  }
  // Any other name is lowered as Unicode into code points and tried against every pattern,
  // including the non-ASCII ones.
  lower_chars_into(name, chars_, scratch_);
  for (const auto& p : patterns_)
    if (wildcard_match(p, chars_)) return true;
  return false;
}

}  // namespace qv
