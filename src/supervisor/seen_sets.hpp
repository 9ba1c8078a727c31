#pragma once
// Bounded sets of handled message and update ids, so that a message or update that arrives
// over several paths is handled once. The oldest id leaves first; nothing is persisted.

#include <cstddef>
#include <deque>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"

namespace vovere::supervisor {

class SeenIdSet {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // True when the id was new. A repeated id keeps the place of its first insertion.
  bool insert(const core::Id32& id);
  bool contains(const core::Id32& id) const { return set_.contains(id); }
  std::size_t size() const { return order_.size(); }

 private:
  core::KeyedSet<core::Id32> set_;
  std::deque<core::Id32> order_;
};

// The two sets of the shared state: channel message ids and update ids, independent.
struct SeenSets {
  SeenIdSet messages;
  SeenIdSet updates;

  bool mark_message_seen(const core::Id32& message_id) { return messages.insert(message_id); }
  bool mark_update_seen(const core::Id32& update_id) { return updates.insert(update_id); }
};

}  // namespace vovere::supervisor
