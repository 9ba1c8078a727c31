// Peer records and DHT answers over the shared state's tables.
#include "peer/dht.hpp"

#include <gtest/gtest.h>

namespace vovere::peer {
namespace {

using supervisor::SupervisorShared;
using Dht = net::DhtMessage;

// Milliseconds, as the message handlers take it. The record store and last_seen count in seconds,
// so the tests divide by 1000 there: 1,700,000,000.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Serves for peer ids and record keys alike. Different (a, b) pairs give different ids, and id(3)
// equals id(3, 0).
core::Id32 id(std::uint8_t a, std::uint8_t b = 0) {
  core::Id32 out{};
  out[0] = a;
  out[1] = b;
  return out;
}

core::SocketAddr addr(std::uint8_t host, std::uint16_t port) { return core::SocketAddr::v4({10, 0, 0, host}, port); }

// The two-byte value is far below the size bound, so a refusal of such a record has another cause.
// Tests of the bound overwrite the value.
net::DhtRecord record(const core::Id32& key, const PeerId& publisher) {
  return net::DhtRecord{key, core::Bytes{1, 2}, publisher, kNow / 1000, 300};
}

TEST(PeerRecords, TheAnswerHoldsAtMostTwentyPeersWithAPort) {
  SupervisorShared s(id(0xff));
  EXPECT_TRUE(peer_records_answer(s).empty());
  // Hosts 0 to 4 get port 0, which leaves 25 usable peers, more than the 20 allowed. The answer
  // must therefore both skip the portless ones and stop at the limit.
  for (std::uint8_t i = 0; i < 30; ++i) {
    supervisor::PeerRecord r;
    r.peer_id = id(1, i);
    r.address = addr(i, i < 5 ? 0 : 7000);
    ASSERT_TRUE(s.peer_records.insert(std::move(r)));
  }
  const auto answer = peer_records_answer(s);
  ASSERT_EQ(answer.size(), 20u);
  for (const auto& entry : answer) {
    ASSERT_EQ(entry.addresses.size(), 1u);
    EXPECT_NE(entry.addresses[0].port, 0);
  }
}

// The second address is no fallback: with port 0 first, the node stays out of the table although
// its second address is usable.
TEST(PeerRecords, OnlyAUsableFirstAddressEntersTheRoutingTable) {
  SupervisorShared s(id(0xff));
  struct Case {
    const char* name;
    std::vector<core::SocketAddr> addresses;
    std::optional<core::SocketAddr> inserted;
  };
  const Case cases[] = {
      {"two addresses", {addr(1, 7000), addr(2, 7000)}, addr(1, 7000)},
      {"first has port 0", {addr(1, 0), addr(2, 7000)}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    // The state is shared by all cases, so a fresh id keeps an earlier insertion from being found
    // here.
    const PeerId node = id(2, ++n);
    take_peer_records(s, {net::PeerRecordEntry{node, c.addresses, {}, 0, 0}}, std::nullopt);
    const auto* found = s.discovery.routing.find(node);
    EXPECT_EQ(found != nullptr, c.inserted.has_value()) << c.name;
    // EXPECT_EQ does not stop the test, so a missing entry must not be dereferenced after the line
    // above fails.
    if (found && c.inserted) {
      EXPECT_EQ(found->addr, *c.inserted) << c.name;
    }
  }
}

// An empty answer means that nothing is sent back, as for messages that are themselves answers. A
// Store is accepted only when the sender is identified and is the record's publisher: id(3) may
// store its own record but not one of id(4).
TEST(DhtAnswers, PerKindIdentifiedOrNot) {
  const PeerId peer = id(3);
  const core::Id32 key = id(9);
  struct Case {
    const char* name;
    Dht message;
    bool identified;
    std::optional<Dht> answer;
  };
  const std::vector<Case> cases = {
      {"find node", Dht::FindNode{key}, true, Dht(Dht::Nodes{})},
      {"find node, not identified", Dht::FindNode{key}, false, Dht(Dht::Nodes{})},
      {"ping", Dht::DhtPing{}, true, Dht(Dht::DhtPong{})},
      {"ping, not identified", Dht::DhtPing{}, false, Dht(Dht::DhtPong{})},
      {"own record", Dht::Store{record(key, peer)}, true, Dht(Dht::StoreAck{true})},
      {"another publisher's record", Dht::Store{record(key, id(4))}, true, Dht(Dht::StoreAck{false})},
      {"store, not identified", Dht::Store{record(key, peer)}, false, Dht(Dht::StoreAck{false})},
      {"find value, none stored", Dht::FindValue{id(10)}, true, Dht(Dht::Value{std::nullopt, {}})},
      {"pong", Dht::DhtPong{}, true, std::nullopt},
      {"store ack", Dht::StoreAck{true}, true, std::nullopt},
      {"nodes", Dht::Nodes{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh tables for each case, so the record count below comes from this message alone.
    SupervisorShared s(id(0xff));
    const std::optional<PeerId> who = c.identified ? std::optional<PeerId>(peer) : std::nullopt;
    EXPECT_EQ(answer_dht_message(s, who, c.message, kNow), c.answer) << c.name;
    // The acknowledgement must agree with the table: one record after a true, none after a false.
    if (c.answer && std::holds_alternative<Dht::StoreAck>(c.answer->value)) {
      EXPECT_EQ(s.discovery.records.size(), std::get<Dht::StoreAck>(c.answer->value).stored ? 1u : 0u) << c.name;
    }
  }
}

// All seven stores carry the same time, so no allowance can grow back between them. The keys
// differ and the publisher is the sender, which leaves the rate as the only ground for the
// refusal.
TEST(DhtAnswers, TheSeventhStoreInABurstIsRefusedAndThePeerMarkedAbusive) {
  SupervisorShared s(id(0xff));
  const PeerId peer = id(3);
  for (std::uint8_t i = 0; i < 6; ++i)
    EXPECT_EQ(answer_dht_message(s, peer, Dht::Store{record(id(20, i), peer)}, kNow), Dht(Dht::StoreAck{true})) << int(i);
  EXPECT_EQ(answer_dht_message(s, peer, Dht::Store{record(id(30), peer)}, kNow), Dht(Dht::StoreAck{false}));
  EXPECT_TRUE(s.admission.dht.is_abusive(peer, kNow));
  // Copied now, because the entry changes with the refused ping that follows.
  const double after_refusal = s.admission.scores.entry(peer)->score;
  // Even a ping gets nothing now, and each refusal costs again; answers still count.
  EXPECT_EQ(answer_dht_message(s, peer, Dht::DhtPing{}, kNow + 60'000), std::nullopt);
  EXPECT_LT(s.admission.scores.entry(peer)->score, after_refusal);
  (void)answer_dht_message(s, peer, Dht::Nodes{{net::DhtContact{id(40), addr(4, 7000), 0}}}, kNow);
  // The contact arrived in a Nodes message from the abusive peer, and no ask was recorded for it:
  // neither keeps it out of the routing table.
  EXPECT_NE(s.discovery.routing.find(id(40)), nullptr);
}

// A record is taken when its publisher is the identified sender, its value has at most 4,096 bytes
// and its key was asked of that peer less than 30 s before. The refused cases each break one of
// these; without an identified peer there is also no ask to record.
TEST(DhtAnswers, AValueNotAskedForOfAnotherPublisherOrAboveTheBoundIsNeitherStoredNorRewarded) {
  const PeerId peer = id(3);
  auto oversized = record(id(50), peer);
  oversized.value.assign(4097, 7);
  auto at_bound = record(id(51), peer);
  at_bound.value.assign(4096, 7);
  // A marker for "no ask": the loop then skips the call that records one, rather than recording an
  // ask at time 0.
  constexpr std::uint64_t kNever = 0;
  struct Case {
    const char* name;
    std::optional<PeerId> from;
    net::DhtRecord record;
    std::uint64_t asked_at;  // when this node sent the FindValue for the record's key
    bool taken;
  };
  const Case cases[] = {
      {"another publisher's record", peer, record(id(52), id(4)), kNow, false},
      {"from a link with no identified peer", std::nullopt, record(id(53), peer), kNow, false},
      {"a value above 4,096 bytes", peer, oversized, kNow, false},
      {"a key never asked for", peer, record(id(54), peer), kNever, false},
      {"asked 30 s before", peer, record(id(55), peer), kNow - 30'000, false},
      {"asked just under 30 s before", peer, record(id(56), peer), kNow - 29'999, true},
      {"the publisher's own record at the bound", peer, at_bound, kNow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorShared s(id(0xff));
    if (c.from && c.asked_at != kNever) s.discovery.asked(*c.from, c.record.key, c.asked_at);
    // A Value gets no reply whether its record is taken or not, so the outcome has to be read from
    // the store and the score.
    EXPECT_EQ(answer_dht_message(s, c.from, Dht::Value{c.record, {}}, kNow), std::nullopt);
    EXPECT_EQ(s.discovery.records.get(c.record.key).size(), c.taken ? 1u : 0u);
    const auto* score = c.from ? s.admission.scores.entry(*c.from) : nullptr;
    // A refused record may leave no score entry at all or one that is not above zero; both count
    // as no reward.
    EXPECT_EQ(score != nullptr && score->score > 0, c.taken) << "a reward only for a record taken";
  }
  // Contacts of a Value with no record come only from a peer that was asked some key.
  const Dht::Value closer{std::nullopt, {net::DhtContact{id(60), addr(6, 7000), 0}}};
  {
    SupervisorShared s(id(0xff));
    EXPECT_EQ(answer_dht_message(s, peer, closer, kNow), std::nullopt);
    EXPECT_EQ(s.discovery.routing.find(id(60)), nullptr);
    // The key asked for, id(61), has nothing to do with the contact id(60). A Value without a
    // record names no key, so one recent ask of this peer is enough.
    s.discovery.asked(peer, id(61), kNow);
    EXPECT_EQ(answer_dht_message(s, peer, closer, kNow), std::nullopt);
    EXPECT_NE(s.discovery.routing.find(id(60)), nullptr);
  }
  // A Store above the bound is refused too.
  SupervisorShared s(id(0xff));
  // At 4,097 bytes the value is one above the bound, while sender and publisher match, so only the
  // size can refuse it.
  EXPECT_EQ(answer_dht_message(s, peer, Dht::Store{oversized}, kNow), Dht(Dht::StoreAck{false}));
  EXPECT_TRUE(s.discovery.records.get(oversized.key).empty());
}

// One key can hold records of several publishers. The answer carries the one stored first, here
// from id(4), and not the one from id(5).
TEST(DhtAnswers, FindValueGivesTheFirstRecordOnlyAndPongMarksOnlyAnIdentifiedPeer) {
  SupervisorShared s(id(0xff));
  const core::Id32 key = id(9);
  ASSERT_EQ(s.discovery.records.put_received(record(key, id(4)), kNow / 1000), net::discovery::DhtPutOutcome::Stored);
  ASSERT_EQ(s.discovery.records.put_received(record(key, id(5)), kNow / 1000), net::discovery::DhtPutOutcome::Stored);
  // Puts a contact in the table, so that the empty closer list below shows contacts being left out
  // beside a record, not merely a lack of them. The pong checks use the same entry.
  s.discovery.routing.insert(id(6), addr(6, 7000));
  auto answer = answer_dht_message(s, id(3), Dht::FindValue{key}, kNow);
  ASSERT_TRUE(answer);
  const auto& value = std::get<Dht::Value>(answer->value);
  ASSERT_TRUE(value.record);
  EXPECT_EQ(value.record->publisher, id(4));
  EXPECT_TRUE(value.closer.empty());

  const PeerId peer = id(6);
  EXPECT_EQ(answer_dht_message(s, std::nullopt, Dht::DhtPong{}, kNow), std::nullopt);
  // A newly inserted contact has last_seen 0, and a pong without an identified sender leaves it
  // so.
  EXPECT_EQ(s.discovery.routing.find(peer)->last_seen, 0u);
  (void)answer_dht_message(s, peer, Dht::DhtPong{}, kNow);
  EXPECT_EQ(s.discovery.routing.find(peer)->last_seen, kNow / 1000);
}

TEST(DhtAsked, KeepsAtMost4096KeysAndLetsTheOldestGoFirst) {
  SupervisorShared s(id(0xff));
  const PeerId peer = id(3);
  // Spreads n over four bytes, lowest first, to keep 5,000 keys distinct: 4999 is 0x1387, giving
  // bytes 0x87 and 0x13.
  const auto nth = [](std::uint32_t n) {
    core::Id32 key{};
    for (int b = 0; b < 4; ++b) key[b] = static_cast<std::uint8_t>(n >> (8 * b));
    return key;
  };
  // The time moves on by 1 ms per thousand keys, from kNow to kNow + 4. The checks at kNow + 5 are
  // far inside the 30 s, so key 0 is missing because it was pushed out, not because it expired.
  for (std::uint32_t n = 0; n < 5000; ++n) s.discovery.asked(peer, nth(n), kNow + n / 1000);
  EXPECT_LE(s.discovery.asked_keys.size(), 4096u);
  EXPECT_TRUE(s.discovery.was_asked(peer, nth(4999), kNow + 5));
  EXPECT_FALSE(s.discovery.was_asked(peer, nth(0), kNow + 5));
  EXPECT_FALSE(s.discovery.was_asked(id(4), nth(4999), kNow + 5)) << "asked of another peer";
  // With no key given, the question is whether this peer was asked for some key at all.
  EXPECT_TRUE(s.discovery.was_asked(peer, std::nullopt, kNow + 5));
  EXPECT_FALSE(s.discovery.was_asked(id(4), std::nullopt, kNow + 5));
}

}  // namespace
// A rewarded answer uses up its ask, so sending it three times pays once. The ask must also be of
// the same kind: a pong earns nothing from a pending Store.
TEST(DhtAnswers, AnAnswerEarnsARewardOnlyWhenAskedAndOneAskOnlyOnce) {
  const PeerId peer = id(3);
  using Ask = supervisor::DiscoveryTables::Ask;
  struct Case {
    const char* name;
    std::optional<Ask> asked;  // one ask of this kind, none when empty
    Dht answer;
    int rewarded_answers;      // of the same answer sent three times
  };
  const Case cases[] = {
      {"store ack, unasked", std::nullopt, Dht::StoreAck{true}, 0},
      {"store ack to one store", Ask::Store, Dht::StoreAck{true}, 1},
      {"nodes, unasked", std::nullopt, Dht::Nodes{}, 0},
      {"nodes to one find node", Ask::Nodes, Dht::Nodes{}, 1},
      {"pong, unasked", std::nullopt, Dht::DhtPong{}, 0},
      {"pong to one ping", Ask::Pong, Dht::DhtPong{}, 1},
      {"a value's record to one find value", Ask::Value, Dht::Value{record(id(70), peer), {}}, 1},
      {"a pong does not answer a store", Ask::Store, Dht::DhtPong{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorShared s(id(0xff));
    // A Value ask is recorded with its key, which must match the record's id(70). An empty
    // optional equals no Ask, so the unasked cases record nothing in either branch.
    if (c.asked == Ask::Value)
      s.discovery.asked(peer, id(70), kNow);
    else if (c.asked)
      s.discovery.asked(peer, *c.asked, kNow);
    int rewarded = 0;
    for (int i = 0; i < 3; ++i) {
      const auto* before = s.admission.scores.entry(peer);
      // The number is copied before the call, since the entry behind the pointer may change. A
      // peer without an entry counts as 0.
      const double was = before ? before->score : 0.0;
      (void)answer_dht_message(s, peer, c.answer, kNow + 10);
      const auto* after = s.admission.scores.entry(peer);
      if (after && after->score > was) ++rewarded;
    }
    EXPECT_EQ(rewarded, c.rewarded_answers);
  }
  // An ask goes stale with the FindValue keys' time.
  SupervisorShared s(id(0xff));
  s.discovery.asked(peer, Ask::Store, kNow);
  (void)answer_dht_message(s, peer, Dht::StoreAck{true}, kNow + 30'000);
  // At exactly 30,000 ms the ask no longer counts. The late answer creates no score entry, so it
  // is neither rewarded nor penalised.
  EXPECT_EQ(s.admission.scores.entry(peer), nullptr);
}

}  // namespace vovere::peer
