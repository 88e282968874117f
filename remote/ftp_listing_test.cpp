// The FTP listing readers: tables of MLSD, Unix and DOS lines with what each must give.
#include <gtest/gtest.h>

#include "remote/ftp_listing.hpp"
#include "remote/ftp_ops.hpp"

namespace qv {
namespace {

// What one parsed entry must hold; `mtime` is in milliseconds as `ms` gives it, and the defaults
// stand for a plain file of size 0 with no time and no link.
struct Want {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;
  double mtime = 0;
  bool link = false;
};

// Seconds since 1970 UTC of a civil date and time, e.g. utc(1970, 1, 2) = 1 * 86400 = 86400.
std::int64_t utc(std::int64_t y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}
// FsEntry times are compared in milliseconds, so the expected seconds are scaled by 1000.
double ms(std::int64_t secs) { return static_cast<double>(secs) * 1000; }

// The presence check is an ASSERT so a missing entry ends this helper before it is dereferenced;
// the line text tags every message so a failure names its case. Every accepted entry must also
// come out not hidden.
void expect_entry(const std::optional<FsEntry>& got, const std::optional<Want>& want, const std::string& line) {
  ASSERT_EQ(got.has_value(), want.has_value()) << line;
  if (!want) return;
  EXPECT_EQ(got->name, want->name) << line;
  EXPECT_EQ(got->is_dir, want->dir) << line;
  EXPECT_EQ(got->size, want->size) << line;
  EXPECT_EQ(got->mtime, want->mtime) << line;
  EXPECT_EQ(got->link, want->link) << line;
  EXPECT_FALSE(got->hidden) << line;
}

// MLSD fact lines: fact names match in any case, a fraction after the seconds of `modify` is
// dropped, a folder's size reads 0, the last of two equal facts wins, and an unchecked fact such
// as `unix.uid=x` passes. A `modify` before 1970 leaves the time at 0.
TEST(FtpMlsd, FactLines) {
  const double noon = ms(utc(2024, 1, 1, 12));
  struct Case {
    std::string line;
    std::optional<Want> want;
  };
  // The name is all that follows the first space or tab after the facts, with only that one
  // separator dropped (" lead" keeps its own space). A size must be plain digits with an optional
  // "+" and fit in 64 bits, so 2^64 fails while 2^64 - 1 passes. `modify` needs all 14 digits and
  // a real month, and `unix.mode` must be short octal.
  const Case cases[] = {
      {"type=file;size=1234;modify=20240101120000; a.txt", Want{"a.txt", false, 1234, noon}},
      {"type=file;size=1;modify=20240101120000.987; f", Want{"f", false, 1, noon}},
      {"Type=DIR;Size=4096;Modify=20240101120000; Sub", Want{"Sub", true, 0, noon}},
      {"type=cdir; .", Want{".", true}},
      {"type=link;size=7; ln", Want{"ln", false, 7, 0, true}},
      {"type=file;size=+5; trailing  ", Want{"trailing  ", false, 5}},
      {"type=file; name; with; semis", Want{"name; with; semis", false, 0}},
      {"size=3;unix.mode=0644;unix.uid=x;perm=r; noType", Want{"noType", false, 3}},
      {" spaced name", Want{"spaced name", false, 0}},
      {"type=file;size=9;  lead", Want{" lead", false, 9}},
      {"type=file;size=9;\tbare", Want{"bare", false, 9}},
      {"modify=19690101000000; old", Want{"old", false, 0, 0}},
      {"type=file;size=1;size=2; last", Want{"last", false, 2}},
      {"type=OS.unix=slink; x", std::nullopt},
      {"type=device; x", std::nullopt},
      {"type=file;size=12a; x", std::nullopt},
      {"type=file;size=+; x", std::nullopt},
      {"type=file;size=18446744073709551616; x", std::nullopt},
      {"type=file;size=18446744073709551615; big", Want{"big", false, 18446744073709551615ull}},
      {"type=file;modify=2024010112; x", std::nullopt},
      {"type=file;modify=20241301120000; x", std::nullopt},
      {"type=file;unix.mode=0x44; x", std::nullopt},
      {"type=file;unix.mode=12345; x", std::nullopt},
  };
  // Each parse is checked against its own row, with the line as the message.
  for (const auto& c : cases) expect_entry(parse_mlsd_line(c.line), c.want, c.line);
}

TEST(FtpUnixLines, FormsDatesAndRejections) {
  // 2024-12-31 23:00 UTC: "Jan 01" and "Jul 01" with a time of day lie in the past of
  // 2024 and keep its year.
  const std::int64_t eve = utc(2024, 12, 31, 23);
  // 2025-01-01 00:30 UTC: "Dec 31 23:59" is over 180 days ahead in 2025, so it is 2024's.
  const std::int64_t new_year = utc(2025, 1, 1, 0, 30);
  // Each row carries its own current time, since the year of a "time of day" date depends on it.
  struct Case {
    std::string line;
    std::int64_t now;
    std::optional<Want> want;
  };
  // " -> target" is cut from the name only on a link line; a plain file keeps the arrow. Mode
  // letters such as "s" and "T" and a lower-case month are read, while a "+" or "." after the
  // mode, a device type, an unknown month, Feb 30, hour 25 and a size beyond 64 bits are all
  // rejected. A year before 1970 gives time 0.
  const Case cases[] = {
      {"-rw-r--r--    1 ftp      ftp          1234 Mar 05  2021 a b.txt", eve,
       Want{"a b.txt", false, 1234, ms(utc(2021, 3, 5))}},
      {"drwxr-xr-x    2 ftp      ftp          4096 Jul 01 10:15 docs", eve,
       Want{"docs", true, 0, ms(utc(2024, 7, 1, 10, 15))}},
      {"-rw-r--r--    1 0        0               5 Jan 01 00:05 ny", eve, Want{"ny", false, 5, ms(utc(2024, 1, 1, 0, 5))}},
      {"-rw-r--r--    1 0        0               5 Dec 31 23:59 eve", new_year,
       Want{"eve", false, 5, ms(utc(2024, 12, 31, 23, 59))}},
      {"-rw-r--r--    1 0        0               5 Jan 01 00:10 soon", new_year,
       Want{"soon", false, 5, ms(utc(2025, 1, 1, 0, 10))}},
      {"lrwxrwxrwx    1 0        0              11 Feb 29  2024 up -> ../target", eve,
       Want{"up", false, 11, ms(utc(2024, 2, 29)), true}},
      {"lrwxrwxrwx    1 0        0              11 Feb 02  2024 plain", eve, Want{"plain", false, 11, ms(utc(2024, 2, 2)), true}},
      {"-rw-r--r--    1 0        0               1 Mar 05  2021 x -> y", eve, Want{"x -> y", false, 1, ms(utc(2021, 3, 5))}},
      {"drwxrwsrwT    1 0        0               9 sep 5  1999 sticky", eve, Want{"sticky", true, 0, ms(utc(1999, 9, 5))}},
      {"-rw-r--r--    1 0        0               1 Mar 05  1960 pre", eve, Want{"pre", false, 1, 0}},
      {"total 48", eve, std::nullopt},
      {"-rw-r--r--+   1 0        0               1 Mar 05  2021 acl", eve, std::nullopt},
      {"-rw-r--r--.   1 0        0               1 Mar 05  2021 selinux", eve, std::nullopt},
      {"crw-r--r--    1 0        0               1 Mar 05  2021 dev", eve, std::nullopt},
      {"-rw-r--r--    1 0        0               1 Foo 05  2021 badmonth", eve, std::nullopt},
      {"-rw-r--r--    1 0        0               1 Feb 30  2021 badday", eve, std::nullopt},
      {"-rw-r--r--    1 0        0               1 Mar 05 25:00 badtime", eve, std::nullopt},
      {"-rw-r--r--    1 0        0   99999999999999999999 Mar 05  2021 huge", eve, std::nullopt},
  };
  for (const auto& c : cases) expect_entry(parse_unix_line(c.line, c.now), c.want, c.line);
}

// DOS lines have two-digit years: the rows put 68 in 2068 and 70 and 99 in the 1900s. 12:00AM is
// midnight, "12:30 PM" may carry a space, and sizes may hold thousands commas. A four-digit year,
// hour 13, month 13 and a missing size are refused.
TEST(FtpDosLines, FormsAndRejections) {
  struct Case {
    std::string line;
    std::optional<Want> want;
  };
  const Case cases[] = {
      {"01-15-24  03:04PM       <DIR>          My Docs", Want{"My Docs", true, 0, ms(utc(2024, 1, 15, 15, 4))}},
      {"12-31-99  12:00AM            1,234,567 old file.bin", Want{"old file.bin", false, 1234567, ms(utc(1999, 12, 31))}},
      {"07-04-70  12:30 PM                  10 noon", Want{"noon", false, 10, ms(utc(1970, 7, 4, 12, 30))}},
      {"02-29-68  01:00AM                   1 far -> away", Want{"far -> away", false, 1, ms(utc(2068, 2, 29, 1))}},
      {"01-15-2024  03:04PM       <DIR>          four", std::nullopt},
      {"01-15-24  13:04PM                   1 hour", std::nullopt},
      {"13-15-24  03:04PM                   1 month", std::nullopt},
      {"01-15-24  03:04PM                     nosize", std::nullopt},
  };
  for (const auto& c : cases) expect_entry(parse_dos_line(c.line), c.want, c.line);
}

// Only an LF ends a line: "\r\n\r\n" gives one empty line, which is dropped, while "c\r\rd" stays
// whole because neither CR sits before an LF.
TEST(FtpListing, LinesAndSkippedEntries) {
  EXPECT_EQ(listing_lines("a\r\n\r\nb\n\nc\r\rd"), (std::vector<std::string>{"a", "b", "c\r\rd"}));
  const std::vector<std::string> mlsd = {"type=cdir; .",        "type=pdir; ..", "type=dir; sub",
                                         "type=file; a/b",      "type=nope; bad", "type=file;size=2; ok"};
  // The cdir and pdir entries go by their names, "a/b" by its slash and the unknown type by
  // failing to parse, leaving "sub" and "ok" in their order.
  auto m = entries_of_listing(mlsd, true, 0);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "sub");
  EXPECT_EQ(m[1].name, "ok");
  // LIST: a DOS line is read when the Unix pattern does not take it; order is kept.
  const std::vector<std::string> list = {"total 2", "-rw-r--r-- 1 a b 3 Mar 05 2021 z",
                                         "01-15-24  03:04PM  <DIR>  dosdir", "drwxr-xr-x 1 a b 3 Mar 05 2021 .."};
  auto l = entries_of_listing(list, false, utc(2024, 6, 1));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "z");
  EXPECT_EQ(l[1].name, "dosdir");
  EXPECT_TRUE(l[1].is_dir);
  // Bytes that are no UTF-8 become U+FFFD rather than reaching the page raw.
  EXPECT_EQ(listing_lines("type=file; caf\xe9\r\n")[0], "type=file; caf\xef\xbf\xbd");
}

// The cases cover the epoch, the leap day of 2000, the last second of 9999, and 1700000000, which
// is day 19675 plus 80000 s = 22:13:20.
TEST(FtpTimeText, CivilDigits) {
  EXPECT_EQ(unix_to_civil(1700000000), "20231114221320");
  EXPECT_EQ(unix_to_civil(0), "19700101000000");
  EXPECT_EQ(unix_to_civil(951782400), "20000229000000");
  EXPECT_EQ(unix_to_civil(253402300799ull), "99991231235959");
}

}  // namespace
}  // namespace qv
