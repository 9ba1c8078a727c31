// Accept tasks (inbound QUIC attempts and TCP sockets to finished links) and the connection
// task (the gate, then the connection handler).
#include "supervisor/links.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "net/quic/quic_link.hpp"
#include "net/tls/tls_stream.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}

void warn_accept_failed(const net::NetError& error, std::string_view transport,
                        log::LineThrottle* lines) {
  const std::string text = fmt::format("failed to accept connection {} {}",
                                       log::kv("error", error.display()),
                                       log::kv("transport", transport));
  // A dialler that gives its attempt up (the loser of its QUIC/TCP race) is no fault, nor is a
  // silent attempt that gave its place to a newer one (logged where it was evicted).
  if (error.cause() != net::NetError::Cause::None) {
    slog()->debug("{}", text);
    return;
  }
  // A flood repeats the others: the first, then one every ten seconds with a count.
  log::log_throttled(slog(), lines, spdlog::level::warn,
                     fmt::format("failed to accept connection {}", transport), text);
}

}  // namespace

namespace {

// A place among the links waiting for their Hello, shared by QUIC and TCP links; none when
// no gate is given. Empty (and logged) when the gate refuses the link.
std::optional<std::shared_ptr<HelloPlace>> enter_hello_gate(const core::SocketAddr& remote,
                                                            const net::AcceptLimits& limits,
                                                            const std::shared_ptr<net::HandshakeGate>& gate) {
  if (!gate) return std::shared_ptr<HelloPlace>{};
  auto evicted = std::make_shared<net::EvictionSlot>();
  auto [ticket, refusal] = gate->try_enter(remote, limits, [evicted] { evicted->fire(); });
  if (!ticket) {
    slog()->debug("dropping a link before its hello {} {}", log::kv("remote", remote.to_string()),
                  log::kv("reason", refusal == net::HandshakeGate::Refusal::PerAddress
                                        ? "too many from this address"
                                        : "too many"));
    return std::nullopt;
  }
  return std::make_shared<HelloPlace>(HelloPlace{gate, std::move(ticket), std::move(evicted)});
}

}  // namespace

asio::awaitable<void> accept_quic_task(net::QuicIncoming incoming,
                                       net::CertificateHash own_certificate_hash,
                                       ChannelSender<AcceptedConnection> accepted,
                                       net::AcceptLimits hello_limits,
                                       std::shared_ptr<net::HandshakeGate> hello_gate,
                                       std::shared_ptr<log::LineThrottle> lines) {
  auto executor = co_await asio::this_coro::executor;
  auto link = co_await net::quic_accept_link(std::move(incoming));
  if (!link) {
    warn_accept_failed(link.error(), "quic", lines.get());
    co_return;
  }
  const core::SocketAddr remote = link->link.peer_addr();
  log::get("vovere_net::transport")
      ->debug("inbound QUIC connection accepted {}", log::kv("remote_addr", remote.to_string()));
  // A QUIC link that never sends its Hello holds a place as a TCP one does.
  auto hello = enter_hello_gate(remote, hello_limits, hello_gate);
  if (!hello) {
    if (const auto& connection = link->link.quic_connection()) connection->close();
    co_return;
  }
  // Built before the await: temporaries inside a co_await argument are not safe with g++ 12.
  AcceptedConnection out{LinkTransport::Quic,
                         std::move(link->link),
                         remote,
                         link->peer_certificate_hash,
                         own_certificate_hash,
                         executor,
                         std::move(*hello)};
  co_await accepted.send(std::move(out));
}

asio::awaitable<void> accept_tcp_task(asio::ip::tcp::socket socket, core::SocketAddr remote,
                                      std::shared_ptr<const net::TlsServerConfig> config,
                                      net::CertificateHash own_certificate_hash,
                                      ChannelSender<AcceptedConnection> accepted,
                                      net::AcceptLimits limits,
                                      std::shared_ptr<net::HandshakeGate> gate,
                                      net::AcceptLimits hello_limits,
                                      std::shared_ptr<net::HandshakeGate> hello_gate,
                                      std::shared_ptr<log::LineThrottle> lines) {
  auto executor = co_await asio::this_coro::executor;
  auto tls = co_await net::tls_accept_stream(std::move(socket), *config, remote, limits, *gate);
  if (!tls) {
    warn_accept_failed(tls.error(), "tcp", lines.get());
    co_return;
  }
  // Without a place the stream goes with this frame, and the socket with it.
  auto hello = enter_hello_gate(remote, hello_limits, hello_gate);
  if (!hello) co_return;
  AcceptedConnection out{LinkTransport::Tcp,
                         net::PeerLink::tls(std::move(tls->stream), remote),
                         remote,
                         tls->peer_certificate_hash,
                         own_certificate_hash,
                         executor,
                         std::move(*hello)};
  co_await accepted.send(std::move(out));
}

bool gate_open(const WatchReceiver<bool>& pending, std::chrono::steady_clock::time_point deadline) {
  return !pending.borrow() || pending.sender_gone() || std::chrono::steady_clock::now() >= deadline;
}

asio::awaitable<void> pass_connection_gate(WatchReceiver<bool> pending,
                                           std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  pending.borrow_and_update();
  while (!gate_open(pending, deadline)) {
    asio::steady_timer timer(executor, deadline);
    auto change = pending.changed();
    co_await (std::move(change) || timer.async_wait(net::use_tuple));
  }
}

asio::awaitable<void> connection_handler_task(ConnectionContext context,
                                              WatchReceiver<bool> pending,
                                              std::chrono::steady_clock::time_point deadline,
                                              ConnectionHandler handler) {
  co_await pass_connection_gate(std::move(pending), deadline);
  auto outcome = co_await handler(std::move(context));
  if (!outcome) slog()->debug("connection handler finished {}", log::kv("error", outcome.error()));
}

void Supervisor::spawn_connection_handler(AcceptedConnection link,
                                          std::optional<PeerId> expected_peer,
                                          std::optional<PendingJoin> join, bool outbound) {
  auto executor =
      link.executor ? link.executor : asio::any_io_executor(asio::make_strand(executor_));
  ConnectionContext context{std::move(link), std::move(expected_peer), std::move(join), outbound,
                            link_handles()};
  asio::co_spawn(executor,
                 connection_handler_task(std::move(context), discovery_pending_.subscribe(executor),
                                         discovery_deadline_, seams_.handle_connection),
                 asio::detached);
}

LinkHandles Supervisor::link_handles() const {
  return LinkHandles{node_,     shared_,    commands_, events_,   advertised_.subscribe(executor_),
                     local_id_, bind_addr_, relay_.subscribe(executor_), settings_, link_ids_, kept_database_,
                     interface_addrs_, frame_budget_, lines_};
}

}  // namespace vovere::supervisor
