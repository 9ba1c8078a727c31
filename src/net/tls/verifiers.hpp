#pragma once
// Certificate verifiers of peer links: any certificate chain is accepted (there is no
// certificate authority; identity is settled later by the signed Hello), but the TLS handshake
// signatures are still verified against the key in the presented certificate, so a peer must
// hold the private key of the certificate it shows.

#include <array>
#include <cstdint>
#include <span>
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

// Server-certificate verifier of the client configurations.
struct SkipServerVerification {
  static constexpr std::string_view debug_text = "SkipServerVerification";
  // Any chain, names, stapled response and time are accepted.
  static bool verify_server_cert() { return true; }
  static std::span<const SignatureScheme> supported_verify_schemes() {
    return kPeerSignatureSchemes;
  }
  static bool requires_raw_public_keys() { return false; }
  // Installs the verifier on a client context: server certificate requested, every chain
  // accepted, handshake signatures checked by the TLS library with the schemes above.
  // False (with OpenSSL's error queue set) when the library refuses a setting.
  static bool install(SSL_CTX* ctx);
};

// Client-certificate verifier of the server configurations: client certificates mandatory.
struct SkipClientVerification {
  static constexpr std::string_view debug_text = "SkipClientVerification";
  static bool offer_client_auth() { return true; }
  static bool client_auth_mandatory() { return true; }
  // Root hint subjects: the certificate request names no authority.
  static std::span<const std::string_view> root_hint_subjects() { return {}; }
  static bool verify_client_cert() { return true; }
  static std::span<const SignatureScheme> supported_verify_schemes() {
    return kPeerSignatureSchemes;
  }
  static bool requires_raw_public_keys() { return false; }
  static bool install(SSL_CTX* ctx);
};

}  // namespace vovere::net
