// Real supervisors with the connection handler on loopback, used as people use them: direct
// messages over several links and a restart, a joiner that restarts, a reaction on a shared
// file, many shares, and a channel message sent while a member comes online.

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/relay/offered_manifests.hpp"
#include "storage/archive.hpp"
#include "storage/db.hpp"
#include "storage/history_direct_messages.hpp"
#include "supervisor/fixture.hpp"
#include "supervisor/kept_database.hpp"
#include "support/channel_message.hpp"
#include "support/real_nodes.hpp"

namespace vovere::peer {
namespace {

using namespace testing;
using supervisor::ChannelId;
using supervisor::HubId;
using supervisor::test::LogCapture;
using Msg = net::PeerMessage;

std::string hex(const core::Id32& id) {
  return core::to_hex(id);
}

core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// Copies the events out with parents before children, so the list can be given to another node as
// it stands. A hub without a ledger gives an empty list, which in_step() counts as zero events.
std::vector<events::EventEnvelope> history(app::Node& node, const HubId& hub) {
  auto events = node.with_hub_ledger(hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> out;
    for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
    return out;
  });
  return events ? *events : std::vector<events::EventEnvelope>{};
}

// Sorted, because two nodes may list the same members in a different order and the tests compare
// whole lists.
std::vector<std::string> members_at(EstablishNode& n, const HubId& hub) {
  std::vector<std::string> out;
  for (const auto& member : n.supervisor->node()->list_members(hub)) out.push_back(hex(member));
  std::sort(out.begin(), out.end());
  return out;
}

// Holds a node's kept database connection busy until released (also when the test ends
// early), so the writes queued behind it wait.
class HeldDatabase {
 public:
  // The queued job polls the flag every 2 ms and keeps the connection until it is set. The lambda
  // holds its own reference, so the flag outlives this object if the job still runs. released_
  // must stay declared before queued_: members are initialised in that order, and the lambda
  // copies released_ while queued_ is being built.
  HeldDatabase(asio::io_context& io, EstablishNode& n)
      : queued_(n.supervisor->kept_database()->queue(
            io.get_executor(), [flag = released_](storage::Database&) {
              while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
              return std::string();
            })) {}
  ~HeldDatabase() { release(); }
  void release() { released_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  supervisor::KeptDatabase::Queued queued_;
};

// Three nodes share one io_context, driven through wait() and settle(): a test posts a command,
// then waits for its effect. A owns the hub in the tests that have one. hub and channel stay zero
// until make_hub() has run, so in_step(), sealed() and hub_peer_count() belong after it.
class UseNodes : public ::testing::Test {
 protected:
  UseNodes() {
    // The capture is one object for the process, so lines of an earlier test would otherwise
    // satisfy a later wait for a log line.
    LogCapture::get().clear();
    // Covers each ordered pair of different nodes, six in all, so the nodes are given each other's
    // identity events before they run and before a link exists.
    for (auto* from : {&a, &b, &c})
      for (auto* to : {&a, &b, &c})
        if (from != to)
          for (const auto& event : from->supervisor->node()->identity_events())
            (void)to->supervisor->node()->receive_identity_event(event);
    for (auto* n : {&a, &b, &c}) n->run(io);
  }
  ~UseNodes() override {
    for (auto* n : {&a, &b, &c}) n->stop(io);
  }

