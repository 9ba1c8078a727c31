// Invites and joins: the invite's token, code, link and legacy text; revoking; the join
// classifier with the commands it posts; and hub secrets that an invite may not replace.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_support.hpp"
#include "hub_rules/bodies.hpp"
#include "net/discovery/invite_links.hpp"

namespace vovere::gui::testing {
namespace {

namespace nd = net::discovery;
using net::EndpointCandidate;
using net::TransportKind;

core::SocketAddr addr(std::string_view text) {
  return *core::SocketAddr::parse(text);
}

// Builds a 64-byte token: 32 filler bytes of 0x5a, then the hub secret in bytes 32 to 63. The join
// tests read that second half back through hub_secret, so the order of the two halves matters.
core::Bytes token_with(const core::Id32& secret) {
  core::Bytes token(32, 0x5a);
  token.insert(token.end(), secret.begin(), secret.end());
  return token;
}

std::string link_for(const core::HubId& hub, const core::Bytes& token,
                     std::optional<std::uint64_t> expires = 1'800'000'000'000ULL,
                     std::vector<EndpointCandidate> candidates = {}) {
  return *nd::encode_invite_link(filled(0xcd), addr("192.0.2.1:4000"), hub, token, candidates,
                                 expires.value_or(0), std::nullopt);
}

TEST(CreateInvite, MakesTheTokenCodeLinkAndLegacyTextOfOneInvite) {
  Cmd a;
  const auto hub = a.make_hub("Team");
  a.clear_commands();
  // Read before the command runs, because the expiry is compared for exact equality with this time
  // plus 86,400,000 ms, which is 24 hours.
  const std::uint64_t now = a.clocks->system_ms();
  ASSERT_EQ(a.run("/invite"), ActionResult::Accepted);

  const auto published = a.commands_of<SupervisorCommand::PublishEvent>();
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0].event.event_type, events::EventType::InviteCreate);
  // The published event is the reference for the rest of the test: its invite id must match the
  // first 32 bytes of the token, and its expiry must match the one in the link.
  auto body = hub_rules::decode_invite_create(published[0].event.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->max_uses, 100u);
  EXPECT_EQ(body->expires_at, now + 86'400'000);

  const auto signaling = a.commands_of<SupervisorCommand::StartInviteSignaling>();
  ASSERT_EQ(signaling.size(), 1u);
  EXPECT_TRUE(signaling[0].inviter);
  EXPECT_EQ(signaling[0].hub, hub);
  const core::Bytes token = signaling[0].token;
  // The size is asserted first because the checks below slice the token by fixed offsets: the
  // invite id in bytes 0 to 31 and the invite key in bytes 64 to 95.
  ASSERT_EQ(token.size(), 96u);
  EXPECT_TRUE(std::equal(token.begin(), token.begin() + 32, body->invite_id.begin()));
  EXPECT_EQ(a.state->invite_code, nd::short_invite_code(token));
  ASSERT_TRUE(a.state->invite_link);
  EXPECT_EQ(signaling[0].link, a.state->invite_link);

