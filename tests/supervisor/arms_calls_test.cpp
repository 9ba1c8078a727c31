// The call-participant table: which peers joined which target, and its bounds.
#include <gtest/gtest.h>

#include "supervisor/arms/calls.hpp"

namespace vovere::supervisor::test {
namespace {

// All bytes are equal, so ids sort by b.
core::Id32 id(std::uint8_t b) {
  core::Id32 out{};
  out.fill(b);
  return out;
}

// Each row after the first changes one part of the key, either an id, the order or the kind, and
// must find nobody.
TEST(CallParticipants, TargetsAreTheirKindAndBothIdsInOrder) {
  using crypto::VoiceTarget;
  CallParticipants calls;
  const auto joined = VoiceTarget::hub_channel(id(1), id(2));
  ASSERT_TRUE(calls.record_call_join(joined, id(9)));
  struct Row {
    const char* name;
    VoiceTarget target;
    bool joined;
  };
  const Row rows[] = {
      {"the joined target", joined, true},
      {"another channel of the hub", VoiceTarget::hub_channel(id(1), id(3)), false},
      {"the ids swapped", VoiceTarget::hub_channel(id(2), id(1)), false},
      {"a direct target of the same ids", VoiceTarget::direct(id(1), id(2)), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(calls.joined(row.target, id(9)), row.joined);
    EXPECT_EQ(calls.participants(row.target).size(), row.joined ? 1u : 0u);
  }
  // This target was never joined, so the leave has nothing to remove.
  calls.record_call_leave(rows[1].target, id(9));
  EXPECT_TRUE(calls.joined(joined, id(9))) << "leaving another target keeps the join";
  calls.record_call_leave(joined, id(9));
  EXPECT_FALSE(calls.joined(joined, id(9)));
  EXPECT_EQ(calls.target_count(), 0u) << "a target goes with its last peer";
}

TEST(CallParticipants, ParticipantsInByteOrderAndTheBoundsHold) {
  using crypto::VoiceTarget;
  CallParticipants calls;
  const auto target = VoiceTarget::direct(id(1), id(2));
  for (std::uint8_t b : {7, 3, 5}) ASSERT_TRUE(calls.record_call_join(target, id(b)));
  EXPECT_EQ(calls.participants(target), (std::vector<core::PeerId>{id(3), id(5), id(7)}));

  // Starts at 3 for the peers already in, and ends exactly at the bound. Only byte 1 varies, so a
  // bound above 259 would repeat ids and leave the target short of full.
  for (std::size_t i = 3; i < CallParticipants::kMaxPeersPerTarget; ++i) {
    core::PeerId peer{};
    peer[0] = 0x80;
    peer[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(calls.record_call_join(target, peer));
  }
  EXPECT_FALSE(calls.record_call_join(target, id(0xee))) << "one peer over the per-target bound";
  EXPECT_TRUE(calls.record_call_join(target, id(3))) << "a peer already in stays in";

  // Starts at 1 because the direct target already counts. Two bytes carry i, and id(3) is the only
  // peer of each new target.
  for (std::size_t i = 1; i < CallParticipants::kMaxTargets; ++i) {
    core::Id32 channel{};
    channel[0] = static_cast<std::uint8_t>(i);
    channel[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(calls.record_call_join(VoiceTarget::hub_channel(id(4), channel), id(3)));
  }
  EXPECT_EQ(calls.target_count(), CallParticipants::kMaxTargets);
  EXPECT_FALSE(calls.record_call_join(VoiceTarget::hub_channel(id(5), id(5)), id(3)))
      << "one target over the bound";
  // Removal covers all targets at once. The hub channels held only id(3) and go with it; the
  // direct target still has the others.
  calls.remove_peer(id(3));
  EXPECT_FALSE(calls.joined(target, id(3)));
  EXPECT_EQ(calls.target_count(), 1u) << "only the direct target keeps other peers";
}

}  // namespace
}  // namespace vovere::supervisor::test
