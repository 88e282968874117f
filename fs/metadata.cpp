/*
 * Fills the optional columns for names in a folder. picture_size tries PNG, GIF, JPEG and WebP
 * headers on a file's leading bytes. owner_name asks the user database for a uid's name.
 * meta_rows_json builds one row per name from stat, a read of the head of regular files, and
 * lookup_tags; any fact it cannot get stays null, or an empty list for tags.
 */
#include "fs/metadata.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/drives.hpp"
#include "fs/fileio.hpp"
#include "stores/upkeep.hpp"

namespace qv {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t le24(const std::uint8_t* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const std::uint8_t* p) { return le24(p) | (std::uint32_t{p[3]} << 24); }

using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Thirty bytes cover every read below; the furthest are bytes 28 and 29 for VP8 and 27 to 29 for
// VP8X. Only the chunk right after the RIFF header is examined, so a file that starts with another
// chunk gives no size.
Size webp_size(const std::uint8_t* p, std::size_t n) {
  if (n < 30 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WEBP", 4) != 0) return std::nullopt;
  if (std::memcmp(p + 12, "VP8 ", 4) == 0) return std::make_pair(le16(p + 26) & 0x3FFF, le16(p + 28) & 0x3FFF);
  if (std::memcmp(p + 12, "VP8L", 4) == 0) {
    // Width minus one and height minus one are two 14-bit fields after the signature byte at
    // offset 20.
    std::uint32_t v = le32(p + 21);
    return std::make_pair((v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(p + 12, "VP8X", 4) == 0) return std::make_pair(le24(p + 24) + 1, le24(p + 27) + 1);
  return std::nullopt;
}

// Scans from just past SOI for the first start-of-frame segment. Non-0xFF bytes are skipped one at
// a time, and markers D0 to D9 are stepped over as two bytes since they have no length. Other
// segments are skipped by a length that counts its own two bytes. Example: FF C4 with length 7
// moves pos from 2 to 11, where FF C0 holds height 0x20 at pos+5 and width 0x10 at pos+7, giving
// 16 by 32.
Size jpeg_size(const std::uint8_t* p, std::size_t n) {
  std::size_t pos = 2;
  // Every advance is followed by the bound test, so reads stay below pos + 9 < n.
  while (pos + 9 < n) {
    if (p[pos] != 0xFF) {
      pos += 1;
      continue;
    }
    std::uint8_t m = p[pos + 1];
    if (m >= 0xD0 && m <= 0xD9) {
      pos += 2;
      continue;
    }
    std::uint32_t len = be16(p + pos + 2);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC share the C0 to CF range but hold no frame size.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
      return std::make_pair(be16(p + pos + 7), be16(p + pos + 5));
    pos += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

Size picture_size(const std::uint8_t* p, std::size_t n) {
  static const std::uint8_t png_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 24 && std::memcmp(p, png_sig, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0)
    return std::make_pair(be32(p + 16), be32(p + 20));
  // webp_size needs 30 bytes, so for 9 bytes or fewer it gives none; returning here keeps the GIF
  // reads of bytes 6 to 9 inside the buffer.
  if (n <= 9) return webp_size(p, n);
  if (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0)
    return std::make_pair(le16(p + 6), le16(p + 8));
  if (n >= 12 && p[0] == 0xFF && p[1] == 0xD8) {
    // A JPEG start with no readable frame falls through to the WebP test.
    if (auto s = jpeg_size(p, n)) return s;
  }
  return webp_size(p, n);
}

// Starts with 16 KiB and doubles it while getpwuid_r reports ERANGE, up to 1 MiB; beyond that, or
// on another error, no entry or an empty name, the answer is none.
std::optional<std::string> owner_name(std::uint32_t uid) {
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* res = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res || !res->pw_name || !*res->pw_name) return std::nullopt;
    return lossy_utf8(res->pw_name);
  }
}

// Every row gets all its keys first, in the order ordered_json keeps, so a row whose lookups fail
// still has every column. Duplicate names give duplicate rows.
std::string meta_rows_json(const std::string& folder, const std::vector<std::string>& names) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // One 64 KiB buffer is reused for every name; picture_size sees at most one read of this size.
  std::vector<std::uint8_t> head(65536);
  for (const auto& name : names) {
    nlohmann::ordered_json row;
    row["name"] = name;
    row["owner"] = nullptr;
    row["links"] = nullptr;
    row["width"] = nullptr;
    row["height"] = nullptr;
    row["tags"] = nlohmann::ordered_json::array();
    // A name is one component like any other: "..", "a/b" or an empty name would
    // reach outside the folder (or onto it), so such a row stays empty.
    if (validate_path_component(name)) {
      rows.push_back(std::move(row));
      continue;
    }
    std::string entry = folder;
    if (entry.empty() || entry.back() != '/') entry += '/';
    entry += name;
    struct stat sb{};
    // stat follows links, so a link reports its target's owner and links, and a dangling link
    // leaves both null.
    if (::stat(entry.c_str(), &sb) == 0) {
      if (auto owner = owner_name(sb.st_uid)) row["owner"] = *owner;
      row["links"] = static_cast<std::uint32_t>(sb.st_nlink);
    }
    // Only regular files are read: a FIFO would wait for a writer, a device act on the read.
    if (auto fd = open_regular_read(entry)) {
      ssize_t n = ::read(fd->get(), head.data(), head.size());
      if (n > 0) {
        if (auto size = picture_size(head.data(), static_cast<std::size_t>(n))) {
          row["width"] = size->first;
          row["height"] = size->second;
        }
      }
    }
    for (auto& t : lookup_tags(lossy_utf8(entry))) row["tags"].push_back(lossy_utf8(t));
    rows.push_back(std::move(row));
  }
  return rows.dump();
}

}  // namespace qv
