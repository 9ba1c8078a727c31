/*
 * Holds the fixed cipher and group lists for TLS configurations and initialises OpenSSL with its
 * default provider. g_installed is claimed by compare-and-swap, so of several callers one does the
 * work; a failure gives the claim back and a later call can try again. The lists are constants,
 * readable without any installation.
 */
#include "net/tls/provider.hpp"

#include <atomic>
#include <cstdlib>

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "net/tls/openssl_util.hpp"

namespace vovere::net {

namespace {

constexpr TlsCryptoProvider kDefaultProvider{
    .tls13_cipher_suites =
        "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
        "TLS_CHACHA20_POLY1305_SHA256",
    .tls12_cipher_list =
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
    .groups = "X25519:P-256:P-384",
};

std::atomic<bool> g_installed{false};
OSSL_PROVIDER* g_provider = nullptr;

void unload_provider() {
  if (g_provider) OSSL_PROVIDER_unload(g_provider);
  g_provider = nullptr;
}

}  // namespace

const TlsCryptoProvider& default_tls_crypto_provider() {
  return kDefaultProvider;
}

NetResult<void> install_tls_crypto_provider() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true))
    return std::unexpected(NetError::transport("TLS crypto provider already installed"));
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
          1 ||
      (g_provider = OSSL_PROVIDER_load(nullptr, "default")) == nullptr) {
    g_installed = false;
    return std::unexpected(
        NetError::transport(tls_detail::take_openssl_errors("TLS library initialisation failed")));
  }
  // OpenSSL has registered its own exit handler by now; exit handlers run in reverse order, so the
  // provider is unloaded before the library cleans up.
  std::atexit(unload_provider);
  return {};
}

void ensure_tls_crypto_provider() {
  if (!g_installed.load()) (void)install_tls_crypto_provider();
}

const TlsCryptoProvider& tls_crypto_provider() {
  return kDefaultProvider;
}

}  // namespace vovere::net