  // Runs the io_context until done() holds or the limit passes. What seen_of() returns adds up
  // between waits, so a condition counts from the start: A is waited for at 2, then 4, then 6
  // messages.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return run_until(
        io,
        [&] {
          for (auto* n : {&a, &b, &c}) (void)n->seen_of<NodeEvent::StatusText>();
          return done();
        },
        limit);
  }
  // The condition is never met, so this runs for the full time. It gives an unwanted extra copy
  // the chance to arrive before a test counts; the timeout is the expected end.
  void settle(std::chrono::milliseconds time) {
    (void)wait([] { return false; }, time);
  }
  // Waits for both ends, since one may count the link as up before the other does. A failed ASSERT
  // leaves this helper, not the test that called it.
  void connect(EstablishNode& from, EstablishNode& to) {
    from.post(supervisor::command::ConnectToAddress{to.supervisor->bind_addr(), to.id(), 0});
    ASSERT_TRUE(wait([&] { return from.linked_to(to.id()) && to.linked_to(from.id()); }))
        << "no link";
  }
  // Each side drops the other.
  void disconnect(EstablishNode& one, EstablishNode& other) {
    one.post(SupervisorCommand::DisconnectPeer{other.id()});
    other.post(SupervisorCommand::DisconnectPeer{one.id()});
    ASSERT_TRUE(wait([&] { return !one.linked_to(other.id()) && !other.linked_to(one.id()); }))
        << "the link stayed";
  }
  // Being entered for the hub is a separate record from having a link, so tests wait on this after
  // connect() before they send to the hub.
  std::size_t hub_peer_count(EstablishNode& n) {
    return n.supervisor->shared()->with(
        [&](SupervisorShared& s) { return s.hub_peers.peers(events::PeerScope::hub(hub)).size(); });
  }
  void make_hub() {
    auto& owner = *a.supervisor->node();
    hub = *owner.create_hub("Garden");
    channel = owner.create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    ASSERT_TRUE(owner.create_invite(hub, invite, std::nullopt, std::nullopt));
  }
  // The members already hold A's hub, its secret and each other's membership.
  void share_hub(std::initializer_list<EstablishNode*> members) {
    make_hub();
    auto& owner = *a.supervisor->node();
    // The invites are accepted before the history is copied, so with several members each copy
    // names the others too.
    for (auto* m : members) ASSERT_TRUE(owner.accept_invite(hub, invite, m->id()));
    const auto events = history(owner, hub);
    for (auto* m : members) {
      auto& node = *m->supervisor->node();
      // The placeholder names A as owner before the history goes in. The ingest result is dropped;
      // the membership check below shows whether the events applied.
      node.ensure_placeholder_hub(hub, a.id());
      (void)node.ingest_events(events);
      ASSERT_TRUE(node.set_hub_secret(hub, *owner.hub_secret(hub)));
      ASSERT_TRUE(node.is_active_member(hub, m->id()));
    }
  }
  // Compares the number of events, not their contents, which serves for a node that gets its
  // events from A. A node without the hub counts as 0 and is out of step.
  bool in_step(EstablishNode& n) {
    return history(*n.supervisor->node(), hub).size() == history(*a.supervisor->node(), hub).size();
  }
  // Seals at the call, before anything is posted, under an id the test picks, so the message can
  // be looked up in the archive later.
  Msg::ChannelMessage sealed(EstablishNode& author, std::uint8_t id, std::string_view text) {
    auto fields = author.supervisor->node()->seal_channel_message(
        hub, channel, filled(id),
        core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(fields) << fields.error();
    return vovere::testing::channel_message_of(*fields);
  }
  std::filesystem::path write_file(EstablishNode& n, const std::string& name,
                                   const std::string& content) {
    const auto path = n.dir.path / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a node is given the path.
    std::ofstream(path) << content;
    return path;
  }
  std::vector<storage::DirectMessageEvent> stored_direct_messages(EstablishNode& n) {
    auto db = storage::open_database(n.dir.path / "vovere.db");
    EXPECT_TRUE(db);
    if (!db) return {};
    return storage::restore_direct_messages(*db, n.supervisor->storage_key());
  }
  // Gives nothing when the row is absent and also when the database cannot be opened or read. It
  // uses a connection of its own, so it can be asked while HeldDatabase blocks the kept one.
  std::optional<storage::StoredChannelMessage> archived(EstablishNode& n, const core::Id32& id) {
    auto db = storage::open_database(n.dir.path / "vovere.db");
    if (!db) return std::nullopt;
    auto row = storage::load_archived_message(*db, id);
    return row ? *row : std::nullopt;
  }

  // Declared before the nodes, which are built on it, so it is destroyed after them.
  asio::io_context io;
  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  EstablishNode a{io, bus->edges(bus)};
  EstablishNode b{io, bus->edges(bus)};
  EstablishNode c{io, bus->edges(bus)};
  app::InviteId invite = filled(0x11);
  HubId hub{};
  ChannelId channel{};
};

// The texts shown, each with the id it was shown under and how often.
struct Shown {
  // Keyed by text because the ids are what is checked: a text shown under two ids gives a set of
  // two, and one that did not come reads as an empty set and a count of 0.
  std::map<std::string, std::set<std::string>> ids;
  std::map<std::string, std::size_t> times;
  void add(const std::vector<storage::DirectMessageEvent>& events) {
    for (const auto& e : events) {
      ids[e.text].insert(hex(e.message_id));
      ++times[e.text];
    }
  }
};

// Each round sends one message each way and each end also shows its own, so a node gains two per
// round: hence the waits for 2, 4 and 6. They use >=, so a duplicate passes them and is caught by
// the exact counts at the end.
TEST_F(UseNodes, DirectMessagesKeepTheirIdAcrossLinksAndARestartAndAreShownAndStoredOnce) {
  const auto send = [&](std::string_view round) {
    a.post(SupervisorCommand::SendDirectMessage{fmt::format("from a, {}", round), b.id()});
    b.post(SupervisorCommand::SendDirectMessage{fmt::format("from b, {}", round), a.id()});
  };
  const auto shown_at = [&](EstablishNode& n) {
    return n.seen_of<NodeEvent::DirectMessage>().size();
  };

  // Three links in turn, the third after B restarted; each message sent within a minute of
  // the next link is sent again on it.
  connect(a, b);
  send("first link");
  ASSERT_TRUE(wait([&] { return shown_at(a) >= 2 && shown_at(b) >= 2; }));
  disconnect(a, b);
  connect(b, a);
  send("second link");
  ASSERT_TRUE(wait([&] { return shown_at(a) >= 4 && shown_at(b) >= 4; }));
  settle(500ms);
  Shown at_b_before;
  at_b_before.add(b.seen_of<NodeEvent::DirectMessage>());

  b.restart(io);
  ASSERT_TRUE(b.supervisor);
  // The stopped node's link tasks outlive it on this shared io_context, where an ended process
  // would close their sockets: A drops its side as it would then.
  a.post(SupervisorCommand::DisconnectPeer{b.id()});
  ASSERT_TRUE(wait([&] { return !a.linked_to(b.id()); }));
  // Four of the six texts expected at B below were sent before the restart, so B is asked for its
  // stored messages before the new link brings the last two.
  b.post(SupervisorCommand::LoadDirectMessages{});
  connect(a, b);
  send("after the restart");
  ASSERT_TRUE(wait([&] { return shown_at(a) >= 6 && shown_at(b) >= 6; }));
  settle(500ms);

  // The first four were sent before the restart; the last loop relies on that order.
  const std::vector<std::string> texts = {"from a, first link",        "from b, first link",
                                          "from a, second link",       "from b, second link",
                                          "from a, after the restart", "from b, after the restart"};
  Shown at_a;
  at_a.add(a.seen_of<NodeEvent::DirectMessage>());
  Shown at_b_after;
  at_b_after.add(b.seen_of<NodeEvent::DirectMessage>());
  Shown stored_a;
  stored_a.add(stored_direct_messages(a));
  Shown stored_b;
  stored_b.add(stored_direct_messages(b));
  std::set<std::string> all_ids;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(at_a.times[text], 1u) << "shown at A";
    EXPECT_EQ(at_b_after.times[text], 1u) << "shown at B after its restart";
    EXPECT_EQ(stored_a.times[text], 1u) << "stored at A";
    EXPECT_EQ(stored_b.times[text], 1u) << "stored at B";
    // A's set is the reference for the comparisons below, so it must hold one id: two empty sets
    // would also compare equal.
    ASSERT_EQ(at_a.ids[text].size(), 1u);
    EXPECT_EQ(at_b_after.ids[text], at_a.ids[text]) << "one id at both ends";
    EXPECT_EQ(stored_a.ids[text], at_a.ids[text]);
    EXPECT_EQ(stored_b.ids[text], at_a.ids[text]);
    // Six texts with one id each give six ids here; if two texts shared an id, there would be
    // five.
    all_ids.insert(at_a.ids[text].begin(), at_a.ids[text].end());
  }
  EXPECT_EQ(all_ids.size(), texts.size()) << "no id names two messages";
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(at_b_before.times[texts[i]], 1u) << "shown at B before its restart";
    EXPECT_EQ(at_b_before.ids[texts[i]], at_a.ids[texts[i]]);
  }
}

