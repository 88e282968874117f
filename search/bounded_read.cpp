/*
 * Opens regular files and reads them in growing chunks until end of file or limit + 1 bytes, so a
 * caller tells "within the limit" from "more" by length alone. read_regular_bounded passes any
 * open failure through unchanged.
 */
#include "search/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/errors.hpp"

namespace qv {

Result<UniqueFd> open_regular_file(const std::string& path, LinkPolicy links) {
  return open_regular_read(path, links == LinkPolicy::Refuse ? O_NOFOLLOW : 0);
}

Result<std::string> read_bounded(int fd, std::uint64_t limit) {
  // With limit UINT64_MAX, limit + 1 would wrap to 0 and read nothing, so the limit itself is the
  // target; limit 1000 wants 1001.
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  struct stat sb{};
  // Size the buffer from the file's own size, but trust only what read() returns.
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0)
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(sb.st_size) + 1)));
  // Chunks double from 64 KiB to 1 MiB, then stay there.
  size_t chunk = 64 * 1024;
  while (out.size() < want) {
    size_t room = static_cast<size_t>(std::min<std::uint64_t>(want - out.size(), chunk));
    size_t old = out.size();
    out.resize(old + room);
    ssize_t n = ::read(fd, out.data() + old, room);
    if (n < 0) {
      // A failed read trims the slack, so out holds only bytes read; EINTR retries the same chunk.
      out.resize(old);
      if (errno == EINTR) continue;
      return err(io_error_text(errno));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    if (chunk < (1u << 20)) chunk *= 2;
  }
  return out;
}

Result<std::string> read_regular_bounded(const std::string& path, std::uint64_t limit, LinkPolicy links) {
  auto f = open_regular_file(path, links);
  if (!f) return Err{f.error()};
  return read_bounded(f->get(), limit);
}

}  // namespace qv
