#pragma once
// Whom to dial again, and where: the live contact records of the node's hubs, best path
// first, without connected peers and without this node.

#include <cstdint>
#include <vector>

#include "core/socket_addr.hpp"
#include "events/peer_key_index.hpp"
#include "net/peer_addresses.hpp"
#include "storage/local_secrets.hpp"

namespace vovere::supervisor {

struct ReconnectTarget {
  events::PeerId peer{};
  std::vector<core::SocketAddr> addresses;  // distinct, never empty
  bool operator==(const ReconnectTarget&) const = default;
};

// Smaller is better: direct QUIC 0, direct TCP 1, ..., pipe contacts 8 and 9.
std::uint8_t contact_rank(const storage::HubContact& contact);

using net::same_socket_addr;

// `secrets` is a copy of the node's local secrets store (the caller skips the pass when the
// store is unreadable). Contacts expiring at or before `now_ms` are skipped. Targets come in
// the order of their first address.
std::vector<ReconnectTarget> reconnect_targets(const storage::LocalSecretsStore& secrets,
                                               const std::vector<events::PeerId>& connected,
                                               const events::PeerId& own_id, std::uint64_t now_ms);

}  // namespace vovere::supervisor
