// Detection of foreign archives, the ZIP index and entries, TAR members, gzip members and
// the listing of any foreign kind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "reader.hpp"
#include "readers.hpp"

namespace vexarc {

namespace {

// Context labels passed to archive_io_error: one for failures while reading and one for failures
// while opening.
const char* kReading = "Reading the archive";
const char* kOpening = "Opening the archive";

// IBM code page 437, bytes 0x80 to 0xFF.
const char* const kCp437[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ", "ô", "ö", "ò",
    "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½",
    "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴",
    "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫",
    "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ",
    "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\xC2\xA0"};

// Only A to Z change, so bytes of multi-byte UTF-8 sequences pass through unchanged.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The size check comes first so that s.size() - suf.size() cannot wrap.
bool ends_with(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// Returns the text after the last '/', or the whole string when there is none; a trailing slash
// gives an empty string.
std::string last_component(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Reads until n bytes, end of file or an error, retrying EINTR. On error it sets *err and returns
// the count read so far. It only ever sets *err to true, so the caller must start it at false; a
// short count with *err still false means end of file.
std::size_t read_up_to(int fd, std::uint8_t* buf, std::size_t n, bool* err) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(fd, buf + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      *err = true;
      return got;
    }
    if (k == 0) break;
    got += std::size_t(k);
  }
  return got;
}

// Compares the checksum field at bytes 148 to 155 with the sum of all 512 bytes, counting that
// field as eight spaces (8 × 32 = 256). Both the unsigned and the signed byte sum are accepted. A
// stored checksum of 0, which is also what tar_number returns for an unreadable field, is
// rejected, so a zero-filled block never passes.
bool tar_checksum_ok(const std::uint8_t* b) {
  std::uint64_t c = tar_number(b + 148, 8);
  if (c == 0) return false;
  std::int64_t us = 0, ss = 0;
  for (int i = 0; i < 512; i++) {
    std::uint8_t v = (i >= 148 && i < 156) ? 32 : b[i];
    us += v;
    ss += static_cast<std::int8_t>(v);
  }
  return std::int64_t(c) == us || std::int64_t(c) == ss;
}

// Display names for ZIP method numbers; any number not listed shows as "Compressed".
const char* method_name(std::uint16_t m) {
  switch (m) {
    case 0: return "Stored";
    case 8: return "Deflate";
    case 9: return "Deflate64";
    case 12: return "BZip2";
    case 14: return "LZMA";
    case 93: return "Zstandard";
    case 95: return "XZ";
    case 98: return "PPMd";
    case 99: return "AES";
    default: return "Compressed";
  }
}

// Reads exactly n bytes at offset off without moving the file position, looping over short reads
// and EINTR. End of file before n bytes is an eof error.
IoStatus pread_exact(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf + got, n - got, off_t(off + got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    if (k == 0) return IoError::eof();
    got += std::size_t(k);
  }
  return {};
}

// Opened close-on-exec; a failure is reported in the "Opening the archive" context.
ArcResult<Fd> open_archive_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return archive_io_error(IoError::os(errno), kOpening);
  return Fd(fd);
}

}  // namespace

// Display label for each foreign kind; None and any other value give an empty string.
const char* foreign_kind_label(ForeignKind k) {
  switch (k) {
    case ForeignKind::Zip: return "ZIP";
    case ForeignKind::Tar: return "TAR";
    case ForeignKind::TarGz: return "TAR.GZ";
    case ForeignKind::Gzip: return "GZIP";
    default: return "";
  }
}

// Valid input is returned unchanged. Otherwise the lead byte gives the expected sequence length: 1
// for 0xxxxxxx, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx. A whole sequence that validates is
// copied. Any other byte becomes U+FFFD, and the scan moves on by one byte only. For example, 'a',
// 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
std::string lossy_utf8(const std::string& s) {
  if (is_valid_utf8(s)) return s;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

// Handles two encodings. When the high bit is set, the field is base-256: the low 6 bits of the
// first byte, then the following bytes, big-endian; the 0x40 bit marks a negative value, which
// gives 0. Otherwise the field is octal text up to the first NUL, trimmed, with an optional '+'.
// An empty field, a non-octal character or invalid UTF-8 gives 0, so 0 also means unreadable. For
// example, '0000644' plus NUL gives 420.
std::uint64_t tar_number(const std::uint8_t* f, std::size_t len) {
  if (len == 0) return 0;
  if (f[0] & 0x80) {
    if (f[0] & 0x40) return 0;
    std::uint64_t v = f[0] & 0x3F;
    for (std::size_t i = 1; i < len; i++) v = (v << 8) | f[i];
    return v;
  }
  std::size_t n = 0;
  while (n < len && f[n] != 0) n++;
  std::string s(reinterpret_cast<const char*>(f), n);
  if (!is_valid_utf8(s)) return 0;
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  s = s.substr(b, e - b);
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') i++;
  if (i == s.size()) return 0;
  std::uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '7') return 0;
    // The check comes before the shift, so that shifting by 3 can never drop high bits.
    if (v > (UINT64_MAX >> 3)) return 0;
    v = (v << 3) | std::uint64_t(s[i] - '0');
  }
  return v;
}

