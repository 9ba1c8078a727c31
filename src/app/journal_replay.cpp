/*
 * Inserts events so that parents come before children, whatever their order in the file. An event
 * with absent parents is parked with a count of them; inserting a parent lowers the count, and at
 * zero the event goes onto a stack that stands in for recursion. With child C ahead of parent P, C
 * waits with count 1 until P is in.
 */
#include "app/journal_replay.hpp"

#include <algorithm>

#include "core/keyed_hash.hpp"

namespace vovere::app {

ReplayOutcome replay_in_graph_order(std::vector<events::EventEnvelope> events,
                                    const std::function<bool(const events::EventId&)>& present,
                                    const std::function<void(events::EventEnvelope)>& insert) {
  ReplayOutcome outcome;
  // Missing parent -> indexes of the events that wait for it.
  core::KeyedMap<events::EventId, std::vector<std::size_t>> waiting;
  std::vector<std::size_t> missing(events.size(), 0);
  std::vector<std::size_t> ready;

  const auto run = [&](std::size_t first) {
    ready.push_back(first);
    while (!ready.empty()) {
      const std::size_t i = ready.back();
      ready.pop_back();
      // The id is needed only to wake waiters.
      std::optional<events::EventId> id;
      // Taken before the event is moved away in the next statement.
      if (!waiting.empty()) id = events[i].id();
      insert(std::move(events[i]));
      ++outcome.inserted;
      // `insert` may refuse an event. It still counts as inserted, but its waiters stay parked and
      // end up as orphaned.
      if (!id || !present(*id)) continue;
      auto it = waiting.find(*id);
      if (it == waiting.end()) continue;
      auto woken = std::move(it->second);
      waiting.erase(it);
      // Reverse, so that the stack wakes them in file order.
      for (auto w = woken.rbegin(); w != woken.rend(); ++w) {
        if (--missing[*w] == 0) ready.push_back(*w);
      }
    }
  };

  for (std::size_t i = 0; i < events.size(); ++i) {
    std::vector<events::EventId> absent;
    for (const auto& parent : events[i].parents) {
      if (!present(parent) && std::find(absent.begin(), absent.end(), parent) == absent.end())
        absent.push_back(parent);
    }
    if (absent.empty()) {
      run(i);
      continue;
    }
    missing[i] = absent.size();
    for (const auto& parent : absent) waiting[parent].push_back(i);
  }
  for (std::size_t count : missing) {
    if (count != 0) ++outcome.orphaned;
  }
  return outcome;
}

}  // namespace vovere::app
