#include "net/tls/verifiers.hpp"

#include <openssl/ssl.h>

namespace vovere::net {

namespace {

// Chain validation result ignored: every presented chain passes. The handshake signature is
// verified by the TLS library regardless of this callback.
int accept_any_chain(int /*preverify_ok*/, X509_STORE_CTX* /*store*/) {
  return 1;
}

bool set_schemes(SSL_CTX* ctx) {
  const std::string list = signature_schemes_list();
  return SSL_CTX_set1_sigalgs_list(ctx, list.c_str()) == 1 &&
         SSL_CTX_set1_client_sigalgs_list(ctx, list.c_str()) == 1;
}

}  // namespace

std::string signature_schemes_list() {
  std::string out;
  for (const auto& scheme : kPeerSignatureSchemes) {
    if (!out.empty()) out += ':';
    out += scheme.name;
  }
  return out;
}

bool install_server_certificate_check(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_chain);
  return set_schemes(ctx);
}

bool install_client_certificate_check(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_chain);
  // An empty list of acceptable authorities in the certificate request.
  SSL_CTX_set_client_CA_list(ctx, sk_X509_NAME_new_null());
  return set_schemes(ctx);
}

}  // namespace vovere::net
