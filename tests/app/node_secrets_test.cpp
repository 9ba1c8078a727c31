/*
 * Checks how a node keeps hub secrets, invite keys and member contacts, how it seals and opens
 * channel messages, and what its calls answer once a lock is poisoned. The tests act through the
 * node's own calls, move the fixture's clock `now` by hand, and call restart() where a value must
 * come back from disk. The channel tests share one sealed message made in SetUp and change copies
 * of it. The poisoning tests break one lock at a time and then check both the calls that need it
 * and the calls that do not.
 */
#include <algorithm>
#include <filesystem>

#include "node_fixture.hpp"

namespace vovere::app::testing {
namespace {

// The whole text is compared, so a change of wording in the node must be made here too. It names
// hub filled(7), the hub used by the tests that compare with it.
const std::string kMissingSecret =
    "missing hub secret for " + core::to_hex(filled(7)) +
    "; rejoin the hub with a fresh invite to restore secure messaging";

// Must match the name the node writes. If only one of the two changed, the check below that the
// file does not exist would pass without testing anything.
std::filesystem::path secrets_file(const Node& node) {
  return node.data_dir() / "local_secrets.bin";
}

// The token is the invite id, then the hub secret, then the invite's secret key while that key is
// live. That makes 96 bytes for a live key and 64 for an expired one, which is still a successful
// answer.
TEST_F(NodeTest, InviteTokenCarriesTheKeyOnlyWhileItIsLive) {
  const core::Id32 secret = filled(0x55);
  ASSERT_TRUE(node->set_hub_secret(filled(7), secret));
  ASSERT_TRUE(node->store_invite_key(filled(1), {filled(0xAA), filled(0xBB), kStart, kStart + 10}));
  ASSERT_TRUE(node->store_invite_key(filled(2), {filled(0xCC), filled(0xDD), kStart, kStart + 20}));
  // The two keys end at kStart + 10 and kStart + 20, so at kStart + 11 one is past its end and the
  // other has 9 ms left.
  now = kStart + 11;  // the first expired one millisecond ago

  auto expired = node->invite_token(filled(7), filled(1));
  ASSERT_TRUE(expired) << expired.error();
  // Invite id filled(1) gives 32 bytes of 0x01, and the secret follows as 32 bytes of 0x55. An
  // expired key adds nothing after them.
  core::Bytes expected(32, 0x01);
  expected.insert(expected.end(), 32, 0x55);
  EXPECT_EQ(*expired, expected);
  EXPECT_FALSE(node->invite_key_active(filled(1)));
  EXPECT_FALSE(node->invite_secret_key(filled(1)));

  auto live = node->invite_token(filled(7), filled(2));
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 96u);
  EXPECT_EQ(core::Bytes(live->begin() + 64, live->end()), core::Bytes(32, 0xCC));
  EXPECT_TRUE(node->invite_key_active(filled(2)));
  EXPECT_EQ(node->invite_secret_key(filled(2)), filled(0xDD));

  // Invite filled(2) is still live, but no secret was set for hub filled(8). The error must name
  // the hub that was asked for, so kMissingSecret does not fit here.
  auto no_secret = node->invite_token(filled(8), filled(2));
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error(),
            "missing hub secret for " + core::to_hex(filled(8)) +
                "; rejoin the hub with a fresh invite to restore secure messaging");
}

// The second set must overwrite the first both in memory and on disk. Reading after restart()
// shows which value was stored.
TEST_F(NodeTest, HubSecretIsReplacedAndSurvivesARestart) {
  EXPECT_EQ(node->hub_secret(filled(7)).error(), kMissingSecret);
  ASSERT_TRUE(node->set_hub_secret(filled(7), filled(1)));
  ASSERT_TRUE(node->set_hub_secret(filled(7), filled(2)));
  restart();
  EXPECT_EQ(node->hub_secret(filled(7)), filled(2));
}

