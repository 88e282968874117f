/*
 * Wraps the open, create, time-setting and fsync calls used by the file commands. Readers open
 * with O_NONBLOCK so a FIFO cannot hang the open. They check the entry's kind with fstat on the
 * opened descriptor, so the item checked is the item read, and then clear O_NONBLOCK. The
 * exclusive creators use O_EXCL and O_NOFOLLOW, so neither an existing name nor a link at the name
 * is written through. Times arrive as milliseconds since 1970 and become timespec values. The
 * checked setter converts only values in range, then reads the time back and restores the old one
 * if the file system clamped it.
 */
#include "fs/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "app/errors.hpp"

namespace qv {

Result<UniqueFd> open_regular_read(const std::string& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    // With O_NOFOLLOW, a link as the last component makes open fail with ELOOP. That failure is
    // reported as the non-regular-file refusal instead of the system text.
    if (errno == ELOOP && (extra_flags & O_NOFOLLOW)) return err("Not a regular file");
    return err(io_error_text(errno));
  }
  // Ownership moves to UniqueFd here, so each later error return closes the descriptor.
  UniqueFd f(fd);
  struct stat sb{};
  if (::fstat(fd, &sb) != 0) return err(io_error_text(errno));
  if (!S_ISREG(sb.st_mode)) return err("Not a regular file");
  // Regular files ignore O_NONBLOCK, but clear it so reads behave as plain reads.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Result<UniqueFd> create_exclusive(const std::string& path, int extra_flags) {
  // O_EXCL fails with EEXIST when the name already exists. O_NOFOLLOW keeps a link at the name
  // from being followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0666);
  if (fd < 0) return err(io_error_text(errno));
  return UniqueFd(fd);
}

Status set_mtime_ms(int fd, double mtime_ms) {
  // The negated test also turns away NaN, since NaN > 0 is false.
  if (!(mtime_ms > 0) || !std::isfinite(mtime_ms)) return {};
  auto ms = static_cast<long long>(mtime_ms);
  timespec ts[2];
  ts[1].tv_sec = ms / 1000;
  // For example, 1500.7 ms truncates to 1500, giving 1 s and 500000000 ns. The access time gets
  // the same value.
  ts[1].tv_nsec = (ms % 1000) * 1000000;
  ts[0] = ts[1];
  if (::futimens(fd, ts) != 0) return err(io_error_text(errno));
  return {};
}

