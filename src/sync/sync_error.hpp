/*
 * Carries a failure as a kind plus the detail that kind needs: a text, a list of event ids or the
 * underlying error. Errors are made through the static factories, which keep kind and detail in
 * step, and are returned inside SyncResult.
 */
#pragma once
// The error of the hub ledger and the sync engine.

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "events/event_error.hpp"
#include "events/event_id.hpp"
#include "hub_rules/hub_error.hpp"

namespace vovere::sync {

class [[nodiscard]] SyncError {
 public:
  enum class Kind {
    MissingEvents,
    InvalidSnapshot,
    FrontierMismatch,
    PeerHasNoEvents,
    Validation,
    Serialization,
    Ledger,
    State,
  };

  static SyncError missing_events(std::vector<events::EventId> ids);
  static SyncError invalid_snapshot(std::string text) { return SyncError(Kind::InvalidSnapshot, std::move(text)); }
  static SyncError frontier_mismatch() { return SyncError(Kind::FrontierMismatch, {}); }
  static SyncError peer_has_no_events() { return SyncError(Kind::PeerHasNoEvents, {}); }
  static SyncError validation(std::string text) { return SyncError(Kind::Validation, std::move(text)); }
  static SyncError serialization(std::string text) { return SyncError(Kind::Serialization, std::move(text)); }
  static SyncError ledger(events::EventValidationError error);
  static SyncError state(hub_rules::HubRuleError error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<events::EventId>& missing() const { return missing_; }
  const hub_rules::HubRuleError* rule_error() const;

  // "validation error: {}", "state error: {}", "missing events: [EventId(..), ..]", ...
  std::string to_string() const;

 private:
  // Private, so that no caller can pair a kind with the wrong detail.
  SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  // Filled for MissingEvents and empty for the other kinds.
  std::vector<events::EventId> missing_;
  // Set for Ledger and State; the other kinds leave it at monostate, so rule_error() gives null
  // for them.
  std::variant<std::monostate, events::EventValidationError, hub_rules::HubRuleError> cause_;
};

template <typename T>
using SyncResult = std::expected<T, SyncError>;

}  // namespace vovere::sync