// A hub's list holds one entry for each member. Noting a member again replaces its entry and moves
// it to the end, so the member seen last stands last.
TEST_F(NodeTest, MemberContactsKeepTheLatestOnceAndIgnoreEmptyAddresses) {
  const auto addr = *core::SocketAddr::parse("127.0.0.1:4000");
  const auto other = *core::SocketAddr::parse("127.0.0.1:5000");
  // An empty address list is accepted but must not cause a write. This has to run before the first
  // real contact, because that one creates the file.
  ASSERT_TRUE(node->remember_member_contact(filled(7), filled(1), {}, storage::PeerPathKind::Direct,
                                            storage::TransportKind::Quic));
  EXPECT_FALSE(std::filesystem::exists(secrets_file(*node)));

  ASSERT_TRUE(node->remember_member_contact(
      filled(7), filled(1), {addr}, storage::PeerPathKind::Direct, storage::TransportKind::Quic));
  ASSERT_TRUE(node->remember_member_contact(
      filled(7), filled(2), {addr}, storage::PeerPathKind::Lan, storage::TransportKind::Tcp));
  // Moves the clock so that seen_at tells the second sighting of filled(1) from the first.
  now += 3;
  ASSERT_TRUE(node->remember_member_contact(
      filled(7), filled(1), {other}, storage::PeerPathKind::Relay, storage::TransportKind::Tcp));
  restart();
  auto store = node->local_secrets();
  ASSERT_TRUE(store);
  const auto& contacts = store->hub_contacts.at(filled(7));
  ASSERT_EQ(contacts.size(), 2u);
  // filled(1) was noted first, but its newer contact now stands behind filled(2).
  EXPECT_EQ(contacts[0].peer_id, filled(2));
  EXPECT_EQ(contacts[1].peer_id, filled(1));
  EXPECT_EQ(contacts[1].addresses, std::vector{other});
  EXPECT_EQ(contacts[1].seen_at, kStart + 3);
  // 604'800'000 ms is 7 * 24 * 60 * 60 * 1000, so a contact lasts seven days from its latest
  // sighting, not from its first.
  EXPECT_EQ(contacts[1].expires_at, kStart + 3 + 604'800'000);
}

