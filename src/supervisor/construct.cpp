// Supervisor construction: identity, database, blob store, node, announcement, transports,
// advertised address and relay flag, LAN socket, held messages, shared state, channels,
// discovery watch and tasks, settings migration and rendezvous endpoints.
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

#include "core/log.hpp"
#include "crypto/identity.hpp"
#include "crypto/secret.hpp"
#include "net/discovery/local_addresses.hpp"
#include "net/net_error.hpp"
#include "net/runtime.hpp"
#include "storage/blob_store.hpp"
#include "storage/db.hpp"
#include "storage/preferences.hpp"
#include "storage/store_forward.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/construct_steps.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace fs = std::filesystem;
using Result = std::expected<std::unique_ptr<Supervisor>, std::string>;

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}

// Clearing a string only sets its length to zero and leaves the characters in its buffer, so the
// bytes are overwritten first.
void wipe_text(std::string& text) {
  crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

}  // namespace

// ---- candidate ports ----

std::optional<std::uint16_t> parse_listen_port(std::string_view text) {
  // A fixed ASCII set, unlike std::isspace, depends on no locale and takes negative char values
  // without trouble.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // One plus sign goes, and the digit check below then refuses what may not follow it: " +8080\n"
  // gives 8080, while "++8080", "+ 8080" and "-1" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // All the text must be used up, so "80x" fails because parsing stops at the x. 65536 does not
  // fit the 16-bit type and comes back as an error, and 0 is refused because binding to it would
  // mean a port of the system's choice.
  if (ec != std::errc{} || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

// bind_transports takes the first candidate that binds, so the order is a preference: the port of
// an earlier run comes first and a restart can keep it. A missing or unparsable file only drops
// that entry. A configured port gets no substitutes, so failing to bind it is reported to the
// caller.
std::vector<std::uint16_t> candidate_ports(std::uint16_t configured, const fs::path& data_dir) {
  if (configured != 0) return {configured};
  std::vector<std::uint16_t> out;
  std::ifstream in(data_dir / kListenPortFile, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto port = parse_listen_port(text.str())) out.push_back(*port);
  }
  // Seeded once per thread, so repeated calls continue one sequence and calls on different threads
  // share no generator state.
  thread_local std::mt19937 random{std::random_device{}()};
  for (int i = 0; i < 64; ++i) {
    const auto value = static_cast<std::uint32_t>(random());
    // The shift leaves the top 14 of 32 bits, 0 to 16383, and the OR adds 49152, so the result
    // lies in 49152 to 65535. For example 0x12345678 >> 18 is 0x48D, which becomes 0xC48D, port
    // 50317. Repeated values are not filtered out; they only cost another attempt.
    out.push_back(static_cast<std::uint16_t>((value >> 18) | 0xC000));
  }
  out.push_back(0);
  return out;
}

// ---- transports ----

namespace {

// The local address is read back from the bound socket, so its port is the real one even when port
// 0 was asked for.
struct BoundTcp {
  asio::ip::tcp::acceptor acceptor;
  core::SocketAddr local;
};

// The steps share one error code and each runs only while it is clear, so the first failure skips
// the rest and is the one reported. On failure the local acceptor closes itself when it goes out
// of scope.
std::expected<BoundTcp, std::string> bind_tcp(asio::any_io_executor executor,
                                              const core::SocketAddr& addr) {
  asio::ip::tcp::acceptor acceptor(executor);
  const auto endpoint = net::to_tcp_endpoint(addr);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // The option has to be set between open and bind: it needs an open socket, and it affects the
  // bind that follows.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  asio::ip::tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(net::NetError::io(ec).display());
  return BoundTcp{std::move(acceptor), net::from_endpoint(local)};
}

}  // namespace

// For each candidate the TCP listener is bound first and QUIC then has to get the same port number
// on UDP; a candidate counts only when both succeed. The two executors stay separate so that each
// listener's handlers run on the one it was given.
std::expected<BoundTransports, std::string> bind_transports(
    asio::any_io_executor executor, asio::any_io_executor quic_executor,
    const core::SocketAddr& listen, const std::vector<std::uint16_t>& ports,
    const net::QuicSettings& quic_settings) {
  // Each failure overwrites the one before, so the caller sees the reason of the last attempt. It
  // stays empty only when the candidate list is empty, and the general text at the end covers that
  // case.
  std::optional<std::string> last_error;
  // Port 0 may need a few rounds: the port the system gives TCP can be taken for UDP.
  constexpr int kZeroPortRounds = 16;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Trying a fixed port again straight away would ask for the same one, while every round with
    // port 0 lets the system pick anew.
    const int rounds = ports[i] == 0 ? kZeroPortRounds : 1;
    for (int round = 0; round < rounds; ++round) {
      core::SocketAddr addr = listen;
      addr.port = ports[i];
      auto tcp = bind_tcp(executor, addr);
      if (!tcp) {
        last_error = "failed to bind TCP/TLS transport: " + tcp.error();
        // This leaves the rounds, not the candidates: the next port in the list is tried, and for
        // port 0 a failed TCP bind uses no further rounds.
        break;
      }
      auto tcp_tls = net::tcp_tls_setup();
      if (!tcp_tls) {
        last_error = "failed to bind TCP/TLS transport: " + tcp_tls.error().display();
        break;
      }
      log::get("vovere_net::tcp_transport")
          ->info("TCP/TLS transport bound {}", log::kv("local_addr", tcp->local.to_string()));
      // QUIC always shares the TCP listener's bound port.
      core::SocketAddr quic_addr = tcp->local;
      auto quic_tls = net::quic_tls_setup();
      std::optional<net::NetError> quic_error;
      std::optional<net::QuicEndpoint> endpoint;
      // A failed TLS setup and a failed UDP bind are gathered in one error, so both release the
      // TCP listener and move on in the same way below.
      if (!quic_tls) {
        quic_error = quic_tls.error();
      } else {
        auto bound = net::QuicEndpoint::bind(quic_executor, quic_addr, quic_tls->server,
                                             quic_tls->client, quic_settings);
        if (bound) {
          endpoint.emplace(std::move(*bound));
        } else {
          quic_error = bound.error();
        }
      }
      if (quic_error) {
        slog()->warn("UDP port taken; trying another {} {}", log::kv("port", tcp->local.port),
                     log::kv("error", quic_error->display()));
        last_error = "failed to bind QUIC transport: " + quic_error->display();
        std::error_code ignored;
        tcp->acceptor.close(ignored);
        // With a fixed port the rounds are used up and the next candidate follows. With port 0
        // another round starts: if the system gave TCP 50001 but UDP 50001 is taken, the listener
        // on 50001 is closed and a new port is requested.
        continue;
      }
      log::get("vovere_net::transport")
          ->info("QUIC transport bound {}",
                 log::kv("local_addr", endpoint->local_addr().to_string()));
      return BoundTransports{std::move(tcp->acceptor), tcp->local, std::move(*tcp_tls),
                             std::move(*endpoint), std::move(*quic_tls)};
    }
  }
  return std::unexpected(last_error.value_or("failed to bind transports"));
}

