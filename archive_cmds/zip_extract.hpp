#pragma once
// One ZIP entry, located by the page, unpacked by the back end into its target: the page
// has read the local header and hands over where the stored bytes start, how many there
// are and how they are compressed.
#include <cstdint>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

struct ZipExtractRequest {
  std::string zip;        // local path of the ZIP file
  std::uint64_t offset = 0;
  std::uint64_t csize = 0;
  std::uint16_t method = 0;  // 0 stored, 8 Deflate
  std::string target;     // local path of the file to make
  double mtime = 0;       // milliseconds since 1970; 0 or less keeps the writing time
  OpFlagRef cancel;
  std::shared_ptr<Channel> progress;  // one byte count per 1 MiB written
};

// Writes a temporary beside the target and renames it onto the target when the entry is
// complete; on any failure or cancel only that temporary is removed.
Status zip_extract_blocking(const ZipExtractRequest& req);

}  // namespace qv
