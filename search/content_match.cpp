/*
 * Decides whether a file's contents match a search text. prepare_text_matcher builds a TextMatcher
 * once: an RE2 expression or a needle (lowered unless case-sensitive, raw bytes for hex), a bitmap
 * of UTF-16 units one of which any occurrence must contain, and a flag saying an occurrence needs
 * a zero byte. file_content_matches reads the file through the bounded reader, then tries each
 * chosen reading (office parts, UTF-8, Latin-1, ASCII bytes, UTF-16 in both byte orders) and stops
 * at the first hit. The UTF-16 filters let it skip a byte order, or the whole file, that cannot
 * hold the needle.
 */
#include "search/content_match.hpp"

#include <string.h>

#include <cstring>

#include <algorithm>
#include <fmt/format.h>

#include "app/drives.hpp"
#include "search/bounded_read.hpp"
#include "search/office_text.hpp"
#include "app/text_case.hpp"

namespace qv {

namespace {

const char kBadHex[] = "The text is not valid hexadecimal (write pairs of digits, e.g. 00 1F 4A).";

// memmem compares raw bytes, so this serves binary data and UTF-8 alike.
bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Commas, hyphens and white space are dropped before pairing: "00 1F-4a,ff" gives the four bytes
// 0x00 0x1F 0x4A 0xFF, while an odd digit count or no digits fails with kBadHex.
Result<std::string> parse_hex(std::string_view text) {
  std::u32string chars;
  utf8_to_chars(text, chars);
  std::string digits;
  for (char32_t c : chars) {
    if (c == ',' || c == '-' || is_white_space(c)) continue;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return err(kBadHex);
    digits.push_back(static_cast<char>(c));
  }
  if (digits.empty() || digits.size() % 2) return err(kBadHex);
  std::string out;
  // Each pair parses as base 16, e.g. "1F" becomes 31.
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The units one of which must appear in a UTF-16 reading for the needle to occur. A
// lowered text holds needle character x only where the decoded text holds a character
// that lower-cases to (or, for U+0130 and capital sigma, into) x; pick the x with the
// fewest such characters, provided they all lie in the Basic Multilingual Plane.
std::vector<std::uint64_t> utf16_unit_filter(const TextMatcher& m) {
  // An expression has no fixed needle, and an empty result means both byte orders get decoded.
  if (m.expr) return {};
  std::u32string needle;
  utf8_to_chars(lossy_utf8(m.needle), needle);
  std::u32string xs;
  for (char32_t c : needle)
    if (xs.find(c) == std::u32string::npos && xs.size() < 12) xs.push_back(c);
  if (xs.empty()) return {};
  std::vector<std::vector<char32_t>> sets(xs.size());
  std::vector<bool> usable(xs.size(), true);
  const bool fold = !m.opts.caseSensitive;
  for (size_t k = 0; k < xs.size(); ++k) {
    // Case-sensitive: a character occurs in the text only as itself, so each set holds one entry,
    // and the first character wins the tie below.
    if (!fold) sets[k].push_back(xs[k]);
  }
  if (fold) {
    // Supplementary characters that change under lower-casing, found once per process
    // (planes 2 to 16 hold no cased letters).
    static const std::vector<std::pair<char32_t, char32_t>> supplementary = [] {
      std::vector<std::pair<char32_t, char32_t>> v;
      // Runs once per process through the static initializer, scanning only plane 1.
      for (char32_t c = 0x10000; c < 0x20000; ++c) {
        char32_t l = simple_lower(c);
        if (l != c) v.push_back({c, l});
      }
      return v;
    }();
    auto note = [&](char32_t c, char32_t l) {
      for (size_t k = 0; k < xs.size(); ++k) {
        bool hit = l == xs[k] || (c == 0x0130 && xs[k] == 0x0307) || (c == 0x03A3 && xs[k] == 0x03C2);
        if (!hit) continue;
        // A supplementary source character takes two UTF-16 units, which a one-unit bitmap cannot
        // stand for, so that x is dropped.
        if (c >= 0x10000) usable[k] = false;
        sets[k].push_back(c);
      }
    };
    for (char32_t c = 0; c < 0x10000; ++c) {
      // Surrogate code points are not characters and lower to nothing useful.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      note(c, simple_lower(c));
    }
    for (auto [c, l] : supplementary) note(c, l);
    // A supplementary character that lower-cases to itself holds only itself.
    for (size_t k = 0; k < xs.size(); ++k)
      if (xs[k] >= 0x10000) usable[k] = false;
  }
  size_t best = SIZE_MAX;
  for (size_t k = 0; k < xs.size(); ++k) {
    if (xs[k] >= 0x10000) usable[k] = false;
    // The strict comparison keeps the earliest x among equally small sets.
    if (usable[k] && (best == SIZE_MAX || sets[k].size() < sets[best].size())) best = k;
  }
  if (best == SIZE_MAX) return {};
  // 1024 words of 64 bits: one bit for each of the 65,536 BMP units.
  std::vector<std::uint64_t> bits(0x10000 / 64);
  auto set = [&](char32_t u) { bits[u >> 6] |= 1ull << (u & 63); };
  for (char32_t c : sets[best]) set(c);
  // An unpaired surrogate decodes as U+FFFD.
  if (std::find(sets[best].begin(), sets[best].end(), 0xFFFD) != sets[best].end())
    for (char32_t u = 0xD800; u <= 0xDFFF; ++u) set(u);
  return bits;
}

// Which byte orders can hold one of the filter's units.
void utf16_candidates(const std::vector<std::uint64_t>& bits, std::string_view b, bool& le, bool& be) {
  // An empty filter rules out neither byte order.
  if (bits.empty()) {
    le = be = true;
    return;
  }
  le = be = false;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t pairs = b.size() / 2;
  for (size_t i = 0; i < pairs; ++i) {
    unsigned lo = p[2 * i], hi = p[2 * i + 1];
    // Each byte pair is read both ways: 0x41 0x00 gives 0x0041 little-endian and 0x4100
    // big-endian; an odd last byte is ignored.
    unsigned ul = lo | (hi << 8), ub = hi | (lo << 8);
    le = le || ((bits[ul >> 6] >> (ul & 63)) & 1);
    be = be || ((bits[ub >> 6] >> (ub & 63)) & 1);
    // Stops scanning once both orders are possible.
    if (le && be) return;
  }
}

// Joins a high surrogate with a following low one: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600. Any lone surrogate becomes U+FFFD, as the filter assumes, and an odd last byte is
// dropped.
void decode_utf16(std::string_view b, bool big_endian, std::u32string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size() / 2;
  out.reserve(n);
  auto unit = [&](size_t i) -> char32_t {
    return big_endian ? (char32_t{p[2 * i]} << 8) | p[2 * i + 1] : (char32_t{p[2 * i + 1]} << 8) | p[2 * i];
  };
  for (size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    out.push_back((u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
}

// The text test on decoded characters.
bool chars_match(const TextMatcher& m, std::u32string_view chars) {
  // Thread-local, so each search thread reuses its own buffer instead of allocating per file.
  thread_local std::string text;
  if (m.expr || m.opts.caseSensitive) {
    text = chars_to_utf8(chars);
  } else {
    lower_chars_to_utf8(chars, text);
    // Already lower-cased: the text test need not lower it again.
    if (!m.opts.wholeWords) return contains(text, lossy_utf8(m.needle));
  }
  return text_matches(m, text);
}

// The text test on bytes read as UTF-8 with replacement.
bool utf8_bytes_match(const TextMatcher& m, std::string_view bytes) {
  // Pure ASCII needs no replacement pass or copy.
  if (is_ascii(bytes)) return text_matches(m, bytes);
  return text_matches(m, lossy_utf8(std::string(bytes)));
}

bool latin1_match(const TextMatcher& m, std::string_view bytes) {
  std::u32string chars(bytes.size(), 0);
  // Latin-1: each byte is its own code point, so 0xE9 becomes U+00E9.
  for (size_t i = 0; i < bytes.size(); ++i) chars[i] = static_cast<unsigned char>(bytes[i]);
  return chars_match(m, chars);
}

bool needle_is_ascii(const TextMatcher& m) { return is_ascii(m.needle); }

size_t utf8_char_len(std::string_view s, size_t pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  // Length comes from the lead byte alone; a stray continuation byte counts as 1, and the result
  // is clipped at the string's end.
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(len, s.size() - pos);
}

char32_t char_at(std::string_view s, size_t pos) {
  std::u32string c;
  utf8_to_chars(s.substr(pos, utf8_char_len(s, pos)), c);
  // A sequence that does not decode yields U+FFFD.
  return c.empty() ? 0xFFFD : c[0];
}

char32_t char_before(std::string_view s, size_t pos) {
  // Requires pos > 0; steps back over up to three continuation bytes to the previous character's
  // lead byte.
  size_t b = pos - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && pos - b < 4) --b;
  return char_at(s, b);
}

}  // namespace

Result<std::unique_ptr<TextMatcher>> prepare_text_matcher(const std::string& text, const TextOpts& opts) {
  // Blank text yields an empty pointer, not an error.
  if (trim_white_space(text).empty()) return std::unique_ptr<TextMatcher>();
  auto m = std::make_unique<TextMatcher>();
  m->opts = opts;
  // Hex wins over regex: a hex search compiles no expression.
  if (opts.regex && !opts.hex) {
    RE2::Options ro;
    ro.set_log_errors(false);
    ro.set_case_sensitive(opts.caseSensitive);
    ro.set_max_mem(64 << 20);
    m->expr = std::make_unique<re2::RE2>(text, ro);
    if (!m->expr->ok()) return err(fmt::format("Invalid RegEx: {}", m->expr->error()));
  }
  if (opts.hex) {
    QV_TRY(bytes, parse_hex(text));
    m->needle = std::move(bytes);
  } else {
    // The needle is stored lowered, so each test lowers only the text.
    m->needle = opts.caseSensitive ? text : lower_utf8(text);
  }
  m->utf16_units = utf16_unit_filter(*m);
  // The flag stays true only if every filter unit has a zero high or low byte, as ASCII units do;
  // then any UTF-16 occurrence contains a 0x00 byte.
  if (!m->utf16_units.empty()) {
    m->utf16_needs_nul = true;
    for (std::uint32_t u = 0; u < 0x10000; ++u)
      if (((m->utf16_units[u >> 6] >> (u & 63)) & 1) && (u & 0xFF) && (u >> 8)) m->utf16_needs_nul = false;
  }
  return m;
}

bool text_matches(const TextMatcher& m, std::string_view text) {
  if (m.expr) return RE2::PartialMatch(text, *m.expr);
  const std::string needle = lossy_utf8(m.needle);
  if (!m.opts.wholeWords) {
    if (m.opts.caseSensitive) return contains(text, needle);
    thread_local std::string lowered;
    lower_utf8_into(text, lowered);
    return contains(lowered, needle);
  }
  // An empty needle never forms a whole word.
  if (needle.empty()) return false;
  std::string lowered_text, lowered_needle;
  std::string_view t = text, nd = needle;
  if (!m.opts.caseSensitive) {
    lower_utf8_into(text, lowered_text);
    lower_utf8_into(needle, lowered_needle);
    t = lowered_text;
    nd = lowered_needle;
  }
  // Accepts the first occurrence with no word character just before or after, else resumes one
  // character past its start: "cat" in "concat cat" fails at 3 (an "n" precedes it) and matches at
  // 7.
  size_t from = 0;
  while (from < t.size()) {
    size_t at = t.find(nd, from);
    if (at == std::string_view::npos) return false;
    bool before = at > 0 && is_word_char(char_before(t, at));
    size_t end = at + nd.size();
    bool after = end < t.size() && is_word_char(char_at(t, end));
    if (!before && !after) return true;
    from = at + utf8_char_len(t, at);
  }
  return false;
}

bool utf16_text_matches(const TextMatcher& m, std::string_view bytes) {
  // The length is masked to even, like decode_utf16, so a lone last zero byte cannot keep the file
  // in play.
  if (m.utf16_needs_nul && std::memchr(bytes.data(), 0, bytes.size() & ~size_t{1}) == nullptr) return false;
  bool le = true, be = true;
  utf16_candidates(m.utf16_units, bytes, le, be);
  thread_local std::u32string chars;
  // Little-endian first; chars is reused by both decodings.
  if (le) {
    decode_utf16(bytes, false, chars);
    if (chars_match(m, chars)) return true;
  }
  if (be) {
    decode_utf16(bytes, true, chars);
    if (chars_match(m, chars)) return true;
  }
  return false;
}

bool is_office_document(std::string_view name) {
  // The extension is the text after the last dot, or the whole name if it has none, ASCII-lowered
  // so "Report.DOCX" counts.
  size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  static const char* const kinds[] = {"odt", "ods", "odp", "docx", "docm", "xlsx", "xlsm", "pptx", "pptm", "epub"};
  for (const char* k : kinds)
    if (ext == k) return true;
  return false;
}

bool file_content_matches(const TextMatcher& m, const std::string& path, std::string_view name,
                          std::uint64_t size) {
  const TextOpts& o = m.opts;
  if (o.office && is_office_document(name)) {
    OfficeLimits limits;
    auto bytes = read_regular_bounded(path, limits.max_file, LinkPolicy::Follow);
    // An office file that is unreadable or past the office limit is no match; the plain readings
    // are not tried for it.
    if (!bytes.ok() || bytes->size() > limits.max_file) return false;
    return office_parts_match(*bytes, [&](std::string_view text) { return text_matches(m, text); }, limits);
  }
  // With no reading chosen, the file is tried as UTF-8 and then as UTF-16.
  const bool any_reading = o.ansi || o.ascii || o.utf16 || o.utf8 || o.office;
  const bool plain = o.utf8 || o.ansi || o.utf16 || !any_reading;
  // Office as the only reading matches office documents alone, so other files are skipped before
  // any read.
  if (!(plain || o.ascii)) return false;
  // The size known beforehand rejects a large file without opening it.
  if (size > kContentReadLimit) return false;
  auto read = read_regular_bounded(path, kContentReadLimit, LinkPolicy::Follow);
  // A file that grew past the limit (or a link to a large one) is not searched either.
  if (!read.ok() || read->size() > kContentReadLimit) return false;
  const std::string& bytes = *read;
  // A hex needle is a raw byte search and ignores the chosen readings.
  if (o.hex) return contains(bytes, m.needle);
  if (!any_reading) return utf8_bytes_match(m, bytes) || utf16_text_matches(m, bytes);
  if (o.utf8 && utf8_bytes_match(m, bytes)) return true;
  if (o.ansi && latin1_match(m, bytes)) return true;
  // The ASCII reading searches raw bytes for the stored needle, and only when that needle is all
  // ASCII.
  if (o.ascii && needle_is_ascii(m) && contains(bytes, m.needle)) return true;
  if (o.utf16 && utf16_text_matches(m, bytes)) return true;
  return false;
}

}  // namespace qv
