// Channel messages, presence, typing and receipts that arrive through a relay, handled with
// real Nodes of one hub: an owner, this node, an author and an outsider.
#include <algorithm>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "app/node_fixture.hpp"
#include "crypto/channel_ratchet.hpp"
#include "peer/relayed_payload.hpp"
#include "relays/relayed_steps.hpp"
#include "storage/archive_updates.hpp"
#include "storage/db.hpp"
#include "support/channel_message.hpp"
#include "support/log_capture.hpp"
#include "support/relay_deps_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::peer {
namespace {

using app::testing::filled;
using app::testing::keys_from;
using vovere::testing::TempDir;

// One fixed clock for the nodes and the relay steps, so times in events can be compared exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Only node is under test: owner and author are real nodes that supply history and sealed
// messages, and the remaining peers are just ids. A test passes a message to handle(), then reads
// events() and passed_on_to(). Both empty what they read, so whatever one step leaves unread is
// counted in the next.
class RelayedChat : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = *owner->create_hub("Garden");
    channel = owner->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    ASSERT_TRUE(owner->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
    // The memberships are recorded before owner_events() is read, so the history given to both
    // nodes includes all three. outsider gets none.
    for (const auto& member : {node->identity_id(), author->identity_id(), relay_peer})
      ASSERT_TRUE(owner->accept_invite(hub, filled(0x11), member));
    const auto secret = *owner->hub_secret(hub);
    for (app::Node* n : {node.get(), author.get()}) {
      n->ensure_placeholder_hub(hub, owner->identity_id());
      (void)n->ingest_events(owner_events());
      ASSERT_TRUE(n->set_hub_secret(hub, secret));
    }
    ASSERT_TRUE(node->is_active_member(hub, author->identity_id()));

    auto parts = test::make_relay_deps(io, node, dir.path, [] { return kNow; });
    deps = std::move(parts.deps);
    events_rx = std::move(parts.events);
    commands_rx = std::move(parts.commands);
    // Two hub peers with links: the relay's far end and another member.
    for (const auto& [peer, link] : {std::pair{relay_peer, 1u}, std::pair{other_peer, 2u}}) {
      // No socket is involved: the sending half is registered as the peer's link, and the
      // receiving half stays in links, where passed_on_to() counts what was sent.
      auto [ltx, lrx] = make_channel<net::PeerMessage>(io.get_executor(), 64);
      links.emplace(peer, std::move(lrx));
      deps.shared->with([&](SupervisorShared& s) {
        // Two separate records: the connection to send on, and the entry that makes the peer one
        // of this hub's. The cache test removes only the second.
        s.register_connection(peer, link, ltx);
        s.hub_peers.insert(peer, events::PeerScope::hub(hub));
      });
    }
  }

  // Parents come before children, so a node can take the events in as listed. value() throws if
  // the owner has no such hub.
  std::vector<events::EventEnvelope> owner_events() {
    return owner
        ->with_hub_ledger(hub,
                          [](sync::HubLedger& ledger) {
                            std::vector<events::EventEnvelope> out;
                            for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
                            return out;
                          })
        .value();
  }

  net::PeerMessage::ChannelMessage sealed(const core::Id32& message_id, std::string_view text) {
    const core::Bytes plain(text.begin(), text.end());
    auto fields = author->seal_channel_message(hub, channel, message_id, plain);
    EXPECT_TRUE(fields);
    return vovere::testing::channel_message_of(*fields);
  }
  // The author's valid signature over bytes that no ratchet opens.
  net::PeerMessage::ChannelMessage signed_garbage(const core::Id32& message_id) {
    // Starts from a real message so that the other fields are valid. The signature covers the
    // ciphertext, so it is made after the bytes are replaced. author_keys come from the same seed
    // as the author's node, so it verifies as the author's.
    auto m = sealed(message_id, "x");
    m.ciphertext = core::Bytes(48, 0x5A);
    const auto signature = author_keys.signing_key.sign(crypto::channel_message_signing_bytes(
        m.sender, m.message_id, m.hub_id, m.channel_id, m.counter, m.ciphertext));
    m.signature.assign(signature.begin(), signature.end());
    return m;
  }

