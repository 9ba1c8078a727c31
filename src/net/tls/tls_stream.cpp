/*
 * Small steps around a TLS handshake: naming the server beforehand, hashing the peer's certificate
 * afterwards, and the log line and refusal error of the accept side.
 */
#include "net/tls/tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.hpp"
#include "net/tls/openssl_util.hpp"

namespace vovere::net::tls_detail {

std::string set_server_name(SSL* ssl, std::string_view name) {
  const std::string host(name);
  // OpenSSL copies the name, so `host` may go out of scope; a name over 255 bytes is refused.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return take_openssl_errors("server name refused");
  return {};
}

NetResult<CertificateHash> peer_certificate_hash(SSL* ssl, PeerRole peer) {
  const bool server = peer == PeerRole::Server;
  // The certificate is borrowed from `ssl`, with no reference taken, so it must not be freed here
  // or used after `ssl` is gone.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) {
    return std::unexpected(
        NetError::certificate(server ? "peer did not present a server certificate"
                                     : "peer did not present a client certificate"));
  }
  // On the client side the peer's chain starts with its leaf.
  if (server) {
    // On the server side OpenSSL leaves the leaf out of this chain, so a client that sends just
    // its own certificate would look empty; hence only a server's chain is tested.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain == nullptr || sk_X509_num(chain) == 0)
      return std::unexpected(NetError::certificate("peer server certificate chain was empty"));
  }
  const int len = i2d_X509(leaf, nullptr);
  if (len <= 0) {
    return std::unexpected(NetError::certificate(server
                                                     ? "peer server certificate chain was empty"
                                                     : "peer client certificate chain was empty"));
  }
  core::Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(leaf, &p);
  return certificate_hash(der);
}

void log_accepted(const core::SocketAddr& remote_addr) {
  static const auto logger = log::get("vovere_net::tcp_transport");
  logger->debug("TCP connection accepted {}", log::kv("remote_addr", remote_addr.to_string()));
}

NetError gate_refusal(HandshakeGate::Refusal refusal) {
  // Any value but PerAddress gets the text of the total cap, None included, so this is meant for
  // actual refusals.
  return NetError::transport(refusal == HandshakeGate::Refusal::PerAddress
                                 ? "TLS handshake failed: too many handshakes in flight from this "
                                   "address"
                                 : "TLS handshake failed: too many handshakes in flight");
}

}  // namespace vovere::net::tls_detail