Result<UniqueFd> open_regular_read_status(const std::string& path, struct stat& sb) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(io_error_text(errno));
  UniqueFd f(fd);
  if (::fstat(fd, &sb) != 0) return err(io_error_text(errno));
  // A folder is refused before the general test so the caller gets its own message.
  if (S_ISDIR(sb.st_mode)) return err("Is a folder");
  if (!S_ISREG(sb.st_mode)) return err("Not a regular file");
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Result<UniqueFd> open_part_write(const std::string& path, bool append) {
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Without O_CREAT, append mode fails when the part file is missing instead of starting an empty
  // one.
  flags |= append ? O_APPEND : (O_CREAT | O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return err(io_error_text(errno));
  UniqueFd f(fd);
  struct stat sb{};
  if (::fstat(fd, &sb) != 0) return err(io_error_text(errno));
  if (!S_ISREG(sb.st_mode)) return err("Not a regular file");
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

timespec timespec_from_ms(double ms) {
  timespec ts{};
  // floor rounds toward minus infinity. For example, -1500 ms gives -2 s, and fmod gives -500,
  // which moves up to 500 ms, that is 500000000 ns.
  double secs = std::floor(ms / 1000.0);
  // The seconds saturate before the cast, because converting an out-of-range double to an integer
  // is undefined.
  if (secs >= 9223372036854775807.0) ts.tv_sec = std::numeric_limits<time_t>::max();
  else if (secs <= -9223372036854775808.0) ts.tv_sec = std::numeric_limits<time_t>::min();
  else ts.tv_sec = static_cast<time_t>(secs);
  double rem = std::fmod(ms, 1000.0);
  if (rem < 0) rem += 1000.0;
  long ns = static_cast<long>(rem * 1000000.0);
  // The clamp covers rem * 1000000 rounding up to a full second.
  ts.tv_nsec = ns < 0 ? 0 : (ns > 999999999 ? 999999999 : ns);
  return ts;
}

namespace {
std::string time_range_text(const char* what) {
  return std::string("The ") + what + " is outside the range of dates this drive can store.";
}
}  // namespace

Result<timespec> checked_timespec_from_ms(double ms, const char* what) {
  // Checked before any conversion: a double beyond the integer range has no defined
  // conversion at all.
  constexpr double kLimitMs = 9.2e18;  // below 2^63 seconds by far, above every drive's range
  if (!std::isfinite(ms) || ms >= kLimitMs || ms <= -kLimitMs) return err(time_range_text(what));
  return timespec_from_ms(ms);
}

Status check_time_kept(const timespec& asked, const timespec& stored, const char* what) {
  // Coarse file systems round (FAT keeps access times by the day); a clamp moves far more.
  constexpr long long kSlack = 2 * 86400;
  // Only whole seconds are compared, against a slack of 172800 s. For example, asking for 100000
  // and finding 272801 gives a difference of -172801, which is refused, while a one-day rounding
  // passes.
  long long diff = static_cast<long long>(asked.tv_sec) - static_cast<long long>(stored.tv_sec);
  if (diff > kSlack || diff < -kSlack) return err(time_range_text(what));
  return {};
}

Status set_checked_mtime_ms(int fd, double mtime_ms) {
  // NaN also returns here without setting anything.
  if (!(mtime_ms > 0)) return {};
  QV_TRY(t, checked_timespec_from_ms(mtime_ms, "modification time"));
  // The old time is read first so that a clamped write can be undone.
  struct stat before{};
  if (::fstat(fd, &before) != 0) return err(io_error_text(errno));
  timespec ts[2];
  ts[0].tv_sec = 0;
  // With UTIME_OMIT in tv_nsec, the access time is left unchanged and tv_sec is ignored.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1] = t;
  if (::futimens(fd, ts) != 0) return err(io_error_text(errno));
  struct stat after{};
  if (::fstat(fd, &after) != 0) return err(io_error_text(errno));
  if (auto s = check_time_kept(t, after.st_mtim, "modification time"); !s) {
    ts[1] = before.st_mtim;
    (void)::futimens(fd, ts);
    return s;
  }
  return {};
}

Status set_mtime_only_ms(int fd, double mtime_ms) {
  // There is no range check or read-back here; an out-of-range value saturates in
  // timespec_from_ms.
  if (!(mtime_ms > 0) || !std::isfinite(mtime_ms)) return {};
  timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1] = timespec_from_ms(mtime_ms);
  if (::futimens(fd, ts) != 0) return err(io_error_text(errno));
  return {};
}

Status sync_file(int fd) {
  // Only EINTR is retried; any other failure is returned.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return err(io_error_text(errno));
  }
  return {};
}

UniqueFd create_exclusive_raw(const std::string& path, int& errnum) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // errno is captured at once, before anything else can overwrite it.
  errnum = fd < 0 ? errno : 0;
  return UniqueFd(fd);
}

UniqueFd open_read_raw(const std::string& path, int& errnum) {
  errnum = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    errnum = errno;
    return UniqueFd();
  }
  UniqueFd f(fd);
  struct stat sb{};
  if (::fstat(fd, &sb) != 0) {
    errnum = errno;
    return UniqueFd();
  }
  // A FIFO, device or socket returns an empty fd with errnum left at 0, and f closes the
  // descriptor on the way out.
  if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) return UniqueFd();
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

}  // namespace qv