  // run() returns once no work is left, so the message is fully handled when this returns. It also
  // leaves the context stopped: without restart(), the next run() would return at once and handle
  // nothing.
  void handle(const PeerId& from, net::PeerMessage message) {
    asio::co_spawn(io, handle_relayed_payload(deps, 7, filled(0xAA), from, std::move(message)),
                   asio::detached);
    io.run();
    io.restart();
  }
  std::vector<NodeEvent> events() {
    std::vector<NodeEvent> out;
    while (auto e = events_rx->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Takes the messages out while counting, so a second call right after gives 0. at() throws for a
  // peer that SetUp() did not link.
  std::size_t passed_on_to(const PeerId& peer) {
    std::size_t n = 0;
    while (links.at(peer).try_receive()) ++n;
    return n;
  }
  // Counts copies, not messages: one message held for two members adds 2.
  std::size_t cached() {
    return deps.shared->with([](SupervisorShared& s) {
      std::size_t n = 0;
      for (const auto& [recipient, held] : s.store_forward.entries) n += held.size();
      return n;
    });
  }
  // Asks by marking: the answer is whether the id had been marked before, and afterwards it is
  // marked in either case. For an unseen id a first call gives false and a second gives true, so
  // ask once per id and after the message was handled.
  bool seen(const core::Id32& message_id) {
    return deps.shared->with(
        [&](SupervisorShared& s) { return !s.seen_ids.mark_message_seen(message_id); });
  }

  asio::io_context io;
  // Declared before the nodes, so the directories outlive the nodes that use them.
  TempDir dir, owner_dir, author_dir;
  std::unique_ptr<app::Node> owner =
      std::make_unique<app::Node>(owner_dir.path, keys_from(9), [] { return kNow; });
  std::shared_ptr<app::Node> node =
      std::make_shared<app::Node>(dir.path, keys_from(1), [] { return kNow; });
  crypto::IdentityKeys author_keys = keys_from(7);
  std::unique_ptr<app::Node> author =
      std::make_unique<app::Node>(author_dir.path, keys_from(7), [] { return kNow; });
  // The member at the far end of the circuit, a member that is linked, and an outsider.
  PeerId relay_peer = keys_from(5).peer_id();
  // Made from the same seed as owner, so this linked member is the hub's owner and needs no
  // invite.
  PeerId other_peer = keys_from(9).peer_id();
  PeerId outsider = keys_from(3).peer_id();
  HubId hub{};
  ChannelId channel{};
  std::optional<ChannelReceiver<NodeEvent>> events_rx;
  std::optional<ChannelReceiver<SupervisorCommand>> commands_rx;
  std::map<PeerId, ChannelReceiver<net::PeerMessage>> links;
  RelayDeps deps;
};

// The last row separates two conditions: a member's valid signature is enough for a message to be
// marked and passed on, while reporting it also needs the text to open.
TEST_F(RelayedChat, ChannelMessagesCountOnlyFromMembersWithTheAuthorsSignature) {
  struct Case {
    const char* name;
    bool outsider_relays;
    bool outsider_authors;
    bool forged;
    bool garbage;
    // Reported to the GUI, marked seen (and so cached and passed on).
    bool reported;
    bool taken;
  };
  const Case cases[] = {
      {"genuine", false, false, false, false, true, true},
      {"relayed by a non-member", true, false, false, false, false, false},
      {"authored by a non-member", false, true, false, false, false, false},
      {"forged copy of a real id", false, false, true, false, false, false},
      {"signed but does not open", false, false, false, true, false, true},
  };
  std::uint8_t next = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case, so the mark left by one case cannot make the next look like a repeat.
    const auto message_id = filled(next++);
    auto m = c.garbage ? signed_garbage(message_id) : sealed(message_id, "hello");
    if (c.forged) m.ciphertext.back() ^= 1;
    if (c.outsider_authors) m.sender = outsider;
    handle(c.outsider_relays ? outsider : relay_peer, m);
    const auto got = events();
    const bool reported = std::any_of(got.begin(), got.end(), [](const NodeEvent& e) {
      return e.is<NodeEvent::ChannelMessage>();
    });
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(passed_on_to(other_peer), c.taken ? 1u : 0u);
    EXPECT_EQ(passed_on_to(relay_peer), 0u) << "never back to the far end";
    // Comes last for this id, since asking marks it.
    EXPECT_EQ(seen(message_id), c.taken);
  }
}

// Both copies carry the same message id. If it were marked before the signature was checked, the
// forged copy would use it up and the genuine one would be dropped as a repeat.
TEST_F(RelayedChat, AForgedCopySentFirstDoesNotSuppressTheGenuineMessage) {
  const auto genuine = sealed(filled(0x50), "the real one");
  auto forged = genuine;
  forged.ciphertext.front() ^= 0xFF;
  handle(relay_peer, forged);
  EXPECT_TRUE(events().empty());
  handle(relay_peer, genuine);
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto* message = std::get_if<NodeEvent::ChannelMessage>(&got[0].value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->content, "the real one");
  EXPECT_EQ(message->time, kNow);
  EXPECT_EQ(passed_on_to(other_peer), 1u);
}

// Two different checks catch a repeat. The seen mark stops the second copy of the first message
// completely. The other message has no mark, only a row in the archive: that keeps it from being
// reported again, but it still goes on to the linked member.
TEST_F(RelayedChat, ASecondCopyIsNeitherReportedNorPassedOnAndAnArchivedOneOnlyPassedOn) {
  const auto m = sealed(filled(0x60), "once");
  handle(relay_peer, m);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(passed_on_to(other_peer), 1u);
  handle(relay_peer, m);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(passed_on_to(other_peer), 0u);

  // A row with the id is already archived (the same message came before the seen sets were
  // cleared, as after a restart).
  const auto archived = sealed(filled(0x61), "again");
  {
    // The block closes this connection before the message is handled.
    auto db = storage::open_database(deps.database_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::archive_insert_if_absent(*db, node_storage_key(*node), archived.message_id,
                                                  hub, channel, archived.sender, "x", kNow,
                                                  "again"));
  }
  handle(relay_peer, archived);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(passed_on_to(other_peer), 1u);
}

TEST_F(RelayedChat, MembersWithoutALinkGetTheMessageFromTheCache) {
  // Only the relay's far end is linked; the author, owner and other member are not.
  deps.shared->with(
      [&](SupervisorShared& s) { s.hub_peers.remove(other_peer, events::PeerScope::hub(hub)); });
  // other_peer's connection is still registered; just its entry for the hub is gone.
  handle(relay_peer, sealed(filled(0x70), "for later"));
  EXPECT_GT(cached(), 0u);
  const std::size_t before = cached();
  handle(relay_peer, signed_garbage(filled(0x71)));
  EXPECT_GT(cached(), before) << "a message that does not open is still cached";
}

TEST_F(RelayedChat, ADatabaseThatDoesNotOpenWarnsOnceAndTheEventStillGoes) {
  // A directory stands at the path, so opening it as a database file fails.
  std::filesystem::create_directories(dir.path / "not-a-file");
  deps.database_path = dir.path / "not-a-file";
  struct Case {
    net::PeerMessage message;
    const char* warning;
  };
  const Case cases[] = {
      {sealed(filled(0x80), "hi"), "failed to open database for relayed channel message"},
      {net::PeerMessage::ReadReceipt{filled(0x81), hub, channel, filled(0x80), kNow},
       "failed to open database for relayed read receipt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // Made anew for each case and before the message is handled, so the count of 1 cannot include
    // the other case's warning.
    vovere::testing::LogCapture logs("vovere::supervisor");
    handle(relay_peer, c.message);
    const auto lines = logs.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(c.warning) != std::string::npos; }),
        1);
    EXPECT_EQ(events().size(), 1u);
  }
}

