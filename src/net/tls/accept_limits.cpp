/*
 * Admits TLS handshakes under a total and a per-address cap, and lets a newcomer displace an older
 * one. A handshake holds a Ticket, whose release takes its entry out of the gate's counts; one
 * mutex guards the counts and the entries. Eviction removes the entry first and runs its step
 * after the lock is dropped, and EvictionSlot lets the work of that step be supplied later.
 */
#include "net/tls/accept_limits.hpp"

#include "core/log.hpp"

namespace vovere::net {

HandshakeGate::Ticket& HandshakeGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void HandshakeGate::Ticket::release() {
  // The pointer is cleared before leave() runs, so a second release, or the destructor after one,
  // does nothing.
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(id_);
}

std::pair<HandshakeGate::Ticket, HandshakeGate::Refusal> HandshakeGate::try_enter(
    const core::SocketAddr& source, const AcceptLimits& limits, Evict evict) {
  Entry evicted;
  std::pair<Ticket, Refusal> out;
  {
    const std::lock_guard lock(mutex_);
    const Key key = key_of(source);
    auto it = by_source_.find(key);
    const std::size_t from_source = it == by_source_.end() ? 0 : it->second;
    if (from_source >= limits.max_pending_per_address) return {Ticket(), Refusal::PerAddress};
    if (total_ >= limits.max_pending) {
      auto oldest = entries_.begin();
      while (oldest != entries_.end() && !oldest->second.evict) ++oldest;
      if (oldest == entries_.end() || limits.max_pending == 0) return {Ticket(), Refusal::Total};
      evicted = std::move(oldest->second);
      erase(oldest);
      // erase() drops a source's counter when it reaches zero. If the evicted entry was the only
      // one from this source, the old iterator is now invalid, so the counter is looked up again.
      it = by_source_.find(key);
    }
    if (it == by_source_.end()) it = by_source_.emplace(key, 0).first;
    ++it->second;
    ++total_;
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{source, std::move(evict)});
    out = {Ticket(this, id), Refusal::None};
  }
  // The step may release the evicted ticket, whose leave() locks mutex_; running it under the lock
  // would deadlock.
  if (evicted.evict) {
    log::get("vovere_net::transport")
        ->debug("evicting a pending connection {}", log::kv("addr", evicted.source.to_string()));
    evicted.evict();
  }
  return out;
}

void HandshakeGate::erase(std::map<std::uint64_t, Entry>::iterator it) {
  --total_;
  auto source = by_source_.find(key_of(it->second.source));
  if (source != by_source_.end() && --source->second == 0) by_source_.erase(source);
  entries_.erase(it);
}

void HandshakeGate::leave(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  // An evicted handshake has already left.
  if (auto it = entries_.find(id); it != entries_.end()) erase(it);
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

void EvictionSlot::fire() {
  std::function<void()> step;
  {
    const std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    step = std::move(step_);
  }
  if (step) step();
}

void EvictionSlot::arm(std::function<void()> step) {
  {
    const std::lock_guard lock(mutex_);
    if (!fired_) {
      step_ = std::move(step);
      return;
    }
  }
  step();
}

}  // namespace vovere::net
