/*
 * Holds the reason for a refusal as a kind that code can compare and a text for people. The
 * constructor is private, so errors come from the named factories, and a factory takes a text only
 * where its kind carries one. The formatter at the end prints the same string as to_string, so an
 * error can be passed straight to fmt.
 */
#pragma once
// The refusal of the hub rules and of the identity registry.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/compact.hpp"

namespace vovere::hub_rules {

class HubRuleError {
 public:
  // Declaration order.
  enum class Kind : std::uint8_t {
    PermissionDenied,
    InvalidEvent,
    MemberNotFound,
    ChannelNotFound,
    RoleNotFound,
    InviteNotFound,
    InviteExpired,
    InviteExhausted,
    AlreadyMember,
    AlreadyBanned,
    Deserialization,
  };

  static HubRuleError permission_denied(std::string text) {
    return {Kind::PermissionDenied, std::move(text)};
  }
  static HubRuleError invalid_event(std::string text) {
    return {Kind::InvalidEvent, std::move(text)};
  }
  static HubRuleError member_not_found(std::string text) {
    return {Kind::MemberNotFound, std::move(text)};
  }
  static HubRuleError channel_not_found(std::string text) {
    return {Kind::ChannelNotFound, std::move(text)};
  }
  static HubRuleError role_not_found(std::string text) {
    return {Kind::RoleNotFound, std::move(text)};
  }
  static HubRuleError invite_not_found(std::string text) {
    return {Kind::InviteNotFound, std::move(text)};
  }
  // The kind says it all here, so the detail stays empty.
  static HubRuleError invite_expired() { return {Kind::InviteExpired, {}}; }
  static HubRuleError invite_exhausted() { return {Kind::InviteExhausted, {}}; }
  static HubRuleError already_member() { return {Kind::AlreadyMember, {}}; }
  static HubRuleError already_banned() { return {Kind::AlreadyBanned, {}}; }
  static HubRuleError deserialization(std::string text) {
    return {Kind::Deserialization, std::move(text)};
  }
  // Copies the decoder's text into the error, which therefore does not depend on the DecodeError
  // afterwards.
  static HubRuleError deserialization(const core::DecodeError& error) {
    return {Kind::Deserialization, std::string(error.text())};
  }

  Kind kind() const { return kind_; }
  // The payload text; empty for the variants that carry none.
  const std::string& detail() const { return detail_; }
  // The display text, such as "permission denied: MANAGE_ROLES required to create a role".
  std::string to_string() const;

  // Compares the detail too: two refusals of one kind with different texts are unequal.
  bool operator==(const HubRuleError&) const = default;

 private:
  // Not explicit, because the factories return a braced list.
  HubRuleError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace vovere::hub_rules

// Stands outside the namespace above because a template can only be specialised in a scope that
// encloses it. Inheriting the string_view formatter brings its format specs along, such as width
// and alignment.
template <>
struct fmt::formatter<vovere::hub_rules::HubRuleError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vovere::hub_rules::HubRuleError& e, Ctx& ctx) const {
    // The temporary string lives until the full expression ends, so the view into it stays valid
    // while it is formatted.
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
