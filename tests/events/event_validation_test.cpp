/*
 * Runs event validation against a small table of known parents and compares the resulting text, so
 * a row pins both the check that fails and its wording. Several rows break more than one rule at
 * once, and that is what fixes the order of the checks. Rows that must get past the signature sign
 * after their changes, while rows about the signature change the envelope after signing. Other
 * tests cover the size limit, the parent table and the texts of the two error types.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "event_fixtures.hpp"
#include "events/event_envelope.hpp"

namespace vovere::events {
namespace {

using testing::event_id;
using testing::filled;
using testing::make_event;
using testing::signed_copy;

// The expected network id in hex, as the mismatch message prints it: 12 digits and 52 zeros make
// 64, two for each of 32 bytes.
const std::string kNetworkHex = "564f56455245" + std::string(52, '0');

// The table holds parents 0x01 and 0x02; 0x03 and 0x04 are unknown.
class Validation : public ::testing::Test {
 protected:
  Validation() {
    // Default envelopes are enough as parents: the valid row passes with them, so a parent counts
    // as known once its id is a key of the table.
    known_.emplace(event_id(1), EventEnvelope{});
    known_.emplace(event_id(2), EventEnvelope{});
  }

  std::string error_text(const EventEnvelope& e) const {
    // Success becomes "ok", so one text column can hold both outcomes.
    auto result = e.validate(known_, kVovereNetworkId);
    return result ? "ok" : result.error().to_string();
  }

  EventMap known_;
};

struct Case {
  const char* name;
  std::function<EventEnvelope()> build;
  std::string expected;
};

// Passes as it stands: both parents are in the fixture's table, the time is above 0 and the
// signature is made last.
EventEnvelope good_child() {
  return signed_copy(make_event(EventType::ChannelCreate, 4, {event_id(1), event_id(2)}, {7, 7}));
}

TEST_F(Validation, ChecksRunInOrderAndFirstFailureWins) {
  const core::Id32 wrong_hash = filled(0xcc);
  const core::Id32 right_hash = body_hash_of(core::Bytes{7, 7});
  const Case cases[] = {
      {"valid", good_child, "ok"},
      {"version 2 with a bad signature",
       [] {
         EventEnvelope e = good_child();
         e.version = 2;
         return e;
       },
       "invalid version: expected 1, got 2"},
      {"version 0 unsigned with parents at time 0",
       [] {
         // Four faults at once: version 0, no signature, an unknown parent and time 0. Only the
         // version is reported.
         EventEnvelope e = make_event(EventType::MemberJoin, 0, {event_id(3)});
         e.version = 0;
         return e;
       },
       "invalid version: expected 1, got 0"},
      {"unsigned non-root at time 0",
       [] { return make_event(EventType::MemberJoin, 0, {event_id(3)}); },
       "invalid event: non-root event must have logical_time > 0"},
      {"root at time 0 passes the time check",
       [] { return make_event(EventType::HubCreate, 0, {}); },
       "invalid signature: invalid signature: no signature present"},
      {"body altered after signing",
       [] {
         // The stored body hash no longer fits the body either, yet the signature is reported, so
         // it is checked before the hash.
         EventEnvelope e = good_child();
         e.body.push_back(1);
         return e;
       },
       "invalid signature: invalid signature: signature error"},
      {"body and its hash altered after signing",
       [] {
         EventEnvelope e = good_child();
         e.body.push_back(1);
         // Body and hash agree again here, which leaves the signature as the one thing that
         // reveals the change.
         e.body_hash = body_hash_of(e.body);
         return e;
       },
       "invalid signature: invalid signature: signature error"},
      {"signed by another key",
       [] {
         EventEnvelope e = good_child();
         // Pair 2 signs the unchanged bytes, but the envelope was built with pair 1, so a
         // well-formed signature still fails.
         e.signature = testing::test_keys(2).sign(e.canonical_bytes());
         return e;
       },
       "invalid signature: invalid signature: signature error"},
      {"unknown parents and a wrong body hash: first unknown parent",
       [&] {
         // Parent 1 is known, 4 and 3 are not. The error names 4, the first unknown one in the
         // envelope's order, not the smallest.
         EventEnvelope e = make_event(EventType::ChannelCreate, 4,
                                      {event_id(1), event_id(4), event_id(3)}, {7, 7});
         e.body_hash = wrong_hash;
         // Signing after the hash was replaced keeps the signature valid, so validation gets as
         // far as the parents.
         return signed_copy(e);
       },
       "missing parent event: " + event_id(4).to_hex()},
      {"wrong body hash and a foreign network: body hash",
       [&] {
         EventEnvelope e = make_event(EventType::ChannelCreate, 4, {event_id(2)}, {7, 7});
         // In the expected text, "expected" is the hash the envelope carries and "got" is the one
         // computed from its body.
         e.body_hash = wrong_hash;
         e.network_id = filled(0x01);
         return signed_copy(e);
       },
       "invalid body hash: expected " + core::to_hex(wrong_hash) + ", got " + core::to_hex(right_hash)},
      {"foreign network",
       [] {
         EventEnvelope e = make_event(EventType::HubCreate, 0, {});
         e.network_id = filled(0xab);
         return signed_copy(e);
       },
       "network ID mismatch: expected " + kNetworkHex + ", got " + core::to_hex(filled(0xab))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.build()), c.expected) << c.name;
  }
}

// A body that brings the signed encoding to `size` bytes exactly.
EventEnvelope signed_event_of_size(std::size_t size) {
  EventEnvelope e = make_event(EventType::IdentityAnnounce, 0, {});
  // Other fields must be settled before the size is measured, because only the body is adjusted
  // afterwards.
  e.hub_id.reset();
  // The signed size is counted as the canonical bytes plus 65. The test below asserts the same
  // sum, so the two must change together.
  const auto signed_size = [](const EventEnvelope& x) { return x.canonical_bytes().size() + 65; };
  // Adds the whole shortfall to the body at first. The size asked for must not be below that of
  // the event with its empty body, or the unsigned subtraction wraps.
  e.body.resize(e.body.size() + size - signed_size(e));
  // The body length's own encoding grows with it.
  while (signed_size(e) > size) e.body.pop_back();
  // The hash must follow the last change to the body, and the signature must follow the hash.
  e.body_hash = body_hash_of(e.body);
  return signed_copy(e);
}

TEST_F(Validation, SignedEncodingIsBoundedByTheJournalRecord) {
  // Signed bytes and sealing overhead together fill 4 MiB exactly: 4194264 plus 40.
  EXPECT_EQ(kMaxSignedEventBytes + crypto::kSealedBoxOverhead, 4'194'304u);
  // The limit itself is allowed: 4194264 bytes pass and 4194265 fail.
  const struct {
    std::size_t size;
    std::string expected;
  } cases[] = {
      {kMaxSignedEventBytes, "ok"},
      {kMaxSignedEventBytes + 1,
       "invalid event: event of 4194265 bytes exceeds the limit of "
       "4194264 bytes"},
      {5'000'000, "invalid event: event of 5000000 bytes exceeds the limit of 4194264 bytes"},
  };
  for (const auto& c : cases) {
    const EventEnvelope e = signed_event_of_size(c.size);
    // Stops if the builder missed the size, since the result would then say nothing about the
    // limit.
    ASSERT_EQ(e.canonical_bytes().size() + 65, c.size);
    EXPECT_EQ(error_text(e), c.expected) << c.size;
  }
}

TEST_F(Validation, EmptyTableFailsOnFirstParent) {
  known_.clear();
  // Neither parent is known and 2 is listed before 1, so the error must carry 2.
  const EventEnvelope e =
      signed_copy(make_event(EventType::RoleGrant, 1, {event_id(2), event_id(1)}));
  auto result = e.validate(known_, kVovereNetworkId);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), EventValidationError::Kind::MissingParent);
  EXPECT_EQ(result.error().get<EventValidationError::MissingParent>()->id, event_id(2));
}

TEST_F(Validation, EventAlreadyInTheTableStillValidates) {
  // Validation doesn't treat an event whose own id is already in the table as a failure.
  const EventEnvelope e = good_child();
  known_.emplace(e.id(), e);
  EXPECT_TRUE(e.validate(known_, kVovereNetworkId));
}

TEST_F(Validation, LeavesEnvelopeUntouched) {
  // An unsigned root fails at the signature, so this covers a failing run.
  const EventEnvelope e = make_event(EventType::HubCreate, 0, {});
  const EventEnvelope copy = e;
  (void)e.validate(known_, kVovereNetworkId);
  EXPECT_EQ(e, copy);
}

TEST(EventErrors, DisplayTexts) {
  using V = EventValidationError;
  const std::string hex = event_id(0xab).to_hex();
  // Rows follow the order of the Kind values, because the loop compares each kind with its row
  // index. A new or moved kind needs the same place here.
  const struct {
    EventValidationError error;
    std::string text;
  } cases[] = {
      {V::InvalidEvent{"x"}, "invalid event: x"},
      {V::InvalidSignature{"y"}, "invalid signature: y"},
      {V::MissingParent{event_id(0xab)}, "missing parent event: " + hex},
      {V::InvalidBodyHash{"a", "b"}, "invalid body hash: expected a, got b"},
      {V::NetworkIdMismatch{"a", "b"}, "network ID mismatch: expected a, got b"},
      {V::ConflictError{"c"}, "conflict error: c"},
      {V::DuplicateEvent{event_id(0xab)}, "duplicate event: " + hex},
      {V::InvalidVersion{1, 65535}, "invalid version: expected 1, got 65535"},
      {V::SerializationError{"s"}, "serialization error: s"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
  }

  using C = CoreError;
  // debug quotes and escapes its strings, while to_string inserts them raw; the InvalidId row
  // shows both with quotes and a line break. The first row's text, wrapped in the validation
  // error, gives the doubled "invalid signature:" prefix expected further up.
  const struct {
    CoreError error;
    std::string text;
    std::string debug;
  } core_cases[] = {
      {C::InvalidSignature{"no signature present"}, "invalid signature: no signature present",
       "InvalidSignature(\"no signature present\")"},
      {C::InvalidBodyHash{"aa", "bb"}, "invalid body hash: expected aa, got bb",
       "InvalidBodyHash { expected: \"aa\", actual: \"bb\" }"},
      {C::SerializationError{"s"}, "serialization error: s", "SerializationError(\"s\")"},
      {C::InvalidDisplayName{"n"}, "invalid display name: n", "InvalidDisplayName(\"n\")"},
      {C::InvalidId{"say \"hi\"\n"}, "invalid ID: say \"hi\"\n",
       "InvalidId(\"say \\\"hi\\\"\\n\")"},
      {C::InvalidMetadata{"m"}, "invalid metadata: m", "InvalidMetadata(\"m\")"},
      {C::InvalidEvent{"e"}, "invalid event: e", "InvalidEvent(\"e\")"},
  };
  for (std::size_t i = 0; i < std::size(core_cases); ++i) {
    EXPECT_EQ(core_cases[i].error.to_string(), core_cases[i].text);
    EXPECT_EQ(core_cases[i].error.debug(), core_cases[i].debug);
    EXPECT_EQ(static_cast<std::size_t>(core_cases[i].error.kind()), i);
  }
}

}  // namespace
}  // namespace vovere::events