// Links that come up together hand one save over: it copies the store when it starts, so it
// writes every contact noted before; a contact noted once it started needs a save of its own.
TEST_F(NodeTest, ContactsNotedTogetherShareOneHandedOverSave) {
  const auto addr = *core::SocketAddr::parse("127.0.0.1:4000");
  const std::vector<HubId> hubs{filled(7)};
  const auto note = [&](std::uint8_t member) {
    ASSERT_TRUE(node->note_member_contacts(hubs, filled(member), {addr}, storage::PeerPathKind::Direct,
                                           storage::TransportKind::Tcp));
  };
  // Restarts before reading, so that only what reached the disk counts. The ids are sorted because
  // the order of contacts does not matter to this test, and a store without the hub gives an empty
  // list.
  const auto saved_members = [&] {
    restart();
    std::vector<PeerId> out;
    auto store = node->local_secrets();
    if (store && store->hub_contacts.contains(filled(7)))
      for (const auto& c : store->hub_contacts.at(filled(7))) out.push_back(c.peer_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  note(1);
  // True means the caller now has to run the save. Until that save starts, further claims answer
  // false, so two links do not both write the store.
  EXPECT_TRUE(node->claim_coalesced_save()) << "the first link hands a save over";
  note(2);
  EXPECT_FALSE(node->claim_coalesced_save()) << "the save not yet started writes this one too";
  // The save must run between the second and third note. Its start ends the claim, which is why
  // the claim after note(3) answers true again.
  ASSERT_TRUE(node->save_secrets_coalesced());
  note(3);
  EXPECT_TRUE(node->claim_coalesced_save()) << "a change after the save started needs another";
  ASSERT_TRUE(node->save_secrets_coalesced());
  EXPECT_EQ(saved_members(), (std::vector<PeerId>{filled(1), filled(2), filled(3)}));
}

// ---- channel messages ----

class ChannelOpenTest : public NodeTest {
 protected:
  // Does not call the base SetUp, so `node` must exist before this runs. The hub secret comes
  // first because sealing needs it, and a failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(node->set_hub_secret(filled(7), filled(0x42)));
    auto sealed =
        node->seal_channel_message(filled(7), filled(3), filled(9), core::as_bytes("hello"));
    ASSERT_TRUE(sealed) << sealed.error();
    message = *sealed;
  }
  // Each test that alters the message works on a copy, so this one stays valid for a final check.
  ChannelMessageFields message;
};

TEST_F(ChannelOpenTest, OwnMessageOpensRightAfterSealing) {
  auto plain = node->open_channel_message(message);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello");
  EXPECT_EQ(message.index, 0u);
}

// Each case changes one field of a fresh copy. A wrong signature length and an unusable sender key
// have errors of their own; a change to any other field listed here shows up as a failed
// signature, since the signature covers them all.
TEST_F(ChannelOpenTest, TamperedFieldsAreRefusedBeforeAnyRatchet) {
  const std::string bad_sig = "signature verify failed: invalid signature: signature error";
  struct Case {
    const char* what;
    std::function<void(ChannelMessageFields&)> change;
    std::string error;
  };
  // A valid signature has 64 bytes, so 63 and 65 test both sides. Flipping one bit with ^= 1 makes
  // a byte differ whatever its value was.
  const Case cases[] = {
      {"63-byte signature", [](auto& m) { m.signature.pop_back(); },
       "invalid channel message signature length"},
      {"65-byte signature", [](auto& m) { m.signature.push_back(0); },
       "invalid channel message signature length"},
      {"message id", [](auto& m) { m.message_id[0] ^= 1; }, bad_sig},
      {"hub id", [](auto& m) { m.hub_id[31] ^= 1; }, bad_sig},
      {"channel id", [](auto& m) { m.channel_id[5] ^= 1; }, bad_sig},
      {"index", [](auto& m) { m.index += 1; }, bad_sig},
      {"content", [](auto& m) { m.sealed_content.back() ^= 1; }, bad_sig},
      {"sender key", [](auto& m) { m.sender = filled(0xFF); },
       "invalid sender identity key: invalid signature: signature error"},
  };
  for (const auto& test : cases) {
    ChannelMessageFields changed = message;
    test.change(changed);
    auto plain = node->open_channel_message(changed);
    ASSERT_FALSE(plain) << test.what;
    EXPECT_EQ(plain.error(), test.error) << test.what;
  }
  // No chain moved: the untouched message still opens.
  EXPECT_TRUE(node->open_channel_message(message));
}

// Clearing the content alone would fail at the signature. The copy is signed again with the node's
// own key, which belongs to the sender in the message, so the check passes and decryption is what
// refuses it.
TEST_F(ChannelOpenTest, EmptyContentIsVerifiedThenFailsToOpen) {
  ChannelMessageFields empty = message;
  empty.sealed_content.clear();
  const auto sig = crypto::sign_with_identity(
      node->identity_keys().signing_key,
      crypto::channel_message_signing_bytes(empty.sender, empty.message_id, empty.hub_id,
                                            empty.channel_id, empty.index, empty.sealed_content));
  empty.signature.assign(sig.begin(), sig.end());
  auto plain = node->open_channel_message(empty);
  ASSERT_FALSE(plain);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(plain.error().rfind("decrypt: ", 0), 0u) << plain.error();
}

// The first refusal must leave nothing behind that blocks a later try: the same message opens once
// the secret from SetUp is stored.
TEST_F(ChannelOpenTest, MissingHubSecretThenStoredSecretOpens) {
  // A second node of another identity that lacks the secret at first.
  TempDir other_dir;
  Node other(other_dir.path, keys_from(2), [this] { return now.load(); });
  auto refused = other.open_channel_message(message);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMissingSecret);
  ASSERT_TRUE(other.set_hub_secret(filled(7), filled(0x42)));
  auto plain = other.open_channel_message(message);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello");
}

// ---- poisoning ----