  auto link = nd::decode_invite_link(*a.state->invite_link);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->hub_id, hub);
  EXPECT_EQ(link->peer_id, a.local());
  EXPECT_EQ(link->token, token);
  EXPECT_EQ(link->expires_at, now + 86'400'000);
  ASSERT_TRUE(link->invite_key);
  // The link carries the last 32 bytes of the token a second time, as its own invite_key field,
  // and the two copies must agree.
  EXPECT_TRUE(std::equal(token.begin() + 64, token.end(), link->invite_key->begin()));
  EXPECT_FALSE(link->candidates.empty());

  const auto texts = a.notices_since(0);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Invite created!"), texts.end());
  // Matched by its opening words only, so the rest of this notice may change without breaking the
  // test.
  EXPECT_NE(
      std::find_if(texts.begin(), texts.end(),
                   [](const std::string& t) { return t.starts_with("Invite is using a private"); }),
      texts.end());
  EXPECT_EQ(texts.back(), "Invite ready. Give the other person the code.");

  // The legacy text reads back as the same hub, token, address and inviter.
  Cmd b(256, 256, 2);
  ASSERT_TRUE(a.state->invite_legacy_text);
  ASSERT_EQ(join_with_legacy_invite(*b.state, *a.state->invite_legacy_text),
            ActionResult::Accepted);
  // Signaling is posted before the join, and the comparison is sensitive to that order.
  EXPECT_EQ(b.new_command_names(), (std::vector<std::string>{"StartInviteSignaling", "JoinHub"}));
  const auto join = b.commands_of<SupervisorCommand::JoinHub>();
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0].hub, hub);
  EXPECT_EQ(join[0].token, token);
  EXPECT_EQ(join[0].addr, a.state->advertised_addr);
  EXPECT_EQ(join[0].expected_peer, a.local());
  EXPECT_EQ(b.last_notice(), "Joining hub via " + a.state->advertised_addr.to_string() + "...");
  // The 96-byte token is long enough to hold a hub secret, so redeeming the text also records one
  // in the joining node.
  EXPECT_TRUE(b.node->hub_secret(hub));

  // Revoking by an upper-case prefix.
  const std::string id8 = short_hex(body->invite_id);
  std::string upper = id8;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  a.clear_commands();
  // Five of the eight displayed hex digits are enough to find the invite, whatever their case. The
  // status and notice still show the id in its usual lower-case, eight-digit form.
  ASSERT_EQ(a.run("/revokeinvite " + upper.substr(0, 5)), ActionResult::Accepted);
  EXPECT_EQ(a.status(), "Invite " + id8 + " revoked");
  EXPECT_EQ(a.last_notice(), "Revoked invite " + id8);
  EXPECT_EQ(a.published_kinds(), std::vector{events::EventType::InviteRevoke});
  EXPECT_TRUE(a.node->list_invites(hub).empty());
  // The invite has left the node's list, so even its full short id no longer matches and the
  // command is refused.
  EXPECT_EQ(a.run("/revokeinvite " + id8), ActionResult::Refused);
  EXPECT_EQ(a.status(), "Invite not found in current hub");
}

