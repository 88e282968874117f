#pragma once
// How a local file is answered to the page: its type by extension (never by sniffing the
// bytes) and the part of it a Range request asks for.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::shell {

// The media type for pictures, sound, video and PDF by the name's extension; every other
// file is application/octet-stream, so the engine never renders it as a document.
std::string local_file_type(std::string_view path);

struct RangeAnswer {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // of the part answered (the whole size for Whole)
};

// The answer to a Range header for a file of `size` bytes, at most `cap` bytes at a time:
// "bytes=a-b", "bytes=a-" and "bytes=-n" are answered in part; an empty, malformed or
// multi-part header gets the whole file; a start at or past the end cannot be answered.
RangeAnswer answer_range(std::string_view header, std::uint64_t size, std::uint64_t cap);

// The Content-Range value of a part answer ("bytes a-b/size", or "bytes */size").
std::string content_range(const RangeAnswer& r, std::uint64_t size);

// The largest part answered at once: the engine asks again for the rest.
inline constexpr std::uint64_t kRangeCap = 8ull << 20;

}  // namespace qv::shell