TEST_F(RelayedChat, StoredUpdatesGoThroughTheNodesKeptConnection) {
  // A connection of the step's own would not open; only the kept one reaches the file.
  const auto file = deps.database_path;
  deps.kept_database = std::make_shared<KeptDatabase>(file);
  std::filesystem::create_directories(dir.path / "not-a-file");
  deps.database_path = dir.path / "not-a-file";
  const auto m = sealed(filled(0x90), "kept");
  // The message goes first, since the receipt names it by id.
  const net::PeerMessage cases[] = {
      m,
      net::PeerMessage::ReadReceipt{filled(0x91), hub, channel, m.message_id, kNow},
  };
  for (const auto& message : cases) {
    SCOPED_TRACE(message.name());
    vovere::testing::LogCapture logs("vovere::supervisor");
    handle(relay_peer, message);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("failed to"), std::string::npos) << line;
    EXPECT_EQ(events().size(), 1u);
  }
  auto db = storage::open_database(file);
  ASSERT_TRUE(db);
  // The insert serves as a question: it gives true when it added the row and false when that id
  // was already there. So false, from a call that itself succeeded, shows that the relayed message
  // was stored.
  auto absent = storage::archive_insert_if_absent(*db, node_storage_key(*node), m.message_id, hub, channel,
                                                  m.sender, "x", kNow, "kept");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent) << "the relayed message is in the archive";
}