// ---- advertised address and relay flag ----

core::SocketAddr advertised_address(const std::optional<core::SocketAddr>& configured,
                                    const core::SocketAddr& listen, const core::SocketAddr& bound,
                                    const AddressLookups& lookups) {
  // A wildcard address names no host that a peer could dial, so a configured one is treated as if
  // none had been given and the choice falls through to the listen address and the lookups.
  if (configured && !is_unspecified(*configured)) {
    core::SocketAddr out = *configured;
    // Port 0 in the configured address stands for the port in use: with 50317 bound, the
    // configured IP is advertised with 50317. A non-zero port is kept even when it differs from
    // the bound one, as behind a port forwarding.
    if (out.port == 0) out.port = bound.port;
    return out;
  }
  // The bound address is returned rather than the listen address because listen may still carry
  // port 0.
  if (!is_unspecified(listen)) return bound;
  if (auto route = lookups.default_route()) {
    core::SocketAddr out = *route;
    // The lookup is used for its IP only; its port says nothing about the listener.
    out.port = bound.port;
    return out;
  }
  for (const auto& addr : lookups.interface_addrs(bound.port)) {
    if (!is_loopback(addr)) return addr;
  }
  // Last resort when no lookup yields an address: it can be reached from this machine only, but
  // the caller still gets an address with a usable port.
  return core::SocketAddr::v4({127, 0, 0, 1}, bound.port);
}

