#pragma once
// The in-memory event graph of one hub (or of the identity events): events by id, the
// children of every id named as a parent, the tips, an index by logical time, and a
// deterministic topological order kept up to date on every insert.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/keyed_hash.hpp"
#include "events/event_envelope.hpp"
#include "events/event_error.hpp"
#include "events/event_id.hpp"

namespace vovere::events {

class EventDag {
  // One event's place in the order. Its key is (position of its last-placed parent, id);
  // roots come first. The order sorted by that key is the breadth-first order.
  struct OrderNode {
    const EventId* id = nullptr;
    const EventEnvelope* event = nullptr;
    const OrderNode* last_parent = nullptr;  // null for a root
    OrderNode* left = nullptr;
    OrderNode* right = nullptr;
    OrderNode* up = nullptr;
    std::size_t size = 1;
    std::uint64_t priority = 0;
  };

 public:
  using ChildrenMap = core::KeyedMap<EventId, EventIdSet>;
  using TimeIndex = std::map<std::uint64_t, std::vector<EventId>>;

  // The envelopes in topological order, borrowed from the graph; valid until the next insert.
  class TopologicalOrder {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = EventEnvelope;
      using difference_type = std::ptrdiff_t;
      using pointer = const EventEnvelope*;
      using reference = const EventEnvelope&;

      iterator() = default;
      reference operator*() const;
      pointer operator->() const { return &**this; }
      // The id of the event at this place, without hashing it again.
      const EventId& id() const { return *node_->id; }
      iterator& operator++();
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& other) const { return node_ == other.node_; }

     private:
      friend class TopologicalOrder;
      explicit iterator(const OrderNode* node) : node_(node) {}
      const OrderNode* node_ = nullptr;
    };

    iterator begin() const;
    iterator end() const { return iterator(); }
    std::size_t size() const;
    bool empty() const { return root_ == nullptr; }
    std::vector<const EventEnvelope*> to_vector() const;
    // The last `k` places of the order (all when fewer), the last one first; O(k + log n).
    std::vector<iterator> last(std::size_t k) const;

   private:
    friend class EventDag;
    explicit TopologicalOrder(const OrderNode* root) : root_(root) {}
    const OrderNode* root_;
  };

  EventDag();
  ~EventDag();
  EventDag(const EventDag& other);
  EventDag& operator=(const EventDag& other);
  EventDag(EventDag&& other) noexcept;
  EventDag& operator=(EventDag&& other) noexcept;

  // Takes the envelope over and returns its id; DuplicateEvent (nothing changes) when the
  // id is already present. Parents are not looked up: callers validate first.
  [[nodiscard]] std::expected<EventId, EventValidationError> insert(EventEnvelope event);
  // Checks the envelope against the graph (EventEnvelope::validate) and inserts it. A held id
  // is refused as DuplicateEvent before any check: the id covers all but the signature, so a
  // copy of a held event adds nothing, and links repeat what a node holds.
  [[nodiscard]] std::expected<EventId, EventValidationError> validate_and_insert(
      EventEnvelope event, const NetworkId& network);

  bool contains(const EventId& id) const { return events_.contains(id); }
  const EventEnvelope* find(const EventId& id) const;
  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }

  const EventMap& events() const { return events_; }
  // For each id named as a parent, the events that name it.
  const ChildrenMap& children() const { return children_; }
  // The events that no event of the graph names as a parent.
  const EventIdSet& tips() const { return tips_; }
  // For each logical time, the ids with that time in insertion order.
  const TimeIndex& by_time() const { return by_time_; }

  // Breadth-first by generations from the roots (events without a parent in the graph, by
  // id bytes), each event's newly ready children sorted by id bytes; an event becomes ready
  // once every distinct parent of it that is in the graph has been placed.
  TopologicalOrder topological_order() const { return TopologicalOrder(root_); }
  // Zero-based place of an event in that order; none for an id not in the graph. Placing a
  // new event never changes the relative order of the events already placed.
  std::optional<std::size_t> position(const EventId& id) const;

 private:
  std::expected<EventId, EventValidationError> insert(EventEnvelope event, const EventId& id);
  void place(OrderNode* node);
  void rebuild_order();

  EventMap events_;
  ChildrenMap children_;
  EventIdSet tips_;
  TimeIndex by_time_;

  // The order as an implicit treap: in-order position is topological position.
  core::KeyedMap<EventId, OrderNode> nodes_;
  OrderNode* root_ = nullptr;
  std::uint64_t priority_state_;
};

}  // namespace vovere::events
