#pragma once
// Helpers shared by the relay arms.
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "relays/link.hpp"

namespace vovere::relays::relay_detail {

inline std::shared_ptr<spdlog::logger> slog() { return log::get("vovere::supervisor"); }

inline std::string hex(const core::Id32& id) { return core::to_hex(id); }

// The registered queue of a peer's link, if it has one.
inline std::optional<supervisor::ChannelSender<net::PeerMessage>> sender_of(supervisor::SupervisorShared& s,
                                                                            const PeerId& peer) {
  auto it = s.connections.find(peer);
  if (it == s.connections.end()) return std::nullopt;
  return it->second.sender;
}

// Marks a peer that abused the relay: abusive, no longer a relay candidate, penalised.
inline void mark_relay_abuser(supervisor::SupervisorShared& s, const PeerId& peer, std::uint64_t now) {
  s.admission.relay.mark_abusive(peer, now);
  s.relay.capable_peers.erase(peer);
  s.admission.scores.penalize(peer);
}

inline std::string_view post_error_text(supervisor::PostResult r) {
  return r == supervisor::PostResult::Full ? "no available capacity" : "channel closed";
}

}  // namespace vovere::relays::relay_detail
