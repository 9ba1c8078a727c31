#pragma once
// TLS configurations of TCP and pipe links: TLS 1.2 and 1.3, no ALPN, the node's certificate
// on both sides (mutual TLS: the server requires a client certificate), chains accepted
// without validation but handshake signatures verified (see verifiers.hpp).
//
// Configurations are immutable once built and shared by reference counting among the accept
// tasks, the dialers and the pipe tasks.

#include <memory>

#include <asio/ssl/context.hpp>

#include "net/net_error.hpp"
#include "net/tls/certificate.hpp"

namespace vovere::net {

class TlsServerConfig {
 public:
  explicit TlsServerConfig(asio::ssl::context context) : context_(std::move(context)) {}
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  // The context is only read after set-up (making a TLS session from it is thread-safe).
  asio::ssl::context& context() const { return context_; }

 private:
  mutable asio::ssl::context context_;
};

class TlsClientConfig {
 public:
  explicit TlsClientConfig(asio::ssl::context context) : context_(std::move(context)) {}
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;
  asio::ssl::context& context() const { return context_; }

 private:
  mutable asio::ssl::context context_;
};

// Server side: `certificate` as the server certificate, client certificates required (any
// chain, handshake signature checked). Failure: CertificateError with the library's text.
NetResult<std::shared_ptr<const TlsServerConfig>> build_tls_server_config(
    const NodeCertificate& certificate);

// Client side: `certificate` offered as client certificate, server certificates accepted
// (any chain, handshake signature checked). Failure: CertificateError with the library's text.
NetResult<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(
    const NodeCertificate& certificate);

// The TLS state of the node's TCP transport: both configurations around one fresh certificate.
struct TcpTlsConfigs {
  std::shared_ptr<const TlsServerConfig> server;
  std::shared_ptr<const TlsClientConfig> client;
  CertificateHash certificate_hash;  // of the node's own TCP certificate
};

// Makes the TCP certificate ("vovere.local") and both configurations.
NetResult<TcpTlsConfigs> tcp_tls_setup();

}  // namespace vovere::net