// The cases run in turn on one joiner, so the second starts from the store the first left behind.
// Members are compared right after the restart and again after a link, which separates what B
// rebuilds by itself from what a sync brings.
TEST_F(UseNodes, AJoinerThatRestartsListsTheMembersTheOwnerLists) {
  struct Case {
    const char* name;
    // A joiner's store written before the owner was recorded there.
    bool owner_stored_as_zero;
  };
  const Case cases[] = {{"the owner recorded once the hub's history arrived", false},
                        {"a store that still names the zero id as owner", true}};
  make_hub();
  const core::Bytes token(invite.begin(), invite.end());
  b.post(SupervisorCommand::JoinHub{
      {a.supervisor->bind_addr()}, token, a.supervisor->bind_addr(), hub, a.id()});
  ASSERT_TRUE(wait([&] { return !b.seen_of<NodeEvent::HubJoined>().empty() && in_step(b); }));
  ASSERT_EQ(members_at(b, hub), members_at(a, hub));
  const auto stored_owner = [&] {
    auto stored = b.supervisor->node()->local_secrets();
    return stored && stored->joined_hubs.contains(hub) ? hex(stored->joined_hubs.at(hub).owner_id)
                                                       : "none";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The history is written to the journal, and the owner it names stored, after it applies.
    (void)wait([&] { return stored_owner() == hex(a.id()); }, 5s);
    auto stored = b.supervisor->node()->local_secrets();
    ASSERT_TRUE(stored && stored->joined_hubs.contains(hub));
    if (c.owner_stored_as_zero) {
      ASSERT_TRUE(b.supervisor->node()->remember_joined_hub(
          hub, PeerId{}, stored->joined_hubs.at(hub).name.value_or("")));
    } else {
      EXPECT_EQ(hex(stored->joined_hubs.at(hub).owner_id), hex(a.id())) << "the stored owner";
    }

    b.restart(io);
    ASSERT_TRUE(b.supervisor);
    const auto members = members_at(b, hub);
    EXPECT_EQ(members, members_at(a, hub));
    EXPECT_EQ(std::count(members.begin(), members.end(), hex(PeerId{})), 0)
        << "a member named by the zero id";
    // In the second case the zero id was stored just before the restart, so this holds only if the
    // owner's id was put back.
    EXPECT_EQ(hex(b.supervisor->node()->local_secrets()->joined_hubs.at(hub).owner_id),
              hex(a.id()));

    connect(b, a);
    // B can be in step from its own store, so equal event counts alone would not show that a sync
    // had a peer to run with.
    ASSERT_TRUE(wait([&] { return in_step(b) && hub_peer_count(a) > 0; }));
    EXPECT_EQ(members_at(b, hub), members_at(a, hub)) << "after the next sync";
  }
}

