#pragma once
// The process-wide TLS crypto provider: the cipher suites and key-exchange groups every TLS
// configuration of the node uses. Application start-up installs it once, before the node is
// built; configurations built without it use the same defaults.

#include <string_view>

#include "net/net_error.hpp"

namespace vovere::net {

struct TlsCryptoProvider {
  // OpenSSL names, in order of preference.
  std::string_view tls13_cipher_suites;  // three TLS 1.3 suites
  std::string_view tls12_cipher_list;    // six TLS 1.2 ECDHE suites
  std::string_view groups;               // three key-exchange groups
};

// The default provider (the one that gets installed).
const TlsCryptoProvider& default_tls_crypto_provider();

// Initialises the TLS library for the process and installs the default provider.
// A second call fails with TransportError("TLS crypto provider already installed").
NetResult<void> install_tls_crypto_provider();

// Installs the provider unless one is installed already (for tests and tools).
void ensure_tls_crypto_provider();

// The installed provider, or the default one when none was installed.
const TlsCryptoProvider& tls_crypto_provider();

}  // namespace vovere::net
