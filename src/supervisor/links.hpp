#pragma once
// The tasks of inbound links: one accept task per arrival, one connection task per link.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "core/log.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/tls/accept_limits.hpp"
#include "net/tls/certificate.hpp"
#include "net/tls/tls_config.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/seams.hpp"
#include "supervisor/state.hpp"

namespace vovere::supervisor {

// Completes the QUIC handshake of an inbound attempt and hands the link on with a place in
// `hello_gate` (within `hello_limits`), the gate of the TCP links; a failure is logged
// ("failed to accept connection", transport "quic"). Runs on the endpoint's executor.
asio::awaitable<void> accept_quic_task(net::QuicIncoming incoming,
                                       net::CertificateHash own_certificate_hash,
                                       ChannelSender<AcceptedConnection> accepted,
                                       net::AcceptLimits hello_limits = {},
                                       std::shared_ptr<net::HandshakeGate> hello_gate = {},
                                       std::shared_ptr<log::LineThrottle> lines = {});

// Runs the TLS server handshake on an accepted socket through `gate` within `limits` and
// hands the link on with a place in `hello_gate` (within `hello_limits`), held until its
// Hello is handled; a failure, a client too slow or a socket beyond the gate's caps is logged
// (transport "tcp"; a repeated warning through `lines`) and the socket closed.
asio::awaitable<void> accept_tcp_task(asio::ip::tcp::socket socket, core::SocketAddr remote,
                                      std::shared_ptr<const net::TlsServerConfig> config,
                                      net::CertificateHash own_certificate_hash,
                                      ChannelSender<AcceptedConnection> accepted,
                                      net::AcceptLimits limits,
                                      std::shared_ptr<net::HandshakeGate> gate,
                                      net::AcceptLimits hello_limits = {},
                                      std::shared_ptr<net::HandshakeGate> hello_gate = {},
                                      std::shared_ptr<log::LineThrottle> lines = {});

// Whether a link may go on: discovery is no longer pending, its sender is gone, or the
// deadline has passed.
bool gate_open(const WatchReceiver<bool>& pending, std::chrono::steady_clock::time_point deadline);
// Waits until the gate is open.
asio::awaitable<void> pass_connection_gate(WatchReceiver<bool> pending,
                                           std::chrono::steady_clock::time_point deadline);

// The gate, then the handler; a handler error is logged once at debug level.
asio::awaitable<void> connection_handler_task(ConnectionContext context,
                                              WatchReceiver<bool> pending,
                                              std::chrono::steady_clock::time_point deadline,
                                              ConnectionHandler handler);

}  // namespace vovere::supervisor
