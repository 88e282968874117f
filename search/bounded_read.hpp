#pragma once
// The one way the searches read file contents: regular files only (a FIFO, socket or
// device is refused without blocking), and never more than the caller's limit plus one
// byte, so a file that grows or lies about its size cannot make a search read without end.
#include <cstdint>
#include <string>

#include "app/result.hpp"
#include "fs/fileio.hpp"

namespace qv {

enum class LinkPolicy {
  Follow,  // a symbolic link to a regular file is read as that file
  Refuse,  // a symbolic link is refused (O_NOFOLLOW), whatever it points at
};

// Opens a regular file for reading without ever blocking on open; anything else fails
// ("Not a regular file", or the io_error_text of the failure).
Result<UniqueFd> open_regular_file(const std::string& path, LinkPolicy links);

// Reads from `fd` until the end or until limit + 1 bytes are held. A result longer than
// `limit` means the file holds more than the limit.
Result<std::string> read_bounded(int fd, std::uint64_t limit);

// open_regular_file, then read_bounded.
Result<std::string> read_regular_bounded(const std::string& path, std::uint64_t limit,
                                         LinkPolicy links = LinkPolicy::Follow);

}  // namespace qv
