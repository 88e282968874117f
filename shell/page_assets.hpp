#pragma once
// Turns a request path into the bytes and content type of an embedded page file.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/assets.hpp"

namespace qv::shell {

using AssetFinder = std::function<const ui::Asset*(std::string_view path)>;

struct ServedAsset {
  std::string path;          // the table key that answered
  std::string content_type;  // without the "identity" marker
  std::string body;          // decompressed
};

// The file `find` answers for the path (ui::find_asset holds the fallback rules), its
// bytes decoded. None when nothing answers or its stored bytes do not decode.
std::optional<ServedAsset> serve_asset(const AssetFinder& find, std::string_view path);

// Brotli-decodes one stored entry; none when the bytes are not a whole Brotli stream.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

}  // namespace qv::shell
