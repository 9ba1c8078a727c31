/*
 * Turns a node certificate into the server and client TLS configurations. base_context() sets what
 * both sides share, the verifier for the role is then installed on the raw SSL_CTX, and wrap()
 * passes ownership to Asio before the result is shared as const. Failures come back as certificate
 * errors.
 */
#include "net/tls/tls_config.hpp"

#include <exception>
#include <optional>

#include "core/expected.hpp"
#include "net/tls/openssl_util.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/verifiers.hpp"

namespace vovere::net {

using tls_detail::OsslPtr;

namespace {

NetError config_error(std::string_view what) {
  return NetError::certificate(tls_detail::take_openssl_errors(what));
}

// A context with the provider's suites and groups, TLS 1.2 to 1.3, and the node certificate.
NetResult<OsslPtr<SSL_CTX>> base_context(const NodeCertificate& certificate) {
  OsslPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return std::unexpected(config_error("TLS context failed"));
  const TlsCryptoProvider& provider = tls_crypto_provider();
  // OpenSSL wants NUL-terminated strings, which a string_view does not promise. The suites apply
  // to TLS 1.3 and the cipher list to TLS 1.2, so the version range set below needs both.
  const std::string suites(provider.tls13_cipher_suites);
  const std::string ciphers(provider.tls12_cipher_list);
  const std::string groups(provider.groups);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), suites.c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1)
    return std::unexpected(config_error("TLS parameters refused"));

  // The d2i functions advance the pointer they are given, so `p` is a scratch copy and is set anew
  // for the key. The context takes its own references to both objects, so `cert` and `key` can be
  // freed on return.
  const unsigned char* p = certificate.certificate_der.data();
  OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.certificate_der.size())));
  if (!cert) return std::unexpected(config_error("certificate does not parse"));
  p = certificate.private_key_der.data();
  OsslPtr<EVP_PKEY> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(certificate.private_key_der.size())));
  if (!key) return std::unexpected(config_error("private key does not parse"));
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return std::unexpected(config_error("certificate and key refused"));
  return ctx;
}

std::optional<asio::ssl::context> wrap(OsslPtr<SSL_CTX> ctx) {
  try {
    asio::ssl::context out(ctx.get());
    // Asio's context frees the SSL_CTX from here on, so letting go now avoids a double free; had
    // the constructor thrown, `ctx` would still own it and free it.
    ctx.release();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

NetResult<std::shared_ptr<const TlsServerConfig>> build_tls_server_config(
    const NodeCertificate& certificate) {
  VOVERE_TRY(auto ctx, base_context(certificate));
  if (!install_client_certificate_check(ctx.get()))
    return std::unexpected(config_error("client verifier refused"));
  auto context = wrap(std::move(ctx));
  if (!context) return std::unexpected(NetError::certificate("TLS context failed"));
  return std::make_shared<const TlsServerConfig>(std::move(*context));
}

NetResult<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(
    const NodeCertificate& certificate) {
  VOVERE_TRY(auto ctx, base_context(certificate));
  if (!install_server_certificate_check(ctx.get()))
    return std::unexpected(config_error("server verifier refused"));
  auto context = wrap(std::move(ctx));
  if (!context) return std::unexpected(NetError::certificate("TLS context failed"));
  return std::make_shared<const TlsClientConfig>(std::move(*context));
}

NetResult<TcpTlsConfigs> tcp_tls_setup() {
  // Both configurations are built from one certificate, so the node shows the same hash whether it
  // accepts or dials. The contexts hold parsed objects of their own, so the DER bytes can go when
  // this returns.
  VOVERE_TRY(auto certificate, make_node_certificate(kTcpCertificateName));
  VOVERE_TRY(auto server, build_tls_server_config(certificate));
  VOVERE_TRY(auto client, build_tls_client_config(certificate));
  return TcpTlsConfigs{std::move(server), std::move(client), certificate.hash};
}

}  // namespace vovere::net
