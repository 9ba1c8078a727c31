#pragma once
// TLS 1.3 configurations of QUIC peer links (GnuTLS): own certificate and key, ALPN "vovere/1",
// client certificates required by the server side, peer certificates accepted without chain
// validation (GnuTLS still verifies the handshake signature against the presented key).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "net/net_error.hpp"
#include "net/tls/certificate.hpp"

namespace vovere::net {

inline constexpr std::string_view kQuicAlpn = "vovere/1";

// TLS 1.3 only, the AEADs QUIC can use, the node's three key-exchange groups, the nine
// signature schemes both sides offer and accept (in that order), no middlebox compatibility.
inline constexpr std::string_view kQuicTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EdDSA-Ed25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256";

struct QuicTlsOptions {
  // DER certificate and PKCS#8 DER key. A client may go without (it then offers no certificate).
  core::Bytes certificate_der;
  core::Bytes private_key_der;
  std::vector<std::string> alpn{std::string(kQuicAlpn)};
  std::string priority{kQuicTlsPriority};
  std::string server_name{kQuicCertificateName};  // sent by clients
};

class QuicTlsConfig {
 public:
  enum class Role : std::uint8_t { Server, Client };

  // Fails with CertificateError: the credential's text, or "no initial cipher suite found" when
  // the priority offers no TLS 1.3 suite usable for QUIC's Initial packets.
  static NetResult<std::shared_ptr<const QuicTlsConfig>> make(Role role, QuicTlsOptions options);

  ~QuicTlsConfig();
  QuicTlsConfig(const QuicTlsConfig&) = delete;
  QuicTlsConfig& operator=(const QuicTlsConfig&) = delete;

  Role role() const { return role_; }
  const QuicTlsOptions& options() const { return options_; }

  struct Native;  // GnuTLS credentials and priority cache
  const Native& native() const { return *native_; }

 private:
  QuicTlsConfig(Role role, QuicTlsOptions options, std::unique_ptr<Native> native);

  Role role_;
  QuicTlsOptions options_;
  std::unique_ptr<Native> native_;
};

// The TLS state of the node's QUIC endpoint: the server configuration and the endpoint's
// default client configuration around one certificate.
struct QuicTlsConfigs {
  std::shared_ptr<const QuicTlsConfig> server;
  std::shared_ptr<const QuicTlsConfig> client;
  CertificateHash certificate_hash;  // of the node's own QUIC certificate
};

NetResult<QuicTlsConfigs> build_quic_tls_configs(const NodeCertificate& certificate);

// Makes the QUIC certificate ("vovere-peer") and both configurations.
NetResult<QuicTlsConfigs> quic_tls_setup();

}  // namespace vovere::net
