/*
 * Fills four hooks in the supervisor's seams with lambdas that capture nothing and work on the
 * supervisor or shared state passed at each call.
 */
#include "startup/wire_relays.hpp"

#include "relays/blob.hpp"
#include "relays/send.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::startup {

namespace sv = supervisor;

void install_relay_seams(sv::SupervisorSeams& seams) {
  seams.arms.send_to_peer = [](sv::Supervisor& s, sv::PeerId peer,
                               net::PeerMessage message) -> asio::awaitable<bool> {
    co_return relays::send_to_peer(*s.node(), *s.shared(), peer, std::move(message), std::nullopt,
                                   s.settings().clock());
  };
  seams.arms.forget_peer = [](sv::SupervisorShared& shared, const sv::PeerId& peer,
                              std::uint64_t now_ms) { return shared.forget_peer(peer, now_ms); };
  seams.blob_download_tick = [](sv::Supervisor& s) { return relays::tick_blob_downloads(s); };
  seams.arms.relay_route_targets = [](const sv::SupervisorShared& shared) {
    std::vector<sv::PeerId> out;
    // Copies the keys out of the route table, so a caller can change the table while it walks the
    // result. With no routes the list is empty.
    out.reserve(shared.relay.routes.size());
    for (const auto& [target, circuit] : shared.relay.routes) out.push_back(target);
    return out;
  };
}

}  // namespace vovere::startup