// Reporting and recording have different conditions. The outsider's update is reported but leaves
// no presence entry; the author's leaves one although it has no link either, because the author is
// a hub member.
TEST_F(RelayedChat, PresenceNeedsNoMembershipAndIsNotPassedOn) {
  handle(outsider, net::PeerMessage::PresenceUpdate{net::PresenceStatus::Idle, "lunch", kNow - 5});
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto* changed = std::get_if<NodeEvent::PresenceChanged>(&got[0].value);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->peer, outsider);
  EXPECT_EQ(changed->status, net::PresenceStatus::Idle);
  EXPECT_EQ(changed->status_text, std::optional<std::string>("lunch"));
  EXPECT_EQ(passed_on_to(other_peer), 0u);
  // A record is kept for a hub member only: an outsider with no link leaves none.
  handle(author->identity_id(), net::PeerMessage::PresenceUpdate{net::PresenceStatus::Idle, "tea", kNow - 5});
  EXPECT_EQ(events().size(), 1u);
  deps.shared->with([&](SupervisorShared& s) {
    EXPECT_FALSE(s.peer_state.presence.contains(outsider));
    ASSERT_TRUE(s.peer_state.presence.contains(author->identity_id()));
    EXPECT_EQ(s.peer_state.presence.at(author->identity_id()).text, std::optional<std::string>("tea"));
  });
}

TEST_F(RelayedChat, TypingAndReceiptsFromNonMembersLeaveNoSeenMark) {
  const net::PeerMessage updates[] = {
      net::PeerMessage::TypingUpdate{filled(0x90), hub, channel, true, kNow},
      net::PeerMessage::ReadReceipt{filled(0x91), hub, channel, filled(0x60), kNow},
  };
  for (const auto& update : updates) {
    SCOPED_TRACE(update.name());
    // The outsider goes first with the very same update: a mark left by the refused copy would
    // make the member's copy look like a repeat, and the check for one event would fail.
    handle(outsider, update);
    EXPECT_TRUE(events().empty());
    // The same update from a member is still taken, once.
    handle(relay_peer, update);
    EXPECT_EQ(events().size(), 1u);
    handle(relay_peer, update);
    EXPECT_TRUE(events().empty());
    // Neither names its author, so neither is passed on.
    EXPECT_EQ(passed_on_to(other_peer), 0u);
  }
}

TEST_F(RelayedChat, TypingFlagsSetAndClearTheTypingTable) {
  auto typing_peers = [&] {
    return deps.shared->with(
        [&](SupervisorShared& s) { return s.peer_state.typing.members(hub, channel).size(); });
  };
  struct Step {
    std::uint8_t update;
    bool typing;
    std::size_t typing_after;
  };
  // Clearing for a peer that was not typing changes nothing and still reports.
  const Step steps[] = {{0xA0, false, 0}, {0xA1, true, 1}, {0xA2, true, 1}, {0xA3, false, 0}};
  // Each step has its own update id, since a reused one would be dropped as a repeat. The count
  // goes 0, 1, 1, 0: setting the flag twice keeps one entry, and a single clear removes it.
  for (const auto& step : steps) {
    handle(relay_peer,
           net::PeerMessage::TypingUpdate{filled(step.update), hub, channel, step.typing, kNow});
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    const auto* indicator = std::get_if<NodeEvent::TypingIndicator>(&got[0].value);
    ASSERT_NE(indicator, nullptr);
    EXPECT_EQ(indicator->typing, step.typing);
    EXPECT_EQ(indicator->peer, relay_peer);
    EXPECT_EQ(typing_peers(), step.typing_after);
    // Counts over the whole table, so an entry filed under another hub or channel would show here.
    EXPECT_EQ(
        deps.shared->with([](SupervisorShared& s) { return s.peer_state.typing.pair_count(); }),
        step.typing_after);
  }
}

}  // namespace
}  // namespace vovere::peer
