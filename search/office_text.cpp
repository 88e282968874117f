/*
 * Tests the text of the ".xml" and ".rels" parts of a ZIP archive. A backward scan finds the end
 * record, then the central directory is walked entry by entry. Each part is located through its
 * local header, taken as stored or raw-inflated under per-entry and per-archive caps, reduced to
 * text and handed to the caller's test. All offsets go through Bytes, so a field past the end
 * reads as 0 or an empty view.
 */
#include "search/office_text.hpp"

#include <zlib.h>

#include <cstring>

#include "app/drives.hpp"

namespace qv {

namespace {

class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  std::uint64_t size() const { return b_.size(); }
  // Little-endian fields; a field that would lie past the end reads as 0.
  std::uint32_t u16(std::uint64_t off) const {
    // The check is a subtraction made after off <= size, so a huge offset cannot wrap around as
    // off + 2 could.
    if (off > size() || size() - off < 2) return 0;
    return static_cast<unsigned char>(b_[off]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b_[off + 1])) << 8);
  }
  std::uint32_t u32(std::uint64_t off) const {
    if (off > size() || size() - off < 4) return 0;
    return u16(off) | (u16(off + 2) << 16);
  }
  bool sig(std::uint64_t off, std::uint32_t want) const {
    return off <= size() && size() - off >= 4 && u32(off) == want;
  }
  std::string_view view(std::uint64_t off, std::uint64_t len) const {
    if (off > size() || size() - off < len) return {};
    return b_.substr(off, len);
  }

 private:
  std::string_view b_;
};

// Raw Deflate to the end of the stream; false when damaged, cut short or over `cap`.
bool inflate_raw(std::string_view in, std::uint64_t cap, std::string& out) {
  out.clear();
  z_stream zs{};
  // Negative window bits select raw Deflate with a 32 KiB window and no zlib header, which is what
  // ZIP method 8 stores.
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::uint64_t left_in = in.size();
  int rc = Z_OK;
  char buf[65536];
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      if (left_in == 0) break;
      // avail_in is a 32-bit count, so larger input is fed in pieces of at most 1 GiB.
      uInt take = static_cast<uInt>(std::min<std::uint64_t>(left_in, 1u << 30));
      zs.avail_in = take;
      left_in -= take;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    size_t got = sizeof buf - zs.avail_out;
    // Going past the cap ends inflation with a code other than Z_STREAM_END, so the result is
    // false; out keeps only what was appended before.
    if (out.size() + got > cap) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(buf, got);
    // No output, no input pending and none left means the stream was cut short. Leaving here
    // returns false instead of looping forever.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0 && left_in == 0) break;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string office_xml_to_text(std::string_view xml_bytes) {
  std::string xml = lossy_utf8(std::string(xml_bytes));
  std::string out;
  out.reserve(xml.size() / 2);
  bool in_tag = false;
  size_t tag_start = 0;
  // A single pass: '<' opens a tag, '>' closes one only while a tag is open, and characters
  // outside tags are copied. An unclosed tag at the end is dropped.
  for (size_t i = 0; i < xml.size(); ++i) {
    char c = xml[i];
    if (c == '<') {
      in_tag = true;
      tag_start = i + 1;
    } else if (c == '>' && in_tag) {
      std::string_view tag(xml.data() + tag_start, i - tag_start);
      // rfind at position 0 is a prefix test, so, for example, "</w:p>" appends a newline after
      // the paragraph's text.
      if (tag.rfind("/w:p", 0) == 0 || tag.rfind("/text:p", 0) == 0 || tag.rfind("/a:p", 0) == 0 ||
          tag.rfind("/br", 0) == 0)
        out.push_back('\n');
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

bool office_parts_match(std::string_view zip, const std::function<bool(std::string_view)>& test,
                        const OfficeLimits& limits) {
  Bytes b(zip);
  const std::uint64_t n = b.size();
  if (n < 4) return false;
  // The end record: the highest signature within the last 66000 bytes.
  const std::uint64_t lowest = n >= 66000 ? n - 66000 : 0;
  std::uint64_t eocd = UINT64_MAX;
  // The unsigned counter cannot go below zero to end the loop, so the loop stops explicitly at
  // lowest.
  for (std::uint64_t off = n - 4;; --off) {
    if (b.sig(off, 0x06054b50)) {
      eocd = off;
      break;
    }
    if (off == lowest) break;
  }
  if (eocd == UINT64_MAX) return false;
  // The total entry count sits at +10 of the end record and is capped by max_entries; zero entries
  // means nothing to test.
  std::uint32_t count = b.u16(eocd + 10);
  if (count > limits.max_entries) count = limits.max_entries;
  if (count == 0) return false;
  std::uint64_t p = b.u32(eocd + 16);
  std::uint64_t inflated_total = 0;
  std::string data;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!b.sig(p, 0x02014b50)) break;
    const std::uint32_t method = b.u16(p + 10);
    const std::uint64_t csize = b.u32(p + 20);
    const std::uint64_t nl = b.u16(p + 28), el = b.u16(p + 30), cl = b.u16(p + 32);
    const std::uint64_t lho = b.u32(p + 42);
    std::string_view raw_name = b.view(p + 46, nl);
    // The next header's offset is computed before any filter below, so every continue still
    // advances to the next entry.
    const std::uint64_t next = p + 46 + nl + el + cl;
    p = next;
    std::string name = lossy_utf8(std::string(raw_name));
    if (!ends_with(name, ".xml") && !ends_with(name, ".rels")) continue;
    if (!b.sig(lho, 0x04034b50)) continue;
    // Data start after the 30-byte local header plus its own name and extra lengths, which may
    // differ from the central ones.
    const std::uint64_t data_off = lho + 30 + b.u16(lho + 26) + b.u16(lho + 28);
    if (data_off > n || n - data_off < csize) continue;
    std::string_view payload = b.view(data_off, csize);
    std::string_view part;
    if (method == 0) {
      if (csize > limits.max_entry) continue;
      part = payload;
    } else if (method == 8) {
      if (inflated_total >= limits.max_total) break;
      // Each entry's cap is the smaller of max_entry and what remains of max_total. Once the total
      // is used up, no further entries are examined.
      std::uint64_t cap = std::min(limits.max_entry, limits.max_total - inflated_total);
      bool ok = inflate_raw(payload, cap, data);
      // Bytes from a failed or capped inflation still count toward the total.
      inflated_total += data.size();
      if (!ok) continue;
      part = data;
    } else {
      continue;
    }
    if (test(office_xml_to_text(part))) return true;
  }
  return false;
}

}  // namespace qv
