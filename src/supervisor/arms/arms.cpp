// Installing the arms, their seams' defaults and the routines they share.
#include "supervisor/arms/arms.hpp"

#include <algorithm>

#include "net/discovery/advertisement.hpp"
#include "net/discovery/local_addresses.hpp"
#include "supervisor/construct_steps.hpp"
#include "supervisor/relay_tables.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

// Connects the command arms to their seams and holds the routines that arms, loop and link tasks
// share. Each seam left empty gets a default here, so an arm can call a seam without testing it
// first. install_command_arms then moves the seams into one context that every group of arms
// receives. The address routines meet in the shared state: a replaced advertised address is stored
// there under the lock, and is_own_address later reads it back. Voice targets and dialable
// addresses are worked out from the arguments alone.
void ArmSeams::fill_defaults() {
  if (!dial) dial = [](Supervisor&, DialRequest) -> asio::awaitable<void> { co_return; };
  if (!send_to_peer)
    send_to_peer = [](Supervisor& s, PeerId peer, net::PeerMessage message) -> asio::awaitable<bool> {
      const auto now = s.settings().clock();
      // The lambda runs to its end under the shared-state lock and before this coroutine goes on,
      // so it may refer to the coroutine's own peer and message. Nothing may await inside it.
      co_return s.shared()->with(
          [&](SupervisorShared& sh) { return sh.send_direct(peer, std::move(message), now); });
    };
  if (!relay_route_targets)
    relay_route_targets = [](const SupervisorShared&) { return std::vector<PeerId>{}; };
  if (!forget_peer)
    forget_peer = [](SupervisorShared&, const PeerId&, std::uint64_t) { return PeerDeparture{}; };
  // One generic coroutine serves five seams with different parameters. False tells a join that
  // this road did not get the request on its way. The arguments must stay unused: they are
  // references, and the body runs only once awaited, when they may be gone.
  auto no_road = [](auto&&...) -> asio::awaitable<bool> { co_return false; };
  if (!join_via_connected_peer) join_via_connected_peer = no_road;
  if (!hub_join_route) hub_join_route = no_road;
  if (!join_via_fallback_route) join_via_fallback_route = no_road;
  if (!request_relay_route) request_relay_route = no_road;
  if (!request_relay_assisted_connect) request_relay_assisted_connect = no_road;
  if (!race_direct_paths)
    race_direct_paths = [](SupervisorHandle, std::vector<core::SocketAddr>, bool)
        -> asio::awaitable<std::expected<std::shared_ptr<AcceptedConnection>, std::string>> {
      // This seam yields a connection rather than a bool, so no_road does not fit and the failure
      // is given as an error.
      co_return std::unexpected(std::string("no dialer"));
    };
  if (!encode_punch_link) encode_punch_link = [](Supervisor&, const HubId&) { return std::string(); };
  if (!encode_invite_link)
    encode_invite_link = [](Supervisor&, const InviteSignalingPlan&) {
      return std::optional<std::string>();
    };
  if (!decode_invite_link)
    decode_invite_link = [](std::string_view) -> std::expected<InviteLinkInfo, std::string> {
      return std::unexpected(std::string("invite links are not supported"));
    };
  if (!poll_invite_code_mailbox)
    poll_invite_code_mailbox = [](Supervisor&, std::vector<std::string>, std::string) {};
  if (!publish_invite_code) publish_invite_code = [](Supervisor&, const InviteSignalingPlan&) {};
  if (!invite_join_signaling_task)
    invite_join_signaling_task = [](Supervisor&, InviteSignalingPlan) {};
  if (!answer_knock) answer_knock = [](Supervisor&, OpenedKnock) {};
  if (!interface_addrs)
    interface_addrs = [](std::uint16_t port) { return net::discovery::local_interface_addrs(port); };
}

std::shared_ptr<ArmContext> install_command_arms(Supervisor& supervisor, ArmSeams seams) {
  auto context = std::make_shared<ArmContext>();
  // Must come before the groups are installed: calling an empty std::function throws.
  seams.fill_defaults();
  context->seams = std::move(seams);
  install_connect_arms(supervisor, context);
  install_media_arms(supervisor, context);
  install_admin_arms(supervisor, context);
  install_update_arms(supervisor, context);
  install_direct_arms(supervisor, context);
  install_history_arms(supervisor, context);
  install_message_arms(supervisor, context);
  install_join_arms(supervisor, context);
  install_attachment_arms(supervisor, context);
  return context;
}

