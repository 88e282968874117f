#pragma once
// Writing a local file as a stream of raw chunks through a part file beside the target.
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"

namespace qv {

// The chunk header carried, URI-encoded, in the request header x-tb.
struct WriteHdr {
  std::string drive;
  std::vector<std::string> path;
  std::string tag;
  bool append = false;
  bool last = false;
  double mtime = 0;
};

// The header value as it arrives: printable ASCII (or tab), percent-encoded UTF-8 of one
// JSON object (or array of six values in field order).
Result<WriteHdr> parse_write_header(const std::string& value);
// One chunk: appended to (or starting) the part file; the last chunk is flushed, given
// its time and renamed onto the target.
Status write_chunk(AppState& st, const WriteHdr& hdr, const std::uint8_t* data, std::size_t size);
// Removes the part file of a stream; only the location's failures are reported.
Status abort_write(AppState& st, const std::string& drive, const std::vector<std::string>& path,
                   const std::string& tag);

}  // namespace qv
