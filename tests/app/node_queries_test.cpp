/*
 * Runs hub, invite, channel, role, pin and membership operations on a node and checks what its
 * queries then report. Most tests use a fixture that owns one fresh hub; the others create their
 * own hubs or a second node. Several also read the event journal, because an operation can be
 * refused either before its event is stored or after. The closing tests cover leaving a hub, where
 * the secrets save can fail on its own, and the key agreement between two nodes that have received
 * each other's identity events.
 */
#include "crypto/sha256.hpp"
#include "hub_rules/bodies.hpp"
#include "node_fixture.hpp"
#include "support/log_capture.hpp"

namespace vovere::app::testing {
namespace {

using events::EventType;

// Creating the hub journals one event, the genesis, so journal counts in these tests start at one.
class NodeHubTest : public NodeTest {
 protected:
  void SetUp() override {
    auto created = node->create_hub("Home");
    ASSERT_TRUE(created) << created.error();
    hub = *created;
  }
  events::HubId hub{};
};

TEST_F(NodeHubTest, InviteRecordsShowOnlyTheFirstFourBytesOfTheInviteId) {
  core::Id32 invite{};
  // The bytes run a0, a1, a2 and so on, so each part of the hex text is distinct. Log lines may
  // show a0a1a2a3, but a4a5a6a7, the next eight digits, must appear in none of them.
  for (std::size_t i = 0; i < invite.size(); ++i) invite[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::string whole = core::to_hex(invite);
  vovere::testing::LogCapture log("vovere::node");
  ASSERT_TRUE(node->create_invite(hub, invite, 100, kStart + 1));
  ASSERT_TRUE(node->revoke_invite(hub, invite));
  std::vector<std::string> invite_lines;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(whole.substr(8, 8)), std::string::npos) << line;
    if (line.find("invite created") != std::string::npos ||
        line.find("invite revoked") != std::string::npos)
      invite_lines.push_back(line);
  }
  ASSERT_EQ(invite_lines.size(), 2u);
  for (const auto& line : invite_lines)
    EXPECT_NE(line.find(whole.substr(0, 8)), std::string::npos) << line;
}

// An invite stops working at its expiry time, not after it: with the clock at kStart, an expiry of
// kStart fails and kStart + 1 passes. A use is counted when a peer accepts, so a limit of one
// holds until the first accept.
TEST_F(NodeHubTest, CheckInviteHonoursUsesAndExpiry) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> max_uses;
    std::optional<std::uint64_t> expires_at;
    int accepts;
    bool expected;
  };
  const Case cases[] = {
      {"one use, used", 1, std::nullopt, 1, false},
      {"one use, unused", 1, std::nullopt, 0, true},
      {"expires now", std::nullopt, kStart, 0, false},
      {"expires later", std::nullopt, kStart + 1, 0, true},
      {"no limits", std::nullopt, std::nullopt, 3, true},
  };
  std::uint8_t next = 10;
  for (const auto& test : cases) {
    const core::Id32 invite = filled(next++);
    ASSERT_TRUE(node->create_invite(hub, invite, test.max_uses, test.expires_at)) << test.what;
    for (int i = 0; i < test.accepts; ++i) {
      // next has already moved on here, so the first case uses invite 10 and peer 100 + 11 * 4 =
      // 144. The last case uses peers 160 to 162, which fit in a byte. Steps of four keep the
      // peers of different cases apart, as no case has more than three accepts.
      ASSERT_TRUE(
          node->accept_invite(hub, invite, filled(static_cast<std::uint8_t>(100 + next * 4 + i))))
          << test.what;
    }
    EXPECT_EQ(node->check_invite(hub, invite), test.expected) << test.what;
  }
  EXPECT_FALSE(node->check_invite(hub, filled(99)));
  // Invite 10 does exist, but in another hub, so the hub id has to match as well.
  EXPECT_FALSE(node->check_invite(filled(98), filled(10)));
}

