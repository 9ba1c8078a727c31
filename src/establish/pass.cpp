/*
 * Does one tick's work of finding peers and opening paths to them. Sections that need the shared
 * state read or change it in a short step under its lock, carry plain results out (senders,
 * addresses, due punches), and post commands or send messages after the lock is released. Interval
 * timers and the LAN socket wrapper stay in EstablishState from one pass to the next, while the
 * NAT punch list belongs to the arms and has its own mutex. One monotonic reading drives the
 * interval timers; records and relay-coordinated punches go by the settings' clock.
 */
#include "establish/pass.hpp"

#include <algorithm>
#include <array>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "establish/state.hpp"
#include "net/discovery/lan_beacon.hpp"
#include "net/discovery/local_addresses.hpp"
#include "net/peer_addresses.hpp"
#include "net/runtime.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::establish {
namespace {

using log::kv;
namespace discovery = net::discovery;

std::optional<core::SocketAddr> from_endpoint(const asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return core::SocketAddr::v4(address.to_v4().to_bytes(), endpoint.port());
  auto v6 = address.to_v6();
  auto out = core::SocketAddr::v6(v6.to_bytes(), endpoint.port());
  out.scope_id = v6.scope_id();
  return out;
}

// Borrows the socket, which must outlive this wrapper. The receive buffer is reused from call to
// call, so each Datagram gets its own copy of the bytes.
class UdpLanSocket final : public LanSocket {
 public:
  explicit UdpLanSocket(asio::ip::udp::socket& socket) : socket_(socket) {}

  std::expected<void, std::string> send_to(core::ByteView bytes,
                                           const core::SocketAddr& to) override {
    std::error_code ec;
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address_v4(to.v4_octets()), to.port);
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), endpoint, 0, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  std::optional<Datagram> try_receive() override {
    std::error_code ec;
    if (socket_.available(ec) == 0 || ec) return std::nullopt;
    return receive_now();
  }

  asio::awaitable<std::optional<Datagram>> receive_for(std::chrono::milliseconds limit) override {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket_.get_executor(), limit);
    // Waits for readability instead of starting a receive, so when the timer wins, the cancelled
    // operation cannot have taken a datagram with it. Index 0 below means the socket wait finished
    // first; its error code is then checked too.
    auto waiting = socket_.async_wait(asio::socket_base::wait_read, net::use_tuple);
    auto outcome = co_await (std::move(waiting) || timer.async_wait(net::use_tuple));
    if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
    co_return receive_now();
  }

 private:
  // Both callers first make sure that something is queued, since on a blocking socket receive_from
  // would hold up the whole thread.
  std::optional<Datagram> receive_now() {
    std::error_code ec;
    buffer_.resize(discovery::kMaxBeaconBytes);
    asio::ip::udp::endpoint from;
    const auto n = socket_.receive_from(asio::buffer(buffer_), from, 0, ec);
    if (ec) return std::nullopt;
    auto source = from_endpoint(from);
    if (!source) return std::nullopt;
    return Datagram{core::Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n)),
                    *source};
  }

  asio::ip::udp::socket& socket_;
  core::Bytes buffer_;
};

}  // namespace

LanSighting lan_sighting_step(SupervisorShared& shared, const PeerId& node,
                              const std::optional<core::SocketAddr>& dial, std::uint64_t relay) {
  LanSighting seen;
  // Both answers are read before the insert below. After it, a first sighting with a dial address
  // would find itself in the routing table, and handle_beacon would not dial the peer. Connected
  // here means that a peer record exists.
  seen.connected = shared.peer_records.contains(node);
  seen.in_routing_table = shared.discovery.routing.find(node) != nullptr;
  if (dial) shared.discovery.routing.insert(node, *dial);
  // An unauthenticated beacon sets only the peer table's relay value: which peers relay for
  // this node comes from their own links.
  if (auto* record = shared.peer_records.get(node)) {
    if (relay != 0)
      record->flags |= static_cast<std::uint8_t>(net::kCapabilityRelay);
    else
      record->flags &= static_cast<std::uint8_t>(~net::kCapabilityRelay);
  }
  return seen;
}

