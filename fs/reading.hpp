#pragma once
// Reading a local file whole or a range of it.
#include <cstdint>
#include <optional>
#include <string>

#include "app/command.hpp"

namespace qv {

// The most one read reserves. A whole-file read of a huge file would otherwise ask for
// that much memory at once; callers that want more read ranges.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 30;

// Up to `limit` bytes from `offset` (none: from 0, to the end). Only regular files are
// read: a folder is "Is a folder", a FIFO or device "Not a regular file".
Result<Bytes> read_file_range(const std::string& path, std::optional<std::uint64_t> offset,
                              std::optional<std::uint64_t> limit);

}  // namespace qv