TEST_F(NodeHubTest, AcceptingAnExhaustedInviteIsRefusedButJournaled) {
  ASSERT_TRUE(node->create_invite(hub, filled(10), 1, std::nullopt));
  ASSERT_TRUE(node->accept_invite(hub, filled(10), filled(20)));
  auto again = node->accept_invite(hub, filled(10), filled(21));
  ASSERT_FALSE(again);
  // Searching backwards from position 0 makes this a test for the prefix.
  EXPECT_EQ(again.error().rfind("state error: ", 0), 0u) << again.error();
  // The four events are the genesis, the invite, the first accept and the refused one. The refused
  // accept stays in the journal but changes no state: the members are still the owner and peer 20,
  // and the use count stays at one.
  EXPECT_EQ(read_event_journal(node->event_journal(), hub).size(), 4u);
  const auto members = node->list_members(hub);
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(node->list_invites(hub),
            (std::vector<InviteListing>{{filled(10), 1, 1, std::nullopt}}));
}

// Beta and alpha share a join time, so the folded name decides; plain byte order would put the
// capital B first. Aardvark joined five later on the clock and comes last in spite of its name.
// The restart shows that the order comes from stored data.
TEST_F(NodeTest, ListHubsOrdersByJoinTimeThenFoldedNameThenId) {
  auto beta = node->create_hub("Beta");
  auto alpha = node->create_hub("alpha");
  now += 5;
  auto later = node->create_hub("Aardvark");
  ASSERT_TRUE(beta && alpha && later);
  // Held, but the local identity is not a member.
  ASSERT_TRUE(node->remember_joined_hub(filled(1), filled(2), "Stranger"));
  restart();
  ASSERT_TRUE(node->hub_exists(filled(1)));
  const auto hubs = node->list_hubs();
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_EQ(hubs[0].name, "alpha");
  EXPECT_EQ(hubs[1].name, "Beta");
  EXPECT_EQ(hubs[2].name, "Aardvark");
  EXPECT_EQ(hubs[2].hub_id, *later);
}

TEST_F(NodeTest, DefaultDisplayNameIsPeerAndEightHexDigits) {
  const std::string hex = core::to_hex(node->identity_id());
  EXPECT_EQ(node->default_display_name(), "peer-" + hex.substr(0, 8));
}

TEST_F(NodeHubTest, OverwriteOfAnUnknownRoleShowsItsHex) {
  auto channel = node->create_channel(hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel);
  // The rules refuse an overwrite for a role the hub lacks; put one in place directly.
  ASSERT_TRUE(node->with_hub_ledger(hub, [&](sync::HubLedger& l) {
    // No event backs this entry, as it is written straight into the ledger's state. The listing
    // must still show it, with the role's id in hex where a known role would have its name.
    l.state.channels.at(channel->first).overwrites[filled(0x33)] = {
        filled(0x33), hub_rules::Permissions(1), hub_rules::Permissions(2)};
  }));
  ASSERT_TRUE(node->set_permission_overwrite(hub, channel->first, hub_rules::kDefaultRoleId,
                                             hub_rules::Permissions(4), hub_rules::Permissions(0)));
  const auto overwrites = node->list_permission_overwrites(hub, channel->first);
  ASSERT_EQ(overwrites.size(), 2u);
  EXPECT_EQ(overwrites[0].role_label, "everyone");
  EXPECT_EQ(overwrites[1].role_label, core::to_hex(filled(0x33)));
  EXPECT_EQ(overwrites[1].deny.bits(), 2u);
}