// The shared id ties the steps together: B reacts with the id it received, and A can match that to
// its own file only if both ends use the same one.
TEST_F(UseNodes, AReactionOnASharedFileReachesItsSender) {
  share_hub({&b});
  connect(a, b);
  ASSERT_TRUE(wait([&] { return hub_peer_count(a) == 1 && hub_peer_count(b) == 1; }));
  a.post(SupervisorCommand::SendAttachment{write_file(a, "notes.txt", "some notes").string(), hub,
                                           channel});
  ASSERT_TRUE(wait([&] {
    return !b.seen_of<NodeEvent::AttachmentDownloaded>().empty() &&
           !a.seen_of<NodeEvent::FileTransfer>().empty();
  }));
  const auto sent = a.seen_of<NodeEvent::FileTransfer>().front();
  const auto received = b.seen_of<NodeEvent::FileTransfer>().front();
  // The window's file row carries the transfer's id as its message id.
  EXPECT_EQ(hex(received.transfer_id), hex(sent.transfer_id))
      << "one id for the file message at both ends";
  EXPECT_EQ(hex(b.seen_of<NodeEvent::AttachmentDownloaded>().front().message_id),
            hex(received.transfer_id));

  b.post(SupervisorCommand::AddReaction{"+1", hub, channel, received.transfer_id});
  ASSERT_TRUE(wait([&] { return !a.seen_of<NodeEvent::ReactionAdded>().empty(); }));
  EXPECT_EQ(hex(a.seen_of<NodeEvent::ReactionAdded>().front().message_id), hex(sent.transfer_id));
  for (auto* n : {&a, &b}) {
    SCOPED_TRACE(n == &a ? "at the sender" : "at the receiver");
    const auto row = archived(*n, sent.transfer_id);
    ASSERT_TRUE(row) << "the file message is archived under the shared id";
    EXPECT_EQ(row->reactions, (std::vector<storage::StoredChannelReaction>{{"+1", 1}}));
  }
}