namespace {

std::vector<HubId> joined_hubs(Supervisor& s) {
  std::vector<HubId> hubs;
  for (const auto& hub : s.node()->list_hubs()) hubs.push_back(hub.hub_id);
  return hubs;
}

// One hole-punch attempt, without fallbacks.
void post_punch(Supervisor& s, const core::SocketAddr& addr, const PeerId& peer) {
  (void)s.command_sender().try_post(
      command::ConnectToAddress{addr, peer, 0, storage::PeerPathKind::HolePunch});
}

asio::awaitable<void> lan_section(Supervisor& s, EstablishState& state,
                                  const std::vector<HubId>& hubs, std::uint64_t now_ms) {
  if (!state.lan_opened) {
    // Set before the checks, so the opening is tried once: with port 0, a loopback bind or no
    // socket, LAN discovery stays off for the life of this state.
    state.lan_opened = true;
    const bool runs = lan_discovery_runs(s.settings().lan_port, s.bind_addr());
    auto* socket = runs ? s.lan_socket() : nullptr;
    if (socket) {
      LanDiscovery lan;
      lan.socket = udp_lan_socket(*socket);
      lan.node_id = s.local_id();
      lan.quic_port = s.bind_addr().port;
      lan.tcp_port = s.bind_addr().port;
      state.lan.emplace(std::move(lan));
    }
  }
  if (!state.lan) co_return;
  auto& lan = *state.lan;
  lan.relay = s.relay() ? 1 : 0;
  lan.peers.expire(now_ms);
  LanPassInputs in;
  in.hubs = hubs;
  in.now_ms = now_ms;
  in.commands = s.command_sender();
  auto shared = s.shared();
  in.shared = [shared](const PeerId& node, const std::optional<core::SocketAddr>& dial, std::uint64_t relay) {
    // The lock is taken per beacon and never held across the section's waits for datagrams.
    return shared->with([&](SupervisorShared& sh) { return lan_sighting_step(sh, node, dial, relay); });
  };
  co_await lan_discovery_section(lan, std::move(in));
}

void peer_records_section(Supervisor& s, EstablishState& state, std::uint64_t now_ms) {
  if (!interval_due(state.last_peer_records_ms, now_ms, kPeerRecordsIntervalMs)) return;
  // The senders are copied out so that the sends below run without the shared lock.
  auto senders = s.shared()->with([](SupervisorShared& sh) {
    std::vector<ChannelSender<net::PeerMessage>> out;
    for (const auto& [peer, entry] : sh.connections) out.push_back(entry.sender);
    return out;
  });
  for (const auto& sender : senders) (void)sender.try_send(net::PeerMessage::PeerRecordsRequest{});
  // Advanced even when nobody is connected or a send is refused; the next requests then wait the
  // full 15 s.
  state.last_peer_records_ms = now_ms;
}

// One further attempt for every relay-coordinated entry whose peer candidates are known. A
// pick that is one of the node's own two addresses counts as an attempt and queues nothing.
void relay_punch_section(Supervisor& s) {
  const std::uint64_t now = s.settings().clock();
  const auto advertised = s.advertised_addr();
  const auto bound = s.bind_addr();
  auto due = s.shared()->with([&](SupervisorShared& sh) {
    std::vector<DuePunch> out;
    sh.relay.forwarding.hole_punch.for_each([&](net::relay::HolePunchEntry& entry) {
      const PeerId peer = entry.peer_id;
      // Entries skipped here, or by the next two tests, keep their attempt count; only a picked
      // address uses one up.
      if (entry.state != net::relay::HolePunchState::RemoteKnown || sh.connections.contains(peer))
        return;
      if (entry.timed_out(now) || entry.out_of_attempts()) return;
      auto next = entry.next_remote();
      if (!next) return;
      entry.attempts += 1;
      if (*next == advertised || *next == bound) return;
      out.push_back(DuePunch{*next, peer});
    });
    // Called after the walk but under the same lock, so whatever it changes cannot disturb the
    // iteration.
    s.seams().expire_hole_punches(sh, now);
    return out;
  });
  for (const auto& punch : due) post_punch(s, punch.addr, punch.peer);
}

void dht_section(Supervisor& s, EstablishState& state, const std::vector<HubId>& hubs,
                 std::uint64_t now_ms) {
  // A changed advertised address clears the timer, so the presence record with the new address
  // goes out in this pass and not up to 30 s later.
  if (s.advertised_addr() != state.upkeep_advertised) {
    state.upkeep_advertised = s.advertised_addr();
    state.last_dht_upkeep_ms.reset();
  }
  if (!interval_due(state.last_dht_upkeep_ms, now_ms, kDhtUpkeepIntervalMs)) return;
  const auto own = discovery::local_endpoint_candidates(s.advertised_addr(), s.bind_addr(),
                                                        s.arms()->seams.interface_addrs);
  const std::uint64_t now_unix_ms = s.settings().clock();
  auto upkeep = s.shared()->with(
      [&](SupervisorShared& sh) { return dht_upkeep_step(sh, hubs, own, now_unix_ms); });
  for (const auto& [addr, peer] : upkeep.dials)
    (void)s.command_sender().try_post(
        command::ConnectToAddress{addr, peer, command::kRecordConnectFlag});
  for (auto& [sender, messages] : upkeep.sends) {
    for (auto& message : messages) (void)sender.try_send(std::move(message));
  }
  state.last_dht_upkeep_ms = now_ms;
}

void nat_punch_section(Supervisor& s) {
  auto& context = *s.arms();
  std::vector<DuePunch> due;
  std::vector<PeerId> peers;
  {
    // The punch mutex and the shared lock are never held together here: the peers are copied out,
    // looked up under the shared lock, and the linked ones erased under a fresh punch lock. The
    // list may change in between, so erasing goes by peer and not by position.
    std::lock_guard lock(context.punch_mutex);
    due = nat_punch_step(context.punch_list, std::chrono::steady_clock::now());
    for (const auto& entry : context.punch_list) peers.push_back(entry.peer);
  }
  auto linked = s.shared()->with([&](SupervisorShared& sh) {
    std::vector<PeerId> out;
    for (const auto& peer : peers)
      if (sh.connections.contains(peer)) out.push_back(peer);
    return out;
  });
  if (!linked.empty()) {
    std::lock_guard lock(context.punch_mutex);
    std::erase_if(context.punch_list, [&](const NatPunchEntry& e) {
      return std::find(linked.begin(), linked.end(), e.peer) != linked.end();
    });
  }
  for (const auto& punch : due) {
    log::get("vovere::supervisor")
        ->debug("NAT punch retry {} {}", kv("addr", punch.addr.to_string()),
                kv("peer", core::to_hex(punch.peer)));
    post_punch(s, punch.addr, punch.peer);
  }
}

}  // namespace

