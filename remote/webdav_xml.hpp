#pragma once
// Reading a WebDAV multi-status answer into listing entries. Elements count by namespace
// ("DAV:") and local name only, so any prefix a server picks reads alike.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"
#include "fs/entries.hpp"

namespace qv {

struct DavEntry {
  std::string path;  // decoded server path, no trailing "/", empty for the root
  FsEntry entry;
};

// The entries of a multi-status document in the order of its responses. A document that
// is not well-formed, or that declares a document type, fails as "Bad WebDAV answer: ...":
// entity declarations, external documents and the network are never touched.
Result<std::vector<DavEntry>> read_multistatus(std::string_view xml);

// An href as a server path: scheme and host cut, percent escapes decoded where they are
// well-formed, invalid UTF-8 replaced by U+FFFD, trailing "/" removed.
std::string dav_href_path(std::string_view href);
// An RFC 1123 date read leniently as seconds since 1970; 0 when it cannot be read or lies
// before 1970.
std::int64_t dav_date_seconds(std::string_view text);
// A getcontentlength text: trimmed, one leading "+" allowed; 0 for anything else.
std::uint64_t dav_content_length(std::string_view text);

}  // namespace qv
