/*
 * Drains the calling thread's OpenSSL error queue, oldest entry first, so errors left by earlier
 * calls on that thread appear too.
 */
#include "net/tls/openssl_util.hpp"

#include <openssl/err.h>

namespace vovere::net::tls_detail {

std::string take_openssl_errors(std::string_view fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace vovere::net::tls_detail