std::unique_ptr<LanSocket> udp_lan_socket(asio::ip::udp::socket& socket) {
  return std::make_unique<UdpLanSocket>(socket);
}

bool lan_discovery_runs(std::uint16_t lan_port, const core::SocketAddr& bound) {
  return lan_port != 0 && !net::is_loopback(bound);
}

// Compares whole seconds. With a 15'000 ms interval and a last run at 1'000, a now of 15'999 gives
// 14 and is not due, while 16'000 gives 15 and is. An interval below 1'000 ms rounds down to 0 and
// is due at once.
bool interval_due(const std::optional<std::uint64_t>& last_ms, std::uint64_t now_ms,
                  std::uint64_t interval_ms) {
  if (!last_ms) return true;
  if (now_ms < *last_ms) return false;
  return (now_ms - *last_ms) / 1000 >= interval_ms / 1000;
}

namespace {

// Addresses a peer-fed record may make this node dial: none of its own, and none that reach
// no remote host.
bool dialable_record_addr(const core::SocketAddr& a, const SupervisorShared& sh,
                          const std::vector<net::EndpointCandidate>& own) {
  if (a.port == 0) return false;
  if (a.is_v4()) {
    const auto o = a.v4_octets();
    // Private ranges such as 10.x and 192.168.x pass, so hub members on the same local network
    // stay dialable.
    if (o[0] == 0 || o[0] == 127 || o[0] >= 224)
      return false;  // unspecified, loopback, multicast, broadcast
  } else {
    const std::array<std::uint8_t, 16> zero{};
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    if (a.ip == zero || a.ip == loopback || a.ip[0] == 0xff) return false;
    // IPv4-mapped addresses are judged as IPv4.
    const bool mapped =
        std::all_of(a.ip.begin(), a.ip.begin() + 10, [](auto b) { return b == 0; }) &&
        a.ip[10] == 0xff && a.ip[11] == 0xff;
    if (mapped && (a.ip[12] == 0 || a.ip[12] == 127 || a.ip[12] >= 224)) return false;
  }
  // The port counts too: this node's own IP with another port passes, which leaves another node
  // behind the same address reachable. The scope id is not compared.
  const auto same_host = [&](const core::SocketAddr& b) {
    return b.ip == a.ip && b.port == a.port;
  };
  for (const auto& c : own)
    if (same_host(c.addr)) return false;
  for (const auto& b : sh.own_addresses)
    if (same_host(b)) return false;
  for (const auto& b : sh.known_own_addresses)
    if (same_host(b)) return false;
  return true;
}

}  // namespace

