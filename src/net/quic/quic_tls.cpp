/*
 * Prepares what GnuTLS needs for QUIC handshakes and makes sessions from it. The certificate and
 * the priority string are parsed once per role into a config that is shared as const, and
 * new_tls_session only reads that config for each connection. A session refers to the config's
 * credentials without owning them, so the config has to outlive the sessions made from it. The
 * caller owns a returned session, while on failure it has already been freed.
 */
#include "net/quic/quic_tls.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/quic/quic_tls_native.hpp"

namespace vovere::net {

// Either handle can still be null here, because make may return early with only the credentials
// allocated, or with nothing.
QuicTlsConfig::Native::~Native() {
  if (priority) gnutls_priority_deinit(priority);
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

QuicTlsConfig::QuicTlsConfig(Role role, QuicTlsOptions options, std::unique_ptr<Native> native)
    : role_(role), options_(std::move(options)), native_(std::move(native)) {}

// Defined here rather than in the header because unique_ptr needs the complete Native type to
// delete it.
QuicTlsConfig::~QuicTlsConfig() = default;

namespace {

// Borrows the bytes without copying, so they must stay alive while GnuTLS reads the datum. The
// const_cast is there because gnutls_datum_t has only a non-const pointer.
gnutls_datum_t datum(core::ByteView bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                        static_cast<unsigned>(bytes.size())};
}

NetError gnutls_failure(std::string_view step, int rv) {
  return NetError::certificate(fmt::format("{}: {}", step, gnutls_strerror(rv)));
}

// QUIC's Initial packets are protected with AES-128-GCM under TLS 1.3.
bool offers_initial_suite(gnutls_priority_t priority) {
  // GnuTLS points list into the priority cache itself, so it is not freed here and is valid only
  // as long as the priority is.
  const unsigned* list = nullptr;
  int n = gnutls_priority_protocol_list(priority, &list);
  if (n <= 0 || std::find(list, list + n, static_cast<unsigned>(GNUTLS_TLS1_3)) == list + n) {
    return false;
  }
  n = gnutls_priority_cipher_list(priority, &list);
  return n > 0 &&
         std::find(list, list + n, static_cast<unsigned>(GNUTLS_CIPHER_AES_128_GCM)) != list + n;
}

}  // namespace

NetResult<std::shared_ptr<const QuicTlsConfig>> QuicTlsConfig::make(Role role,
                                                                    QuicTlsOptions options) {
  // Held by unique_ptr from the start, so each early return below frees whatever was already set
  // up.
  auto native = std::make_unique<Native>();
  int rv = gnutls_certificate_allocate_credentials(&native->credentials);
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(gnutls_failure("credentials", rv));
  // A server goes through the key loading even with an empty certificate, so the load's result
  // decides the outcome. A client with an empty certificate skips it.
  if (!options.certificate_der.empty() || role == Role::Server) {
    gnutls_datum_t cert = datum(options.certificate_der);
    gnutls_datum_t key = datum(options.private_key_der);
    rv = gnutls_certificate_set_x509_key_mem2(native->credentials, &cert, &key, GNUTLS_X509_FMT_DER,
                                              nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) return std::unexpected(gnutls_failure("certificate", rv));
  }
  const char* err_pos = nullptr;
  rv = gnutls_priority_init(&native->priority, options.priority.c_str(), &err_pos);
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(gnutls_failure("priority", rv));
  if (!offers_initial_suite(native->priority)) {
    return std::unexpected(NetError::certificate("no initial cipher suite found"));
  }
  // The constructor is private, which rules out make_shared. The options can be moved now because
  // the credentials and priority have already been loaded from them.
  return std::shared_ptr<const QuicTlsConfig>(
      new QuicTlsConfig(role, std::move(options), std::move(native)));
}

NetResult<QuicTlsConfigs> build_quic_tls_configs(const NodeCertificate& certificate) {
  QuicTlsOptions options;
  options.certificate_der = certificate.certificate_der;
  options.private_key_der = certificate.private_key_der;
  // The server receives a copy of the options and the client takes the original, so both present
  // the same certificate and one hash describes either role.
  auto server = QuicTlsConfig::make(QuicTlsConfig::Role::Server, options);
  if (!server) return std::unexpected(server.error());
  auto client = QuicTlsConfig::make(QuicTlsConfig::Role::Client, std::move(options));
  if (!client) return std::unexpected(client.error());
  return QuicTlsConfigs{std::move(*server), std::move(*client), certificate.hash};
}

NetResult<QuicTlsConfigs> quic_tls_setup() {
  auto certificate = make_node_certificate(kQuicCertificateName);
  if (!certificate) return std::unexpected(certificate.error());
  return build_quic_tls_configs(*certificate);
}

namespace quic_detail {

gnutls_session_t new_tls_session(const QuicTlsConfig& config, std::string& error) {
  const bool server = config.role() == QuicTlsConfig::Role::Server;
  const auto& options = config.options();
  gnutls_session_t session = nullptr;
  // QUIC does not use the TLS EndOfEarlyData message, so it is switched off. Without tickets a
  // client gets nothing to resume a session from.
  int rv = gnutls_init(&session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                                     GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rv != GNUTLS_E_SUCCESS) {
    error = gnutls_strerror(rv);
    return nullptr;
  }
  auto fail = [&](int code) {
    error = gnutls_strerror(code);
    gnutls_deinit(session);
    return nullptr;
  };
  if ((rv = gnutls_priority_set(session, config.native().priority)) != GNUTLS_E_SUCCESS) {
    return fail(rv);
  }
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
              : ngtcp2_crypto_gnutls_configure_client_session(session);
  // The ngtcp2 helpers do not return a GnuTLS error code, so gnutls_strerror cannot be used and
  // the text is fixed.
  if (rv != 0) {
    error = "QUIC TLS session set-up failed";
    gnutls_deinit(session);
    return nullptr;
  }
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.native().credentials);
  if (rv != GNUTLS_E_SUCCESS) return fail(rv);
  // With REQUIRE, the handshake fails for a client that sends no certificate.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);

  // The datums point into the strings of options.alpn, which the config keeps alive during the
  // call. With the mandatory flag a handshake without a common protocol fails, while an empty list
  // leaves ALPN out altogether.
  std::vector<gnutls_datum_t> protocols;
  for (const auto& name : options.alpn) protocols.push_back(datum(core::as_bytes(name)));
  if (!protocols.empty()) {
    rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                   static_cast<unsigned>(protocols.size()), GNUTLS_ALPN_MANDATORY);
    if (rv != GNUTLS_E_SUCCESS) return fail(rv);
  }
  if (!server && !options.server_name.empty()) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, options.server_name.data(),
                                options.server_name.size());
    if (rv != GNUTLS_E_SUCCESS) return fail(rv);
  }
  return session;
}

}  // namespace quic_detail
}  // namespace vovere::net