// Takes a snapshot of the current address and relay flag and leaves the decision to the discovery
// routine, which acts through the three hooks. The hooks hold the supervisor by reference, so it
// must outlive the await.
asio::awaitable<void> on_advertised_address_changed(Supervisor& s, core::SocketAddr address) {
  net::discovery::AdvertisementState state;
  state.advertised = s.advertised_addr();
  state.relay_capable = s.relay() ? 1 : 0;
  net::discovery::AdvertisementHooks hooks;
  // An address this node advertised before is still its own: nobody dials it.
  hooks.add_former_address = [&s](const core::SocketAddr& old) {
    // An address with port 0 cannot be dialed, so there is no need to remember it.
    if (old.port == 0) return;
    s.shared()->with([&](SupervisorShared& sh) { remember_own_address(sh.own_addresses, old); });
  };
  hooks.publish = [&s](const core::SocketAddr& next, bool) {
    // The switches come from the node's own environment lookup. The flag is set first, so
    // that a link that sees the new address sees its flag.
    s.set_relay(relay_flag(s.settings().env, next));
    s.advertised_watch().send(next);
  };
  hooks.send_event = [&s](core::SocketAddr next) -> asio::awaitable<void> {
    NodeEvent event = NodeEvent::AdvertisedAddressChanged{next};
    co_await s.event_sender().send(std::move(event));
  };
  co_await net::discovery::on_advertised_address_changed(state, hooks, address);
}

bool is_own_address(Supervisor& s, const ArmContext& context, const core::SocketAddr& address) {
  const auto listen = s.bind_addr();
  // Asked for before the lock is taken, so that listing the host's interfaces does not hold up
  // other users of the shared state.
  const auto interfaces = context.seams.interface_addrs(listen.port);
  // Former advertised addresses, and the addresses at which a handshake met this node.
  auto learned = s.shared()->with([](SupervisorShared& sh) {
    // Both lists are joined in a copy, so the comparison below needs no lock.
    auto out = sh.own_addresses;
    out.insert(out.end(), sh.known_own_addresses.begin(), sh.known_own_addresses.end());
    return out;
  });
  OwnAddresses own{s.advertised_addr(), listen, interfaces, learned};
  return is_own_address(address, own);
}

void schedule_peer_command(Supervisor& s, const PeerId& peer) {
  if (s.rendezvous().pipe_urls.empty()) return;
  auto commands = s.command_sender();
  // The task gets the command sender and the peer, not the supervisor. They are passed as
  // parameters because a coroutine keeps those in its frame, while captures would vanish with the
  // temporary lambda. Each call starts its own task, so two calls within the second post two
  // Knocks.
  asio::co_spawn(
      s.executor(),
      [](CommandSender commands, PeerId peer) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        SupervisorCommand knock = SupervisorCommand::Knock{peer};
        co_await commands.post(std::move(knock));
      }(std::move(commands), peer),
      asio::detached);
}

asio::awaitable<void> publish_relay_stats(Supervisor& s) {
  const auto now = s.settings().clock();
  co_await publish_relay_stats(*s.shared(), s.event_sender(), now);
}

// Reads the shared state directly, so the caller must hold its lock. For a direct target (A, B),
// local id A gives B, local id B gives A, and any other local id gives an empty list.
std::vector<PeerId> voice_target_peers(const SupervisorShared& shared,
                                       const crypto::VoiceTarget& target) {
  std::vector<PeerId> out;
  if (target.kind == crypto::VoiceTarget::Kind::Direct) {
    if (target.first == shared.local_id)
      out.push_back(target.second);
    else if (target.second == shared.local_id)
      out.push_back(target.first);
    return out;
  }
  auto peers = shared.hub_peers.peers(events::PeerScope::hub(target.first));
  out.assign(peers.begin(), peers.end());
  // The hub's record may include this node, which must not send voice to itself.
  std::erase(out, shared.local_id);
  std::sort(out.begin(), out.end());
  return out;
}

bool dialable_address(const core::SocketAddr& a) {
  if (a.port == 0) return false;
  if (a.is_v4()) {
    const auto o = a.v4_octets();
    if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
    if (o == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    if (o[0] >= 224 && o[0] <= 239) return false;  // multicast
    return true;
  }
  if (std::all_of(a.ip.begin(), a.ip.end(), [](std::uint8_t b) { return b == 0; })) return false;
  if (a.ip[0] == 0xff) return false;  // multicast
  // An IPv4-mapped address follows the IPv4 rules.
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), a.ip.begin()))
    return dialable_address(core::SocketAddr::v4({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port));
  return true;
}

}  // namespace vovere::supervisor