DhtUpkeep dht_upkeep_step(SupervisorShared& sh, const std::vector<HubId>& hubs,
                          const std::vector<net::EndpointCandidate>& own,
                          std::uint64_t now_unix_ms) {
  DhtUpkeep out;
  const std::uint64_t now_secs = now_unix_ms / 1000;
  // The own id comes first, then the hubs. Two hubs make 3 keys, so 3 records are stored here and
  // each connection is sent 6 messages: 3 FindValue and 3 Store.
  std::vector<core::Id32> keys{sh.local_id};
  keys.insert(keys.end(), hubs.begin(), hubs.end());
  std::vector<net::DhtRecord> published;
  for (const auto& key : keys) {
    net::DhtRecord record{key, discovery::encode_presence_value(own, now_unix_ms), sh.local_id,
                          now_secs, kPresenceTtlSecs};
    sh.discovery.records.put(record);
    published.push_back(std::move(record));
  }
  // The walk ends at the pass's dial cap; each record's addresses were read when it was stored.
  for (const auto& hub : hubs) {
    if (out.dials.size() >= kMostUpkeepDials) break;
    const auto records = sh.discovery.records.get(hub);
    // Read in parallel with `records`: index i must mean the same record in both, so nothing may
    // change the store between the two calls.
    const auto dial_addrs = sh.discovery.records.dial_addrs(hub);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (out.dials.size() >= kMostUpkeepDials) break;
      if (dial_addrs[i].empty()) continue;
      const auto& record = records[i];
      // The own presence record was put under this hub just above, so the walk meets it here and
      // must pass over it.
      if (record.publisher == sh.local_id || sh.connections.contains(record.publisher)) continue;
      std::size_t of_record = 0;
      for (const auto& addr : dial_addrs[i]) {
        if (out.dials.size() >= kMostUpkeepDials) break;
        // Refused addresses do not count towards the 8. Four records with 8 usable addresses each
        // fill the pass's 32, and later records and hubs get no dials this time.
        if (of_record >= kMostDialsPerRecord || !dialable_record_addr(addr, sh, own)) continue;
        out.dials.emplace_back(addr, record.publisher);
        ++of_record;
      }
    }
  }
  sh.discovery.records.expire(now_secs);
  std::vector<net::PeerMessage> messages;
  for (const auto& key : keys)
    messages.push_back(net::PeerMessage::Dht{net::dht_message::FindValue{key}});
  for (const auto& record : published)
    messages.push_back(net::PeerMessage::Dht{net::dht_message::Store{record}});
  for (const auto& [peer, entry] : sh.connections) {
    for (const auto& key : keys) {
      sh.discovery.asked(peer, key, now_unix_ms);
      // Inside the key loop on purpose: one Store message goes out per key, so one Store ask is
      // noted per key.
      sh.discovery.asked(peer, supervisor::DiscoveryTables::Ask::Store, now_unix_ms);
    }
    out.sends.emplace_back(entry.sender, messages);
  }
  return out;
}

std::vector<DuePunch> nat_punch_step(std::vector<NatPunchEntry>& list,
                                     std::chrono::steady_clock::time_point now) {
  auto ms = [](std::chrono::steady_clock::time_point t) {
    const auto count =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The steady clock's epoch is unspecified, so a negative count is possible; cast to unsigned
    // it would become a huge time, hence the floor at 0.
    return count > 0 ? static_cast<std::uint64_t>(count) : std::uint64_t{0};
  };
  std::vector<DuePunch> due;
  std::erase_if(list, [&](NatPunchEntry& e) {
    const PunchTarget target{e.addresses,        e.address,    e.peer,    ms(e.started),
                             ms(e.last_attempt), e.next_index, e.attempts};
    // retain_punch_target reports in two ways: false drops the entry, and an addition to `due`
    // means that it is to be punched now. Comparing sizes tells a punched entry from one that is
    // merely kept, and only the former has its time, attempt count and index advanced.
    const auto before = due.size();
    if (!retain_punch_target(target, ms(now), due)) return true;
    if (due.size() > before) {
      e.last_attempt = now;
      e.attempts += 1;
      // Goes round the addresses: with 3 of them, index 2 is followed by 0. The test for empty
      // avoids a modulo by zero.
      if (!e.addresses.empty()) e.next_index = (e.next_index + 1) % e.addresses.size();
    }
    return false;
  });
  return due;
}

asio::awaitable<void> lan_beacon_and_punch_pass(Supervisor& s, EstablishState& state) {
  // Taken once, before the LAN section, which can wait 4 × 50 = 200 ms in all. The later timers
  // run on this slightly older reading, so one pass has one time. `s` and `state` are held by
  // reference across that wait and must outlive it.
  const std::uint64_t now_ms = monotonic_ms();
  const auto hubs = joined_hubs(s);
  co_await lan_section(s, state, hubs, now_ms);
  peer_records_section(s, state, now_ms);
  relay_punch_section(s);
  dht_section(s, state, hubs, now_ms);
  nat_punch_section(s);
}

}  // namespace vovere::establish