// Backslashes become slashes, any number of leading './' are removed, and trailing slashes are
// removed, so '.\a\b\' gives 'a/b'. A leading '/' and any '..' parts are left as they are.
std::string clean_entry_name(const std::string& name) {
  std::string n = name;
  for (auto& c : n)
    if (c == '\\') c = '/';
  while (n.size() >= 2 && n[0] == '.' && n[1] == '/') n.erase(0, 2);
  while (!n.empty() && n.back() == '/') n.pop_back();
  return n;
}

// The DOS date holds the year minus 1980 in bits 9 to 15, the month in bits 5 to 8 and the day in
// bits 0 to 4. The time holds hours in bits 11 to 15, minutes in bits 5 to 10 and seconds divided
// by two in bits 0 to 4. A bad month or day 0 gives 0, and the fields are counted as UTC. For
// example, date 0x21 with time 0 is 1980-01-01, 3652 days on, so 315532800.
std::int64_t dos_time_to_unix(std::uint16_t time, std::uint16_t date) {
  int month = (date >> 5) & 15, day = date & 31;
  if (month < 1 || month > 12 || day == 0) return 0;
  std::int64_t y = (date >> 9) + 1980;
  // Days from the civil date (proleptic Gregorian), days past the month's end run on.
  std::int64_t m = month;
  std::int64_t yy = y - (m <= 2 ? 1 : 0);
  std::int64_t era = yy / 400;
  std::int64_t yoe = yy - era * 400;
  std::int64_t mp = (m + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5;  // day 1 of the month
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468 + (day - 1);
  return days * 86400 + std::int64_t(time >> 11) * 3600 + std::int64_t((time >> 5) & 63) * 60 + 2 * std::int64_t(time & 31);
}

// Flag bit 0x0800 declares UTF-8, and the name is decoded with bad bytes replaced. Without the
// flag, a name that is already valid UTF-8 is kept. Otherwise bytes below 0x80 stay as they are,
// and each higher byte is mapped through the code page 437 table.
std::string decode_zip_name(const std::string& bytes, std::uint16_t flags) {
  if (flags & 0x0800) return lossy_utf8(bytes);
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) out.push_back(char(c));
    else out += kCp437[c - 0x80];
  }
  return out;
}

// Judges the kind by name alone, ignoring case. .tar.gz and .tgz are tested first so they are not
// taken for plain .gz. A name with no dot is used whole as its extension, so a file named 'zip'
// counts as ZIP.
ForeignKind zip_family_kind(const std::string& name) {
  std::string n = lower_ascii(name);
  if (ends_with(n, ".tar.gz") || ends_with(n, ".tgz")) return ForeignKind::TarGz;
  auto dot = n.rfind('.');
  std::string ext = dot == std::string::npos ? n : n.substr(dot + 1);
  for (const char* z : {"zip", "jar", "cbz", "apk", "xpi", "whl", "ipa", "epub", "nupkg"})
    if (ext == z) return ForeignKind::Zip;
  if (ext == "tar") return ForeignKind::Tar;
  if (ext == "gz") return ForeignKind::Gzip;
  return ForeignKind::None;
}