// Feeds one text per route to join_with_code_or_link and compares the names of the posted commands
// in order, then looks closer at the stored code and the punch command's fields.
TEST(JoinRoutes, PostsTheCommandsOfEachRouteInOrder) {
  const core::HubId hub = filled(0xab);
  const std::string link = link_for(hub, token_with(filled(0x33)));
  std::string wrapped = link;
  wrapped.insert(20, "\n");
  // Index 40 counts the newline inserted just before, so this break lands at index 39 of the
  // original link. Swapping the two inserts would move the breaks.
  wrapped.insert(40, "  \r\n");
  const std::string punch =
      *nd::encode_punch_link(filled(0xcd), addr("192.0.2.1:4000"), hub,
                             {{addr("192.0.2.5:1"), TransportKind::Quic, 200},
                              {addr("192.0.2.6:2"), TransportKind::Tcp, 200},
                              {addr("127.0.0.1:3"), TransportKind::Tcp, 250},
                              {addr("192.0.2.7:3"), TransportKind::Tcp, 100}});
  // An empty commands list also means that the text must be refused. The status is compared as a
  // prefix, so an error may go on with decoder detail, while the notice must match in full.
  struct Case {
    std::string text;
    std::vector<std::string> commands;
    std::optional<std::string> status = {};
    std::optional<std::string> notice = {};
  };
  // ABCD-EFGI differs from the accepted ABCD-EFGH only in its last letter, yet it is not taken as
  // a code and ends in the legacy shape error, as the empty text does. A link without its scheme
  // prefix still joins, while a damaged link with a prefix reports the error of its own kind.
  const Case cases[] = {
      {"ab cd\tef-gh",
       {"JoinWithInviteCode"},
       "Looking for invite ABCD-EFGH...",
       "Looking for invite ABCD-EFGH..."},
      {link, {"StartInviteSignaling", "JoinHub"}, std::nullopt, "Joining the hub..."},
      {wrapped, {"StartInviteSignaling", "JoinHub"}},
      {"vovere://join/" + link.substr(nd::kInviteLinkPrefix.size()),
       {"StartInviteSignaling", "JoinHub"}},
      {link.substr(nd::kInviteLinkPrefix.size()), {"StartInviteSignaling", "JoinHub"}},
      {punch,
       {"StartNatPunch"},
       std::nullopt,
       "Starting NAT hole-punch to 127.0.0.1:3 — both sides will now try to connect "
       "simultaneously."},
      {"vovere://punch/AAAA", {}, "Invalid punch link: deserialize: "},
      {"vovere://invite/AAAA", {}, "Invalid invite link: "},
      {"ABCD-EFGI", {}, std::string(kLegacyShapeError)},
      {"", {}, std::string(kLegacyShapeError)},
      {"192.0.2.9:7|" + core::to_hex(hub) + "|" + core::to_hex(token_with(filled(0x33))),
       {"StartInviteSignaling", "JoinHub"},
       std::nullopt,
       "Joining hub via 192.0.2.9:7..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Several cases name the same hub, so each starts from a fresh client; otherwise a secret
    // recorded by one case could affect the next.
    Cmd b(256, 256, 2);
    b.state->status_text = "Ready";
    const auto result = join_with_code_or_link(*b.state, c.text);
    EXPECT_EQ(result, c.commands.empty() ? ActionResult::Refused : ActionResult::Accepted);
    EXPECT_EQ(b.new_command_names(), c.commands);
    if (c.status) {
      EXPECT_TRUE(b.status().starts_with(*c.status)) << b.status();
    }
    if (c.notice) {
      EXPECT_EQ(b.last_notice(), *c.notice);
    }
  }

  Cmd b(256, 256, 2);
  ASSERT_EQ(join_with_code_or_link(*b.state, "abcd-efgh"), ActionResult::Accepted);
  // The code is stored in its normal form, upper case with a hyphen after four characters, not as
  // typed.
  EXPECT_EQ(b.state->requested_invite_codes.back(), "ABCD-EFGH");
  ASSERT_EQ(join_with_code_or_link(*b.state, punch), ActionResult::Accepted);
  const auto punches = b.commands_of<SupervisorCommand::StartNatPunch>();
  ASSERT_EQ(punches.size(), 1u);
  // Of the usable candidates, the highest priority first; the loopback one is dropped, though
  // it names the best address.
  EXPECT_EQ(punches[0].addr, addr("127.0.0.1:3"));
  // The candidates at priority 200 come first, in the order the link lists them, and the one at
  // 100 comes last.
  EXPECT_EQ(punches[0].addresses,
            (std::vector{addr("192.0.2.5:1"), addr("192.0.2.6:2"), addr("192.0.2.7:3")}));
  EXPECT_FALSE(punches[0].join);
  EXPECT_EQ(punches[0].hub, hub);
}

// Covers the edges of joining by link: the exact expiry moment, a link with no usable candidate,
// and a token too short to hold a secret.
TEST(JoinFromLink, ExpiryTargetsAndShortTokens) {
  const core::HubId hub = filled(0xab);
  Cmd b(256, 256, 2);
  const std::uint64_t now = b.clocks->system_ms();
  // A link that expires exactly now has already expired. The next join uses now + 1 and is
  // accepted, which pins the boundary to the millisecond.
  EXPECT_EQ(join_with_code_or_link(*b.state, link_for(hub, token_with(filled(1)), now)),
            ActionResult::Refused);
  EXPECT_EQ(b.status(), "Invite link has expired");
  EXPECT_TRUE(b.commands().empty());
  // Refusal must come before the secret is recorded, or an expired link would still leave a key
  // behind.
  EXPECT_FALSE(b.node->hub_secret(hub));

  // All candidates unusable: the link's address alone.
  ASSERT_EQ(
      join_with_code_or_link(*b.state, link_for(hub, token_with(filled(1)), now + 1,
                                                {{addr("127.0.0.1:5"), TransportKind::Quic, 220},
                                                 {addr("192.0.2.3:0"), TransportKind::Tcp, 160}})),
      ActionResult::Accepted);
  const auto joins = b.commands_of<SupervisorCommand::JoinHub>();
  ASSERT_EQ(joins.size(), 1u);
  // A loopback address and a port of 0 both make a candidate unusable, so the list falls back to
  // the single address in the link itself.
  EXPECT_EQ(joins[0].addresses, std::vector{addr("192.0.2.1:4000")});
  EXPECT_EQ(joins[0].addr, addr("192.0.2.1:4000"));
  EXPECT_EQ(joins[0].expected_peer, filled(0xcd));
  EXPECT_EQ(*b.node->hub_secret(hub), filled(1));

  // A 32-byte token records no secret and still posts both commands.
  Cmd c(256, 256, 3);
  // The legacy form separates address, hub and token with bars, the last two in hex. This token
  // ends at byte 32, where the secret would begin.
  const std::string text =
      "192.0.2.9:7|" + core::to_hex(filled(0xac)) + "|" + core::to_hex(filled(9));
  ASSERT_EQ(join_with_code_or_link(*c.state, text), ActionResult::Accepted);
  EXPECT_EQ(c.new_command_names(), (std::vector<std::string>{"StartInviteSignaling", "JoinHub"}));
  EXPECT_FALSE(c.node->hub_secret(filled(0xac)));
}

// Redeems the same link under four membership states. The key in the link is recorded when the
// user is no member or holds no key, but a member's different key stays and the join is refused.
TEST(JoinFromLink, AnInviteNeverReplacesTheKeyOfAHubTheUserBelongsTo) {
  const core::Id32 forged = filled(0xf0);
  enum Setup { NotMember, MemberSameKey, MemberOtherKey, MemberKeyMissing };
  struct Case {
    // The value secret_after is the key the node must hold once the attempt is over, whether or
    // not the join went ahead.
    Setup setup;
    bool joins;
    core::Id32 secret_after;
  };
  const Case cases[] = {
      {NotMember, true, forged},
      {MemberSameKey, true, forged},
      {MemberOtherKey, false, filled(0x0e)},
      {MemberKeyMissing, true, forged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    Cmd owner;
    Cmd b(256, 256, 2);
    const auto hub = owner.make_hub("Team");
    // Membership is set up before any key is recorded, so MemberKeyMissing is this step alone,
    // without the redemption that the other two member setups add.
    if (c.setup != NotMember) join_as_member(owner, b, hub);
    if (c.setup == MemberSameKey) {
      ASSERT_TRUE(b.node->record_invite_redemption(hub, forged));
    }
    if (c.setup == MemberOtherKey) {
      ASSERT_TRUE(b.node->record_invite_redemption(hub, filled(0x0e)));
    }
    b.clear_commands();
    // Taken after the setup, so that the writes made while preparing the case are not counted
    // against the join.
    const auto generation = b.node->local_secrets()->generation;
    b.state->status_text = "Ready";
    const auto result = join_with_code_or_link(*b.state, link_for(hub, token_with(forged)));
    EXPECT_EQ(result, c.joins ? ActionResult::Accepted : ActionResult::Refused);
    EXPECT_EQ(b.commands().empty(), !c.joins);
    ASSERT_TRUE(b.node->hub_secret(hub));
    EXPECT_EQ(*b.node->hub_secret(hub), c.secret_after);
    // In the other two setups the join has to store the key, so an unchanged generation is
    // expected only where a key was already held.
    if (c.setup == MemberSameKey || c.setup == MemberOtherKey) {
      EXPECT_EQ(b.node->local_secrets()->generation, generation);  // nothing written
    }
    if (!c.joins) {
      EXPECT_EQ(b.status(), kForeignHubKeyRefusal);
    }
    // The legacy text goes the same way.
    if (c.setup == MemberOtherKey) {
      const std::string text =
          "192.0.2.9:7|" + core::to_hex(hub) + "|" + core::to_hex(token_with(forged));
      EXPECT_EQ(join_with_legacy_invite(*b.state, text), ActionResult::Refused);
      EXPECT_EQ(b.status(), kForeignHubKeyRefusal);
      EXPECT_EQ(*b.node->hub_secret(hub), filled(0x0e));
    }
  }
}

}  // namespace
}  // namespace vovere::gui::testing
