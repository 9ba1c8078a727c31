/*
 * Sorts join text into typed routes and turns a link's candidates into addresses to dial. The
 * classifier decodes links but does not check legacy text, so whatever it routes as legacy still
 * has to pass read_legacy_invite, which may reject it. Nothing here keeps state, and faults come
 * back as values for the caller to show.
 */
#include "gui/commands/invite_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gui/commands/text_rules.hpp"

namespace vovere::gui {

namespace discovery = net::discovery;

std::variant<LegacyInvite, std::string_view> read_legacy_invite(std::string_view text) {
  const std::string compact = remove_white_space(text);
  std::vector<std::string_view> fields;
  std::string_view rest = compact;
  // Collects up to five fields, one more than the format allows, so that surplus bars are noticed:
  // "a|b|c|d|e|f" stops after "e" with five fields and is refused. The fields are views into
  // compact, which must outlive them.
  while (fields.size() <= 4) {
    const auto bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields.size() < 3 || fields.size() > 4) return kLegacyShapeError;

  LegacyInvite out;
  auto addr = core::SocketAddr::parse(trim_unicode(fields[0]));
  if (!addr) return kLegacyAddressError;
  out.addr = *addr;
  auto hub = core::array_from_hex<32>(trim_unicode(fields[1]));
  if (!hub) return kLegacyHubError;
  out.hub = *hub;
  auto token = core::from_hex(trim_unicode(fields[2]));
  if (!token) return kLegacyTokenError;
  out.token = std::move(*token);
  // A trailing bar gives an empty fourth field, which is parsed as a peer ID and not treated as an
  // absent one.
  if (fields.size() == 4) {
    auto peer = core::array_from_hex<32>(trim_unicode(fields[3]));
    if (!peer) return kLegacyPeerError;
    out.inviter = *peer;
  }
  return out;
}

std::string legacy_invite_text(const core::SocketAddr& addr, const core::HubId& hub,
                               core::ByteView token, const core::PeerId& inviter) {
  return fmt::format("{}|{}|{}|{}", addr.to_string(), core::to_hex(hub), core::to_hex(token),
                     core::to_hex(inviter));
}

namespace {

bool is_link_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == '=';
}

JoinRoute invite_link_route(std::string_view text) {
  auto link = discovery::decode_invite_link(text);
  if (!link) return join_route::BadLink{std::move(link.error())};
  return join_route::Link{std::move(*link)};
}

}  // namespace

JoinRoute classify_join_text(std::string_view text) {
  if (auto code = discovery::read_typed_code(text)) return join_route::ShortCode{std::move(*code)};
  std::string compact = remove_white_space(text);
  const std::string_view view = compact;
  if (view.size() > 14 && view.starts_with(discovery::kPunchLinkPrefix)) {
    auto link = discovery::decode_punch_link(view);
    if (!link) return join_route::BadPunch{std::move(link.error())};
    return join_route::Punch{std::move(*link)};
  }
  if (view.starts_with(discovery::kInviteLinkPrefix) ||
      view.starts_with(discovery::kOldInviteLinkPrefix))
    return invite_link_route(view);
  // The empty test must come before the all_of below, which is true for an empty range.
  if (view.empty() || view.find('|') != std::string_view::npos ||
      view.find("://") != std::string_view::npos)
    return join_route::Legacy{std::move(compact)};
  // A failed decode falls through to legacy instead of BadLink, because an ordinary word also
  // consists of these characters; the legacy reader then answers it with the shape error.
  if (std::all_of(view.begin(), view.end(), is_link_character)) {
    auto link = discovery::decode_invite_link(std::string(discovery::kInviteLinkPrefix) + compact);
    if (link) return join_route::Link{std::move(*link)};
  }
  return join_route::Legacy{std::move(compact)};
}

namespace {

// Rejects port 0, the unspecified address and loopback, which is all of 127.x.x.x for IPv4 but
// only ::1 for IPv6.
bool usable_target(const core::SocketAddr& addr) {
  if (addr.port == 0) return false;
  if (addr.is_v4()) {
    const auto o = addr.v4_octets();
    if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
    return o[0] != 127;
  }
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  return addr.ip != std::array<std::uint8_t, 16>{} && addr.ip != loopback;
}

}  // namespace

std::vector<core::SocketAddr> punch_target_addresses(
    const std::vector<net::EndpointCandidate>& candidates, const core::SocketAddr& fallback) {
  std::vector<net::EndpointCandidate> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  std::vector<core::SocketAddr> out;
  for (const auto& candidate : sorted) {
    const auto& addr = candidate.addr;
    if (!usable_target(addr)) continue;
    const bool kept = std::any_of(out.begin(), out.end(), [&](const core::SocketAddr& other) {
      return other.family == addr.family && other.ip == addr.ip && other.port == addr.port;
    });
    if (!kept) out.push_back(addr);
  }
  // The fallback is added without the usable_target test. It keeps the result non-empty, which
  // join_from_invite_link relies on when it takes front().
  if (out.empty()) out.push_back(fallback);
  return out;
}

std::optional<net::EndpointCandidate> best_candidate(
    const std::vector<net::EndpointCandidate>& candidates) {
  std::optional<net::EndpointCandidate> best;
  // Unusable addresses are not skipped here, and ties go the other way from
  // punch_target_addresses: with A then B both at priority 5, this returns B while that list
  // starts with A.
  for (const auto& candidate : candidates)
    if (!best || candidate.priority >= best->priority) best = candidate;
  return best;
}

}  // namespace vovere::gui
