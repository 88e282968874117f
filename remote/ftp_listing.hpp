#pragma once
// FTP folder listings: the machine form (MLSD) and the free forms of LIST (Unix and DOS
// lines) read into listing entries, the MLSD-or-LIST choice of a connection, and the
// entry of one server path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"
#include "fs/entries.hpp"
#include "remote/backends.hpp"

namespace qv {

// Each gives the entry of one line, or none for a line that does not parse.
std::optional<FsEntry> parse_mlsd_line(std::string_view line);
// `now` is the current time in seconds since 1970 (UTC): it picks the year of a date
// written with a time of day instead of a year.
std::optional<FsEntry> parse_unix_line(std::string_view line, std::int64_t now);
std::optional<FsEntry> parse_dos_line(std::string_view line);

// The data of a listing cut into lines: at LF, one CR before it dropped, empty lines out.
std::vector<std::string> listing_lines(std::string_view data);
// Lines to entries: MLSD lines, or each line as a Unix line and else as a DOS line;
// entries named ".", ".." or holding "/" are dropped.
std::vector<FsEntry> entries_of_listing(const std::vector<std::string>& lines, bool mlsd, std::int64_t now);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

constexpr std::size_t kFtpListingCap = 256u << 20;

Result<std::vector<FsEntry>> parse_ftp_listing(const std::shared_ptr<FtpConn>& conn, const std::string& folder);
Result<std::optional<FsEntry>> ftp_list_path(const std::shared_ptr<FtpConn>& conn,
                                             const std::vector<std::string>& components);
Result<std::vector<FsEntry>> ftp_list_task(const std::shared_ptr<FtpConn>& conn, const std::string& folder);
Result<std::optional<FsEntry>> ftp_stat_task(const std::shared_ptr<FtpConn>& conn,
                                             const std::vector<std::string>& components);

}  // namespace qv
