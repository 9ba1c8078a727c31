#pragma once
// The rendezvous URLs the node uses, derived from the configured endpoints of the app
// preferences: the notification service (publish/subscribe rendezvous, invite-code mailboxes,
// knocks) and the WebSocket pipe service.

#include <optional>
#include <string>
#include <vector>

#include "storage/preferences.hpp"

namespace vovere::supervisor {

struct RendezvousEndpoints {
  std::vector<std::string> pipe_urls;
  std::optional<std::string> notification_endpoint;
  bool operator==(const RendezvousEndpoints&) const = default;
};

// The enabled http(s) directory endpoints, highest priority first (then by URL), trailing
// "/" removed, without repeats; the two built-in services when none qualifies. Never empty.
std::vector<std::string> notification_endpoints(const std::vector<storage::RelayEndpoint>& endpoints,
                                                const storage::RelayDefaultUrls& defaults = {});

// The enabled ws(s) relay/tcp endpoints in the same order (repeats kept) and the first
// notification endpoint.
RendezvousEndpoints notification_endpoint_list(const std::vector<storage::RelayEndpoint>& endpoints,
                                               const storage::RelayDefaultUrls& defaults = {});

}  // namespace vovere::supervisor
