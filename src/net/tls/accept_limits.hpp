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
#include <functional>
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
// holds only addresses with a handshake in flight, so it never outgrows max_pending. When the
// total is full, a newcomer takes the place of the oldest handshake that can be evicted (one
// entered with an eviction step): the one that has not finished is the one to wait.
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
    Ticket(HandshakeGate* gate, std::uint64_t id) : gate_(gate), id_(id) {}
    HandshakeGate* gate_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Ends an evicted handshake; called once, outside the gate's lock, on the thread of the
  // newcomer's try_enter.
  using Evict = std::function<void()>;

  HandshakeGate() = default;
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // A ticket when both caps leave room for one more handshake from `source`, or the total is
  // full and an evictable handshake gives its place up (debug "evicting a pending connection");
  // otherwise an empty ticket and which cap refused it. The per-address cap never evicts.
  std::pair<Ticket, Refusal> try_enter(const core::SocketAddr& source, const AcceptLimits& limits,
                                       Evict evict = {});

  std::size_t pending() const;
  std::size_t pending_from(const core::SocketAddr& source) const;

 private:
  using Key = std::pair<core::SocketAddr::Family, std::array<std::uint8_t, 16>>;
  // A mapped IPv4 address counts as the IPv4 address it maps.
  static Key key_of(const core::SocketAddr& source) {
    const auto judged = source.unmapped();
    return {judged.family, judged.ip};
  }
  struct Entry {
    core::SocketAddr source;
    Evict evict;
  };
  void leave(std::uint64_t id);
  // Takes the entry out of the counts; under the lock.
  void erase(std::map<std::uint64_t, Entry>::iterator it);

  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<Key, std::size_t> by_source_;
  // By arrival: ids only grow, so the first entry is the oldest.
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
};

// Joins an eviction decided before the thing it ends exists: the gate's step fires the slot;
// the owner arms it later with what ends it, which runs at once when the eviction came first.
// Thread-safe; the step runs at most once.
class EvictionSlot {
 public:
  void fire();
  void arm(std::function<void()> step);

 private:
  std::mutex mutex_;
  std::function<void()> step_;
  bool fired_ = false;
};

}  // namespace vovere::net
