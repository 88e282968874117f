/*
 * Reads all or part of a regular file into memory. The open descriptor and its stat come from
 * open_regular_read_status, the range is clamped to the file size and capped at kMaxReadBytes, and
 * the buffer ends at the count read_full reports.
 */
#include "fs/reading.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "app/errors.hpp"
#include "fs/fileio.hpp"

namespace qv {

Result<Bytes> read_file_range(const std::string& path, std::optional<std::uint64_t> offset,
                              std::optional<std::uint64_t> limit) {
  struct stat sb{};
  QV_TRY(fd, open_regular_read_status(path, sb));
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  // An offset past the end is clamped to the size. For example, offset 900 on a 500-byte file
  // gives start 500, count 0 and an empty result.
  std::uint64_t start = offset ? std::min(*offset, size) : 0;
  if (start != 0 && ::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return err(io_error_text(errno));
  std::uint64_t count = size - start;
  if (limit && *limit < count) count = *limit;
  if (count > kMaxReadBytes)
    return err("The range is too large to read at once (more than 1 GiB); read it in parts.");
  Bytes buf;
  try {
    buf.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return err("Not enough memory to read the file.");
  }
  ssize_t got = read_full(fd.get(), buf.data(), buf.size());
  if (got < 0) return err(io_error_text(errno));
  buf.resize(static_cast<std::size_t>(got));
  return buf;
}

}  // namespace qv