TEST_F(NodeHubTest, PinnedMessagesAreEmptyForMissingThingsAndHoldAPinOnce) {
  auto channel = node->create_channel(hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(node->pinned_messages(hub, channel->first).empty());
  EXPECT_TRUE(node->pinned_messages(hub, filled(1)).empty());
  EXPECT_TRUE(node->pinned_messages(filled(2), channel->first).empty());
  auto first = node->pin_message(hub, channel->first, filled(5));
  auto second = node->pin_message(hub, channel->first, filled(5));
  ASSERT_TRUE(first && second);
  // Pinning the same message twice makes two separate events, yet the listing shows the message
  // once and a single unpin below removes it.
  EXPECT_NE(first->id(), second->id());
  ASSERT_TRUE(node->pin_message(hub, channel->first, filled(4)));
  // Message 4 was pinned last but is listed first, so the order follows the message ids and not
  // the time of pinning.
  EXPECT_EQ(node->pinned_messages(hub, channel->first), (std::vector{filled(4), filled(5)}));
  ASSERT_TRUE(node->unpin_message(hub, channel->first, filled(5)));
  EXPECT_EQ(node->pinned_messages(hub, channel->first), std::vector{filled(4)});
}

// The channel id is the SHA-256 of the hub id, the name with its spaces and the creation time,
// here 32 + 9 + 8 = 49 bytes. Hashing the trimmed name would give a different id.
TEST_F(NodeHubTest, ChannelNamesAreTrimmedInTheBodyButHashedAsGiven) {
  const std::string given = "  lobby  ";
  auto created = node->create_channel(hub, given, hub_rules::ChannelType::Voice);
  ASSERT_TRUE(created) << created.error();
  core::Bytes input(hub.begin(), hub.end());
  input.insert(input.end(), given.begin(), given.end());
  // The time goes in as eight bytes, lowest byte first.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(kStart >> (8 * i)));
  EXPECT_EQ(created->first, crypto::sha256(input));
  auto body = hub_rules::decode_channel_body(created->second.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->fields.name, "lobby");
  EXPECT_FALSE(body->fields.topic);
  auto summary = node->channel_summary(hub, created->first);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (ChannelSummary{"lobby", std::nullopt, 0, hub_rules::ChannelType::Voice}));

  ChannelSummary renamed = *summary;
  renamed.topic = "calls";
  ASSERT_TRUE(node->update_channel(hub, created->first, renamed));
  EXPECT_EQ(node->channel_summary(hub, created->first), renamed);
  EXPECT_FALSE(node->channel_summary(hub, filled(1)));
}

// The limit applies to the trimmed name: 64 characters pass, 65 do not, and three spaces count as
// empty. A bad name is refused before an event is made, so the journal does not grow, unlike with
// an exhausted invite.
TEST_F(NodeHubTest, ChannelNameLengthLimit) {
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::string(64, 'c'), std::nullopt},
      {std::string(65, 'c'),
       "invalid channel name: invalid display name: display name exceeds 64 characters"},
      {"   ", "invalid channel name: invalid display name: display name cannot be empty"},
  };
  for (const auto& test : cases) {
    // Counted anew for each case, since the accepted name in the first one adds an event.
    const auto before = read_event_journal(node->event_journal(), hub).size();
    auto created = node->create_channel(hub, test.name, hub_rules::ChannelType::Text);
    if (!test.error) {
      EXPECT_TRUE(created) << created.error();
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), *test.error);
    EXPECT_EQ(read_event_journal(node->event_journal(), hub).size(), before);
  }
}

TEST_F(NodeHubTest, RoleAndMemberOperationsShowInTheListings) {
  auto created = node->create_role(hub, "mods", hub_rules::Permissions(0x8));
  ASSERT_TRUE(created) << created.error();
  auto role = hub_rules::decode_role_body(created->body);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->position, 1u);  // above the default role at 0
  auto roles = node->list_roles(hub);
  ASSERT_EQ(roles.size(), 2u);
  // Roles are listed in ascending order of id, not by position.
  EXPECT_LT(roles[0].id, roles[1].id);

  ASSERT_TRUE(node->create_invite(hub, filled(10), std::nullopt, std::nullopt));
  // Peer 20 has to join first, so that there is a member to give the role to and to ban.
  ASSERT_TRUE(node->accept_invite(hub, filled(10), filled(20)));
  ASSERT_TRUE(node->grant_role(hub, filled(20), role->role_id));
  ASSERT_TRUE(node->ban_member(hub, filled(20), std::string("spam")));
  EXPECT_TRUE(node->is_banned(hub, filled(20)));
  EXPECT_EQ(node->list_bans(hub), (std::vector<BanListing>{{filled(20), std::string("spam")}}));
  ASSERT_TRUE(node->unban_member(hub, filled(20)));
  EXPECT_FALSE(node->is_banned(hub, filled(20)));
  // A hub without a policy and an unknown hub both answer with nothing.
  EXPECT_FALSE(node->retention_policy(hub));
  ASSERT_TRUE(node->set_retention_policy(hub, hub_rules::RetentionPolicy{std::nullopt, 500}));
  EXPECT_EQ(node->retention_policy(hub), (hub_rules::RetentionPolicy{std::nullopt, 500}));
  EXPECT_FALSE(node->retention_policy(filled(1)));
  ASSERT_TRUE(node->delete_role(hub, role->role_id));
  EXPECT_EQ(node->list_roles(hub).size(), 1u);
}

