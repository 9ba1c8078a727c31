/*
 * Drives supervisor construction over temporary profile directories, and runs its separate steps
 * (port choice, binding, advertised address, relay flag) on table inputs. Restarts are played by
 * ending one node's scope and starting another on the same directory, so the second learns of the
 * first only through the files there. Checks on log lines go through one shared capture, which has
 * to be cleared before the start whose lines are counted. The tests of stored settings and of the
 * outbox first start a node to get the profile's storage key, then write data under that key for a
 * later start to read.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/identity.hpp"
#include "crypto/random.hpp"
#include "fixture.hpp"
#include "net/quic/quic_link.hpp"
#include "storage/preferences.hpp"
#include "storage/store_forward.hpp"
#include "supervisor/construct_steps.hpp"

namespace vovere::supervisor::test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes as they are, which the before and after comparisons of the seed file
// rely on. A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The parent folder must exist already, as ofstream creates none.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A port free for both TCP and UDP on loopback right now.
std::uint16_t free_port() {
  asio::io_context io;
  // TCP port 0 lets the system pick a number, and the same number is then tried for UDP. If UDP is
  // taken, both sockets close and the loop asks for another.
  for (;;) {
    asio::ip::tcp::acceptor tcp(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = tcp.local_endpoint().port();
    std::error_code ec;
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), ec);
    // The error_code overload turns a taken port into another round instead of an exception.
    udp.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

TEST(Construction, FirstStartCreatesTheIdentityAndASecondStartLoadsIt) {
  TempDir dir;
  auto& logs = LogCapture::get();
  logs.clear();
  PeerId first_id{};
  {
    // The inner scope ends this node before the second start opens the same directory.
    NodeUnderTest node;
    ASSERT_TRUE(node.start(loopback_config(dir.path)));
    first_id = node.supervisor->local_id();
    const char* in_order[] = {"generating new identity",  "generating new random identity seed",
                              "new identity created",     "identity ready",
                              "local identity announced", "listening"};
    // Starting at -1 lets the first line sit at index 0; after that each line must come strictly
    // later than the one before.
    int last = -1;
    for (const char* line : in_order) {
      const int at = logs.index_of(line);
      EXPECT_GT(at, last) << line;
      last = at;
    }
    EXPECT_TRUE(fs::exists(dir.path / "identity.seed"));
    auto record = node.supervisor->node()->peer_display_name(first_id);
    ASSERT_TRUE(record.has_value());
    // Eight hex digits are the first four bytes of the id, so the default name can be worked out
    // from the id alone.
    EXPECT_EQ(*record, "peer-" + core::to_hex(first_id).substr(0, 8));
  }
  // Without this the zero counts below would see the lines of the first start.
  logs.clear();
  NodeUnderTest again;
  ASSERT_TRUE(again.start(loopback_config(dir.path)));
  EXPECT_EQ(again.supervisor->local_id(), first_id);
  EXPECT_EQ(logs.count("loading existing identity"), 1u);
  EXPECT_EQ(logs.count("generating new identity"), 0u);
  EXPECT_EQ(logs.count("local identity announced"), 0u);
}

// A download a crash cut short leaves its scratch file in the blob store; the next start
// removes it.
TEST(Construction, AStartRemovesWhatACrashLeftOfADownload) {
  TempDir dir;
  // The store's folder has to be made by hand, since no node has run in this profile yet.
  fs::create_directories(dir.path / "blobs");
  write_file(dir.path / "blobs" / "download.4242-0.tmp", "half a file");
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  EXPECT_FALSE(fs::exists(dir.path / "blobs" / "download.4242-0.tmp"));
  // Only the scratch file goes; the cleanup must not take the folder with it.
  EXPECT_TRUE(fs::exists(dir.path / "blobs"));
}

TEST(Construction, ASeedUnderTheEmptyPasswordIsMigratedOnce) {
  TempDir dir;
  const auto seed = crypto::random_array<32>();
  // An empty password stands for the older form of protection that the start has to recognise when
  // the configured password doesn't open the file.
  ASSERT_TRUE(crypto::encrypt_identity_seed(dir.path / "identity.seed", seed, ""));
  const std::string before = read_file(dir.path / "identity.seed");
  auto& logs = LogCapture::get();
  logs.clear();
  {
    NodeUnderTest node;
    ASSERT_TRUE(node.start(loopback_config(dir.path, "new password")));
  }
  EXPECT_EQ(logs.count("migrating legacy identity seed from empty password protection"), 1u);
  // Changed bytes show that the seed file was written again. The next start with the same password
  // then succeeds without a migration, so the new file opens directly.
  EXPECT_NE(read_file(dir.path / "identity.seed"), before);
  logs.clear();
  NodeUnderTest again;
  ASSERT_TRUE(again.start(loopback_config(dir.path, "new password")));
  EXPECT_EQ(logs.count("migrating legacy identity seed"), 0u);
}

TEST(Construction, AWrongPasswordFailsAndLeavesTheSeedFileAlone) {
  TempDir dir;
  const auto seed = crypto::random_array<32>();
  ASSERT_TRUE(crypto::encrypt_identity_seed(dir.path / "identity.seed", seed, "right"));
  // The bytes are kept to prove that a failed decryption neither rewrites the seed nor puts a
  // fresh identity in its place, which would lose the old one.
  const std::string before = read_file(dir.path / "identity.seed");
  NodeUnderTest node;
  auto started = node.start(loopback_config(dir.path, "wrong"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to decrypt identity with configured password");
  EXPECT_EQ(read_file(dir.path / "identity.seed"), before);
  // No database file means that construction stopped at the identity step, before it opened
  // storage.
  EXPECT_FALSE(fs::exists(dir.path / "vovere.db"));
}

TEST(Construction, ARecoveryImportGivesOneIdentityAndIsIgnoredBesideASeedFile) {
  TempDir a, b, c;
  // Every profile gets the same name and words, so a difference between the resulting ids can come
  // only from the directory's own content.
  auto with_import = [](const fs::path& dir) {
    auto config = loopback_config(dir);
    config.recovery_import = crypto::RecoveryImport{"alice", "recovery words"};
    return config;
  };
  NodeUnderTest first, second;
  ASSERT_TRUE(first.start(with_import(a.path)));
  ASSERT_TRUE(second.start(with_import(b.path)));
  // Two empty profiles agree on the id, so it is derived from the import and not drawn at random.
  EXPECT_EQ(first.supervisor->local_id(), second.supervisor->local_id());

  PeerId existing{};
  {
    NodeUnderTest plain;
    ASSERT_TRUE(plain.start(loopback_config(c.path)));
    existing = plain.supervisor->local_id();
  }
  // Profile c already holds a seed file. The import must lose to it, or a leftover import setting
  // would replace the identity of a profile in use.
  NodeUnderTest imported;
  ASSERT_TRUE(imported.start(with_import(c.path)));
  EXPECT_EQ(imported.supervisor->local_id(), existing);
}

TEST(Construction, ADamagedProfileEndsConstructionWithTheStepsText) {
  // Each row puts the wrong kind of entry at a path: a file where a folder is needed, or a folder
  // where the database file belongs. Only the start of the error is compared, so a path or system
  // text after it doesn't matter.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string_view error_prefix;
  } cases[] = {
      {"blobs is a file", [](const fs::path& d) { write_file(d / "blobs", "x"); },
       "failed to initialise blob store"},
      {"vovere.db is a folder", [](const fs::path& d) { fs::create_directories(d / "vovere.db"); },
       "failed to open database at "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.damage(dir.path);
    NodeUnderTest node;
    auto started = node.start(loopback_config(dir.path));
    ASSERT_FALSE(started) << c.name;
    EXPECT_TRUE(started.error().starts_with(c.error_prefix)) << c.name << ": " << started.error();
  }
}

TEST(ListenPort, StoredTextsAndCandidateLists) {
  // Space around the number and a leading plus are accepted. Zero in either spelling, a negative
  // number, 70000 (above 65535), trailing letters and an empty text all count as no stored port.
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {" 51000\n", 51000},  {"+123", 123},      {"-5", std::nullopt},  {"70000", std::nullopt},
      {"+0", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt}, {"0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_listen_port(c.text), c.port) << "'" << c.text << "'";
    TempDir dir;
    write_file(dir.path / "listen-port", c.text);
    const auto ports = candidate_ports(0, dir.path);
    // A usable stored port comes first, then 64 generated ones, then 0: 1 + 64 + 1 = 66. Without a
    // stored port the list has 65 entries.
    ASSERT_EQ(ports.size(), c.port ? 66u : 65u);
    if (c.port) {
      EXPECT_EQ(ports.front(), *c.port);
    }
    // The closing 0 leaves the choice to the system when every earlier candidate is taken.
    EXPECT_EQ(ports.back(), 0);
    // The loop skips the stored port, which may be low (123 is valid), and the closing 0. The 64
    // between them must lie in the dynamic port range, which begins at 49152.
    for (std::size_t i = c.port ? 1 : 0; i + 1 < ports.size(); ++i) EXPECT_GE(ports[i], 49152);
  }
  TempDir dir;
  // A configured port is the only candidate. There is no fallback, so the node can't end up on a
  // port the user didn't ask for.
  EXPECT_EQ(candidate_ports(4000, dir.path), std::vector<std::uint16_t>{4000});
}

TEST(ListenPort, AConfiguredFreePortCarriesBothListenersAndIsNotStored) {
  TempDir dir;
  const auto port = free_port();
  auto config = loopback_config(dir.path);
  config.listen_addr.port = port;
  NodeUnderTest node;
  ASSERT_TRUE(node.start(std::move(config)));
  EXPECT_EQ(node.supervisor->bind_addr().port, port);
  EXPECT_EQ(node.supervisor->quic_addr().port, port);
  // Only the configuration holds this port. Stored, it would become the first candidate of a later
  // start with port 0.
  EXPECT_FALSE(fs::exists(dir.path / "listen-port"));
}

TEST(ListenPort, AConfiguredPortWhoseUdpIsTakenFails) {
  TempDir dir;
  const auto port = free_port();
  asio::io_context io;
  // Holds UDP alone and leaves TCP free, so the failure has to come from the QUIC bind. The socket
  // must stay open until start has returned.
  asio::ip::udp::socket holder(io, {asio::ip::make_address("127.0.0.1"), port});
  auto& logs = LogCapture::get();
  logs.clear();
  auto config = loopback_config(dir.path);
  config.listen_addr.port = port;
  NodeUnderTest node;
  auto started = node.start(std::move(config));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("failed to bind QUIC transport: ")) << started.error();
  // One line, because the configured port is the only candidate and is tried once, though the
  // message speaks of another.
  EXPECT_EQ(logs.count("UDP port taken; trying another"), 1u);
}

TEST(ListenPort, AStoredPortIsTriedFirstAndWrittenBackAsDigits) {
  TempDir dir;
  const auto port = free_port();
  // The space and newline are there on purpose: parsing ignores them, and the comparison at the
  // end shows that the file is rewritten with the digits alone.
  write_file(dir.path / "listen-port", " " + std::to_string(port) + "\n");
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  EXPECT_EQ(node.supervisor->bind_addr().port, port);
  EXPECT_EQ(read_file(dir.path / "listen-port"), std::to_string(port));
}

TEST(ListenPort, PortZeroGivesOnePortForBoth) {
  asio::io_context io;
  // The system picks a new number in each round, so several rounds make it less likely that the
  // two ports match by chance.
  for (int i = 0; i < 5; ++i) {
    auto bound = bind_transports(io.get_executor(), io.get_executor(),
                                 core::SocketAddr::v4({127, 0, 0, 1}, 0), {0}, {});
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_NE(bound->tcp_local.port, 0);
    EXPECT_EQ(bound->quic.local_addr().port, bound->tcp_local.port);
  }
}

TEST(AdvertisedAddress, ConfiguredListenRouteInterfacesLoopback) {
  // The listeners' real address after binding. Its port, 5555, is what fills in for a port of 0 in
  // the rows below.
  const auto bound = core::SocketAddr::v4({0, 0, 0, 0}, 5555);
  const auto any = core::SocketAddr::v4({0, 0, 0, 0}, 0);
  // Builds fake route and interface lookups, so the result doesn't depend on the machine's
  // network. They capture by value because they are called after this helper has returned. The
  // interface lookup stamps the port it is given on every address, while the route's port stays 0
  // and is replaced by the code under test.
  auto lookups = [](std::optional<core::SocketAddr> route, std::vector<core::SocketAddr> ifaces) {
    return AddressLookups{[route] { return route; },
                          [ifaces](std::uint16_t port) {
                            auto out = ifaces;
                            for (auto& a : out) a.port = port;
                            return out;
                          }};
  };
  const struct {
    const char* name;
    std::optional<core::SocketAddr> configured;
    core::SocketAddr listen;
    AddressLookups lookups;
    core::SocketAddr expected;
  } cases[] = {
      {"configured with port 0", core::SocketAddr::v4({203, 0, 113, 5}, 0), any,
       lookups(std::nullopt, {}), core::SocketAddr::v4({203, 0, 113, 5}, 5555)},
      {"configured with its port", core::SocketAddr::v4({203, 0, 113, 5}, 7000), any,
       lookups(std::nullopt, {}), core::SocketAddr::v4({203, 0, 113, 5}, 7000)},
      {"configured unspecified counts as none", core::SocketAddr::v4({0, 0, 0, 0}, 7000), any,
       lookups(core::SocketAddr::v4({192, 168, 1, 5}, 0), {}),
       core::SocketAddr::v4({192, 168, 1, 5}, 5555)},
      {"specific listen address", std::nullopt, core::SocketAddr::v4({10, 1, 2, 3}, 0),
       lookups(std::nullopt, {}), bound},
      {"default route", std::nullopt, any, lookups(core::SocketAddr::v4({192, 168, 1, 5}, 0), {}),
       core::SocketAddr::v4({192, 168, 1, 5}, 5555)},
      {"no route: first interface that is not loopback", std::nullopt, any,
       lookups(std::nullopt,
               {core::SocketAddr::v4({127, 0, 0, 1}, 0), core::SocketAddr::v4({10, 0, 0, 2}, 0)}),
       core::SocketAddr::v4({10, 0, 0, 2}, 5555)},
      {"nothing at all", std::nullopt, any, lookups(std::nullopt, {}),
       core::SocketAddr::v4({127, 0, 0, 1}, 5555)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advertised_address(c.configured, c.listen, bound, c.lookups), c.expected) << c.name;
  }
}

TEST(RelayFlag, SwitchesAndTheAdvertisedAddress) {
  const auto global = core::SocketAddr::v4({8, 8, 8, 8}, 1);
  const auto documentation = core::SocketAddr::v4({203, 0, 113, 5}, 1);
  // With no switch set, the address decides. Either enabling variable turns the relay on for an
  // address that isn't global, and the disabling one beats both the enabling variable and a global
  // address. Values are trimmed and case doesn't matter, as " ON " shows; "0" doesn't enable.
  const struct {
    std::map<std::string, std::string> env;
    core::SocketAddr advertised;
    bool relay;
  } cases[] = {
      {{}, global, true},
      {{}, documentation, false},
      {{{"VOVERE_RELAY_ENABLED", "yes"}}, documentation, true},
      {{{"VOVERE_VOLUNTEER_RELAY", " ON "}}, documentation, true},
      {{{"VOVERE_RELAY_ENABLED", "yes"}, {"VOVERE_RELAY_DISABLED", "1"}}, documentation, false},
      {{{"VOVERE_RELAY_DISABLED", "true"}}, global, false},
      {{{"VOVERE_RELAY_ENABLED", "0"}}, documentation, false},
  };
  for (const auto& c : cases) {
    // Reads the row's map instead of the process environment, so variables set on the machine
    // can't change the result.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(relay_flag(env, c.advertised), c.relay) << c.advertised.to_string();
  }
}

TEST(DiscoveryWatch, AConfiguredAdvertiseAddressStartsItFalse) {
  TempDir dir;
  auto config = loopback_config(dir.path);
  // Port 0 again means the port actually bound, which the last check fills in.
  config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 5}, 0);
  int stun_spawns = 0;
  SupervisorSeams seams;
  seams.stun_task = [&](StunInputs) { ++stun_spawns; };
  NodeUnderTest node;
  ASSERT_TRUE(node.start(std::move(config), std::move(seams)));
  // The address is already settled, so there is nothing to wait for and no STUN task is spawned.
  EXPECT_FALSE(node.supervisor->discovery_pending().borrow());
  EXPECT_EQ(stun_spawns, 0);
  EXPECT_EQ(node.supervisor->advertised_addr(),
            core::SocketAddr::v4({203, 0, 113, 5}, node.supervisor->bind_addr().port));
}

TEST(DiscoveryWatch, ALoopbackNodeWaitsForDiscoveryAndStartsStunAndUpnp) {
  TempDir dir;
  int stun_spawns = 0, upnp_spawns = 0;
  SupervisorSeams seams;
  // The stubs only count, so discovery never reports back and the pending flag still reads true
  // after the start.
  seams.stun_task = [&](StunInputs) { ++stun_spawns; };
  seams.upnp_task = [&](UpnpInputs) { ++upnp_spawns; };
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path), std::move(seams)));
  EXPECT_TRUE(node.supervisor->discovery_pending().borrow());
  EXPECT_EQ(stun_spawns, 1);
  EXPECT_EQ(upnp_spawns, 1);
}

TEST(EventReceiver, IsHandedOutOnce) {
  TempDir dir;
  auto config = loopback_config(dir.path);
  asio::io_context io;
  // The sender stays alive through the whole test, so the shutdown watch keeps its source while
  // the supervisor exists.
  WatchSender<bool> shutdown(false);
  config.shutdown = shutdown.subscribe(io.get_executor());
  // Calls create directly on this test's own io_context, without the fixture's node around it.
  auto made = run_task(io, Supervisor::create(io.get_executor(), std::move(config)));
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->event_receiver().has_value());
  // A second call gives an error rather than a second receiver, so events can't be split between
  // two readers.
  auto second = (*made)->event_receiver();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "event_receiver called twice");
}

// ---- stored settings ----

std::optional<storage::AppPreferences> stored_preferences(Supervisor& supervisor,
                                                          const storage::StorageKey& key) {
  auto row = storage::load_app_setting(supervisor.database(), storage::kAppPreferencesKey);
  // The outer check is for a failed read, the inner one for a missing row. Both give nullopt, as
  // does a value that doesn't decode, so callers can't tell the three apart.
  if (!row || !*row) return std::nullopt;
  auto decoded = storage::decode_app_preferences(key, storage::kAppPreferencesKey, (*row)->value);
  if (!decoded) return std::nullopt;
  return *decoded;
}

TEST(EndpointMigration, AddsTheDefaultsOnceAndWritesTheFlag) {
  TempDir dir;
  storage::StorageKey key{};
  {
    NodeUnderTest node;
    ASSERT_TRUE(node.start(loopback_config(dir.path)));
    // Copied out because the later starts and checks need the key after this node is gone.
    key = node.supervisor->node()->identity_keys().storage_key.copy();
    // A profile without stored preferences gets only the flag.
    auto flag = storage::load_app_setting(node.supervisor->database(), storage::kEndpointsAddedKey);
    // The flag is set even though there was nothing to add, so preferences saved later are not
    // mistaken for ones that still need the defaults.
    ASSERT_TRUE(flag && *flag);
    EXPECT_EQ((*flag)->value, core::Bytes{1});
    EXPECT_FALSE(stored_preferences(*node.supervisor, key).has_value());
    // Stored preferences with one own endpoint, and the flag cleared, for the next start.
    storage::AppPreferences preferences;
    preferences.relay_endpoints = {
        storage::RelayEndpoint{"https://own.example", {}, "own", true, 3}};
    ASSERT_TRUE(storage::persist_app_preferences(node.supervisor->database(), key, preferences));
    // Removing the flag makes the profile look as if the migration had never run, now with
    // preferences for it to work on.
    ASSERT_TRUE(node.supervisor->database().execute(
        "DELETE FROM app_settings WHERE key = 'net-rerivizu-endpoints-added'"));
  }
  {
    NodeUnderTest node;
    ASSERT_TRUE(node.start(loopback_config(dir.path)));
    auto preferences = stored_preferences(*node.supervisor, key);
    ASSERT_TRUE(preferences.has_value());
    const auto defaults = storage::default_relay_endpoints();
    // The user's own endpoint keeps its place at index 0 and the defaults follow in their own
    // order, so default i sits at 1 + i.
    ASSERT_EQ(preferences->relay_endpoints.size(), 1 + defaults.size());
    EXPECT_EQ(preferences->relay_endpoints[0].url, "https://own.example");
    for (std::size_t i = 0; i < defaults.size(); ++i)
      EXPECT_EQ(preferences->relay_endpoints[1 + i].url, defaults[i].url);
    // The user removes them; the flag keeps them away.
    preferences->relay_endpoints.resize(1);
    // Saved without touching the flag, which the start of this scope has written again.
    ASSERT_TRUE(storage::persist_app_preferences(node.supervisor->database(), key, *preferences));
  }
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  // Still one endpoint: the flag, not the content of the list, decides whether the defaults are
  // added.
  EXPECT_EQ(stored_preferences(*node.supervisor, key)->relay_endpoints.size(), 1u);
}

// ---- restored state ----

TEST(Restore, HeldMessagesAndPendingDirectMessagesFollowTheirAges) {
  TempDir dir;
  // A fixed time in milliseconds. Every age below is counted back from it, so the test doesn't
  // depend on the real date.
  const std::uint64_t now_ms = 1'800'000'000'000;
  storage::StorageKey key{};
  {
    // This start only creates the identity, whose storage key is needed to write an outbox that
    // the next start can read.
    NodeUnderTest node;
    ASSERT_TRUE(node.start(loopback_config(dir.path)));
    key = node.supervisor->node()->identity_keys().storage_key.copy();
  }
  storage::HeldMessageOutbox outbox;
  // Held messages keep their time in seconds, hence the division by 1000; pending direct messages
  // keep theirs in milliseconds.
  auto held = [&](std::uint8_t id, std::uint64_t age_secs) {
    storage::HeldMessage m;
    m.message_id = core::Id32{id};
    m.recipient = core::Id32{0x42};
    m.content = core::Bytes{1, 2, 3};
    m.signature = core::Bytes(64, 7);
    m.stored_at = now_ms / 1000 - age_secs;
    m.ttl_secs = storage::kOfflineTtlSecs;
    return m;
  };
  // 604,801 seconds is seven days and one second, so message 1 is dropped; message 2, ten seconds
  // old, is kept.
  outbox.held = {held(1, 604'801), held(2, 10)};
  const std::uint64_t day = 86'400'000;
  auto pending = [&](std::uint8_t id, std::uint64_t days) {
    return storage::PendingDirectMessage{core::Id32{id}, "hi", now_ms - days * day,
                                         now_ms - days * day};
  };
  // At 8 days message 3 is dropped, and at 6 days message 4 is kept.
  outbox.pending_direct_messages[core::Id32{0x43}] = {pending(3, 8), pending(4, 6)};
  ASSERT_TRUE(storage::write_outbox_file(dir.path, key, outbox));

  auto config = loopback_config(dir.path);
  // The clock has to be in the configuration before the start, because the ages are judged while
  // the outbox is restored.
  config.settings.clock = [=] { return now_ms; };
  NodeUnderTest node;
  ASSERT_TRUE(node.start(std::move(config)));
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    const auto all = storage::all_held_messages(s.store_forward);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message_id, core::Id32{2});
    EXPECT_EQ(all[0].signature, core::Bytes(64, 7));
    const auto& kept = s.direct.pending.by_peer.at(core::Id32{0x43});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].message_id, core::Id32{4});
  });
}

// The same outbox read at two clocks: a clock before 1970 (read as 0) purges nothing and keeps
// every pending direct message.
TEST(Restore, AClockBefore1970KeepsEveryHeldAndPendingMessage) {
  const std::uint64_t written_at_ms = 1'800'000'000'000;
  const std::uint64_t day = 86'400'000;
  struct Case {
    const char* name;
    std::uint64_t clock_ms;
    std::vector<std::uint8_t> held;
    std::vector<std::uint8_t> pending;
  };
  // At the writing time message 0 is long expired, message 1 is a second too old and message 3 is
  // 8 days old. At clock 0 the others lie in the future, and unsigned subtraction would wrap to a
  // huge age and drop them; they must be kept instead. Message 0 then has age 0 and lifetime 0 and
  // is kept too, so a message expires only when its age exceeds its lifetime.
  const std::vector<Case> cases = {
      {"at the writing time", written_at_ms, {2}, {4}},
      {"before 1970", 0, {0, 1, 2}, {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own profile, so what one start purges can't be missing from the next.
    TempDir dir;
    storage::StorageKey key{};
    {
      NodeUnderTest node;
      ASSERT_TRUE(node.start(loopback_config(dir.path)));
      key = node.supervisor->node()->identity_keys().storage_key.copy();
    }
    auto held = [&](std::uint8_t id, std::uint64_t stored_at, std::uint64_t ttl) {
      storage::HeldMessage m;
      m.message_id = core::Id32{id};
      m.recipient = core::Id32{0x42};
      m.content = core::Bytes{1, 2, 3};
      m.signature = core::Bytes(64, 7);
      m.stored_at = stored_at;
      m.ttl_secs = ttl;
      return m;
    };
    storage::HeldMessageOutbox outbox;
    // Stored at the epoch for no time at all, a week and a second ago, ten seconds ago.
    outbox.held = {held(0, 0, 0), held(1, written_at_ms / 1000 - 604'801, storage::kOfflineTtlSecs),
                   held(2, written_at_ms / 1000 - 10, storage::kOfflineTtlSecs)};
    auto pending = [&](std::uint8_t id, std::uint64_t days) {
      return storage::PendingDirectMessage{core::Id32{id}, "hi", written_at_ms - days * day,
                                           written_at_ms - days * day};
    };
    outbox.pending_direct_messages[core::Id32{0x43}] = {pending(3, 8), pending(4, 6)};
    ASSERT_TRUE(storage::write_outbox_file(dir.path, key, outbox));

    auto config = loopback_config(dir.path);
    config.settings.clock = [now = c.clock_ms] { return now; };
    NodeUnderTest node;
    ASSERT_TRUE(node.start(std::move(config)));
    node.supervisor->shared()->with([&](SupervisorShared& s) {
      std::vector<std::uint8_t> held_ids, pending_ids;
      for (const auto& m : storage::all_held_messages(s.store_forward))
        held_ids.push_back(m.message_id[0]);
      // Indexing with [] gives an empty list if the peer has no entry, so a loss shows up as a
      // mismatch with the case name instead of an exception from at().
      for (const auto& p : s.direct.pending.by_peer[core::Id32{0x43}])
        pending_ids.push_back(p.message_id[0]);
      // Held messages are compared as a set, whatever order the store returns them in. The pending
      // ones are not sorted, so they must keep the order in which they were written.
      std::sort(held_ids.begin(), held_ids.end());
      EXPECT_EQ(held_ids, c.held);
      EXPECT_EQ(pending_ids, c.pending);
    });
  }
}

}  // namespace
}  // namespace vovere::supervisor::test
