// Legal statement and cover: creation checks, header reads, and the process-wide list of
// accepted statements.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "reader.hpp"

namespace vexarc {

namespace {

// Limits shared by creation and header reading: 64 KiB for the legal statement and 4 MiB for the
// cover picture.
constexpr std::size_t kLegalMax = 65536;
constexpr std::size_t kCoverMax = 4194304;

// Length of a Unicode white-space character starting at s[i], 0 if none.
std::size_t space_at(const std::string& s, std::size_t i) {
  // The at() helper returns 0 past the end, so a multi-byte sequence cut off at the string's end
  // is never matched.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Trims white space from both ends by whole characters, for ASCII and the multi-byte sequences
// space_at knows.
std::string trim_unicode(const std::string& s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t k = space_at(s, b);
    if (!k) break;
    b += k;
  }
  std::size_t e = s.size();
  // Scan backwards by finding the start of the last character.
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    std::size_t k = space_at(s, start);
    if (!k || start + k != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool cover_signature(const std::uint8_t* p, std::size_t n) {
  static const std::uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Accepts a JPEG start (FF D8 FF) or the 8-byte PNG signature; anything shorter than each test
  // fails it.
  if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return true;
  return n >= 8 && std::memcmp(p, png, 8) == 0;
}

std::string canonical(const std::string& path) {
  char* c = ::realpath(path.c_str(), nullptr);
  // If the path cannot be resolved, for example when it does not exist, the path is used as given.
  if (!c) return path;
  std::string s(c);
  std::free(c);
  return s;
}

// Splits on '/', dropping empty pieces, and marks an absolute path with a leading "/", so "/a//b/"
// gives {"/", "a", "b"}.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  if (!p.empty() && p[0] == '/') out.insert(out.begin(), "/");
  return out;
}

// One remembered acceptance: a canonical path's components and the exact statement text accepted
// for it. g_list holds them process-wide under g_mu.
struct Acceptance {
  std::vector<std::string> path;
  std::string text;
};
std::mutex g_mu;
std::vector<Acceptance> g_list;

}  // namespace

ArcResult<std::optional<std::string>> prepare_legal_text(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>{};
  std::string t = trim_unicode(*text);
  if (t.empty()) return std::optional<std::string>{};
  std::string out;
  out.reserve(t.size());
  // CRLF pairs collapse to LF, while a lone CR is kept.
  for (std::size_t i = 0; i < t.size(); i++) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    out.push_back(t[i]);
  }
  // The limit applies after trimming and CRLF conversion, so the stored statement is what is
  // measured.
  if (out.size() > kLegalMax)
    return ArchiveError{ErrorKind::RejectedInput,
                        fmt::format("The legal statement is too long ({} bytes; at most {}).", out.size(), kLegalMax)};
  return std::optional<std::string>(std::move(out));
}

ArcResult<std::optional<std::vector<std::uint8_t>>> prepare_cover(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes || bytes->empty()) return std::optional<std::vector<std::uint8_t>>{};
  // The signature is checked before the size, so an oversized non-picture reports the format
  // error.
  if (!cover_signature(bytes->data(), bytes->size()))
    return ArchiveError{ErrorKind::RejectedInput, "The cover must be a JPEG or PNG picture."};
  if (bytes->size() > kCoverMax)
    return ArchiveError{ErrorKind::RejectedInput, "The cover picture is too large (at most 4 MB)."};
  return std::optional<std::vector<std::uint8_t>>(*bytes);
}

ArcResult<std::string> read_header_legal(ByteReader& r) {
  std::uint8_t l[4];
  if (!read_exact(r, l, 4)) return header_truncated_error();
  std::uint32_t n = get_u32(l);
  // A stored length of zero is damage, because creation stores no statement at all when the text
  // is empty.
  if (n == 0 || n > kLegalMax) return ArchiveError{ErrorKind::Damaged, "The archive's legal statement is damaged."};
  std::string s(n, '\0');
  if (!read_exact(r, reinterpret_cast<std::uint8_t*>(s.data()), n)) return header_truncated_error();
  if (!is_valid_utf8(s)) return ArchiveError{ErrorKind::Damaged, "The archive's legal statement is damaged."};
  return s;
}

ArcResult<std::vector<std::uint8_t>> read_header_cover(ByteReader& r) {
  std::uint8_t l[4];
  if (!read_exact(r, l, 4)) return header_truncated_error();
  std::uint32_t n = get_u32(l);
  // The same limits and signature check as creation apply, so a cover that could not be written is
  // rejected on reading.
  if (n == 0 || n > kCoverMax) return ArchiveError{ErrorKind::Damaged, "The archive's cover is damaged."};
  std::vector<std::uint8_t> v(n);
  if (!read_exact(r, v.data(), n)) return header_truncated_error();
  if (!cover_signature(v.data(), v.size())) return ArchiveError{ErrorKind::Damaged, "The archive's cover is damaged."};
  return v;
}

ArcStatus check_legal_acceptance(const std::string& path, const std::string& text, bool quiet, bool accept_legal) {
  // The accept option bypasses the list entirely. Otherwise both the canonical path and the exact
  // text must match an earlier acceptance, so a changed statement must be accepted again.
  if (accept_legal) return {};
  auto key = components(canonical(path));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& a : g_list)
      if (a.path == key && a.text == text) return {};
  }
  (void)quiet;  // no console dialogue is built: every opening without acceptance is refused
  return ArchiveError{ErrorKind::LegalNotAccepted,
                      "This archive carries a legal statement that must be accepted before it is opened.\nRun the command "
                      "in a console to read it, or add -accept to accept it."};
}

void accept_legal_statement(const std::string& path, const std::string& text) {
  // Any earlier acceptance for the same path is replaced, so each path keeps only its latest
  // accepted text.
  auto key = components(canonical(path));
  std::lock_guard<std::mutex> lock(g_mu);
  std::erase_if(g_list, [&](const Acceptance& a) { return a.path == key; });
  g_list.push_back({key, text});
}

}  // namespace vexarc
