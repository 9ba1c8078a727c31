// Reads arbitrary bytes as invite and punch link payloads (and as link text). What reads in the
// current layout with an expiry and candidates must write back to a link that reads the same.
#include "net/discovery/invite_links.hpp"

#include <string>
#include <string_view>

#include "check.hpp"

using namespace vovere;
using namespace vovere::net::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView payload(data, size);
  const std::string url = encode_base64_url(payload);

  if (auto link = decode_invite_link(std::string(kInviteLinkPrefix) + url)) {
    if (link->version == 2 && link->expires_at && !link->candidates.empty()) {
      auto text = encode_invite_link(link->peer_id, link->addr, link->hub_id, link->token,
                                     link->candidates, *link->expires_at, link->invite_key);
      check(text.has_value());
      auto again = decode_invite_link(*text);
      check(again.has_value() && *again == *link);
    }
  } else {
    check(link.error().starts_with("deserialize: "));
  }

  if (auto punch = decode_punch_link(std::string(kPunchLinkPrefix) + url)) {
    if (punch->version == 2 && !punch->candidates.empty()) {
      auto text = encode_punch_link(punch->peer_id, punch->addr, punch->hub_id, punch->candidates);
      check(text.has_value());
      auto again = decode_punch_link(*text);
      check(again.has_value() && *again == *punch);
    }
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_invite_link(text);
  (void)decode_punch_link(text);
  return 0;
}
