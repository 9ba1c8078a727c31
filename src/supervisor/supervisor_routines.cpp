#include "supervisor/supervisor_routines.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "hub_rules/bodies.hpp"
#include "supervisor/reconnect_targets.hpp"

namespace vovere::supervisor {

bool is_unspecified(const core::SocketAddr& given) {
  const auto addr = given.unmapped();
  return std::all_of(addr.ip.begin(), addr.ip.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_loopback(const core::SocketAddr& given) {
  const auto addr = given.unmapped();
  if (addr.is_v4()) return addr.ip[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (addr.ip[i] != 0) return false;
  return addr.ip[15] == 1;
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vovere::supervisor"); }

}  // namespace

bool usable_candidate_address(const core::SocketAddr& address) {
  return address.port != 0 && !is_unspecified(address) && !is_loopback(address);
}

bool dialable_offered_address(const core::SocketAddr& given, bool loopback_ok) {
  // A mapped address is judged as the IPv4 address it maps.
  const auto address = given.unmapped();
  if (address.port == 0 || is_unspecified(address)) return false;
  if (address.is_v4()) {
    if (address.ip[0] >= 224 && address.ip[0] <= 239) return false;  // multicast
    if (address.v4_octets() == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  } else if (address.ip[0] == 0xff) {
    return false;  // multicast
  }
  return loopback_ok || !is_loopback(address);
}

std::uint16_t interface_candidate_port(const core::SocketAddr& advertised,
                                       const core::SocketAddr& listen) {
  return listen.port != 0 ? listen.port : advertised.port;
}

std::vector<AddressCandidate> local_address_candidates(const core::SocketAddr& advertised,
                                                       const core::SocketAddr& listen,
                                                       std::span<const core::SocketAddr> interface_addrs,
                                                       const GlobalAddressTest& is_global_addr) {
  std::vector<AddressCandidate> out;
  auto offer = [&](const core::SocketAddr& address, std::uint32_t priority, bool is_global) {
    if (!usable_candidate_address(address)) return;
    const bool taken = std::any_of(out.begin(), out.end(), [&](const AddressCandidate& c) {
      return same_socket_addr(c.addr, address);
    });
    if (!taken) out.push_back(AddressCandidate{address, priority, is_global});
  };
  const bool global = is_global_addr && is_global_addr(advertised);
  offer(advertised, global ? kGlobalAdvertisedPriority : kOtherPriority, global);
  offer(listen, kOtherPriority, false);
  for (const auto& address : interface_addrs) offer(address, kInterfacePriority, false);
  sort_candidates_by_priority(out);
  return out;
}

std::vector<AddressCandidate> candidates_from_addresses(std::span<const core::SocketAddr> addresses) {
  std::vector<AddressCandidate> out;
  out.reserve(addresses.size());
  const std::uint64_t n = addresses.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t priority = (n - i) * 10;
    out.push_back(AddressCandidate{
        addresses[i],
        static_cast<std::uint32_t>(std::min<std::uint64_t>(priority, std::numeric_limits<std::uint32_t>::max())),
        true});
  }
  return out;
}

std::vector<core::SocketAddr> candidate_addresses(const core::SocketAddr& primary,
                                                  std::span<const core::SocketAddr> others) {
  std::vector<core::SocketAddr> out{primary};
  for (const auto& address : others) {
    if (!usable_candidate_address(address)) continue;
    const bool known = std::any_of(out.begin(), out.end(),
                                   [&](const auto& a) { return same_socket_addr(a, address); });
    if (!known) out.push_back(address);
  }
  return out;
}

bool is_own_address(const core::SocketAddr& address, const OwnAddresses& own) {
  auto in = [&](std::span<const core::SocketAddr> list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& a) { return same_socket_addr(a, address); });
  };
  if (same_socket_addr(address, own.advertised) || same_socket_addr(address, own.listen)) return true;
  if (address.port == own.listen.port && (is_loopback(address) || in(own.interfaces))) return true;
  return in(own.learned);
}

std::uint64_t expiry_or_default(std::optional<std::uint64_t> expiry, std::uint64_t now_ms) {
  return expiry ? *expiry : now_ms + kDefaultInviteLifetimeMs;
}

bool deadline_passed(std::optional<std::uint64_t> deadline, std::uint64_t now_ms) {
  return deadline && now_ms >= *deadline;
}

std::vector<HubId> hubs_of_active_member(app::Node& node, const PeerId& peer) {
  // One hold of the hubs lock (the handshake asks twice): the held hubs, joined first.
  const PeerId self = node.identity_id();
  std::vector<std::pair<std::uint64_t, HubId>> found;
  (void)node.for_each_hub_ledger([&](const HubId& hub, sync::HubLedger& ledger) {
    const auto own = ledger.state.members.find(self);
    if (own == ledger.state.members.end()) return;
    if (ledger.state.is_member(peer) && !ledger.state.is_banned(peer))
      found.emplace_back(own->second.joined_at, hub);
  });
  std::sort(found.begin(), found.end());
  std::vector<HubId> out;
  out.reserve(found.size());
  for (const auto& entry : found) out.push_back(entry.second);
  return out;
}

core::ByteArray<51> relay_hub_context(const HubId& hub_id) {
  core::ByteArray<51> out{};
  std::copy(kRelayHubLabel.begin(), kRelayHubLabel.end(), out.begin());
  std::copy(hub_id.begin(), hub_id.end(), out.begin() + kRelayHubLabel.size());
  return out;
}

std::optional<std::string> unsupported_codec_error(std::uint8_t codec, bool screen_share) {
  if (codec == 1) return std::nullopt;
  std::string name;
  switch (codec) {
    case 0: name = "Raw"; break;
    case 2: name = "Vp9"; break;
    case 3: name = "Av1"; break;
    default: name = std::to_string(codec); break;
  }
  return fmt::format("Unsupported remote {} codec {}; VP8 is required for this build.",
                     screen_share ? "screen share" : "video", name);
}

std::optional<PeerId> decode_ban_details(const events::EventEnvelope& event) {
  if (event.event_type != events::EventType::MemberBan) return std::nullopt;
  auto body = hub_rules::decode_member_ban(event.body);
  if (!body) return std::nullopt;
  return body->member_id;
}

std::string relay_failure_text(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string(kNoRelayReachedTarget);
}

std::string text_or_unknown(const std::optional<std::string>& text) {
  return text ? *text : std::string("unknown");
}

std::string hub_ids_text(app::Node& node) {
  std::vector<std::string> ids;
  if (!node.for_each_hub_ledger([&](const HubId& id, sync::HubLedger&) { ids.push_back(core::to_hex(id)); }))
    return "error";
  return fmt::format("{}", fmt::join(ids, ", "));
}

bool event_in_any_hub(app::Node& node, const events::EventId& id) {
  bool found = false;
  (void)node.for_each_hub_ledger([&](const HubId&, sync::HubLedger& ledger) {
    found = found || ledger.dag.contains(id);
  });
  return found;
}

std::vector<core::Id32> ids_except(const core::KeyedSet<core::Id32>& ids, const core::Id32& except) {
  std::vector<core::Id32> out;
  out.reserve(std::max<std::size_t>(ids.size(), 4));
  for (const auto& id : ids) {
    if (id != except) out.push_back(id);
  }
  return out;
}

std::vector<std::pair<PeerId, crypto::SecretKey>> media_roots_for_peers(
    std::span<const PeerId> peers, crypto::MediaRootTables& tables,
    const std::function<std::optional<std::uint64_t>(const PeerId&)>& current_link,
    const PeerId& local_id, const crypto::PeerAgreement& dh_with_peer_encryption_key) {
  std::vector<std::pair<PeerId, crypto::SecretKey>> out;
  for (const auto& peer : peers) {
    auto root = crypto::relay_media_root_for_peer(tables, current_link(peer), local_id, peer,
                                                  dh_with_peer_encryption_key);
    if (root) out.emplace_back(peer, std::move(*root));
  }
  return out;
}

void remove_own_addresses(std::vector<core::SocketAddr>& addresses,
                          std::span<const core::SocketAddr> own) {
  std::erase_if(addresses, [&](const core::SocketAddr& a) {
    return std::any_of(own.begin(), own.end(), [&](const auto& o) { return same_socket_addr(a, o); });
  });
}

void remove_text(std::vector<std::string>& texts, std::string_view text) {
  std::erase_if(texts, [&](const std::string& t) { return t == text; });
}

void log_upnp_mapped(const core::SocketAddr& external) {
  logger()->info("UPnP: port mapped \u2014 direct connections will work {}",
                 log::kv("external", external.to_string()));
}

void log_upnp_unavailable() { logger()->debug("UPnP port mapping not available"); }

}  // namespace vovere::supervisor
