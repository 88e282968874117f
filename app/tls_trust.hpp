#pragma once
// Which certificate authorities every TLS client of the program trusts: one file, the
// same for libcurl and for OpenSSL contexts of our own. QUORVANTILE_CA_FILE names it when
// set (tests point it at a throwaway authority); otherwise it is OpenSSL's default file,
// which the system keeps current.
#include <string>

#include <openssl/ssl.h>

#include "app/result.hpp"

namespace qv {

std::string tls_ca_file();
// Loads the CA file into the context and turns peer verification on.
Status configure_tls_trust(SSL_CTX* ctx);

}  // namespace qv
