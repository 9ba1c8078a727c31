/*
 * Races a QUIC and a TCP attempt to one address and passes on the winning link. Each attempt runs
 * against its own timer and reports failure and timeout alike as an empty outcome, so the race
 * needs no error handling. The alternate-address attempt uses the same TCP path but stays outside
 * the race.
 */
#include "net/discovery/cascade.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "net/quic/quic_link.hpp"
#include "net/runtime.hpp"

namespace vovere::net::discovery {
namespace {

using namespace asio::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& cascade_log() {
  static const auto logger = log::get("vovere_net::cascade");
  return logger;
}

asio::awaitable<RaceOutcome> tcp_attempt(SocketAddr addr, std::chrono::milliseconds timeout,
                                         const TcpTlsConfigs& tls, const char* message,
                                         const char* method) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  auto connect = tcp_connect_tls(tls, addr);
  // Whichever side finishes first cancels the other. Index 0 is the connect, index 1 the expired
  // timer.
  auto outcome = co_await (std::move(connect) || deadline.async_wait(use_tuple));
  if (outcome.index() != 0) co_return std::nullopt;
  auto link = std::move(std::get<0>(outcome));
  // A connect that fails before the deadline also ends the wait with index 0, so the link itself
  // still has to be checked.
  if (!link) co_return std::nullopt;
  cascade_log()->info("{} {} {}", message, log::kv("addr", addr.to_string()),
                      log::kv("method", method));
  co_return std::move(*link);
}

asio::awaitable<RaceOutcome> quic_connect(const QuicEndpoint* endpoint, SocketAddr addr) {
  auto link = co_await quic_connect_link(*endpoint, addr);
  if (!link) co_return std::nullopt;
  co_return std::move(*link);
}

}  // namespace

asio::awaitable<RaceOutcome> race_quic(SocketAddr addr, std::chrono::milliseconds timeout,
                                       QuicDialer quic) {
  // Without an endpoint the attempt fails at once instead of using up its timeout.
  if (quic.endpoint == nullptr) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  // The connect runs on the endpoint's executor; cancelling this wait cancels it there.
  auto connect =
      asio::co_spawn(quic.executor, quic_connect(quic.endpoint, addr), asio::use_awaitable);
  auto outcome = co_await (std::move(connect) || deadline.async_wait(use_tuple));
  if (outcome.index() != 0) co_return std::nullopt;
  auto link = std::move(std::get<0>(outcome));
  if (!link) co_return std::nullopt;
  log::get("vovere_net::transport")
      ->debug("outbound QUIC connection established {}", log::kv("remote", addr.to_string()));
  cascade_log()->info("cascade: race won {} {}", log::kv("addr", addr.to_string()),
                      log::kv("method", "QUIC"));
  co_return std::move(*link);
}

asio::awaitable<RaceOutcome> race_tcp(SocketAddr addr, std::chrono::milliseconds timeout,
                                      const TcpTlsConfigs& tls) {
  // Not a coroutine itself: it hands back the inner awaitable, so the configs must outlive the
  // await, not just this call.
  return tcp_attempt(addr, timeout, tls, "cascade: race won", "TCP");
}

asio::awaitable<RaceOutcome> connect_alternate_tcp(SocketAddr addr,
                                                   std::chrono::milliseconds timeout,
                                                   const TcpTlsConfigs& tls) {
  return tcp_attempt(addr, timeout, tls, "cascade: alternate address connected", "TCP-alt");
}

asio::awaitable<RaceOutcome> cascade_race(SocketAddr addr, std::chrono::milliseconds quic_timeout,
                                          std::chrono::milliseconds tcp_timeout, QuicDialer quic,
                                          const TcpTlsConfigs& tls) {
  std::vector<asio::awaitable<RaceOutcome>> attempts;
  // Awaitables start lazily: these calls only create the attempts, and each timer begins once its
  // attempt is run.
  attempts.push_back(race_quic(addr, quic_timeout, quic));
  attempts.push_back(race_tcp(addr, tcp_timeout, tls));
  co_return co_await select_first_ok<EstablishedLink>(std::move(attempts));
}

}  // namespace vovere::net::discovery