TEST_F(NodeTest, PoisonedHubsLockLeavesTheOtherAreasWorking) {
  // Created before the poisoning, so the empty and false answers below come from the lock and not
  // from a hub that was never there.
  auto hub = node->create_hub("Home");
  ASSERT_TRUE(hub);
  NodeTestAccess::poison_hubs(*node);
  EXPECT_TRUE(node->list_members(*hub).empty());
  EXPECT_FALSE(node->hub_exists(*hub));
  EXPECT_TRUE(node->list_hubs().empty());
  // Lookups have no error to give and answer as if nothing were stored, while calls that change a
  // hub report the poisoned lock.
  auto pin = node->pin_message(*hub, filled(1), filled(2));
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error(), "lock poisoned");
  EXPECT_EQ(node->create_hub("Other").error(), "lock poisoned");

  ASSERT_TRUE(node->set_hub_secret(filled(7), filled(1)));
  // Identity events are still stored when the hub events cannot be taken.
  ASSERT_TRUE(node->announce_identity("Ada", std::nullopt));
  node->persist_pending_events();
  EXPECT_EQ(read_event_journal(node->event_journal(), std::nullopt).size(), 1u);
}

// Calls that return an error pass on the lock's text, and the yes-or-no lookup answers false.
// Member lists and channel creation do not depend on this lock and go on working.
TEST_F(NodeTest, PoisonedSecretsLockAnswersLockPoisoned) {
  auto hub = node->create_hub("Home");
  ASSERT_TRUE(hub);
  NodeTestAccess::poison_secrets(*node);
  EXPECT_EQ(node->set_hub_secret(filled(7), filled(1)).error(), "lock poisoned");
  EXPECT_EQ(node->hub_secret(*hub).error(), "lock poisoned");
  EXPECT_FALSE(node->invite_key_active(filled(1)));
  EXPECT_EQ(node->remember_joined_hub(filled(7), filled(1), "x").error(), "lock poisoned");
  // The ratchet is made from the secret: its lookup answers the poisoned text.
  auto sealed = node->seal_channel_message(*hub, filled(3), filled(9), core::as_bytes("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "lock poisoned");
  EXPECT_EQ(node->list_members(*hub).size(), 1u);
  EXPECT_TRUE(node->create_channel(*hub, "general", hub_rules::ChannelType::Text));
}

TEST_F(NodeTest, PoisonedIdentityAndRatchetLocks) {
  auto announced = node->announce_identity("Ada", std::nullopt);
  ASSERT_TRUE(announced);
  NodeTestAccess::poison_identities(*node);
  EXPECT_FALSE(node->identity_record(node->identity_id()));
  EXPECT_FALSE(node->has_identity_event(announced->id()));
  EXPECT_TRUE(node->identity_events().empty());
  EXPECT_EQ(node->update_identity(std::string("B"), std::nullopt).error(), "lock poisoned");

  // Sealing still works with the identities lock poisoned. It has to happen before the ratchets
  // are poisoned, or there would be no message to try to open.
  ASSERT_TRUE(node->set_hub_secret(filled(7), filled(0x42)));
  auto sealed = node->seal_channel_message(filled(7), filled(3), filled(9), core::as_bytes("x"));
  ASSERT_TRUE(sealed);
  NodeTestAccess::poison_ratchets(*node);
  EXPECT_EQ(node->open_channel_message(*sealed).error(), "lock poisoned");
  EXPECT_TRUE(node->hub_secret(filled(7)));
}

// An exception thrown in a step does not leave with(); the caller gets an empty result and the
// value is marked poisoned.
TEST(PoisonMutex, AThrowingStepPoisonsOnlyItsOwnValue) {
  PoisonMutex<int> a("a", 1);
  PoisonMutex<int> b("b", 2);
  EXPECT_EQ(a.with([](int& v) { return ++v; }), 2);
  EXPECT_FALSE(a.with([](int& v) -> int {
    // This half-made change is the reason later steps must not run: they would see 99 as if it
    // were a finished value.
    v = 99;  // half changed
    throw std::runtime_error("boom");
  }));
  EXPECT_TRUE(a.poisoned());
  bool ran = false;
  // The result alone could be false after the step had run, so `ran` checks that the step was
  // never entered.
  EXPECT_FALSE(a.with([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(b.with([](int& v) { return v; }), 2);
  EXPECT_FALSE(b.poisoned());
}

}  // namespace
}  // namespace vovere::app::testing
