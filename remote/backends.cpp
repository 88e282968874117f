/*
 * Builds a WebDAV connection record from a spec and password. The base URL comes from the scheme,
 * the trimmed host and any port that differs from the protocol's default. A named user adds a
 * Basic Authorization value, the base64 of "user:password". Each plain copy of the secret is
 * zeroed once it is used.
 */
#include "remote/backends.hpp"

#include <openssl/evp.h>

#include "app/text_case.hpp"
#include "remote/webdav_client.hpp"

namespace qv {

namespace {

Secret base64_padded(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a closing NUL, so 5 bytes
  // need 8 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  Secret s(std::string_view(out.data(), static_cast<size_t>(n)));
  explicit_bzero(out.data(), out.size());
  return s;
}
}  // namespace

WebDavConn webdav_conn_new(const Spec& spec, const Secret& password) {
  WebDavConn c;
  c.base = std::string(scheme_word(spec.proto)) + "://" + std::string(trim_white_space(spec.host));
  // A missing port, zero or the default leaves the base without ":port".
  if (spec.port && *spec.port != 0 && *spec.port != default_port(spec.proto)) c.base += ":" + std::to_string(*spec.port);
  if (!spec.user.empty()) {
    std::string pair = spec.user + ":" + std::string(password.view());
    Secret encoded = base64_padded(pair);
    explicit_bzero(pair.data(), pair.size());
    std::string header = "Basic ";
    header += encoded.view();
    c.auth = Secret(header);
    explicit_bzero(header.data(), header.size());
  }
  c.client = webdav_client_new(spec.proto);
  return c;
}

// The FTP tasks live in ftp_ops.cpp.

}  // namespace qv
