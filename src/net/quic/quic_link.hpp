#pragma once
// QUIC peer links: one frame per bidirectional stream (4-byte big-endian length, body, FIN),
// peer-opened streams read in stream-id order, and the QUIC side of PeerLink.

#include <memory>

#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "net/net_error.hpp"
#include "net/peer_link.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/certificate.hpp"
#include "net/wire/peer_message.hpp"

namespace vovere::net {

// SHA-256 of the peer's leaf certificate. CertificateError "peer did not present a QUIC
// certificate" or "peer QUIC certificate chain was empty".
NetResult<CertificateHash> quic_peer_certificate(const QuicConnection& connection);

// Sends one frame on a fresh bidirectional stream, waiting for stream credit. Errors:
// MessageTooLarge (nothing sent), TransportError "open_bi failed: {}", the texts of
// quic_write_error_text.
asio::awaitable<NetResult<void>> quic_send_frame(const QuicConnection& connection,
                                                 core::Bytes body);

// The body of the frame on the next peer-opened stream. Errors: TransportError
// "accept_bi failed: {}", the texts of quic_read_error_text, MessageTooLarge before any body
// byte is read. Bytes after the body are dropped with the stream. With a hold, the growing
// body is held in the node's frame budget (TransportError when the budget refuses it).
asio::awaitable<NetResult<core::Bytes>> quic_recv_frame(const QuicConnection& connection,
                                                        std::size_t limit = 16'777'216,
                                                        FrameHold* hold = nullptr);

// One message on a fresh stream: its encoding is the frame body (no copy of it is made).
// Errors as quic_send_frame; MessageTooLarge carries the encoded size.
asio::awaitable<NetResult<void>> quic_send_message(const QuicConnection& connection,
                                                   const PeerMessage& message);

// The next message, in the order the peer opened its streams. Errors as quic_recv_frame,
// and SerializationError with the decoder's text.
asio::awaitable<NetResult<PeerMessage>> quic_recv_message(const QuicConnection& connection);

// A Quic PeerLink around the connection; the connection closes when the link and both of
// its halves are gone.
PeerLink make_quic_link(QuicConnection connection);

// Dials `addr` from the endpoint and returns the link with the peer's certificate hash.
// Errors: ConnectionFailed { addr, reason }, then those of quic_peer_certificate.
asio::awaitable<NetResult<EstablishedLink>> quic_connect_link(const QuicEndpoint& endpoint,
                                                              core::SocketAddr addr);

// Completes an inbound attempt. Errors: ConnectionFailed { "unknown", reason }, then those of
// quic_peer_certificate (the connection is closed).
asio::awaitable<NetResult<EstablishedLink>> quic_accept_link(QuicIncoming incoming);

}  // namespace vovere::net
