/*
 * Builds events signed by one fixed owner key for one fixed hub, together with ledgers that start
 * from that hub's initial state. The channel helpers encode a body and pass it to the general
 * event builder, which signs it. Callers link events into a graph by passing the ids of earlier
 * events as parents.
 */
#pragma once
// Signed hub events for ledger and sync tests.

#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "events/event_envelope.hpp"
#include "hub_rules/bodies.hpp"
#include "hub_rules/hub_state.hpp"
#include "support/signed_event.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::sync::testing {

// Repeats one byte through the whole id, so equal bytes give equal ids: channel 1 in a create and
// in a later update is the same channel.
inline core::Id32 filled(std::uint8_t b) {
  core::Id32 out;
  out.fill(b);
  return out;
}

struct HubFixture {
  crypto::Ed25519KeyPair owner = crypto::Ed25519KeyPair::from_seed(filled(0x01));
  events::HubId hub = filled(0x77);

  hub_rules::HubState initial_state() const {
    return hub_rules::HubState(hub, owner.public_key(), hub_rules::HubMetadata{"Test hub", {}, {}, 1});
  }
  // Each call starts from a newly built state, so two ledgers from one fixture begin equal and
  // then change independently.
  HubLedger ledger() const { return HubLedger(initial_state()); }

  // Leaving parents empty makes a root event.
  events::EventEnvelope event(events::EventType type, core::Bytes body, std::uint64_t time,
                            std::vector<events::EventId> parents = {}) const {
    return vovere::testing::signed_event(owner, hub, type, std::move(body), std::move(parents),
                                         time);
  }

  events::EventEnvelope channel(events::EventType type, std::uint8_t channel, const std::string& name,
                              std::uint64_t time, std::vector<events::EventId> parents = {}) const {
    hub_rules::ChannelBody body;
    body.channel_id = filled(channel);
    body.fields.name = name;
    core::Bytes out;
    hub_rules::encode_channel_body(out, body);
    return event(type, std::move(out), time, std::move(parents));
  }

  events::EventEnvelope channel_delete(std::uint8_t channel, std::uint64_t time,
                                     std::vector<events::EventId> parents) const {
    core::Bytes out;
    hub_rules::encode_target_body(out, hub_rules::TargetBody{filled(channel)});
    return event(events::EventType::ChannelDelete, std::move(out), time, std::move(parents));
  }
};

}  // namespace vovere::sync::testing
