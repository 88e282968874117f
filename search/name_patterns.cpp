#include "search/name_patterns.hpp"

#include "search/text_case.hpp"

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
  if (out.empty()) out.push_back(U"*");
  return out;
}

bool wildcard_match(std::u32string_view pattern, std::u32string_view name) {
  size_t p = 0, t = 0, mark = 0;
  size_t star = std::u32string_view::npos;
  while (t < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      mark = t;
      ++p;
    } else if (star == std::u32string_view::npos) {
      return false;
    } else {
      ++mark;
      t = mark;
      p = star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool NameMatcher::matches(std::string_view name) {
  lower_chars_into(name, chars_, scratch_);
  for (const auto& p : patterns_)
    if (wildcard_match(p, chars_)) return true;
  return false;
}

}  // namespace qv
