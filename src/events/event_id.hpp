#pragma once
// Event ids and the other 32-byte names of the event model.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"

namespace vovere::events {

using core::HubId;
using core::PeerId;
using NetworkId = core::ByteArray<32>;

// "VOVERE" followed by 26 zero bytes.
inline constexpr NetworkId kVovereNetworkId = {'V', 'O', 'V', 'E', 'R', 'E'};

// SHA-256 of SHA-256 of an event's canonical bytes. Orders as a byte string, first byte
// most significant.
struct EventId {
  core::Id32 bytes{};

  std::string to_hex() const { return core::to_hex(bytes); }
  // "EventId(<64 hex>)"
  std::string debug() const;
  static std::optional<EventId> from_hex(std::string_view text);

  auto operator<=>(const EventId&) const = default;
  bool operator==(const EventId&) const = default;
};

inline core::ByteView hash_bytes(const EventId& id) {
  return core::ByteView(id.bytes.data(), id.bytes.size());
}

// "[EventId(..), EventId(..)]"
std::string debug_list(const std::vector<EventId>& ids);

// A hash set of event ids under a keyed hash with a key of its own.
class EventIdSet {
 public:
  using Set = core::KeyedSet<EventId>;
  using const_iterator = Set::const_iterator;

  // Whether the id was already present; it is present afterwards either way.
  bool insert(const EventId& id) { return !set_.insert(id).second; }
  // Whether the id was present.
  bool erase(const EventId& id) { return set_.erase(id) != 0; }
  bool contains(const EventId& id) const { return set_.contains(id); }
  std::size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  const_iterator begin() const { return set_.begin(); }
  const_iterator end() const { return set_.end(); }

  // Same members, regardless of iteration order.
  bool operator==(const EventIdSet& other) const { return set_ == other.set_; }

 private:
  Set set_;
};

// The ids in the set's own iteration order.
std::vector<EventId> collect_event_ids(const EventIdSet& set);

}  // namespace vovere::events

template <>
struct fmt::formatter<vovere::events::EventId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vovere::events::EventId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
  }
};
