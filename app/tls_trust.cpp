/*
 * Trusts one CA file, QUORVANTILE_CA_FILE when it is set and non-empty and OpenSSL's default
 * otherwise, and requires peer verification on every context configured with it.
 */
#include "app/tls_trust.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace qv {

std::string tls_ca_file() {
  const char* own = std::getenv("QUORVANTILE_CA_FILE");
  if (own && *own) return own;
  return X509_get_default_cert_file();
}

Status configure_tls_trust(SSL_CTX* ctx) {
  std::string file = tls_ca_file();
  if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1) {
    // Only the earliest queued error is reported, and the queue is then cleared for later OpenSSL
    // calls.
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return err(fmt::format("cannot read the certificate authorities in {}: {}", file, buf));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace qv
