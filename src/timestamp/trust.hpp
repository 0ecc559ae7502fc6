#pragma once

#include <expected>
#include <string>

#include <openssl/ssl.h>

namespace chancela::timestamp {

// Makes `tls` trust the system's roots: OpenSSL's default verify paths (which SSL_CERT_FILE and
// SSL_CERT_DIR override) on Linux, the certificates of the "ROOT" system store on Windows.
std::expected<void, std::string> trust_system_roots(SSL_CTX* tls);

} // namespace chancela::timestamp
