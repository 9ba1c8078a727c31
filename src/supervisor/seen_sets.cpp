/*
 * Remembers ids in a set for lookup and a queue for age; insert changes both together.
 */
#include "supervisor/seen_sets.hpp"

namespace vovere::supervisor {

bool SeenIdSet::insert(const core::Id32& id) {
  if (!set_.insert(id).second) return false;
  order_.push_back(id);
  while (order_.size() > kCapacity) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace vovere::supervisor