TEST_F(NodeHubTest, ForgetHubDropsLedgerSecretsAndJournal) {
  // Creating a hub also stores a secret for it, so there is something for forget_hub to drop.
  ASSERT_TRUE(node->hub_secret(hub));
  ASSERT_TRUE(node->forget_hub(hub));
  EXPECT_FALSE(node->hub_exists(hub));
  EXPECT_FALSE(node->hub_secret(hub));
  EXPECT_TRUE(read_event_journal(node->event_journal(), hub).empty());
  restart();
  EXPECT_FALSE(node->hub_exists(hub));
}

}  // namespace
}  // namespace vovere::app::testing

namespace vovere::app::testing {
namespace {

TEST_F(NodeTest, LeavingAHubDropsItsSecretsAndJournalButTheOwnerCannotLeave) {
  auto own = node->create_hub("Mine");
  ASSERT_TRUE(own);
  // The refusal must come before anything is dropped, which is why the owner's secret is still
  // there afterwards.
  auto refused = node->leave_hub(*own, kStart);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(node->hub_secret(*own));

  // The hub's owner is another peer, so the local identity is an ordinary member here and is free
  // to leave.
  node->ensure_placeholder_hub(filled(8), keys_from(9).peer_id());
  ASSERT_TRUE(node->set_hub_secret(filled(8), filled(1)));
  auto left = node->leave_hub(filled(8), kStart);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->event.event_type, events::EventType::MemberLeave);
  EXPECT_FALSE(left->secrets_error);
  EXPECT_FALSE(node->is_member(filled(8), node->identity_id()));
  EXPECT_FALSE(node->hub_secret(filled(8)));
  EXPECT_FALSE(node->local_secrets()->joined_hubs.contains(filled(8)));
  EXPECT_TRUE(read_event_journal(node->event_journal(), filled(8)).empty());
}

// Leaving has two outcomes: the leave event, and an optional error from saving the secrets. Once
// the membership has ended, a failed save must not turn the result into a failure, or the caller
// would never get the event.
TEST_F(NodeTest, ALeaveWhoseSecretsSaveFailsIsReportedAsLeftWithItsEvent) {
  node->ensure_placeholder_hub(filled(8), keys_from(9).peer_id());
  ASSERT_TRUE(node->set_hub_secret(filled(8), filled(1)));
  NodeTestAccess::poison_secrets(*node);
  auto left = node->leave_hub(filled(8), kStart);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->event.event_type, events::EventType::MemberLeave);
  EXPECT_EQ(left->secrets_error, "lock poisoned");
  EXPECT_FALSE(node->is_member(filled(8), node->identity_id()));
  // The journal stays beside the secrets file that still names the hub.
  EXPECT_FALSE(read_event_journal(node->event_journal(), filled(8)).empty());
}

TEST_F(NodeTest, PeersAgreeOnTheSharedSecretOfTheirAnnouncedKeys) {
  TempDir other_dir;
  Node other(other_dir.path, keys_from(2), [this] { return now.load(); });
  auto mine = node->announce_identity("Ada", std::nullopt);
  auto theirs = other.announce_identity("Bob", std::nullopt);
  ASSERT_TRUE(mine && theirs);
  // The node knows its own key but has not yet received the other's announcement, so there is no
  // key to agree with.
  EXPECT_FALSE(node->dh_with_peer_encryption_key(other.identity_id()));
  ASSERT_TRUE(node->receive_identity_event(*theirs));
  ASSERT_TRUE(other.receive_identity_event(*mine));
  EXPECT_EQ(node->peer_encryption_public_key(other.identity_id()),
            other.identity_keys().encryption_public);
  auto a = node->dh_with_peer_encryption_key(other.identity_id());
  auto b = other.dh_with_peer_encryption_key(node->identity_id());
  ASSERT_TRUE(a && b);
  // Each side combines its own private key with the other's announced public key, and both must
  // arrive at the same bytes.
  EXPECT_EQ(a->copy(), b->copy());
  EXPECT_EQ(node->peer_display_name(other.identity_id()), "Bob");
  // The received event is journaled like an authored one.
  node->persist_pending_events();
  // One event is the node's own announcement and the other is the one it received.
  EXPECT_EQ(read_event_journal(node->event_journal(), std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace vovere::app::testing
