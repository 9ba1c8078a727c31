#pragma once
// The connection race to one address: a QUIC attempt and a TCP+TLS attempt at once, the first
// link wins and the other attempt is cancelled. Failures carry no cause. Everything runs inside
// the awaiting task; dropping it cancels every attempt and waits until each has ended.

#include <chrono>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "core/socket_addr.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/tls_config.hpp"

namespace vovere::net::discovery {

using core::SocketAddr;

// A link, or a failure without a cause.
using RaceOutcome = std::optional<EstablishedLink>;

// The node's QUIC endpoint and the executor every call on it must run on.
struct QuicDialer {
  const QuicEndpoint* endpoint = nullptr;
  asio::any_io_executor executor;
};

asio::awaitable<RaceOutcome> race_quic(SocketAddr addr, std::chrono::milliseconds timeout,
                                       QuicDialer quic);
asio::awaitable<RaceOutcome> race_tcp(SocketAddr addr, std::chrono::milliseconds timeout,
                                      const TcpTlsConfigs& tls);
// race_tcp with the alternate-address log line.
asio::awaitable<RaceOutcome> connect_alternate_tcp(SocketAddr addr,
                                                   std::chrono::milliseconds timeout,
                                                   const TcpTlsConfigs& tls);
// race_quic, then race_tcp, to the same address, through select_first_ok.
asio::awaitable<RaceOutcome> cascade_race(SocketAddr addr, std::chrono::milliseconds quic_timeout,
                                          std::chrono::milliseconds tcp_timeout, QuicDialer quic,
                                          const TcpTlsConfigs& tls);

}  // namespace vovere::net::discovery

#include "net/discovery/select_first_ok.hpp"