bool relay_flag(const EnvLookup& env, const core::SocketAddr& advertised) {
  // An unset variable reaches flag_value as nullopt, not as empty text, so the two can be told
  // apart there. The local value keeps the characters alive while the view to them is in use.
  auto flag = [&](std::string_view name) {
    auto value = env(name);
    return net::discovery::flag_value(value ? std::optional<std::string_view>(*value)
                                            : std::nullopt);
  };
  net::discovery::RelaySwitches switches;
  switches.relay_enabled = flag("VOVERE_RELAY_ENABLED");
  switches.volunteer_relay = flag("VOVERE_VOLUNTEER_RELAY");
  switches.relay_disabled = flag("VOVERE_RELAY_DISABLED");
  // The advertised address takes part in the decision, so it has to be settled before relay_flag
  // is called.
  return net::discovery::relay_capable_for(switches, advertised);
}

// The lookups are passed to advertised_address as functions, so they run only when the earlier
// choices did not decide. A default-route lookup without a result becomes nullopt, which sends the
// search on to the interfaces.
AddressLookups AddressLookups::system() {
  return AddressLookups{
      [] {
        auto addr = net::discovery::default_route_interface_addr();
        return addr ? std::optional<core::SocketAddr>(*addr) : std::nullopt;
      },
      [](std::uint16_t port) { return net::discovery::local_interface_addrs(port); },
  };
}

// ---- settings migration ----

void add_default_endpoints_once(storage::Database& db, const storage::StorageKey& key,
                                std::uint64_t now_ms) {
  auto flag = storage::load_app_setting(db, storage::kEndpointsAddedKey);
  // Two layers: the outer one tells whether the read worked, the inner one whether the marker
  // exists. A failed read stops here too, since nothing is known about an earlier run.
  if (!flag || *flag) return;
  auto stored = storage::load_app_setting(db, storage::kAppPreferencesKey);
  if (!stored) return;
  // A profile without stored preferences has nothing to merge into and goes straight to writing
  // the marker. Preferences that cannot be read or decoded end the function without it, so they
  // stay untouched and a later start tries again.
  if (*stored) {
    auto preferences =
        storage::decode_app_preferences(key, storage::kAppPreferencesKey, (*stored)->value);
    if (!preferences) return;
    for (auto& endpoint : storage::default_relay_endpoints()) {
      // Entries are matched by URL alone, so one the user already has keeps its place and its
      // other fields, and running this again adds no duplicates.
      const bool present =
          std::any_of(preferences->relay_endpoints.begin(), preferences->relay_endpoints.end(),
                      [&](const storage::RelayEndpoint& e) { return e.url == endpoint.url; });
      if (!present) preferences->relay_endpoints.push_back(std::move(endpoint));
    }
    // The preferences are saved before the marker. A failure or a crash in between leaves the
    // marker unset and the step is repeated at the next start; the other order could mark the work
    // done without the endpoints stored.
    if (auto saved = storage::persist_app_preferences(db, key, *preferences); !saved) {
      slog()->warn("failed to add the default rendezvous endpoints to the stored preferences {}",
                   log::kv("error", saved.error().full_text()));
      return;
    }
  }
  auto written = storage::save_app_setting(
      db, storage::StoredAppSetting{std::string(storage::kEndpointsAddedKey),
                                    static_cast<std::int64_t>(now_ms), core::Bytes{1}});
  // A lost marker only means that the merge runs again at the next start, so the result is
  // dropped.
  static_cast<void>(written);
}

// ---- construction ----

Supervisor::Supervisor(asio::any_io_executor executor)
    : executor_(executor),
      loop_strand_(asio::make_strand(executor)),
      quic_strand_(asio::make_strand(executor)),
      tcp_strand_(asio::make_strand(executor)) {}

