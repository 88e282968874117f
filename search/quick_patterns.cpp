/*
 * Provides lower-casing, UTF-8 to code point conversion, pattern parsing and matching, and a
 * bounded file read. parse_patterns splits text at separators and lower-cases each piece through
 * lower_utf8 and utf8_chars. NameMatcher lower-cases each name the same way into a reused buffer
 * and tries wildcard_match against each pattern in turn.
 */
#include "search/quick_patterns.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/fileio.hpp"

namespace qv::quick {

namespace {

// Besides ',' and ';', any code point ICU classes as Unicode white space separates pieces, such as
// the no-break space or the ideographic space.
bool is_separator(char32_t c) { return c == ',' || c == ';' || u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string lower_utf8(std::string_view text) {
  // The ASCII path has to give what ICU gives: in the root locale, A-Z lower to a-z and other
  // ASCII stays as it is.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::string out;
  // The root locale keeps language-specific rules, such as the Turkish dotless i, out of the
  // result.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::u32string utf8_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (unsigned char c : text) out += static_cast<char32_t>(c);
    return out;
  }
  std::string clean = lossy_utf8(std::string(text));
  const auto* p = reinterpret_cast<const unsigned char*>(clean.data());
  size_t i = 0, n = clean.size();
  while (i < n) {
    unsigned char c = p[i];
    char32_t cp;
    size_t len;
    // The decoding relies on lossy_utf8 leaving only well-formed sequences, so the lead byte alone
    // fixes the length: below 0xE0 two bytes, below 0xF0 three, otherwise four.
    if (c < 0x80) { cp = c; len = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

std::string chars_utf8(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::vector<Pattern> parse_patterns(std::string_view text) {
  std::u32string chars = utf8_chars(text);
  std::vector<Pattern> out;
  size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && is_separator(chars[i])) ++i;
    size_t start = i;
    while (i < chars.size() && !is_separator(chars[i])) ++i;
    // Each piece goes to UTF-8, through lower_utf8 and back to code points, so "İ" becomes two
    // characters: i and a combining dot.
    if (i > start) out.push_back(utf8_chars(lower_utf8(chars_utf8(std::u32string_view(chars).substr(start, i - start)))));
  }
  if (out.empty()) out.push_back(U"*");
  return out;
}

bool wildcard_match(std::u32string_view pattern, std::u32string_view name) {
  size_t p = 0, t = 0, mark = 0;
  size_t star = std::u32string_view::npos;
  while (t < name.size()) {
    // '?' consumes exactly one code point, so it never matches an empty name.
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

NameMatcher::NameMatcher(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {
  // A pattern made only of stars matches every name: skip lower-casing altogether.
  for (const auto& p : patterns_)
    if (std::all_of(p.begin(), p.end(), [](char32_t c) { return c == U'*'; })) match_all_ = true;
}

// Not const, because chars_ is a buffer reused across calls.
bool NameMatcher::matches(std::string_view name) {
  if (match_all_) return true;
  chars_.clear();
  if (is_ascii(name)) {
    for (unsigned char c : name) chars_ += static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  } else {
    chars_ = utf8_chars(lower_utf8(name));
  }
  for (const auto& p : patterns_)
    if (wildcard_match(p, chars_)) return true;
  return false;
}

Result<std::string> read_regular_limited(const std::string& path, std::uint64_t limit) {
  auto f = open_regular_read(path);
  if (!f) return Err{f.error()};
  std::string out;
  // One byte past the limit is asked for, so a file of exactly limit bytes can be told apart from
  // a longer one.
  const std::uint64_t want = limit + 1;
  size_t chunk = 64 * 1024;
  while (out.size() < want) {
    size_t room = static_cast<size_t>(std::min<std::uint64_t>(want - out.size(), chunk));
    size_t old = out.size();
    out.resize(old + room);
    ssize_t n = ::read(f->get(), out.data() + old, room);
    if (n < 0) {
      out.resize(old);
      // An interrupted read is retried after the unused room is dropped.
      if (errno == EINTR) continue;
      return err(io_error_text(errno));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    // Chunks double from 64 KiB until they reach 1 MiB.
    if (chunk < (1u << 20)) chunk *= 2;
  }
  return out;
}

}  // namespace qv::quick
