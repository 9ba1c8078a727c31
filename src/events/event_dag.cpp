/*
 * Stores events as a graph and keeps them in a breadth-first order as they arrive. An insert
 * stores the envelope, links it to its parents, updates the tips and the time index, then either
 * places one treap node or recomputes the whole order. No node stores its position: it is worked
 * out from subtree sizes and the up links, so code that relinks nodes must refresh both. The nodes
 * point at ids and envelopes inside events_, and at each other inside nodes_, so the order relies
 * on map entries staying where they are.
 */
#include "events/event_dag.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace vovere::events {

namespace {

template <typename Node>
std::size_t size_of(const Node* n) {
  return n ? n->size : 0;
}

// Call after changing either child link. It repairs the children's up links but not n's own, so
// whoever ends up with a root has to clear that one.
template <typename Node>
void update(Node* n) {
  n->size = 1 + size_of(n->left) + size_of(n->right);
  if (n->left) n->left->up = n;
  if (n->right) n->right->up = n;
}

// Keeps all of a before all of b; the larger priority becomes the root, and a tie goes to b. The
// returned root's up link may be out of date.
template <typename Node>
Node* merge(Node* a, Node* b) {
  if (!a) return b;
  if (!b) return a;
  if (a->priority > b->priority) {
    a->right = merge(a->right, b);
    update(a);
    return a;
  }
  b->left = merge(a, b->left);
  update(b);
  return b;
}

// Splits into the first k nodes and the rest.
template <typename Node>
std::pair<Node*, Node*> split(Node* t, std::size_t k) {
  if (!t) return {nullptr, nullptr};
  // With 2 nodes on the left, k = 2 cuts inside the left subtree and t goes to the second part.
  // For k = 4, t and its left subtree stay in the first part, and 4 - 2 - 1 = 1 more node comes
  // from the right.
  if (size_of(t->left) >= k) {
    auto [l, r] = split(t->left, k);
    t->left = r;
    update(t);
    if (l) l->up = nullptr;
    return {l, t};
  }
  auto [l, r] = split(t->right, k - size_of(t->left) - 1);
  t->right = l;
  update(t);
  if (r) r->up = nullptr;
  return {t, r};
}

// Zero-based position in the order.
template <typename Node>
std::size_t position_of(const Node* n) {
  std::size_t pos = size_of(n->left);
  for (; n->up; n = n->up) {
    // Climbing out of a right child passes the parent and its left subtree, which all come
    // earlier. A node with 1 on its left, under a parent with 3 on its left, is at 1 + 3 + 1 = 5.
    if (n == n->up->right) pos += size_of(n->up->left) + 1;
  }
  return pos;
}

// Advances the state on each call, so successive nodes draw new priorities. These shape the treap
// but have no effect on the order.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// ---- order range ----

const EventEnvelope& EventDag::TopologicalOrder::iterator::operator*() const {
  return *node_->event;
}

EventDag::TopologicalOrder::iterator& EventDag::TopologicalOrder::iterator::operator++() {
  const OrderNode* n = node_;
  if (n->right) {
    n = n->right;
    while (n->left) n = n->left;
    node_ = n;
    return *this;
  }
  while (n->up && n == n->up->right) n = n->up;
  // After the last node the climb ends at the root, whose null up link makes the iterator equal to
  // end(). A root with a stale up link would break this.
  node_ = n->up;
  return *this;
}

EventDag::TopologicalOrder::iterator EventDag::TopologicalOrder::begin() const {
  const OrderNode* n = root_;
  if (!n) return end();
  while (n->left) n = n->left;
  return iterator(n);
}

std::size_t EventDag::TopologicalOrder::size() const {
  return size_of(root_);
}

// Walks backwards from the rightmost node: for 5 events and k = 3 the result holds positions 4, 3,
// 2.
std::vector<EventDag::TopologicalOrder::iterator> EventDag::TopologicalOrder::last(
    std::size_t k) const {
  std::vector<iterator> out;
  const OrderNode* n = root_;
  if (!n || k == 0) return out;
  out.reserve(std::min(k, size_of(root_)));
  while (n->right) n = n->right;
  while (n && out.size() < k) {
    out.push_back(iterator(n));
    // The in-order predecessor.
    if (n->left) {
      n = n->left;
      while (n->right) n = n->right;
    } else {
      while (n->up && n == n->up->left) n = n->up;
      n = n->up;
    }
  }
  return out;
}

std::vector<const EventEnvelope*> EventDag::TopologicalOrder::to_vector() const {
  std::vector<const EventEnvelope*> out;
  out.reserve(size());
  for (const EventEnvelope& e : *this) out.push_back(&e);
  return out;
}

// ---- graph ----

EventDag::EventDag() : priority_state_(core::fresh_sip_key().k0) {}

EventDag::~EventDag() = default;

// The other graph's nodes point into its own tables, so they are not copied. New nodes are bound
// to this object's events_ and get fresh priorities, and rebuild_order then sets their links.
EventDag::EventDag(const EventDag& other)
    : events_(other.events_),
      children_(other.children_),
      tips_(other.tips_),
      by_time_(other.by_time_),
      priority_state_(core::fresh_sip_key().k0) {
  for (const auto& [id, event] : events_) {
    OrderNode& node = nodes_[id];
    node.id = &id;
    node.event = &event;
    node.priority = splitmix(priority_state_);
  }
  rebuild_order();
}

EventDag& EventDag::operator=(const EventDag& other) {
  if (this != &other) {
    // The copy is finished before this graph is touched, so a throw while copying leaves it as it
    // was.
    EventDag copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Moving the node table keeps its nodes where they are, so the links stay valid.
EventDag::EventDag(EventDag&& other) noexcept
    : events_(std::move(other.events_)),
      children_(std::move(other.children_)),
      tips_(std::move(other.tips_)),
      by_time_(std::move(other.by_time_)),
      nodes_(std::move(other.nodes_)),
      root_(std::exchange(other.root_, nullptr)),
      priority_state_(other.priority_state_) {}

EventDag& EventDag::operator=(EventDag&& other) noexcept {
  if (this != &other) {
    events_ = std::move(other.events_);
    children_ = std::move(other.children_);
    tips_ = std::move(other.tips_);
    by_time_ = std::move(other.by_time_);
    nodes_ = std::move(other.nodes_);
    // The source's root is cleared because its nodes now belong to this graph.
    root_ = std::exchange(other.root_, nullptr);
    priority_state_ = other.priority_state_;
  }
  return *this;
}

const EventEnvelope* EventDag::find(const EventId& id) const {
  auto it = events_.find(id);
  return it == events_.end() ? nullptr : &it->second;
}

std::expected<EventId, EventValidationError> EventDag::insert(EventEnvelope event) {
  // Taken in its own statement, before the move empties the event that is hashed.
  const EventId id = event.id();
  return insert(std::move(event), id);
}

std::expected<EventId, EventValidationError> EventDag::validate_and_insert(
    EventEnvelope event, const NetworkId& network) {
  const EventId id = event.id();
  if (contains(id)) return std::unexpected(EventValidationError::DuplicateEvent{id});
  if (auto valid = event.validate(events_, network); !valid) return std::unexpected(valid.error());
  return insert(std::move(event), id);
}

std::expected<EventId, EventValidationError> EventDag::insert(EventEnvelope event,
                                                              const EventId& id) {
  // try_emplace leaves the event as it is when the id is taken.
  auto [slot, inserted] = events_.try_emplace(id, std::move(event));
  if (!inserted) return std::unexpected(EventValidationError::DuplicateEvent{id});
  // The argument has been moved from, so the code below reads the stored envelope.
  const EventEnvelope& stored = slot->second;

  // An event already named as a parent joins the graph below its children: the order is
  // recomputed whole. Validated input never does this (parents come first).
  const bool already_named = children_.contains(id);

  // This also creates entries for parents that are not in the graph, which is how already_named
  // later recognises one that arrives after its child.
  for (const EventId& parent : stored.parents) children_[parent].insert(id);
  for (const EventId& parent : stored.parents) tips_.erase(parent);
  tips_.insert(id);
  by_time_[stored.logical_time].push_back(id);

  auto [node_slot, node_inserted] = nodes_.try_emplace(id);
  OrderNode* node = &node_slot->second;
  node->id = &slot->first;
  node->event = &slot->second;
  node->priority = splitmix(priority_state_);

  if (already_named) {
    rebuild_order();
  } else {
    place(node);
  }
  return id;
}

// Puts a new event that no event names yet into the order. Its parents keep their places;
// it goes after every event whose key is smaller than its own.
void EventDag::place(OrderNode* node) {
  const OrderNode* last = nullptr;
  std::size_t last_pos = 0;
  for (const EventId& parent : node->event->parents) {
    auto it = nodes_.find(parent);
    // A parent outside the graph has no node and is passed over. If none is left, last stays null
    // and the event is placed as a root.
    if (it == nodes_.end() || &it->second == node) continue;
    const std::size_t pos = position_of(&it->second);
    if (!last || pos > last_pos) {
      last = &it->second;
      last_pos = pos;
    }
  }
  node->last_parent = last;

  // Number of nodes whose key is below the new one's.
  std::size_t rank = 0;
  // The treap is sorted by the key (last parent's position, id), so one descent finds the rank.
  // Roots come before the rest, and events with the same last parent are ordered by id.
  for (const OrderNode* n = root_; n;) {
    bool before;
    if (n->last_parent == last) {
      before = *n->id < *node->id;
    } else if (!n->last_parent || !last) {
      before = !n->last_parent;
    } else {
      before = position_of(n->last_parent) < last_pos;
    }
    if (before) {
      // If the treap's root sorts earlier and has 4 nodes on its left, the rank is already 5 when
      // the search moves right.
      rank += size_of(n->left) + 1;
      n = n->right;
    } else {
      n = n->left;
    }
  }

  // The new node still has size 1 and no children, so it merges as a one-node tree. Nodes from
  // rank onwards move up by one place.
  auto [left, right] = split(root_, rank);
  root_ = merge(merge(left, node), right);
  root_->up = nullptr;
}

// The breadth-first order computed from scratch, then laid out as a fresh treap.
void EventDag::rebuild_order() {
  const std::size_t n = events_.size();
  core::KeyedMap<EventId, std::size_t> in_degree(n);
  std::vector<const EventId*> roots;
  for (const auto& [id, event] : events_) {
    // Distinct parents only: the children sets hold each child once.
    std::vector<EventId> parents;
    for (const EventId& p : event.parents) {
      if (events_.contains(p)) parents.push_back(p);
    }
    std::sort(parents.begin(), parents.end());
    const auto distinct = std::unique(parents.begin(), parents.end()) - parents.begin();
    // Each parent lowers this count once per child, so repeats must not add to it. Parents A, A
    // and an absent B count as 1; a count of 3 would never reach zero and the event would be left
    // out of the order.
    in_degree[id] = static_cast<std::size_t>(distinct);
    if (distinct == 0) roots.push_back(&id);
  }
  // Sorting by id keeps the map's iteration order from affecting the result.
  std::sort(roots.begin(), roots.end(), [](const EventId* a, const EventId* b) { return *a < *b; });

  std::vector<OrderNode*> order;
  order.reserve(n);
  std::deque<const EventId*> queue(roots.begin(), roots.end());
  core::KeyedMap<EventId, const OrderNode*> placed_by(n);
  std::vector<const EventId*> batch;
  while (!queue.empty()) {
    const EventId* id = queue.front();
    queue.pop_front();
    OrderNode* node = &nodes_.at(*id);
    auto parent_it = placed_by.find(*id);
    node->last_parent = parent_it == placed_by.end() ? nullptr : parent_it->second;
    order.push_back(node);
    auto children_it = children_.find(*id);
    if (children_it == children_.end()) continue;
    batch.clear();
    // Takes the node's id pointer, which refers to the key in events_.
    for (const EventId& child : children_it->second) batch.push_back(nodes_.at(child).id);
    std::sort(batch.begin(), batch.end(),
              [](const EventId* a, const EventId* b) { return *a < *b; });
    for (const EventId* child : batch) {
      if (--in_degree[*child] == 0) {
        // The parent that brings the count to zero is the last one placed, the same parent that
        // place() finds by comparing positions.
        placed_by[*child] = node;
        queue.push_back(child);
      }
    }
  }

  root_ = nullptr;
  for (OrderNode* node : order) {
    // The old links are dropped before the node is appended at the right end, so in-order
    // positions follow the order vector.
    node->left = node->right = node->up = nullptr;
    node->size = 1;
    root_ = merge(root_, node);
  }
  if (root_) root_->up = nullptr;
}

std::optional<std::size_t> EventDag::position(const EventId& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return position_of(&it->second);
}

}  // namespace vovere::events