// This also runs on a half-built object when create returns early with an error, which is why the
// waker, the listeners and the kept database are checked before use.
Supervisor::~Supervisor() {
  // Tasks still running (a hub join, say) find it gone from here on.
  life_->end();
  if (stop_knock_follower_) stop_knock_follower_();
  crypto::wipe(storage_key_);
  command_rx_.close();
  media_rx_.close();
  if (waker_) waker_->close();
  // The listeners are closed on the strands their acceptors run on: run() may have left an
  // acceptor resuming there, and neither object may be touched from two threads.
  if (tcp_) {
    // The handler owns a share of the acceptor, so it can run after this object is gone.
    asio::post(tcp_strand_, [acceptor = tcp_] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }
  if (quic_) asio::post(quic_strand_, [endpoint = quic_] { endpoint->close(); });
  // Waits for the file work already running, so that none of it is left on the pool's threads when
  // the members are destroyed.
  file_pool_->join();
  // Writes still in flight after this use connections of their own.
  if (kept_database_) kept_database_->close();
}

// The endpoint exists only once create has bound the transports, so this needs a fully constructed
// supervisor.
core::SocketAddr Supervisor::quic_addr() const {
  return quic_->local_addr();
}

// The steps build on each other and their order matters: the storage key comes from the identity,
// the announcement needs the node, and the address choice needs the bound port. Any co_return with
// an error destroys the partly built supervisor, whose destructor releases what was opened so far.
asio::awaitable<Result> Supervisor::create(asio::any_io_executor executor, SupervisorConfig config,
                                           SupervisorSeams seams) {
  // The password and recovery credentials are wiped on every way out.
  struct WipeSecrets {
    // Refers to the coroutine's own parameter, which lives in its frame and outlasts this local.
    SupervisorConfig& config;
    ~WipeSecrets() {
      wipe_text(config.identity_password);
      if (config.recovery_import) {
        wipe_text(config.recovery_import->user_name);
        wipe_text(config.recovery_import->password);
        config.recovery_import.reset();
      }
    }
  } wipe_secrets{config};

  auto log = slog();
  // Done before the seams are moved into the supervisor, because later steps call the STUN, UPnP
  // and endpoint-list functions without checking them.
  seams.fill_defaults();
  std::unique_ptr<Supervisor> sup(new Supervisor(executor));
  sup->settings_ = std::make_shared<const SupervisorSettings>(config.settings);
  const SupervisorSettings& settings = *sup->settings_;
  sup->frame_budget_ = net::FrameBudget::make(settings.frame_budget);
  sup->seams_ = std::move(seams);
  sup->data_dir_ = config.data_dir;
  const fs::path& data_dir = sup->data_dir_;

  // 1. Identity.
  const fs::path seed_path = data_dir / crypto::kSeedFileName;
  std::error_code ec;
  const bool seed_exists = fs::exists(seed_path, ec);
  log->info(seed_exists ? "loading existing identity" : "generating new identity");
  // Recovery credentials are handed over only when no seed file was found, so an import cannot
  // take the place of an existing identity.
  auto unlocked = crypto::unlock_identity_seed(
      seed_path, config.identity_password,
      seed_exists ? std::optional<crypto::RecoveryImport>() : config.recovery_import);
  if (!unlocked) co_return std::unexpected(unlocked.error());
  // The unlock step logs the migration and how a new seed was made.
  crypto::IdentityKeys keys = crypto::derive_identity_keys(unlocked->seed.view());
  // The keys are derived by now, so the seed is dropped at once instead of staying in memory until
  // the coroutine ends.
  unlocked->seed.clear();
  sup->local_id_ = keys.peer_id();
  const std::string peer_hex = core::to_hex(sup->local_id_);
  if (!seed_exists) log->info("new identity created {}", log::kv("peer_id", peer_hex));
  log->info("identity ready {}", log::kv("peer_id", peer_hex));
  // Copied here because the keys are moved into the node further down.
  sup->storage_key_ = keys.storage_key.copy();

  // 2. Database.
  const fs::path db_path = data_dir / "vovere.db";
  auto db = storage::open_database(db_path);
  if (!db) co_return std::unexpected("failed to open database at " + db_path.string());
  sup->database_.emplace(std::move(*db));
  // Only the path is kept at this point; the worker thread and its connection start with the first
  // step given to it. A database that cannot be opened has already ended construction above.
  sup->kept_database_ = std::make_shared<KeptDatabase>(db_path);

  // 3. Blob store.
  auto blobs = storage::open_blob_store(data_dir);
  if (!blobs) co_return std::unexpected("failed to initialise blob store: " + blobs.error().text());
  // No download is open yet: what a crash left of one goes.
  if (const auto removed = storage::DownloadFile::remove_leftovers(*blobs))
    log->info("removed unfinished download files {}", log::kv("files", removed));

  // 4. Node.
  sup->node_ = std::make_shared<app::Node>(data_dir, std::move(keys), settings.clock);

  // 5. Identity announcement.
  if (!sup->node_->identity_record(sup->local_id_)) {
    // Happens only while the node has no record of its own identity, so a restart with the record
    // in place publishes no second announcement.
    auto announced =
        sup->node_->announce_identity(sup->node_->default_display_name(), std::nullopt);
    if (!announced) co_return std::unexpected(announced.error());
    log->info("local identity announced {}", log::kv("event", announced->id().to_hex()));
  }

  // 6. Transports.
  auto bound = bind_transports(sup->tcp_strand_, sup->quic_strand_, config.listen_addr,
                               candidate_ports(config.listen_addr.port, data_dir), settings.quic);
  if (!bound) co_return std::unexpected(bound.error());
  // Shared ownership lets the destructor hand the listener to its strand for closing after the
  // supervisor itself is gone. The same holds for the QUIC endpoint.
  sup->tcp_ = std::make_shared<asio::ip::tcp::acceptor>(std::move(bound->tcp));
  sup->bind_addr_ = bound->tcp_local;
  sup->tcp_tls_ = std::move(bound->tcp_tls);
  sup->quic_ = std::make_shared<net::QuicEndpoint>(std::move(bound->quic));
  sup->quic_tls_ = std::move(bound->quic_tls);
  // Only a port chosen here is remembered, for candidate_ports to try first at the next start. A
  // run with a configured port leaves the file as it was.
  if (config.listen_addr.port == 0) {
    std::ofstream out(data_dir / kListenPortFile, std::ios::binary | std::ios::trunc);
    out << sup->bind_addr_.port;
  }

  // 7. Advertised address and relay flag.
  const core::SocketAddr advertised = advertised_address(config.advertise_addr, config.listen_addr,
                                                         sup->bind_addr_, AddressLookups::system());
  sup->advertised_.send(advertised);
  sup->relay_.send(relay_flag(settings.env, advertised));
  log->info("listening {} {}", log::kv("bind_addr", sup->bind_addr_.to_string()),
            log::kv("advertised_addr", advertised.to_string()));
  if (sup->relay())
    log->info("local node will advertise relay capability {}",
              log::kv("advertised_addr", advertised.to_string()));

  // 8. LAN discovery socket.
  {
    auto lan_log = log::get("vovere_net::lan_discovery");
    // LAN discovery is optional: on an error the socket closes at the end of this block,
    // lan_socket_ stays empty and construction goes on.
    asio::ip::udp::socket socket(executor);
    const asio::ip::udp::endpoint lan(asio::ip::address_v4::any(), settings.lan_port);
    socket.open(lan.protocol(), ec);
    if (!ec) socket.bind(lan, ec);
    // Without this option the system refuses to send datagrams to a broadcast address.
    if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) {
      lan_log->warn("LAN discovery unavailable (port in use) {}", log::kv("error", ec.message()));
    } else {
      lan_log->info("LAN discovery listening {}", log::kv("port", settings.lan_port));
      sup->lan_socket_.emplace(std::move(socket));
    }
  }

  // 9 to 11. Hub peer index, held messages, shared state.
  const std::uint64_t now_ms = settings.clock();
  // Needs the storage key from step 1. The same time reading serves the loaded messages, the
  // shared state and the settings migration, so they agree on the start time.
  auto outbox = storage::load_held_messages(data_dir, sup->storage_key_, now_ms);
  sup->shared_ = std::make_shared<Shared<SupervisorShared>>(sup->local_id_, std::move(outbox.cache),
                                                            std::move(outbox.pending), now_ms);
  sup->shared_->with([&](SupervisorShared& s) {
    s.away_threshold_ms = settings.away_threshold_ms;
    s.relay.forwarding.settings = settings.relay_forward;
  });

  // 12. Channels.
  sup->waker_ = std::make_shared<Waker>(sup->loop_strand_);
  auto [command_tx, command_rx] =
      make_channel<SupervisorCommand>(executor, kCommandCapacity, sup->waker_);
  sup->commands_ = CommandSender(std::move(command_tx));
  // One release waits at a time: identity events coming close together share it.
  sup->node_->set_identity_listener(
      [commands = sup->commands_, queued = sup->identity_release_queued_] {
        // exchange returns the earlier value, so of three events in quick succession the first
        // finds false and posts, while the other two find true and leave. The lambda holds copies
        // of the sender and the shared flag, not the supervisor, so it does not depend on the
        // supervisor's lifetime.
        if (queued->exchange(true)) return;
        if (commands.try_post(SupervisorCommand::IdentityKeysArrived{}) != PostResult::Posted)
          queued->store(false);
      });
  sup->command_rx_ = std::move(command_rx);
  auto [media_tx, media_rx] =
      make_channel<SupervisorCommand>(executor, kMediaCapacity, sup->waker_);
  sup->media_ = MediaSender(std::move(media_tx));
  sup->media_rx_ = std::move(media_rx);
  // Events are read by whoever takes event_receiver, not by the supervisor's loop, so this channel
  // is made without the waker that the others share.
  auto [event_tx, event_rx] = make_channel<NodeEvent>(executor, kNodeEventCapacity);
  sup->events_ = std::move(event_tx);
  sup->event_rx_.emplace(std::move(event_rx));
  auto [result_tx, result_rx] =
      make_channel<EstablishResult>(executor, kConnectionResultCapacity, sup->waker_);
  sup->results_ = std::move(result_tx);
  sup->results_rx_.emplace(std::move(result_rx));
  // Has to be in place before the UPnP task below, which receives a copy of it.
  sup->shutdown_ = std::move(config.shutdown);

  // 13. Address-discovery-pending watch.
  const bool configured_advertise =
      config.advertise_addr && !is_unspecified(*config.advertise_addr);
  // A configured address is taken as final even when it is private. Otherwise discovery is pending
  // as long as the chosen address is not global, and only then is the STUN task started.
  const bool pending = !configured_advertise && !net::discovery::is_global_addr(advertised);
  sup->discovery_pending_.send(pending);

  // 14, 15. STUN and UPnP tasks.
  if (pending) sup->seams_.stun_task(StunInputs{sup->bind_addr_, advertised, sup->commands_});
  // This looks at the bound address, not the advertised one, so the UPnP task can run even where a
  // configured address made STUN unnecessary.
  if (!net::discovery::is_global_addr(sup->bind_addr_))
    sup->seams_.upnp_task(UpnpInputs{sup->bind_addr_, sup->commands_, sup->shutdown_});

  // 16. Settings.
  add_default_endpoints_once(*sup->database_, sup->storage_key_, now_ms);
  // Read after the migration so that endpoints added just now are already in the list.
  const auto preferences = storage::restore_app_preferences(*sup->database_, sup->storage_key_);
  sup->rendezvous_ = sup->seams_.notification_endpoint_list(preferences.relay_endpoints);

  // 17. Deadlines.
  const auto now = std::chrono::steady_clock::now();
  // Taken from the steady clock, so setting the system time neither shortens nor extends the wait.
  sup->discovery_deadline_ = now + settings.gate;
  sup->last_member_pass_ = now;

  // The arms' own-address checks share the links' interface list.
  if (!sup->seams_.arms.interface_addrs)
    sup->seams_.arms.interface_addrs = [cache = sup->interface_addrs_](std::uint16_t port) {
      return cache->get(port);
    };
  // Comes last because the arms receive the supervisor with its channels, seams and state in
  // place. The reference stays valid after the return, which moves the pointer and not the object.
  sup->arm_context_ = install_command_arms(*sup, sup->seams_.arms);
  co_return Result(std::move(sup));
}

std::expected<ChannelReceiver<NodeEvent>, std::string> Supervisor::event_receiver() {
  if (!event_rx_) return std::unexpected(std::string("event_receiver called twice"));
  ChannelReceiver<NodeEvent> out = std::move(*event_rx_);
  // A moved-from optional still counts as holding a value, so this reset is what makes a second
  // call fail.
  event_rx_.reset();
  return out;
}

}  // namespace vovere::supervisor
