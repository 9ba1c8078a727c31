#pragma once
// The floor of the link benchmarks: a bare loopback TCP+TLS link, both ends split, with a
// server end that answers every message with Pongs, and the small-message round trip over it.
// The TLS steps always set TCP_NODELAY; `set_tcp_nodelay` turns it off again for a run that
// measures Nagle's delay.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "net/framing.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::bench {

// Sets TCP_NODELAY on the socket under a TCP+TLS link (no-op for other links).
inline void set_tcp_nodelay(net::ByteStream* stream, bool on) {
  using TcpTls = asio::ssl::stream<asio::ip::tcp::socket>;
  if (auto* box = dynamic_cast<net::AsioByteStream<TcpTls>*>(stream)) {
    std::error_code ignored;
    box->stream().lowest_layer().set_option(asio::ip::tcp::no_delay(on), ignored);
  }
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

// Both ends of one loopback TCP+TLS link on `io`, each split into its halves.
struct BareTlsPair {
  std::optional<net::LinkReadHalf> server_read, client_read;
  std::optional<net::LinkWriteHalf> server_write, client_write;
  // Keeps `io` from stopping while a step waits with nothing queued (run_one would then
  // return at once, for good).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;

  // Runs `io` until both ends are up; false when a step failed. `nodelay` set overrides the
  // TCP_NODELAY that the TLS steps leave on both sockets.
  bool open(asio::io_context& io, std::optional<bool> nodelay = std::nullopt) {
    auto server_tls = net::tcp_tls_setup();
    auto client_tls = net::tcp_tls_setup();
    if (!server_tls || !client_tls) return false;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto addr = net::from_endpoint(acceptor.local_endpoint());
    guard.emplace(io.get_executor());
    int pending = 2;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(net::use_tuple);
          if (!ec) {
            auto tls = co_await net::tls_accept_stream(std::move(socket), *server_tls->server, addr);
            if (tls) {
              auto halves = net::split_tls_stream(net::PeerLink::tls(std::move(tls->stream), addr));
              server_read.emplace(std::move(halves.first));
              server_write.emplace(std::move(halves.second));
            }
          }
          --pending;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto link = co_await net::tcp_connect_tls(*client_tls, addr);
          if (link) {
            auto halves = net::split_tls_stream(std::move(link->link));
            client_read.emplace(std::move(halves.first));
            client_write.emplace(std::move(halves.second));
          }
          --pending;
        },
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pending > 0 && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(100));
    if (pending > 0) return false;
    if (!server_read || !client_read) return false;
    if (nodelay) {
      set_tcp_nodelay(server_write->tls_stream(), *nodelay);
      set_tcp_nodelay(client_write->tls_stream(), *nodelay);
    }
    return true;
  }

  // The server end answers each message with `pongs` Pong frames, one after the other, until
  // the link ends.
  void serve_pongs(asio::io_context& io, int pongs) {
    asio::co_spawn(
        io,
        [this, pongs]() -> asio::awaitable<void> {
          const net::PeerMessage pong = net::PeerMessage::Pong{1};
          while (co_await net::recv_message(*server_read)) {
            for (int i = 0; i < pongs; ++i)
              if (!co_await net::tcp_send_message_split(*server_write, pong)) co_return;
          }
        },
        asio::detached);
  }

  // Seconds for `pings` Pings from the client end, each waiting for its `pongs` answers.
  double ping(asio::io_context& io, int pings, int pongs) {
    bool done = false;
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const net::PeerMessage message = net::PeerMessage::Ping{1};
          for (int k = 0; k < pings; ++k) {
            if (!co_await net::tcp_send_message_split(*client_write, message)) break;
            for (int i = 0; i < pongs; ++i)
              if (!co_await net::recv_message(*client_read)) break;
          }
          done = true;
        },
        asio::detached);
    const auto deadline = t0 + std::chrono::seconds(60);
    while (!done) {
      // A lost answer ends the run rather than hanging it.
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // Closes both ends and lets their coroutines finish.
  void close(asio::io_context& io) {
    if (client_write) client_write->close();
    if (server_write) server_write->close();
    guard.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
};

// The median over `rounds` of `pings` one-Pong round trips in a row over one fresh bare link,
// in seconds: the floor of a benchmark that waits for that many answers in turn.
inline double bare_round_trips(int rounds, int pings, std::optional<bool> nodelay = std::nullopt) {
  asio::io_context io;
  BareTlsPair pair;
  if (!pair.open(io, nodelay)) return 0;
  pair.serve_pongs(io, 1);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(pair.ping(io, pings, 1));
  pair.close(io);
  return median(std::move(times));
}

}  // namespace vovere::bench
