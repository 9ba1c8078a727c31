// Feeds arbitrary text to the legacy invite reader and the join classifier. A read invite
// written back as text reads as the same invite; a fault is one of the reader's five texts.
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/bytes.hpp"
#include "gui/commands/invite_text.hpp"

using namespace vovere::gui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_legacy_invite(text);
  if (auto* invite = std::get_if<LegacyInvite>(&read)) {
    std::string again = invite->addr.to_string() + "|" + vovere::core::to_hex(invite->hub) + "|" +
                        vovere::core::to_hex(invite->token);
    if (invite->inviter) again += "|" + vovere::core::to_hex(*invite->inviter);
    auto back = read_legacy_invite(again);
    check(std::holds_alternative<LegacyInvite>(back) && std::get<LegacyInvite>(back) == *invite);
  } else {
    const auto fault = std::get<std::string_view>(read);
    check(fault == kLegacyShapeError || fault == kLegacyAddressError || fault == kLegacyHubError ||
          fault == kLegacyTokenError || fault == kLegacyPeerError);
  }
  (void)classify_join_text(text);
  return 0;
}
