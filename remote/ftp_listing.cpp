/*
 * Turns FTP directory listings into FsEntry values. parse_ftp_listing asks for MLSD while the
 * connection's use_mlsd flag is set. If the server refuses MLSD, it clears the flag and uses LIST,
 * so later listings on that connection go straight to LIST. listing_lines splits the raw reply
 * into lines. entries_of_listing parses each line as MLSD facts, or first as a Unix line and then
 * as a DOS line, and drops lines it cannot read. Dates become UTC seconds through days_from_civil
 * and are stored in milliseconds. ftp_list_path finds one path by listing its parent.
 */
#include "remote/ftp_listing.hpp"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <limits>

#include "app/text_case.hpp"
#include "app/utf8.hpp"
#include "remote/file_ops.hpp"
#include "remote/ftp_client.hpp"

namespace qv {

namespace {

// Window that decides the year of a Unix date that shows a time instead of a year.
constexpr std::int64_t kHalfYear = 15'552'000;  // 180 days

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal number of at most 64 bits; `plus` allows one leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s, bool plus) {
  if (plus && !s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects before overflow: v*10+d fits only if v <= (max-d)/10. For "18446744073709551616",
    // the last step has v=1844674407370955161 and d=6, the limit is 1844674407370955160, so the
    // result is none.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Only digit strings whose length lies between min and max are accepted. Callers pass a max of at
// most 4, so v cannot overflow.
std::optional<unsigned> digits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> d{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Seconds since 1970 of a checked UTC date and time, or none for an impossible one.
std::optional<std::int64_t> civil_seconds(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                          unsigned s) {
  // The month is range-checked before days_in_month indexes its table. The order matters because
  // || short-circuits. Second 60 is allowed. Example: 2023-02-29 gives none, 2024-02-29 is
  // accepted.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Zero or negative seconds, meaning no modify fact or a date before 1970, are stored as 0 ms.
double ms_of(std::int64_t secs) { return secs > 0 ? static_cast<double>(secs) * 1000.0 : 0.0; }

// Our own English month names, so no locale decides how a listing is read.
std::optional<unsigned> month_of(std::string_view word) {
  static constexpr std::array<std::string_view, 12> names{"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};
  const std::string w = lower(word);
  for (unsigned i = 0; i < 12; ++i) {
    // Accepts the full name or its three-letter prefix in any case, so "Sep" gives 9, but "Sept"
    // gives none.
    if (w == names[i] || w == names[i].substr(0, 3)) return i + 1;
  }
  return std::nullopt;
}

// "%Y%m%d%H%M%S" with an optional fraction of a second after a dot, UTC.
std::optional<std::int64_t> parse_modify(std::string_view v) {
  // Needs exactly 14 leading digits. Any tail must be a dot plus at least one digit, and that
  // fraction is ignored: "20240131235959.123" gives 2024-01-31 23:59:59.
  if (v.size() < 14) return std::nullopt;
  std::string_view frac = v.substr(14);
  if (!frac.empty()) {
    if (frac[0] != '.' || frac.size() < 2) return std::nullopt;
    for (char c : frac.substr(1))
      if (!is_digit(c)) return std::nullopt;
  }
  auto y = digits(v.substr(0, 4), 4, 4), mo = digits(v.substr(4, 2), 2, 2), d = digits(v.substr(6, 2), 2, 2),
       h = digits(v.substr(8, 2), 2, 2), mi = digits(v.substr(10, 2), 2, 2), s = digits(v.substr(12, 2), 2, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  return civil_seconds(*y, *mo, *d, *h, *mi, *s);
}

// Splits on runs of whitespace and never yields empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The date of a Unix line: "Mon DD YYYY", or "Mon DD HH:MM" in the current year (the
// previous one when that lies more than 180 days ahead).
std::optional<std::int64_t> unix_date(std::string_view text, std::int64_t now) {
  auto w = words(text);
  if (w.size() != 3) return std::nullopt;
  auto mo = month_of(w[0]);
  auto d = digits(w[1], 1, 2);
  if (!mo || !d) return std::nullopt;
  // A four-digit third word is a year, and the date gives midnight UTC of that day.
  if (auto y = digits(w[2], 4, 4)) return civil_seconds(*y, *mo, *d, 0, 0, 0);
  const auto colon = w[2].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = digits(w[2].substr(0, colon), 1, 2), mi = digits(w[2].substr(colon + 1), 1, 2);
  if (!h || !mi) return std::nullopt;
  std::int64_t year;
  unsigned m0, d0;
  // Floor division, so a negative now still falls on the right day. Only the current UTC year is
  // used.
  civil_from_days(now >= 0 ? now / 86400 : (now - 86399) / 86400, year, m0, d0);
  auto t = civil_seconds(year, *mo, *d, *h, *mi, 0);
  if (!t) return std::nullopt;
  // Example: now is in January 2025 and the line says "Dec 20 10:00". 2025-12-20 is more than 180
  // days ahead, so 2024-12-20 is used. Feb 29 gives none when the previous year is not a leap
  // year.
  if (*t - now > kHalfYear) t = civil_seconds(year - 1, *mo, *d, *h, *mi, 0);
  return t;
}

// "MM-DD-YY HH:MM" with AM or PM (with or without a space before it), UTC.
std::optional<std::int64_t> dos_date(std::string_view text) {
  // Fixed offsets match the layout that dos_pattern has already checked: month at 0, day at 3,
  // two-digit year at 6.
  auto mo = digits(text.substr(0, 2), 2, 2), d = digits(text.substr(3, 2), 2, 2), yy = digits(text.substr(6, 2), 2, 2);
  if (!mo || !d || !yy) return std::nullopt;
  std::size_t i = 8;
  while (i < text.size() && is_space(text[i])) ++i;
  auto h = digits(text.substr(i, 2), 2, 2), mi = digits(text.substr(i + 3, 2), 2, 2);
  if (!h || !mi || *h < 1 || *h > 12) return std::nullopt;
  i += 5;
  while (i < text.size() && is_space(text[i])) ++i;
  const std::string_view ampm = text.substr(i);
  // Maps 12-hour time to 24-hour time: 12 AM gives 0, 12 PM gives 12, 1 PM gives 13.
  unsigned hour = *h % 12;
  if (ampm == "PM") hour += 12;
  else if (ampm != "AM") return std::nullopt;
  // Two-digit year pivot: 70 to 99 map to the 1900s and 00 to 69 map to the 2000s, so "03-15-99"
  // is 1999.
  const std::int64_t year = *yy >= 70 ? 1900 + *yy : 2000 + *yy;
  return civil_seconds(year, *mo, *d, hour, *mi, 0);
}

const RE2& unix_pattern() {
  // Groups: type (only '-', 'l' or 'd', so other file kinds do not match), nine permission
  // characters, link count, owner, group, size, the date as month, day, and time or year, and the
  // rest of the line as the name.
  static const RE2 re(
      R"(^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$)");
  return re;
}

const RE2& dos_pattern() {
  // Groups: date with AM or PM, an optional <DIR> marker, the size with commas, and the name.
  static const RE2 re(R"(^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$)");
  return re;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool refused_mlsd(const std::string& text) {
  // A reply starting with '5' is an FTP permanent failure. Such replies, and replies saying the
  // command is not understood or not implemented, count as MLSD being unsupported.
  return text.rfind('5', 0) == 0 || text.find("not understood") != std::string::npos ||
         text.find("not implemented") != std::string::npos;
}

}  // namespace

// Counts years from March, so February is the last month of the year. One era is 400 years, or
// 146097 days, and 719468 moves day 0 to 1970-01-01. Trace for 1970-01-01: y=1969, era=4, yoe=369,
// doy=306, doe=135080, and 584388+135080-719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: day 0 gives 1970, 1, 1.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::optional<FsEntry> parse_mlsd_line(std::string_view line) {
  FsEntry e;
  // A leading space means the line has no facts, and the rest of the line is the name.
  if (!line.empty() && line[0] == ' ') {
    e.name = std::string(line.substr(1));
    return e;
  }
  std::string_view facts;
  // "; " separates the facts from the name, and the facts keep their trailing ';'.
  // "type=file;size=12; a b.txt" gives the name "a b.txt". Without "; ", the name is whatever
  // follows the last ';' with leading whitespace removed.
  const auto sep = line.find("; ");
  if (sep != std::string_view::npos) {
    facts = line.substr(0, sep + 1);
    e.name = std::string(line.substr(sep + 2));
  } else {
    facts = line;
    const auto last = line.rfind(';');
    std::string_view piece = last == std::string_view::npos ? line : line.substr(last + 1);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    e.name = std::string(piece);
  }
  enum class Type { File, Dir, Link } type = Type::File;
  std::uint64_t size = 0;
  std::int64_t modify = 0;
  std::size_t at = 0;
  // Using <= also reads a last piece with no ';'. Empty pieces and pieces without '=' are skipped,
  // and unknown keys are ignored.
  while (at <= facts.size()) {
    auto end = facts.find(';', at);
    if (end == std::string_view::npos) end = facts.size();
    const std::string_view piece = facts.substr(at, end - at);
    at = end + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = lower(piece.substr(0, eq));
    std::string_view value = piece.substr(eq + 1);
    // A value is cut at any second '='.
    if (auto next = value.find('='); next != std::string_view::npos) value = value.substr(0, next);
    if (key == "type") {
      const std::string v = lower(value);
      if (v == "dir" || v == "cdir" || v == "pdir") type = Type::Dir;
      else if (v == "file") type = Type::File;
      else if (v == "link") type = Type::Link;
      else return std::nullopt;
    } else if (key == "size") {
      auto n = parse_u64(value, true);
      if (!n) return std::nullopt;
      size = *n;
    } else if (key == "modify") {
      auto t = parse_modify(value);
      if (!t) return std::nullopt;
      modify = *t;
    } else if (key == "unix.mode") {
      if (value.size() < 3 || value.size() > 4) return std::nullopt;
      for (char c : value)
        if (c < '0' || c > '7') return std::nullopt;
    }
  }
  e.is_dir = type == Type::Dir;
  e.link = type == Type::Link;
  e.size = e.is_dir ? 0 : size;
  e.mtime = ms_of(modify);
  return e;
}

std::optional<FsEntry> parse_unix_line(std::string_view line, std::int64_t now) {
  std::string type, perms, links, owner, group, size, date, name;
  if (!RE2::FullMatch(line, unix_pattern(), &type, &perms, &links, &owner, &group, &size, &date, &name))
    return std::nullopt;
  auto n = parse_u64(size, false);
  if (!n) return std::nullopt;
  // Parses the size first, then the trimmed date. Either one failing rejects the line.
  auto t = unix_date(trim_white_space(date), now);
  if (!t) return std::nullopt;
  FsEntry e;
  e.is_dir = type == "d";
  e.link = type == "l";
  if (e.link) {
    // Keeps only the link's own name: "a -> b" gives "a".
    if (auto arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
  }
  e.name = std::move(name);
  e.size = e.is_dir ? 0 : *n;
  e.mtime = ms_of(*t);
  return e;
}

std::optional<FsEntry> parse_dos_line(std::string_view line) {
  std::string date, dir, size, name;
  if (!RE2::FullMatch(line, dos_pattern(), &date, &dir, &size, &name)) return std::nullopt;
  auto t = dos_date(date);
  if (!t) return std::nullopt;
  FsEntry e;
  if (!dir.empty()) {
    e.is_dir = true;
  } else {
    std::string plain;
    // Thousands separators are removed, so "1,234" gives 1234. An empty size on a line that is not
    // a folder rejects the line.
    for (char c : size)
      if (c != ',') plain += c;
    auto n = parse_u64(plain, false);
    if (!n) return std::nullopt;
    e.size = *n;
  }
  e.name = std::move(name);
  e.mtime = ms_of(*t);
  return e;
}

std::vector<std::string> listing_lines(std::string_view data) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < data.size()) {
    auto lf = data.find('\n', at);
    if (lf == std::string_view::npos) lf = data.size();
    std::string_view line = data.substr(at, lf - at);
    at = lf + 1;
    // Splits on LF and strips one trailing CR. Empty lines are dropped, and a last line without LF
    // is kept.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Names reach the page as text: bytes that are no UTF-8 are replaced.
    if (!line.empty()) out.push_back(lossy_utf8(std::string(line)));
  }
  return out;
}

std::vector<FsEntry> entries_of_listing(const std::vector<std::string>& lines, bool mlsd, std::int64_t now) {
  std::vector<FsEntry> out;
  for (const auto& line : lines) {
    std::optional<FsEntry> e;
    if (mlsd) {
      e = parse_mlsd_line(line);
    } else {
      e = parse_unix_line(line, now);
      if (!e) e = parse_dos_line(line);
    }
    // ".", "..", names containing '/' and lines that no parser reads are skipped.
    if (!e || e->name == "." || e->name == ".." || e->name.find('/') != std::string::npos) continue;
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<FsEntry>> parse_ftp_listing(const std::shared_ptr<FtpConn>& conn, const std::string& folder) {
  static const std::string kTooLarge = "The folder listing is larger than 256 MiB";
  // use_mlsd is stored on the shared connection, so clearing it affects every later listing on
  // that connection.
  if (conn->use_mlsd.load()) {
    auto r = with_ftp_retry<std::string>(
        *conn, [&](FtpControl& c) { return c.retrieve_all("MLSD " + folder, kFtpListingCap, kTooLarge); });
    if (r.ok()) return entries_of_listing(listing_lines(*r), true, now_seconds());
    // Only a refusal falls back to LIST. Any other MLSD error is returned as it is.
    if (!refused_mlsd(r.error())) return err(r.error());
    conn->use_mlsd.store(false);
  }
  auto r = with_ftp_retry<std::string>(
      *conn, [&](FtpControl& c) { return c.retrieve_all("LIST " + folder, kFtpListingCap, kTooLarge); });
  if (!r.ok()) return err(r.error());
  return entries_of_listing(listing_lines(*r), false, now_seconds());
}

Result<std::optional<FsEntry>> ftp_list_path(const std::shared_ptr<FtpConn>& conn,
                                             const std::vector<std::string>& components) {
  // No components means the root, reported as an unnamed folder.
  if (components.empty()) {
    FsEntry root;
    root.is_dir = true;
    return std::optional<FsEntry>(root);
  }
  // Lists the parent made from all components but the last. A missing name returns an empty
  // optional, not an error.
  QV_TRY(parent, remote_path_text({components.begin(), components.end() - 1}));
  QV_TRY(entries, parse_ftp_listing(conn, parent));
  // The first entry whose name matches the last component exactly is returned.
  for (auto& e : entries)
    if (e.name == components.back()) return std::optional<FsEntry>(std::move(e));
  return std::optional<FsEntry>();
}

Result<std::vector<FsEntry>> ftp_list_task(const std::shared_ptr<FtpConn>& conn, const std::string& folder) {
  return parse_ftp_listing(conn, folder);
}

Result<std::optional<FsEntry>> ftp_stat_task(const std::shared_ptr<FtpConn>& conn,
                                             const std::vector<std::string>& components) {
  return ftp_list_path(conn, components);
}

}  // namespace qv
