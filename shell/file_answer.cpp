/*
 * Answers a local file to the page by its media type, looked up from a fixed table by the
 * lower-cased extension, and by the byte span a single HTTP Range header asks for, capped per
 * answer. content_range then formats the answer_range result against the same file size. No state
 * is shared between calls.
 */
#include "shell/file_answer.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace qv::shell {

namespace {

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeRow kTypes[] = {
    {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
    {"webp", "image/webp"},      {"svg", "image/svg+xml"},    {"bmp", "image/bmp"},       {"avif", "image/avif"},
    {"ico", "image/x-icon"},     {"tif", "image/tiff"},       {"tiff", "image/tiff"},     {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},        {"ogg", "audio/ogg"},        {"flac", "audio/flac"},     {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},        {"opus", "audio/ogg"},       {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
    {"webm", "video/webm"},      {"mov", "video/quicktime"},  {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},   {"flv", "video/x-flv"},      {"mpg", "video/mpeg"},      {"mpeg", "video/mpeg"},
    {"3gp", "video/3gpp"},       {"pdf", "application/pdf"},
};

// Succeeds only if the whole text is digits: a sign, trailing text, or a value too large for 64
// bits returns false.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Only the last path part counts. A leading dot (".png") means no extension, and "a.tar.gz" looks
// up "gz", which gives octet-stream. "Photo.JPG" becomes "jpg", which gives image/jpeg.
std::string local_file_type(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = leaf.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(leaf.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  for (const auto& row : kTypes)
    if (row.ext == ext) return std::string(row.type);
  return "application/octet-stream";
}

RangeAnswer answer_range(std::string_view header, std::uint64_t size, std::uint64_t cap) {
  RangeAnswer whole{RangeAnswer::Kind::Whole, 0, size};
  std::string_view h = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (h.size() < unit.size() || h.substr(0, unit.size()) != unit) return whole;
  h = trim(h.substr(unit.size()));
  if (h.find(',') != std::string_view::npos) return whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim(h.substr(0, dash));
  std::string_view b = trim(h.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // Suffix form, for example "bytes=-300" on 1000 bytes gives first 700 and last 999. If n is
  // larger than the size, the answer starts at 0.
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!read_number(b, n)) return whole;
    if (n == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable, 0, 0};
    first = size - std::min(n, size);
    last = size - 1;
  } else {
    if (!read_number(a, first)) return whole;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else if (!read_number(b, last) || last < first) {
      return whole;
    }
    if (first >= size) return {RangeAnswer::Kind::Unsatisfiable, 0, 0};
    last = std::min(last, size - 1);
  }
  // Caps the part and treats a cap of 0 as 1. For example, "bytes=0-" on a 20 MiB file with
  // kRangeCap gives 8388608 bytes.
  std::uint64_t length = std::min(last - first + 1, std::max<std::uint64_t>(cap, 1));
  return {RangeAnswer::Kind::Part, first, length};
}

std::string content_range(const RangeAnswer& r, std::uint64_t size) {
  if (r.kind != RangeAnswer::Kind::Part) return "bytes */" + std::to_string(size);
  // For example, start 700 with length 300 on 1000 bytes gives "bytes 700-999/1000".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

}  // namespace qv::shell
