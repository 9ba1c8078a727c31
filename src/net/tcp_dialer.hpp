#pragma once
// The TCP+TLS dialer: one TCP connect to an already resolved address, then the TLS client
// step. No time-out of its own (callers bound it; dropping the call closes the socket),
// TCP_NODELAY set on the socket, nothing sent after the handshake, nothing logged.

#include <asio.hpp>

#include "core/socket_addr.hpp"
#include "net/net_error.hpp"
#include "net/peer_link.hpp"
#include "net/tls/certificate.hpp"
#include "net/tls/tls_config.hpp"

namespace vovere::net {

// A link as dialers and acceptors hand it on, with the SHA-256 of the peer's leaf certificate.
struct EstablishedLink {
  PeerLink link;
  CertificateHash peer_certificate_hash;
};

// Dials `addr` (IPv4 or IPv6) with the client configuration of `tcp` and returns a Tls link
// whose peer address is `addr`. The socket uses the calling coroutine's executor (see
// runtime.hpp). Errors: TransportError "TCP connect failed: {}", then those of
// tls_connect_stream unchanged.
asio::awaitable<NetResult<EstablishedLink>> tcp_connect_tls(const TcpTlsConfigs& tcp,
                                                            core::SocketAddr addr);

}  // namespace vovere::net
