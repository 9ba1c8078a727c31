#pragma once
// The direct race over a peer's addresses: QUIC and TCP to the first, TCP to the others, all
// at once under one bound.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "establish/tasks.hpp"
#include "net/discovery/cascade.hpp"
#include "net/peer_addresses.hpp"

namespace vovere::establish {

using namespace supervisor;

inline constexpr std::chrono::milliseconds kDirectQuicTimeout{1500};
inline constexpr std::chrono::milliseconds kDirectTcpTimeout{4000};
inline constexpr std::chrono::milliseconds kDirectRaceBound{4500};
inline constexpr std::chrono::milliseconds kBlockedWait{4000};

struct DirectDialers {
  net::discovery::QuicDialer quic;
  const net::TcpTlsConfigs* tls = nullptr;
  bool direct_paths_blocked = false;
};

// At most net::kMaxPeerAddresses of `addrs`, in their order, are dialled.
// "direct paths are blocked" (after 4 s) or "all direct connection attempts failed for {}
// address(es)". Runs on a single-threaded executor or a strand.
asio::awaitable<std::expected<net::EstablishedLink, std::string>> race_direct_paths(
    std::vector<core::SocketAddr> addrs, DirectDialers dialers, Sleep sleep = timer_sleep());

}  // namespace vovere::establish
