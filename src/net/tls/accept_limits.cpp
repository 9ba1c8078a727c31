#include "net/tls/accept_limits.hpp"

namespace vovere::net {

HandshakeGate::Ticket& HandshakeGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    source_ = other.source_;
  }
  return *this;
}

void HandshakeGate::Ticket::release() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(source_);
}

std::pair<HandshakeGate::Ticket, HandshakeGate::Refusal> HandshakeGate::try_enter(
    const core::SocketAddr& source, const AcceptLimits& limits) {
  const std::lock_guard lock(mutex_);
  if (total_ >= limits.max_pending) return {Ticket(), Refusal::Total};
  const Key key = key_of(source);
  auto it = by_source_.find(key);
  const std::size_t from_source = it == by_source_.end() ? 0 : it->second;
  if (from_source >= limits.max_pending_per_address) return {Ticket(), Refusal::PerAddress};
  if (it == by_source_.end()) it = by_source_.emplace(key, 0).first;
  ++it->second;
  ++total_;
  return {Ticket(this, source), Refusal::None};
}

void HandshakeGate::leave(const core::SocketAddr& source) {
  const std::lock_guard lock(mutex_);
  --total_;
  auto it = by_source_.find(key_of(source));
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

std::size_t HandshakeGate::pending() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

std::size_t HandshakeGate::pending_from(const core::SocketAddr& source) const {
  const std::lock_guard lock(mutex_);
  auto it = by_source_.find(key_of(source));
  return it == by_source_.end() ? 0 : it->second;
}

}  // namespace vovere::net
