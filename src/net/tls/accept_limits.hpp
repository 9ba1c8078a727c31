#pragma once
// Bounds of the TLS server step on accepted sockets: a deadline for the handshake and a cap on
// handshakes in flight, in total and per source address. The caller owns one HandshakeGate per
// listener (or per node) and passes it, with the limits, to every accept call:
//
//   HandshakeGate gate;  // shared by the accept tasks, outlives them
//   auto tls = co_await tls_accept_stream(std::move(socket), *configs.server, remote,
//                                         AcceptLimits{}, gate);

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "core/socket_addr.hpp"

namespace vovere::net {

struct AcceptLimits {
  // Time from the start of the accept call to the end of the handshake.
  std::chrono::milliseconds handshake_deadline{20'000};
  // Handshakes in flight through one gate, over all sources.
  std::size_t max_pending = 256;
  // Handshakes in flight from one IP address (any port).
  std::size_t max_pending_per_address = 16;
};

// Counts handshakes in flight, in total and by source IP address. Thread-safe. The table
// holds only addresses with a handshake in flight, so it never outgrows max_pending.
class HandshakeGate {
 public:
  enum class Refusal { None, Total, PerAddress };

  // A place in the gate; released when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release();

   private:
    friend class HandshakeGate;
    Ticket(HandshakeGate* gate, const core::SocketAddr& source) : gate_(gate), source_(source) {}
    HandshakeGate* gate_ = nullptr;
    core::SocketAddr source_;
  };

  HandshakeGate() = default;
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // A ticket when both caps leave room for one more handshake from `source`; otherwise an
  // empty ticket and which cap refused it.
  std::pair<Ticket, Refusal> try_enter(const core::SocketAddr& source, const AcceptLimits& limits);

  std::size_t pending() const;
  std::size_t pending_from(const core::SocketAddr& source) const;

 private:
  using Key = std::pair<core::SocketAddr::Family, std::array<std::uint8_t, 16>>;
  static Key key_of(const core::SocketAddr& source) { return {source.family, source.ip}; }
  void leave(const core::SocketAddr& source);

  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<Key, std::size_t> by_source_;
};

}  // namespace vovere::net
