/*
 * Gives handler tests a populated world that needs no network. The constructor builds the
 * dependencies around the node, then creates the hubs, channels, members and role. A test passes a
 * handler's task to run(), which finishes it on the fixture's own io_context, and then looks at
 * the queued events, the shared state or the archive. The archive helpers open the database by
 * path on each call and use the node's storage key, so they share the file with the handlers but
 * not a handle.
 */
#pragma once
// A real Node owning a hub with a text and a voice channel, members (an author, another
// member, a moderator holding manage_messages), a second hub, a real database, and the
// handler dependencies over plain shared state and channels.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "crypto/identity.hpp"
#include "relays/deps.hpp"
#include "storage/archive.hpp"
#include "storage/archive_updates.hpp"
#include "storage/db.hpp"
#include "support/log_capture.hpp"
#include "support/relay_deps_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::supervisor::test {

inline core::Id32 filled_id(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// The same byte gives the same identity in every run, and the fixture gives each participant its
// own byte so that their ids differ.
inline crypto::IdentityKeys seeded_keys(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
inline std::size_t count_lines(const vovere::testing::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos;
  return n;
}

class ChatHub : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000'000;

  ChatHub() {
    auto parts = test::make_relay_deps(io, node, dir.path, [] { return kNow; });
    deps = std::move(parts.deps);
    events_rx = std::move(parts.events);
    commands_rx = std::move(parts.commands);
    hub = *node->create_hub("chat");
    other_hub = *node->create_hub("elsewhere");
    text = node->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    second_text = node->create_channel(hub, "random", hub_rules::ChannelType::Text)->first;
    voice = node->create_channel(hub, "talk", hub_rules::ChannelType::Voice)->first;
    for (const auto& h : {hub, other_hub}) {
      const core::Id32 invite = filled_id(h == hub ? 0x51 : 0x52);
      EXPECT_TRUE(node->create_invite(h, invite, std::nullopt, std::nullopt));
      for (const auto& member : {author, other, moderator})
        EXPECT_TRUE(node->accept_invite(h, invite, member));
    }
    EXPECT_TRUE(node->create_role(hub, "mods", hub_rules::Permissions::manage_messages));
    for (const auto& role : node->list_roles(hub))
      if (role.name == "mods") {
        EXPECT_TRUE(node->grant_role(hub, moderator, role.id));
      }
    auto db = storage::open_database(deps.database_path);
    EXPECT_TRUE(db);
  }

  storage::StorageKey storage_key() {
    storage::StorageKey key{};
    const auto secret = node->identity_keys().storage_key.view();
    std::copy(secret.begin(), secret.end(), key.begin());
    return key;
  }
  // An archived message by `sender` in the hub's text channel.
  void archive(const MessageId& id, const PeerId& sender, std::string_view content = "hello") {
    auto db = storage::open_database(deps.database_path);
    // A failed ASSERT leaves this helper but not the test that called it, so the test runs on
    // without the row.
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::archive_insert_if_absent(*db, storage_key(), id, hub, text, sender,
                                                  "label", kNow, content));
  }
  std::optional<storage::StoredChannelMessage> row(const MessageId& id) {
    auto db = storage::open_database(deps.database_path);
    auto loaded = storage::load_archived_message(*db, id);
    // A failed load and a row that does not exist both come back as nullopt.
    return loaded ? *loaded : std::nullopt;
  }
  std::string content(const MessageId& id) {
    auto r = row(id);
    if (!r) return "<none>";
    auto opened = storage::open_channel_message_content(storage_key(), *r);
    return opened ? *opened : "<sealed>";
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run();
    // run() returns once the context has no work left and leaves it stopped. Without the restart,
    // the next call would return at once and its task would not run.
    io.restart();
  }
  std::vector<NodeEvent> drain() {
    std::vector<NodeEvent> out;
    while (auto e = events_rx->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // A registered link queue of a peer that the hub's key lists.
  ChannelReceiver<net::PeerMessage> subscribe(const PeerId& peer, std::uint64_t link_id) {
    auto [tx, rx] = make_channel<net::PeerMessage>(io.get_executor(), 64);
    deps.shared->with([&](SupervisorShared& s) {
      s.register_connection(peer, link_id, tx);
      s.hub_peers.insert(peer, events::PeerScope::hub(hub));
    });
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
  }

  asio::io_context io;
  vovere::testing::TempDir dir;
  // Declared after dir because its initializer uses the path. Both exist before the constructor
  // body runs, which passes the node to make_relay_deps.
  std::shared_ptr<app::Node> node =
      std::make_shared<app::Node>(dir.path, seeded_keys(1), [] { return kNow; });
  std::optional<ChannelReceiver<NodeEvent>> events_rx;
  std::optional<ChannelReceiver<SupervisorCommand>> commands_rx;
  relays::RelayDeps deps;
  HubId hub{};
  HubId other_hub{};
  ChannelId text{};
  ChannelId second_text{};
  ChannelId voice{};
  PeerId author = seeded_keys(2).peer_id();
  PeerId other = seeded_keys(3).peer_id();
  PeerId moderator = seeded_keys(4).peer_id();
  PeerId stranger = seeded_keys(5).peer_id();
};

}  // namespace vovere::supervisor::test