TEST_F(UseNodes, FilesKeepArrivingAtANodeThatSharedMoreFilesThanTheManifestLimit) {
  share_hub({&b});
  // A shares while alone: its own offers alone would fill the received table.
  const std::size_t shares = net::kMaxOfferedManifests + 1;
  constexpr std::size_t kAtOnce = 32;  // within the command queue
  // Shares go out in batches of 32, and the next batch starts once those so far are reported: at i
  // = 31 the wait is for 32 transfers, at i = 63 for 64. The second half of the condition covers a
  // shorter last batch.
  for (std::size_t i = 0; i < shares; ++i) {
    a.post(SupervisorCommand::SendAttachment{
        write_file(a, fmt::format("own-{}.txt", i), fmt::format("file number {}", i)).string(), hub,
        channel});
    if ((i + 1) % kAtOnce == 0 || i + 1 == shares) {
      ASSERT_TRUE(wait([&] { return a.seen_of<NodeEvent::FileTransfer>().size() == i + 1; }, 60s))
          << i;
    }
  }
  // Checked before B is linked, so an entry among the received manifests could only be one of A's
  // own offers.
  a.supervisor->shared()->with([&](SupervisorShared& s) {
    EXPECT_EQ(s.offered_manifests.size(), net::kMaxOfferedManifests)
        << "the newest own offers are kept";
    EXPECT_TRUE(s.relay.blob_manifests.empty())
        << "own offers are kept apart from received manifests";
  });

  connect(a, b);
  ASSERT_TRUE(wait([&] { return hub_peer_count(a) == 1 && hub_peer_count(b) == 1; }));
  for (int i = 0; i < 3; ++i)
    b.post(SupervisorCommand::SendAttachment{
        write_file(b, fmt::format("from-b-{}.txt", i), fmt::format("b's file {}", i)).string(), hub,
        channel});
  ASSERT_TRUE(wait([&] { return a.seen_of<NodeEvent::AttachmentDownloaded>().size() == 3; }, 30s))
      << LogCapture::get().count("too many blob manifests") << " manifests dropped as too many";
  EXPECT_EQ(LogCapture::get().count("too many blob manifests"), 0u);
}

// Two holds overlap: C's keeps its Hello back, and A's keeps A's own copy from being stored. C's
// is released first, so the link comes up while A is between taking the send and storing it.
TEST_F(UseNodes, AMemberComingOnlineWhileAMessageIsSentGetsItOnlyOnceTheOwnCopyIsStored) {
  share_hub({&c});
  // C dials A, and its side of the link waits: C's loop is held in an own send whose store
  // waits, so A's side of the link has not heard C's Hello yet.
  {
    HeldDatabase held_at_c(io, c);
    c.post(supervisor::command::ConnectToAddress{a.supervisor->bind_addr(), a.id(), 0});
    c.post(SupervisorCommand::SendChannelMessage{sealed(c, 0x30, "from c")});
    ASSERT_TRUE(wait([&] { return LogCapture::get().count("accepted connection") > 0; }))
        << "A took no link";
    // Leaves time for a Hello that was not held back; the check after it confirms the starting
    // point the test depends on.
    settle(100ms);
    ASSERT_FALSE(a.linked_to(c.id()));

    // A sends while its own copy's store waits; then C's Hello arrives.
    HeldDatabase held_at_a(io, a);
    a.post(SupervisorCommand::SendChannelMessage{sealed(a, 0x31, "from a")});
    settle(200ms);
    held_at_c.release();
    ASSERT_TRUE(wait([&] { return a.linked_to(c.id()) && c.linked_to(a.id()); })) << "no link";
    settle(500ms);
    EXPECT_TRUE(c.seen_of<NodeEvent::ChannelMessage>().empty())
        << "a copy left before A stored its own";
    // Shows that the store is still waiting, without which the check above would prove nothing.
    EXPECT_FALSE(archived(a, filled(0x31)));
  }
  ASSERT_TRUE(wait([&] { return !c.seen_of<NodeEvent::ChannelMessage>().empty(); }));
  settle(300ms);
  const auto shown = c.seen_of<NodeEvent::ChannelMessage>();
  // C could be served twice, as a linked member and as one that just came online; one copy is
  // expected.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].content, "from a");
  EXPECT_TRUE(archived(a, filled(0x31)));
  // A missing entry and an empty one both count as 0: the message may have been held for C while
  // it had no link, but nothing may remain.
  EXPECT_EQ(a.supervisor->shared()->with([&](SupervisorShared& s) {
    auto it = s.store_forward.entries.find(c.id());
    return it == s.store_forward.entries.end() ? std::size_t{0} : it->second.size();
  }),
            0u)
      << "nothing left held for a member that was sent the message";
}

}  // namespace
}  // namespace vovere::peer
