#pragma once
// Re-inserting journaled events at start. A journal is written in insertion order, but an
// event can still precede its parent in the file (batches of two writers, an older file),
// so an event waits until every parent of it is in the graph.

#include <cstddef>
#include <functional>
#include <vector>

#include "events/event_envelope.hpp"
#include "events/event_id.hpp"

namespace vovere::app {

struct ReplayOutcome {
  // Events handed to `insert`.
  std::size_t inserted = 0;
  // Events left out because a parent of theirs is in neither the graph nor the file.
  std::size_t orphaned = 0;
};

// Hands each event to `insert` once all its parents are `present`: in file order, except
// that a waiting event goes right after its last parent arrives.
ReplayOutcome replay_in_graph_order(std::vector<events::EventEnvelope> events,
                                    const std::function<bool(const events::EventId&)>& present,
                                    const std::function<void(events::EventEnvelope)>& insert);

}  // namespace vovere::app
