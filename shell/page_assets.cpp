/*
 * Finds an embedded page file and returns its bytes. When its MIME text ends in ";identity", the
 * bytes are returned as stored and the marker is stripped. Otherwise the bytes are Brotli-decoded.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>

namespace qv::shell {

namespace {
constexpr std::string_view kIdentity = ";identity";
}

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  // Starting at NEEDS_MORE_OUTPUT enters the loop at least once. Zero output space makes the
  // decoder hold its output internally, and TakeOutput drains it.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    size_t n = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(st, &n);
    out.append(reinterpret_cast<const char*>(chunk), n);
    while (BrotliDecoderHasMoreOutput(st)) {
      chunk = BrotliDecoderTakeOutput(st, &n);
      out.append(reinterpret_cast<const char*>(chunk), n);
    }
  }
  // An error, input that stops short, or a stream that ends with input bytes left over gives no
  // result.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetFinder& find, std::string_view path) {
  const ui::Asset* a = find(path);
  if (!a) return std::nullopt;
  ServedAsset s;
  s.path = std::string(a->path);
  std::string_view mime = a->mime;
  // For example, "text/css;identity" gives the content type "text/css" with the stored bytes
  // unchanged.
  if (mime.size() >= kIdentity.size() && mime.substr(mime.size() - kIdentity.size()) == kIdentity) {
    s.content_type = std::string(mime.substr(0, mime.size() - kIdentity.size()));
    s.body.assign(reinterpret_cast<const char*>(a->data), a->size);
  } else {
    auto d = brotli_decode(a->data, a->size);
    if (!d) return std::nullopt;
    s.content_type = std::string(mime);
    s.body = std::move(*d);
  }
  return s;
}

}  // namespace qv::shell
