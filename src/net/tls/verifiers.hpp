#pragma once
// Certificate verifiers of peer links: any certificate chain is accepted (there is no
// certificate authority; identity is settled later by the signed Hello), but the TLS handshake
// signatures are still verified against the key in the presented certificate, so a peer must
// hold the private key of the certificate it shows.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace vovere::net {

struct SignatureScheme {
  std::string_view name;  // TLS 1.3 name, also understood by OpenSSL
  std::uint16_t code;     // TLS code point
};

// The schemes both verifiers offer and accept, in this order.
inline constexpr std::array<SignatureScheme, 9> kPeerSignatureSchemes{{
    {"ecdsa_secp384r1_sha384", 0x0503},
    {"ecdsa_secp256r1_sha256", 0x0403},
    {"ed25519", 0x0807},
    {"rsa_pss_rsae_sha512", 0x0806},
    {"rsa_pss_rsae_sha384", 0x0805},
    {"rsa_pss_rsae_sha256", 0x0804},
    {"rsa_pkcs1_sha512", 0x0601},
    {"rsa_pkcs1_sha384", 0x0501},
    {"rsa_pkcs1_sha256", 0x0401},
}};

// The scheme names joined with ':' (OpenSSL's sigalgs list form).
std::string signature_schemes_list();

// Installs the client configurations' check of server certificates: a server certificate is
// requested, every chain accepted, handshake signatures checked by the TLS library with the
// schemes above. False (with OpenSSL's error queue set) when the library refuses a setting.
bool install_server_certificate_check(SSL_CTX* ctx);

// Installs the server configurations' check of client certificates: a client certificate is
// mandatory, the certificate request names no authority, every chain is accepted and the
// handshake signatures are checked as above.
bool install_client_certificate_check(SSL_CTX* ctx);

}  // namespace vovere::net
