#pragma once
// What a pasted or typed invite is: a short code, a punch link, an invite link (also a bare
// link payload) or the legacy text "addr|hub_id|invite_token[|peer_id]"; and the dialable
// addresses of a link's candidates.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/wire/records.hpp"

namespace vovere::gui {

inline constexpr std::string_view kLegacyShapeError =
    "Invalid invite code (expected addr|hub_id|invite_token[|peer_id])";
inline constexpr std::string_view kLegacyAddressError = "Invalid address in invite code";
inline constexpr std::string_view kLegacyHubError = "Invalid hub ID in invite code";
inline constexpr std::string_view kLegacyTokenError = "Invalid invite token";
inline constexpr std::string_view kLegacyPeerError = "Invalid inviter peer ID in invite code";

struct LegacyInvite {
  core::SocketAddr addr;
  core::HubId hub{};
  core::Bytes token;
  std::optional<core::PeerId> inviter;
  bool operator==(const LegacyInvite&) const = default;
};

// The legacy text without its White_Space; the first fault's text otherwise.
std::variant<LegacyInvite, std::string_view> read_legacy_invite(std::string_view text);
// The legacy text of an invite: "{addr}|{hub hex}|{token hex}|{peer hex}".
std::string legacy_invite_text(const core::SocketAddr& addr, const core::HubId& hub,
                               core::ByteView token, const core::PeerId& inviter);

// The ways a join text can go.
namespace join_route {
struct ShortCode {
  std::string code;  // "XXXX-XXXX"
};
struct Punch {
  net::discovery::PunchLink link;
};
struct BadPunch {
  std::string error;
};
struct Link {
  net::discovery::InviteLink link;
};
struct BadLink {
  std::string error;
};
struct Legacy {
  std::string text;  // the text without White_Space
};
}  // namespace join_route

using JoinRoute = std::variant<join_route::ShortCode, join_route::Punch, join_route::BadPunch,
                               join_route::Link, join_route::BadLink, join_route::Legacy>;

// The classifier, in its order: short code; punch link; invite link; legacy markers; bare link
// payload (else legacy); anything else legacy.
JoinRoute classify_join_text(std::string_view text);

// The candidates' usable addresses, highest priority first (equal priorities keep their
// order), each IP and port once; the fallback alone when none is usable.
std::vector<core::SocketAddr> punch_target_addresses(
    const std::vector<net::EndpointCandidate>& candidates, const core::SocketAddr& fallback);

// The candidate of highest priority, the later of equal ones; none for an empty list.
std::optional<net::EndpointCandidate> best_candidate(
    const std::vector<net::EndpointCandidate>& candidates);

}  // namespace vovere::gui
