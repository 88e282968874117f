#pragma once
// The one place that opens and creates files for the file commands, so every reader
// refuses FIFOs and devices and every temporary is created exclusively without
// following links.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "app/fd.hpp"
#include "app/result.hpp"
#include "fs/folders.hpp"

namespace qv {

// Opens a regular file for reading with O_NONBLOCK (so a FIFO never hangs) and checks
// it with fstat; anything but a regular file is refused with "Not a regular file".
// Errors are io_error_text texts. `extra_flags` adds open flags (O_NOFOLLOW refuses a
// symbolic link with "Not a regular file").
Result<UniqueFd> open_regular_read(const std::string& path, int extra_flags = 0);
// Creates a new file with O_EXCL|O_NOFOLLOW (mode 0666 before the umask).
Result<UniqueFd> create_exclusive(const std::string& path, int extra_flags = 0);
// Sets access and modification time on an open file from milliseconds since 1970;
// a time of 0 or less sets nothing.
Status set_mtime_ms(int fd, double mtime_ms);

// Opens a file for reading like open_regular_read and hands back its status; a folder
// is refused with "Is a folder", any other non-regular entry with "Not a regular file".
Result<UniqueFd> open_regular_read_status(const std::string& path, struct stat& sb);
// Opens the part file of a chunked write, never following a link at its name and never
// blocking on a FIFO. `append` false creates or truncates it (mode 0666 before the
// umask); `append` true opens the existing file only, so a part file that vanished
// between chunks is an error ("Not found"), never a fresh file that would hide the
// lost chunks. Anything but a regular file is refused with "Not a regular file".
Result<UniqueFd> open_part_write(const std::string& path, bool append);
// Sets the modification time of an open file from milliseconds since 1970, fractions
// of a millisecond included, leaving its access time alone; 0 or less sets nothing.
Status set_mtime_only_ms(int fd, double mtime_ms);
// fsync, retried when interrupted.
Status sync_file(int fd);
// Seconds and nanoseconds from milliseconds since 1970 (fractions count); the seconds
// saturate at the signed 64-bit range.
timespec timespec_from_ms(double ms);
// The same for a time given from outside: one that is not finite or whose seconds do not
// fit the system's time type is refused with a text naming `what` ("modification time").
Result<timespec> checked_timespec_from_ms(double ms, const char* what);
// File systems silently clamp a time they cannot hold to their range. Compares what an
// item now carries with what was asked; the text refusing it when it was clamped.
Status check_time_kept(const timespec& asked, const timespec& stored, const char* what);
// Sets the modification time of an open file from milliseconds since 1970 and checks
// that the file system kept it; 0 or less sets nothing. The access time is left alone.
Status set_checked_mtime_ms(int fd, double mtime_ms);

// The errno-keeping forms, for commands that report the system's own message. A
// failure leaves the fd empty and sets errnum (0 when the refusal is ours).
// Creates like create_exclusive (O_EXCL|O_NOFOLLOW, mode 0666 before the umask).
UniqueFd create_exclusive_raw(const std::string& path, int& errnum);
// Opens for reading without blocking on a FIFO; a folder opens (its reads fail), a
// FIFO, device or socket is refused with errnum 0.
UniqueFd open_read_raw(const std::string& path, int& errnum);

}  // namespace qv
