/*
 * Fills in and prints the errors that carry more than a text. Each factory here starts with an
 * empty text and then sets the one member its kind uses, which to_string later picks by that kind.
 */
#include "sync/sync_error.hpp"

#include <fmt/format.h>

namespace vovere::sync {

SyncError SyncError::missing_events(std::vector<events::EventId> ids) {
  SyncError e(Kind::MissingEvents, {});
  e.missing_ = std::move(ids);
  return e;
}

SyncError SyncError::ledger(events::EventValidationError error) {
  SyncError e(Kind::Ledger, {});
  e.cause_ = std::move(error);
  return e;
}

SyncError SyncError::state(hub_rules::HubRuleError error) {
  SyncError e(Kind::State, {});
  e.cause_ = std::move(error);
  return e;
}

// Null unless the cause is a rule error. The pointer leads into this object and must not outlive
// it.
const hub_rules::HubRuleError* SyncError::rule_error() const {
  return std::get_if<hub_rules::HubRuleError>(&cause_);
}

std::string SyncError::to_string() const {
  switch (kind_) {
    case Kind::MissingEvents:
      return fmt::format("missing events: {}", events::debug_list(missing_));
    case Kind::InvalidSnapshot:
      return fmt::format("invalid snapshot: {}", text_);
    case Kind::FrontierMismatch:
      return "frontier mismatch";
    case Kind::PeerHasNoEvents:
      return "peer has no events for hub";
    case Kind::Validation:
      return fmt::format("validation error: {}", text_);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", text_);
    case Kind::Ledger:
      // std::get throws on another alternative; only ledger() makes this kind, and it sets the
      // cause.
      return fmt::format("ledger error: {}", std::get<events::EventValidationError>(cause_).to_string());
    case Kind::State:
      return fmt::format("state error: {}", std::get<hub_rules::HubRuleError>(cause_).to_string());
  }
  // Without a default case, compilers can warn when a new kind is not handled.
  return "sync error";
}

}  // namespace vovere::sync