// Checks content first and the name last. Either own-format signature means the file is not
// foreign. A ZIP signature at offset 0 means ZIP. Gzip magic means GZIP for a last component
// ending in '.gz' and TAR.GZ otherwise. A full 512-byte block with ustar magic or a valid header
// checksum means TAR. Anything else is judged by its extension. A file that cannot be opened or
// read gives None.
ForeignKind detect_foreign_kind(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ForeignKind::None;
  Fd f(fd);
  std::uint8_t b[512] = {};
  bool err = false;
  std::size_t n = read_up_to(fd, b, 512, &err);
  if (err) return ForeignKind::None;
  if (n >= 8 && (std::memcmp(b, kMagic, 8) == 0 || std::memcmp(b, "VEXPACK2", 8) == 0)) return ForeignKind::None;
  if (n >= 4 && b[0] == 0x50 && b[1] == 0x4B &&
      ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
    return ForeignKind::Zip;
  std::string lower = lower_ascii(lossy_utf8(path));
  if (n >= 2 && b[0] == 0x1F && b[1] == 0x8B) {
    if (ends_with(lower, ".tar.gz") || ends_with(lower, ".tgz")) return ForeignKind::TarGz;
    std::string last = last_component(lower);
    auto dot = last.rfind('.');
    // dot != 0 stops a last component such as '.gz' from counting as having the extension; such
    // names fall through to TAR.GZ.
    if (dot != std::string::npos && dot != 0 && last != ".." && last.substr(dot + 1) == "gz") return ForeignKind::Gzip;
    return ForeignKind::TarGz;
  }
  if (n == 512) {
    if (std::memcmp(b + 257, "ustar", 5) == 0 && (b[262] == 0 || b[262] == ' ')) return ForeignKind::Tar;
    // b[0] != 0 rejects blocks that begin with an empty name. A header without ustar magic still
    // counts as TAR when its checksum adds up.
    if (b[0] != 0 && tar_checksum_ok(b)) return ForeignKind::Tar;
  }
  return zip_family_kind(lower);
}

// Names a format from its leading bytes so that a message can mention it. A file that cannot be
// read, a file shorter than a signature, or one matching no signature gives nullopt.
std::optional<std::string> detect_unsupported_kind(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd f(fd);
  std::uint8_t b[8] = {};
  bool err = false;
  std::size_t n = read_up_to(fd, b, 8, &err);
  if (err) return std::nullopt;
  auto is = [&](std::initializer_list<int> sig) {
    if (n < sig.size()) return false;
    std::size_t i = 0;
    for (int v : sig)
      if (b[i++] != v) return false;
    return true;
  };
  if (is({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return "7z";
  if (is({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return "RAR";
  if (is({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return "XZ";
  if (is({0x42, 0x5A, 0x68})) return "bzip2";
  if (is({0x28, 0xB5, 0x2F, 0xFD})) return "Zstandard";
  if (is({0x1F, 0x9D})) return "compress";
  return std::nullopt;
}

// Reads the last up to 66020 bytes and scans them backwards for the end-of-central-directory
// record; the match nearest the end is used. It takes the entry count, directory size and offset,
// and switches to the ZIP64 values when any of these is saturated. It then walks the 46-byte
// directory headers, stopping without error at a bad signature or an overrun, so the entries
// before that point are kept.
ArcResult<std::vector<ForeignEntry>> zip_read_index(const std::string& path) {
  auto f = open_archive_file(path);
  if (!f) return f.error();
  int fd = f->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return archive_io_error(IoError::os(errno), kReading);
  std::uint64_t size = std::uint64_t(st.st_size);
  const ArchiveError too_short{ErrorKind::Damaged, "This ZIP file is too short: it is empty or damaged."};
  // Files of 3 bytes or fewer cannot hold the 4-byte signature read next.
  if (size <= 3) return too_short;
  std::uint8_t sig[4];
  if (auto s = pread_exact(fd, sig, 4, 0); !s) return archive_io_error(s.error(), kReading);
  if (!(sig[0] == 0x50 && sig[1] == 0x4B && ((sig[2] == 3 && sig[3] == 4) || (sig[2] == 5 && sig[3] == 6) || (sig[2] == 7 && sig[3] == 8))))
    return ArchiveError{ErrorKind::Damaged, fmt::format("'{}' is not a ZIP archive: it does not start with a ZIP signature.", path)};
  if (size < 22) return too_short;
  std::uint64_t t = std::min<std::uint64_t>(size, 66020);
  std::vector<std::uint8_t> tail(t);
  if (auto s = pread_exact(fd, tail.data(), t, size - t); !s) return archive_io_error(s.error(), kReading);
  std::int64_t p = -1;
  for (std::int64_t q = std::int64_t(t) - 22; q >= 0; q--)
    if (tail[q] == 0x50 && tail[q + 1] == 0x4B && tail[q + 2] == 5 && tail[q + 3] == 6) {
      p = q;
      break;
    }
  if (p < 0) return ArchiveError{ErrorKind::Damaged, "This ZIP file has no index at its end: it is damaged or incomplete."};
  std::uint64_t count = get_u16(&tail[p + 10]);
  std::uint64_t cd_size = get_u32(&tail[p + 12]);
  std::uint64_t cd_off = get_u32(&tail[p + 16]);
  // Saturated fields send the search to the ZIP64 locator 20 bytes before the end record. The
  // locator gives the offset of the ZIP64 end record, whose 64-bit count, size and offset replace
  // the short ones. If either signature is missing, the saturated values stay and are
  // range-checked as they are.
  if ((cd_size == 0xFFFFFFFFu || count == 0xFFFF || cd_off == 0xFFFFFFFFu) && p >= 20) {
    const std::uint8_t* loc = &tail[p - 20];
    if (loc[0] == 0x50 && loc[1] == 0x4B && loc[2] == 6 && loc[3] == 7) {
      std::uint64_t r = get_u64(loc + 8);
      if (r <= size && size - r >= 56) {
        std::uint8_t z[56];
        if (auto s = pread_exact(fd, z, 56, r); !s) return archive_io_error(s.error(), kReading);
        if (z[0] == 0x50 && z[1] == 0x4B && z[2] == 6 && z[3] == 6) {
          count = get_u64(z + 32);
          cd_size = get_u64(z + 40);
          cd_off = get_u64(z + 48);
        }
      }
    }
  }
  // end saturates instead of wrapping, so a huge offset plus size cannot slip under the file size.
  // The directory is limited to 256 MiB before it is allocated.
  std::uint64_t end = cd_off + cd_size < cd_off ? UINT64_MAX : cd_off + cd_size;
  if (cd_size > 268435456 || end > size)
    return ArchiveError{ErrorKind::Damaged, "This ZIP file's index is outside the file: it is damaged."};
  std::vector<std::uint8_t> cd(cd_size);
  if (auto s = pread_exact(fd, cd.data(), cd_size, cd_off); !s) return archive_io_error(s.error(), kReading);
  std::vector<ForeignEntry> out;
  // The reservation is bounded by what the directory can hold at 46 bytes per header, so a false
  // count cannot force a large allocation.
  out.reserve(std::size_t(std::min<std::uint64_t>(count, cd_size / 46)));
  std::uint64_t q = 0;
  while (out.size() < count) {
    if (q + 46 > cd_size) break;
    const std::uint8_t* r = cd.data() + q;
    if (!(r[0] == 0x50 && r[1] == 0x4B && r[2] == 1 && r[3] == 2)) break;
    std::uint16_t flags = get_u16(r + 8), method = get_u16(r + 10), dtime = get_u16(r + 12), ddate = get_u16(r + 14);
    std::uint32_t crc = get_u32(r + 16);
    std::uint64_t csize = get_u32(r + 20), usize = get_u32(r + 24);
    std::uint16_t nl = get_u16(r + 28), xl = get_u16(r + 30), cl = get_u16(r + 32);
    std::uint32_t ext = get_u32(r + 38);
    std::uint64_t off = get_u32(r + 42);
    // The next header follows this one's name, extra field and comment.
    std::uint64_t next = q + 46 + nl + xl + cl;
    if (next > cd_size) break;
    // The ZIP64 extra field (id 1) stores 8-byte values for the saturated fields only, in the
    // order uncompressed size, compressed size, offset. For example, when only the offset is
    // saturated, its value is the first 8 bytes.
    if (usize == 0xFFFFFFFFu || csize == 0xFFFFFFFFu || off == 0xFFFFFFFFu) {
      const std::uint8_t* x = r + 46 + nl;
      std::size_t xp = 0;
      while (xp + 4 <= xl) {
        std::uint16_t id = get_u16(x + xp), ds = get_u16(x + xp + 2);
        if (xp + 4 + ds > xl) break;
        if (id == 1) {
          std::size_t dp = 0;
          for (std::uint64_t* fld : {&usize, &csize, &off}) {
            if (*fld != 0xFFFFFFFFu) continue;
            if (dp + 8 > ds) break;
            *fld = get_u64(x + xp + 4 + dp);
            dp += 8;
          }
          break;
        }
        xp += 4 + ds;
      }
    }
    ForeignEntry e;
    std::string raw(reinterpret_cast<const char*>(r + 46), nl);
    std::string name = decode_zip_name(raw, flags);
    // Checked on the decoded name before clean_entry_name strips the trailing separator.
    e.is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    // When the upper half of the external attributes is nonzero, it is read as a Unix mode and its
    // permission bits are kept; otherwise the entry gets 0755 for a folder or 0644 for a file.
    std::uint32_t hi = ext >> 16;
    e.mode = hi ? (hi & 0777) : (e.is_dir ? 0755 : 0644);
    // A file-type nibble of 0xA in that Unix mode marks a symbolic link.
    e.is_link = (ext & 0xF0000000u) == 0xA0000000u;
    e.name = clean_entry_name(name);
    e.mtime = dos_time_to_unix(dtime, ddate);
    e.method = e.is_link ? "Symbolic link" : method_name(method);
    e.size = usize;
    e.packed_size = csize;
    e.offset = off;
    e.crc = crc;
    e.method_id = method;
    e.flags = flags;
    out.push_back(std::move(e));
    q = next;
  }
  if (auto s = zip_check_overlap(out); !s) return s.error();
  return out;
}

ArcStatus zip_check_overlap(const std::vector<ForeignEntry>& entries) {
  // Each entry's local header and data take at least 30 + compressed size bytes from its
  // offset on. Entries whose spans meet share bytes: the form of the ZIP bomb that makes
  // a small file unpack without end. No writer makes them, so they are refused before
  // anything is read or written.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].offset < entries[b].offset; });
  // Checking only neighbours in offset order is enough. If a meets c and a.offset ≤ b.offset ≤
  // c.offset, then b.offset < a's end, so a meets b too. Equal offsets always fail, and a single
  // entry or none always passes.
  for (std::size_t k = 1; k < order.size(); k++) {
    const ForeignEntry& a = entries[order[k - 1]];
    const ForeignEntry& b = entries[order[k]];
    std::uint64_t a_end = a.offset + 30 + a.packed_size;
    if (a_end < a.offset || b.offset < a_end)
      return ArchiveError{ErrorKind::Damaged,
                          fmt::format("The ZIP entries '{}' and '{}' overlap: the file is damaged or built as a ZIP bomb, "
                                      "and it is not read.",
                                      a.name, b.name)};
  }
  return {};
}

// Reads from a fixed byte range of fd with pread at its own position, never past left_ bytes, and
// returns 0 once the range is used up. A short pread is returned as it is, and the file position
// of fd is never used.
IoResult<std::size_t> FileWindow::read(std::uint8_t* buf, std::size_t n) {
  std::size_t want = std::size_t(std::min<std::uint64_t>(n, left_));
  if (want == 0) return std::size_t{0};
  for (;;) {
    ssize_t k = ::pread(fd_, buf, want, off_t(pos_));
    if (k < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    pos_ += std::uint64_t(k);
    left_ -= std::uint64_t(k);
    return std::size_t(k);
  }
}

// Window bits of -15 select raw Deflate with a 32 KiB window and no zlib or gzip wrapper. ok_
// records whether initialisation worked, so read reports the failure and the destructor ends only
// a stream that was started.
InflateReader::InflateReader(ByteReader& in) : in_(in), buf_(32768) { ok_ = inflateInit2(&zs_, -15) == Z_OK; }
InflateReader::~InflateReader() {
  if (ok_) inflateEnd(&zs_);
}

// Refills the 32 KiB input buffer when zlib has consumed it, and loops until there is output, the
// stream ends or an error occurs. Output per call is limited to 1 GiB because avail_out is 32-bit.
// A source read of 0 sets eof_. With no input left and no output produced, that is an early end.
// After the stream ends, later calls return 0, and any bytes read past the end stay in zs_.
IoResult<std::size_t> InflateReader::read(std::uint8_t* buf, std::size_t n) {
  if (!ok_) return IoError::other("cannot start the Deflate decoder");
  if (ended_ || n == 0) return std::size_t{0};
  for (;;) {
    if (zs_.avail_in == 0 && !eof_) {
      auto k = in_.read(buf_.data(), buf_.size());
      if (!k) return k.error();
      if (*k == 0) eof_ = true;
      zs_.next_in = buf_.data();
      zs_.avail_in = uInt(*k);
    }
    zs_.next_out = buf;
    zs_.avail_out = uInt(std::min<std::size_t>(n, 1u << 30));
    int r = inflate(&zs_, Z_NO_FLUSH);
    std::size_t produced = std::min<std::size_t>(n, 1u << 30) - zs_.avail_out;
    if (r == Z_STREAM_END) {
      ended_ = true;
      return produced;
    }
    if (r == Z_DATA_ERROR || r == Z_NEED_DICT) return IoError::invalid(zs_.msg ? zs_.msg : "invalid Deflate data");
    if (r == Z_MEM_ERROR) return IoError::other("out of memory");
    if (produced > 0) return produced;
    if (eof_ && zs_.avail_in == 0) return IoError::eof("unexpected end of the Deflate data");
  }
}

// Checks the fixed 10-byte header (magic and method 8), then skips the optional parts in their
// fixed order: the extra field (flag 4) with its 2-byte length, the name (8) and the comment (16),
// each up to a NUL, and the 2-byte header CRC (2), which is read but not checked. Any reserved
// flag bit (0xE0) makes the header invalid.
IoStatus GzipReader::read_header() {
  std::uint8_t h[10];
  if (!read_exact(in_, h, 10) || h[0] != 0x1F || h[1] != 0x8B || h[2] != 8) return IoError::invalid("invalid gzip header");
  std::uint8_t flg = h[3];
  if (flg & 0xE0) return IoError::invalid("invalid gzip header");
  if (flg & 4) {
    std::uint8_t x[2];
    if (!read_exact(in_, x, 2)) return IoError::invalid("invalid gzip header");
    std::vector<std::uint8_t> skip(get_u16(x));
    if (!read_exact(in_, skip.data(), skip.size())) return IoError::invalid("invalid gzip header");
  }
  for (int bit : {8, 16}) {
    if (!(flg & bit)) continue;
    std::uint8_t c = 1;
    while (c != 0)
      if (!read_exact(in_, &c, 1)) return IoError::invalid("invalid gzip header");
  }
  if (flg & 2) {
    std::uint8_t c[2];
    if (!read_exact(in_, c, 2)) return IoError::invalid("invalid gzip header");
  }
  return {};
}

// The first call reads the header and builds the inflater on the same source. Every chunk updates
// the CRC-32 and a 32-bit size that wraps modulo 2^32. At the end of the stream, the 8-byte
// trailer is taken first from bytes zlib already read past the end and then from the source. The
// last chunk is returned only when both trailer values match. Only one member is read, and done_
// blocks any further reads.
IoResult<std::size_t> GzipReader::read(std::uint8_t* buf, std::size_t n) {
  if (done_ || n == 0) return std::size_t{0};
  if (!started_) {
    started_ = true;
    if (auto s = read_header(); !s) {
      done_ = true;
      return s.error();
    }
    inf_ = std::make_unique<InflateReader>(in_);
  }
  auto k = inf_->read(buf, n);
  if (!k) return k;
  crc_ = crc32_update(crc_, buf, *k);
  size_ += std::uint32_t(*k);
  if (inf_->ended()) {
    // The trailer: first whatever zlib holds beyond the stream's end, then the source.
    std::uint8_t t[8];
    std::size_t have = std::min<std::size_t>(8, inf_->leftover());
    std::memcpy(t, inf_->leftover_data(), have);
    if (have < 8 && !read_exact(in_, t + have, 8 - have))
      return IoError::invalid("corrupt gzip stream does not have a matching checksum");
    done_ = true;
    if (get_u32(t) != crc_ || get_u32(t + 4) != size_)
      return IoError::invalid("corrupt gzip stream does not have a matching checksum");
  }
  return k;
}

// The source cannot seek, so skipping reads and discards n bytes in chunks of up to 256 KiB. The
// buffer has at least 1 byte even when n is 0. Running out of input first counts as damage.
ArcStatus TarReader::skip(std::uint64_t n) {
  std::vector<std::uint8_t> buf(std::size_t(std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, 262144))));
  while (n > 0) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(n, buf.size()));
    auto k = read_full(in_, buf.data(), want);
    if (!k) return archive_io_error(k.error(), kReading);
    if (*k < want) return ArchiveError{ErrorKind::Damaged, "Unexpected end of the TAR archive (truncated?)."};
    n -= want;
  }
  return {};
}

// Reads never go past the current member's remaining data, and remaining_ drops by what was
// actually read.
IoResult<std::size_t> TarReader::read_data(std::uint8_t* buf, std::size_t n) {
  std::size_t want = std::size_t(std::min<std::uint64_t>(n, remaining_));
  if (want == 0) return std::size_t{0};
  auto k = in_.read(buf, want);
  if (k) remaining_ -= *k;
  return k;
}

namespace {
// Takes the text up to the first NUL within len bytes, replaces invalid UTF-8, and trims
// surrounding whitespace.
std::string tar_text_field(const std::uint8_t* f, std::size_t len) {
  std::size_t n = 0;
  while (n < len && f[n] != 0) n++;
  std::string s = lossy_utf8(std::string(reinterpret_cast<const char*>(f), n));
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// Accepts decimal digits with an optional leading '+' and nothing else; an empty string gives
// nullopt.
std::optional<std::uint64_t> parse_unsigned(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') i++;
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(s[i] - '0');
    // v * 10 + d fits only while v ≤ (UINT64_MAX − d) / 10, so overflow gives nullopt instead of
    // wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A leading '-' allows magnitudes up to 2^63, which 0 − v turns into INT64_MIN. A second sign is
// refused: '-+5' because rest starts with '+', and '+-5' because parse_unsigned rejects '-'.
std::optional<std::int64_t> parse_signed(const std::string& s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string rest = (neg || (!s.empty() && s[0] == '+')) ? s.substr(1) : s;
  if (rest.empty() || rest[0] == '+') return std::nullopt;
  auto v = parse_unsigned(rest);
  if (!v) return std::nullopt;
  if (neg) {
    if (*v > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    return std::int64_t(0 - *v);
  }
  if (*v > std::uint64_t(INT64_MAX)) return std::nullopt;
  return std::int64_t(*v);
}
}  // namespace

// Each record has the form 'LEN KEY=VALUE\n', where LEN counts the whole record including itself.
// For example, '12 path=a/b\n' sets path to 'a/b', and the next record starts 12 bytes on. Parsing
// stops silently at the first bad length, a record without '=' is skipped, and a later key
// overwrites an earlier one.
void parse_pax_records(const std::string& c, std::map<std::string, std::string>& pax) {
  std::size_t pos = 0;
  while (pos < c.size()) {
    std::size_t sp = c.find(' ', pos);
    if (sp == std::string::npos) return;
    std::string lt = c.substr(pos, sp - pos);
    if (!is_valid_utf8(lt)) return;
    auto len = parse_unsigned(lt);
    // The length must fit in what is left of c, so end never passes c.size().
    if (!len || *len == 0 || *len > c.size() - pos) return;
    std::size_t end = pos + std::size_t(*len);
    std::size_t eq = c.find('=', sp + 1);
    if (eq != std::string::npos && eq < end) {
      std::string key = lossy_utf8(c.substr(sp + 1, eq - sp - 1));
      std::string val = lossy_utf8(c.substr(eq + 1, end - eq - 1));
      while (!val.empty() && (val.back() == '\n' || val.back() == '\0')) val.pop_back();
      pax[key] = val;
    }
    pos = end;
  }
}

// First skips what the caller left unread of the previous member's data and its padding; each
// counter is zeroed before its skip, so a failed skip is not repeated. It then reads 512-byte
// blocks until there is an entry to return. A short or all-zero block ends the archive. Long-name
// (L) and pax (x, g) blocks are collected for the next header, K contents are passed over, and
// volume labels and empty or '.' names are skipped with their data.
ArcResult<std::optional<ForeignEntry>> TarReader::next() {
  using R = std::optional<ForeignEntry>;
  if (remaining_ > 0) {
    std::uint64_t r = remaining_;
    remaining_ = 0;
    if (auto s = skip(r); !s) return s.error();
  }
  if (padding_ > 0) {
    std::uint64_t p = padding_;
    padding_ = 0;
    if (auto s = skip(p); !s) return s.error();
  }
  for (;;) {
    if (done_) return R{};
    std::uint8_t b[512];
    auto k = read_full(in_, b, 512);
    if (!k) return archive_io_error(k.error(), kReading);
    if (*k < 512) {
      done_ = true;
      return R{};
    }
    bool zero = true;
    for (auto v : b)
      if (v) {
        zero = false;
        break;
      }
    if (zero) {
      done_ = true;
      return R{};
    }
    if (!tar_checksum_ok(b)) return ArchiveError{ErrorKind::Damaged, "The TAR archive is damaged (a header's checksum does not add up)."};
    char flag = char(b[156]);
    std::uint64_t size = tar_number(b + 124, 12);
    std::int64_t mtime = std::int64_t(tar_number(b + 136, 12));
    std::uint64_t mode = tar_number(b + 100, 8);
    // Data is padded to a multiple of 512 bytes: a size of 1000 gives 24 padding bytes, and 1024
    // gives 0.
    std::uint64_t pad = (512 - size % 512) % 512;
    if (flag == 'K' || flag == 'L' || flag == 'g' || flag == 'x') {
      std::string content;
      // Extended headers larger than 16 MiB are skipped instead of held in memory, and their
      // values are not applied.
      if (size > 16777216) {
        if (auto s = skip(size); !s) return s.error();
      } else {
        content.resize(std::size_t(size));
        if (auto s = read_exact(in_, reinterpret_cast<std::uint8_t*>(content.data()), content.size()); !s)
          return archive_io_error(s.error(), kReading);
      }
      if (auto s = skip(pad); !s) return s.error();
      if (flag == 'L') long_name_ = tar_text_field(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      else if (flag == 'g' || flag == 'x') parse_pax_records(content, pax_);
      continue;
    }
    if (flag == 'V') {
      if (auto s = skip(size + pad); !s) return s.error();
      continue;
    }
    std::string name = tar_text_field(b, 100);
    std::string prefix = tar_text_field(b + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    // A pax path takes priority over a GNU long name, which takes priority over the header's
    // prefix and name.
    if (!pax_.empty() && pax_.count("path")) {
      name = pax_["path"];
    } else if (long_name_) {
      name = *long_name_;
      long_name_.reset();
    }
    if (!pax_.empty()) {
      if (auto it = pax_.find("size"); it != pax_.end())
        if (auto v = parse_unsigned(it->second)) size = *v;
      if (auto it = pax_.find("mtime"); it != pax_.end())
        if (auto v = parse_signed(it->second.substr(0, it->second.find('.')))) mtime = *v;
      pax_.clear();
    }
    // Recomputed because a pax size may have replaced the size in the header.
    pad = (512 - size % 512) % 512;
    std::string t = name;
    while (!t.empty() && t.back() == '/') t.pop_back();
    // After trailing slashes are removed, an empty or '.' name is skipped together with its data.
    if (t.empty() || t == ".") {
      if (auto s = skip(size + pad); !s) return s.error();
      continue;
    }
    ForeignEntry e;
    e.is_dir = flag == '5' || (!name.empty() && name.back() == '/');
    // Hard and symbolic links, as well as device and FIFO types, are all marked is_link.
    e.is_link = flag == '1' || flag == '2' || flag == '3' || flag == '4' || flag == '6';
    // Folders, links and special files carry no data for us, but a size that a writer put
    // there is still passed over, so the next header is found where GNU tar and bsdtar find it.
    remaining_ = size;
    padding_ = pad;
    e.name = clean_entry_name(name);
    e.method = e.is_link ? "Symbolic link" : "";
    e.size = size;
    e.mtime = mtime;
    // Only permission bits are kept; a mode of 0 falls back to 0755 for a folder and 0644
    // otherwise.
    std::uint32_t m = std::uint32_t(mode & 07777);
    e.mode = m ? m : (e.is_dir ? 0755 : 0644);
    return R(std::move(e));
  }
}

// Refuses entries marked as encrypted (flag bit 0, flag 0x40 or method 99) and every method other
// than Stored (0) and Deflate (8). The local header must sit at the offset given in the index.
// Data starts after the local header's own name and extra lengths, which can differ from the
// directory's. Deflate reads a window of the compressed size through an inflater, while Stored
// reads a window of the uncompressed size directly.
ArcResult<ZipEntryReader> zip_open_entry(const ForeignEntry& e, int fd) {
  if ((e.flags & 1) || (e.flags & 0x40) || e.method_id == 99)
    return ArchiveError{ErrorKind::Failed,
                        fmt::format("'{}' is encrypted, and unVex reads encrypted archives only in the .vex format.", e.name)};
  if (e.method_id != 0 && e.method_id != 8)
    return ArchiveError{ErrorKind::Failed,
                        fmt::format("'{}' uses the {} method, which unVex does not read. ZIP files with Stored and Deflate "
                                    "entries open; 7-Zip unpacks the rest.",
                                    e.name, method_name(e.method_id))};
  std::uint8_t h[30];
  if (auto s = pread_exact(fd, h, 30, e.offset); !s) return archive_io_error(s.error(), kReading);
  if (!(h[0] == 0x50 && h[1] == 0x4B && h[2] == 3 && h[3] == 4))
    return ArchiveError{ErrorKind::Damaged, fmt::format("'{}': its data is not where the index says. The file is damaged.", e.name)};
  std::uint64_t data = e.offset + 30 + get_u16(h + 26) + get_u16(h + 28);
  ZipEntryReader r;
  if (e.method_id == 8) {
    r.window = std::make_unique<FileWindow>(fd, data, e.packed_size);
    r.inflate = std::make_unique<InflateReader>(*r.window);
  } else {
    r.window = std::make_unique<FileWindow>(fd, data, e.size);
  }
  return r;
}

ArcResult<ForeignIndex> foreign_archive_run(const std::string& path) {
  ForeignIndex idx;
  idx.kind = detect_foreign_kind(path);
  if (idx.kind == ForeignKind::None)
    return ArchiveError{ErrorKind::Damaged,
                        fmt::format("'{}' is not an archive unVex can open (it reads .vex, ZIP, TAR, TAR.GZ and GZIP).", path)};
  struct stat st;
  idx.archive_size = ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
  if (idx.kind == ForeignKind::Zip) {
    auto z = zip_read_index(path);
    if (!z) return z.error();
    idx.entries = std::move(*z);
    return idx;
  }
  auto f = open_archive_file(path);
  if (!f) return f.error();
  // gz and gzb are declared outside this branch's inner scope so they outlive tr, which reads
  // through them.
  if (idx.kind == ForeignKind::Tar || idx.kind == ForeignKind::TarGz) {
    FdReader fr(f->get());
    BufReader br(fr);
    std::unique_ptr<GzipReader> gz;
    std::unique_ptr<BufReader> gzb;
    ByteReader* in = &br;
    if (idx.kind == ForeignKind::TarGz) {
      gz = std::make_unique<GzipReader>(br);
      gzb = std::make_unique<BufReader>(*gz);
      in = gzb.get();
    }
    TarReader tr(*in);
    for (;;) {
      auto e = tr.next();
      if (!e) return e.error();
      if (!*e) break;
      idx.entries.push_back(std::move(**e));
      if (archive_progress().cancelled()) return cancelled_error();
    }
    return idx;
  }
  // GZIP: one entry, named by the header or by the file.
  if (::fstat(f->get(), &st) != 0) return archive_io_error(IoError::os(errno), kReading);
  std::uint64_t size = std::uint64_t(st.st_size);
  // 18 bytes is the smallest gzip file: a 10-byte header and an 8-byte trailer.
  if (size < 18) return ArchiveError{ErrorKind::Damaged, "This GZIP file is too short: it is empty or damaged."};
  std::size_t n = std::size_t(std::min<std::uint64_t>(size, 4096));
  std::vector<std::uint8_t> head(n);
  if (auto s = pread_exact(f->get(), head.data(), n, 0); !s) return archive_io_error(s.error(), kReading);
  ForeignEntry e;
  // With the name flag set, the name starts at byte 10, or after the extra field's 2-byte length
  // and data when that flag is set too. Only the first 4096 bytes are searched, so a name cut off
  // there ends at n.
  if (head[3] & 0x08) {
    std::size_t start = 10;
    if (head[3] & 0x04) start = 12 + get_u16(&head[10]);
    if (start < n) {
      std::size_t end = start;
      while (end < n && head[end] != 0) end++;
      std::string stored = lossy_utf8(std::string(reinterpret_cast<char*>(&head[start]), end - start));
      // Only the part after the last '/' or '\' is kept.
      auto cut = stored.find_last_of("/\\");
      if (cut != std::string::npos) stored = stored.substr(cut + 1);
      e.name = stored;
    }
  }
  // Without a stored name, the file's own name is used with a '.gz' ending removed in any case, so
  // 'notes.txt.GZ' gives 'notes.txt'.
  if (e.name.empty()) {
    std::string last = last_component(path);
    if (last.size() >= 3 && lower_ascii(last.substr(last.size() - 3)) == ".gz") last.resize(last.size() - 3);
    e.name = last;
  }
  std::uint8_t isz[4];
  if (auto s = pread_exact(f->get(), isz, 4, size - 4); !s) return archive_io_error(s.error(), kReading);
  // The size comes from the trailer's last four bytes: the uncompressed length modulo 2^32.
  e.size = get_u32(isz);
  e.mode = 0644;
  idx.entries.push_back(std::move(e));
  return idx;
}

}  // namespace vexarc
