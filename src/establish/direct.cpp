/*
 * Races connection attempts to a peer's addresses and returns the first link that comes up, or an
 * error text with the number of addresses. Blocked, empty and single-address calls are settled
 * before a race is set up, so the shared deadline applies from two addresses on. The errors of
 * single attempts are dropped.
 */
#include "establish/direct.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vovere::establish {
namespace {

std::unexpected<std::string> all_failed(std::size_t count) {
  return std::unexpected(fmt::format("all direct connection attempts failed for {} address(es)", count));
}

}  // namespace

asio::awaitable<std::expected<net::EstablishedLink, std::string>> race_direct_paths(
    std::vector<core::SocketAddr> addrs, DirectDialers dialers, Sleep sleep) {
  using namespace asio::experimental::awaitable_operators;
  namespace discovery = net::discovery;
  if (dialers.direct_paths_blocked) {
    co_await sleep(kBlockedWait);
    co_return std::unexpected(std::string("direct paths are blocked"));
  }
  // Cut before anything else, so the count in the error text is of the addresses dialled, not of
  // those given.
  if (addrs.size() > net::kMaxPeerAddresses) addrs.resize(net::kMaxPeerAddresses);
  if (addrs.empty()) co_return all_failed(0);
  const auto& tls = *dialers.tls;
  if (addrs.size() == 1) {
    auto outcome = co_await discovery::cascade_race(addrs.front(), kDirectQuicTimeout,
                                                    kDirectTcpTimeout, dialers.quic, tls);
    if (!outcome) co_return all_failed(1);
    co_return std::move(*outcome);
  }
  std::vector<asio::awaitable<discovery::RaceOutcome>> attempts;
  attempts.push_back(
      discovery::cascade_race(addrs.front(), kDirectQuicTimeout, kDirectTcpTimeout, dialers.quic, tls));
  for (std::size_t i = 1; i < addrs.size(); ++i) {
    attempts.push_back(discovery::connect_alternate_tcp(addrs[i], kDirectTcpTimeout, tls));
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, kDirectRaceBound);
  auto race = discovery::select_first_ok(std::move(attempts));
  auto bound = deadline.async_wait(asio::use_awaitable);
  // The first side to finish cancels the other: index 0 is the race, 1 the timer. A race in which
  // all attempts failed early falls through to the same error as the deadline.
  auto first = co_await (std::move(race) || std::move(bound));
  if (first.index() == 0) {
    auto& outcome = std::get<0>(first);
    if (outcome) co_return std::move(*outcome);
  }
  co_return all_failed(addrs.size());
}

}  // namespace vovere::establish
