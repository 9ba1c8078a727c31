/*
 * Builds the display text of a refusal from its kind, followed by the detail for the kinds that
 * carry one.
 */
#include "hub_rules/hub_error.hpp"

namespace vovere::hub_rules {

std::string HubRuleError::to_string() const {
  switch (kind_) {
    case Kind::PermissionDenied:
      return "permission denied: " + detail_;
    case Kind::InvalidEvent:
      return "invalid event: " + detail_;
    case Kind::MemberNotFound:
      return "member not found: " + detail_;
    case Kind::ChannelNotFound:
      return "channel not found: " + detail_;
    case Kind::RoleNotFound:
      return "role not found: " + detail_;
    case Kind::InviteNotFound:
      return "invite not found: " + detail_;
    case Kind::InviteExpired:
      return "invite expired";
    case Kind::InviteExhausted:
      return "invite exhausted (no remaining uses)";
    case Kind::AlreadyMember:
      return "already a member";
    case Kind::AlreadyBanned:
      return "already banned";
    case Kind::Deserialization:
      return "deserialization error: " + detail_;
  }
  // Reached only if kind_ holds none of the listed values. Having no default case lets the
  // compiler warn when a new kind is not handled above.
  return detail_;
}

}  // namespace vovere::hub_rules
