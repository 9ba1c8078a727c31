/*
 * Defines two error classes, each a value that wraps a std::variant of small structs. Code that
 * fails builds the struct for its case, which converts to the class on return; the receiver then
 * looks at kind, asks get for one alternative, or prints the text. The fmt formatters at the end
 * print the same text as to_string. In each class, Kind and the variant list must keep the same
 * order.
 */
#pragma once
// The errors of the event model: EventValidationError (validation and graph insertion) and
// CoreError (the lower-level checks: names, metadata, signatures, body hashes).

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "events/event_id.hpp"

namespace vovere::events {

class EventValidationError {
 public:
  struct InvalidEvent {
    std::string message;
    bool operator==(const InvalidEvent&) const = default;
  };
  struct InvalidSignature {
    std::string message;
    bool operator==(const InvalidSignature&) const = default;
  };
  // Holds the first absent parent in the event's own parent order; others may be missing too.
  struct MissingParent {
    EventId id;
    bool operator==(const MissingParent&) const = default;
  };
  struct InvalidBodyHash {
    std::string expected;
    std::string got;
    bool operator==(const InvalidBodyHash&) const = default;
  };
  // Both are hex: the network the caller asked for, then the one in the event.
  struct NetworkIdMismatch {
    std::string expected;
    std::string got;
    bool operator==(const NetworkIdMismatch&) const = default;
  };
  struct ConflictError {
    std::string message;
    bool operator==(const ConflictError&) const = default;
  };
  // The id of the event that was refused, which is also the id of the one already held.
  struct DuplicateEvent {
    EventId id;
    bool operator==(const DuplicateEvent&) const = default;
  };
  struct InvalidVersion {
    std::uint16_t expected = 0;
    std::uint16_t got = 0;
    bool operator==(const InvalidVersion&) const = default;
  };
  struct SerializationError {
    std::string message;
    bool operator==(const SerializationError&) const = default;
  };

  // Declaration order; kind() is the variant's index.
  enum class Kind : std::uint8_t {
    InvalidEvent,
    InvalidSignature,
    MissingParent,
    InvalidBodyHash,
    NetworkIdMismatch,
    ConflictError,
    DuplicateEvent,
    InvalidVersion,
    SerializationError,
  };

  using Value = std::variant<InvalidEvent, InvalidSignature, MissingParent, InvalidBodyHash,
                             NetworkIdMismatch, ConflictError, DuplicateEvent, InvalidVersion,
                             SerializationError>;

  // Implicit on purpose of use: a struct such as MissingParent can be returned where this class is
  // expected. Without the constraint the template would accept other arguments too, and would be
  // chosen over the copy constructor for a non-const object of this class.
  template <typename V>
  requires std::is_constructible_v<Value, V&&> EventValidationError(V&& value)
      : value_(std::forward<V>(value)) {}

  // The cast is right only while both lists agree: DuplicateEvent is at 6 in Kind and in Value.
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  // Null when another alternative is held. The pointer refers into this object, so it must not
  // outlive it or be used after an assignment to it.
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  // The display text, such as "duplicate event: <hex>".
  std::string to_string() const;

  // Compares the alternative first, then its fields: MissingParent and DuplicateEvent with the
  // same id are not equal.
  bool operator==(const EventValidationError&) const = default;

 private:
  Value value_;
};

class CoreError {
 public:
  struct InvalidSignature {
    std::string message;
    bool operator==(const InvalidSignature&) const = default;
  };
  // The second field is called actual here but got in EventValidationError, and debug prints that
  // name.
  struct InvalidBodyHash {
    std::string expected;
    std::string actual;
    bool operator==(const InvalidBodyHash&) const = default;
  };
  struct SerializationError {
    std::string message;
    bool operator==(const SerializationError&) const = default;
  };
  struct InvalidDisplayName {
    std::string message;
    bool operator==(const InvalidDisplayName&) const = default;
  };
  struct InvalidId {
    std::string message;
    bool operator==(const InvalidId&) const = default;
  };
  struct InvalidMetadata {
    std::string message;
    bool operator==(const InvalidMetadata&) const = default;
  };
  struct InvalidEvent {
    std::string message;
    bool operator==(const InvalidEvent&) const = default;
  };

  // In the order of Value below. The numbers differ from EventValidationError::Kind, where
  // InvalidEvent is 0 and not 6, so a value cannot be cast from one to the other.
  enum class Kind : std::uint8_t {
    InvalidSignature,
    InvalidBodyHash,
    SerializationError,
    InvalidDisplayName,
    InvalidId,
    InvalidMetadata,
    InvalidEvent,
  };

  using Value = std::variant<InvalidSignature, InvalidBodyHash, SerializationError,
                             InvalidDisplayName, InvalidId, InvalidMetadata, InvalidEvent>;

  // Constrained for the same reason as the constructor of EventValidationError.
  template <typename V>
  requires std::is_constructible_v<Value, V&&> CoreError(V&& value)
      : value_(std::forward<V>(value)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  // The display text, such as "invalid display name: display name cannot be empty".
  std::string to_string() const;
  // The debug form: `InvalidId("text")`, `InvalidBodyHash { expected: "..", actual: ".." }`.
  std::string debug() const;

  bool operator==(const CoreError&) const = default;

 private:
  Value value_;
};

// Most entries a profile metadata table may hold.
inline constexpr std::size_t kMaxProfileMetadataEntries = 32;

}  // namespace vovere::events

// Parsing is inherited from the string_view formatter, so width and alignment options apply to the
// whole error text.
template <>
struct fmt::formatter<vovere::events::EventValidationError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vovere::events::EventValidationError& e, Ctx& ctx) const {
    // The temporary string lives until the end of this full expression, long enough for the view
    // made from it.
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

// Prints the display text; the quoted form needs an explicit call to debug().
template <>
struct fmt::formatter<vovere::events::CoreError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vovere::events::CoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
