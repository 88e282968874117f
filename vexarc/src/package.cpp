// Sound-library and package files: recognised by their magic and described, not opened.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "reader.hpp"

namespace vexarc {

namespace {

// Reads the file's first line without its newline, 8 KiB at a time. Returns nothing if the file
// can't be opened, a read fails, the file ends before any newline, or the line reaches 8 MiB
// (8388608 bytes) first.
std::optional<std::string> read_header_line(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd f(fd);
  FdReader r(fd);
  std::string line;
  std::uint8_t buf[8192];
  for (;;) {
    auto k = r.read(buf, sizeof buf);
    // End of file before a newline counts as failure, so a file with no newline at all is not
    // recognised.
    if (!k || *k == 0) return std::nullopt;
    // Only the bytes before the first newline are kept; the rest of that read is dropped, since
    // only the first line matters.
    auto* nl = static_cast<std::uint8_t*>(std::memchr(buf, '\n', *k));
    if (nl) {
      line.append(reinterpret_cast<char*>(buf), std::size_t(nl - buf));
      return line;
    }
    line.append(reinterpret_cast<char*>(buf), *k);
    if (line.size() >= 8388608) return std::nullopt;
  }
}

// Writes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 takes the two-byte branch:
// 0xC0|(0xE9>>6) gives 0xC3 and 0x80|(0xE9&0x3F) gives 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string lossy(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4. A continuation byte or 0xF8 and above gives 0 and is replaced.
    len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A failed sequence consumes only one byte, so a lone 0xC3 followed by 'A' becomes U+FFFD and
    // then 'A'.
    if (len && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Also strips form feed and vertical tab, which is_ws, and so the header parser's skip, leaves
// alone.
std::string trim_ascii(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (is_ws(s[b]) || s[b] == '\f' || s[b] == '\v')) b++;
  while (e > b && (is_ws(s[e - 1]) || s[e - 1] == '\f' || s[e - 1] == '\v')) e--;
  return s.substr(b, e - b);
}

std::optional<std::pair<std::string, std::size_t>> read_header_string(const std::string& t, std::size_t quote) {
  std::string out;
  std::size_t i = quote + 1;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') return std::make_pair(out, i + 1);
    if (c == '\\') {
      if (i + 1 >= t.size()) return std::nullopt;
      char e = t[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (i + 4 > t.size()) return std::nullopt;
          std::uint32_t cp = 0;
          for (int k = 0; k < 4; k++) {
            char h = t[i + k];
            int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (v < 0) return std::nullopt;
            cp = cp * 16 + std::uint32_t(v);
          }
          i += 4;
          // UTF-8 cannot encode surrogates, so each half of an escaped surrogate pair becomes its
          // own U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        default: out.push_back(e); break;
      }
      continue;
    }
    out.push_back(c);
    i++;
  }
  return std::nullopt;
}

// Accepts an optional plus sign followed by decimal digits. A missing value, no digits, any other
// character or an overflow all give 0, so "+12" gives 12 and "12a" gives 0.
std::uint64_t parse_count(const std::optional<std::string>& v) {
  if (!v) return 0;
  std::string s = *v;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') i++;
  if (i == s.size()) return 0;
  std::uint64_t n = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    std::uint64_t d = std::uint64_t(s[i] - '0');
    // n*10+d fits in 64 bits only while n <= (UINT64_MAX - d) / 10.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// After trimming, an author "  abc " gives ", by abc", and an empty or blank author gives an empty
// string, so the sentence reads correctly either way.
std::string by_part(const std::string& author) {
  std::string a = trim_ascii(author);
  return a.empty() ? "" : fmt::format(", by {}", a);
}

}  // namespace

// Scans a flat {"key": value, ...} header and returns the value of the first matching key. A
// string value is unescaped; any other value is the trimmed text up to the next comma or closing
// brace, and empty text or null gives nothing. Unexpected syntax, or reaching the closing brace
// without a match, also gives nothing.
std::optional<std::string> read_header_value(const std::string& t, const std::string& key) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < t.size() && is_ws(t[i])) i++;
  };
  skip();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i++;
  for (;;) {
    skip();
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    auto k = read_header_string(t, i);
    if (!k) return std::nullopt;
    i = k->second;
    skip();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i++;
    skip();
    std::optional<std::string> value;
    if (i < t.size() && t[i] == '"') {
      auto v = read_header_string(t, i);
      if (!v) return std::nullopt;
      value = v->first;
      i = v->second;
    } else {
      std::size_t j = i;
      while (j < t.size() && t[j] != ',' && t[j] != '}') j++;
      std::string raw = trim_ascii(t.substr(i, j - i));
      i = j;
      if (!raw.empty() && raw != "null") value = raw;
    }
    // The scan returns at the first match, so a later duplicate key is never seen.
    if (k->first == key) return value;
    skip();
    if (i < t.size() && t[i] == ',') {
      i++;
      continue;
    }
    // A closing brace, or anything other than a comma after a value, ends the scan without a
    // match.
    return std::nullopt;
  }
}

// Recognises either 8-byte soundbank magic, and verb records which one was found. The text after
// the magic is made valid UTF-8 by replacement rather than rejected.
std::optional<SoundbankHeader> read_soundbank_header(const std::string& path) {
  auto line = read_header_line(path);
  if (!line || line->size() < 8) return std::nullopt;
  SoundbankHeader h;
  if (line->compare(0, 8, "VEXPACK1") == 0) h.verb = false;
  else if (line->compare(0, 8, "VEXVERB1") == 0) h.verb = true;
  else return std::nullopt;
  std::string text = lossy(line->substr(8));
  // Each lookup parses the header text again from its start.
  h.count = parse_count(read_header_value(text, "count"));
  h.author = read_header_value(text, "author").value_or("");
  return h;
}

std::optional<PackageHeader> read_package_header(const std::string& path) {
  auto line = read_header_line(path);
  if (!line || line->size() < 8 || line->compare(0, 8, "VEXPACK2") != 0) return std::nullopt;
  std::string text = line->substr(8);
  // Unlike soundbank headers, package headers with invalid UTF-8 are refused instead of repaired.
  if (!is_valid_utf8(text)) return std::nullopt;
  PackageHeader h;
  h.count = parse_count(read_header_value(text, "count"));
  h.author = read_header_value(text, "author").value_or("");
  return h;
}

std::string describe_soundbank(const SoundbankHeader& h) {
  const char* kind = h.verb ? "VexVerb library" : "Sonderwave soundbank";
  const char* prog = h.verb ? "VexVerb" : "Sonderwave";
  // The suffix follows the count: 1 gives "patch" and 3 gives "patches".
  return fmt::format("This is a {}, not a VexArc archive ({} patch{}{}). Its sounds are encrypted; open it in {} to import them.",
                     kind, h.count, h.count == 1 ? "" : "es", by_part(h.author), prog);
}

std::string describe_package(const PackageHeader& h) {
  return fmt::format("This is a VexArc package ({} file{}{}), not a VexArc archive. Open it with unVex or VexArc to unpack it.",
                     h.count, h.count == 1 ? "" : "s", by_part(h.author));
}

}  // namespace vexarc
