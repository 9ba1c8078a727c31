#pragma once
// A link's edits, deletes and reactions (tags 40 to 43) and attachment messages (tag 44).
// The checks and the archive work are the supervisor's, shared with the relayed path.
#include <cstddef>
#include <cstdint>

#include <asio.hpp>

#include "net/wire/peer_message.hpp"
#include "peer/call_media.hpp"
#include "relays/deps.hpp"
#include "supervisor/seams.hpp"

namespace vovere::peer {

using supervisor::PeerId;

// What the chat and media handlers of one link keep.
struct LinkChat {
  relays::RelayDeps deps;
  std::uint64_t link_id = 0;
  peer::ReportedCodecStreams reported;
  // A refused message banned the peer.
  bool banned = false;
};

// The link's handlers' dependencies: database and file work go to `blocking`.
LinkChat make_link_chat(const supervisor::LinkHandles& handles, std::uint64_t link_id,
                        asio::any_io_executor blocking);

// The edits, deletes, reactions and blob messages (tags 40 to 44).
[[nodiscard]] bool is_chat_update_tag(std::size_t tag);

// Handles one message of tags 40 to 44 from the link's identified peer; an attachment
// message is awaited to its end.
asio::awaitable<void> handle_chat_update(LinkChat& chat, const PeerId& peer,
                                         net::PeerMessage message);

}  // namespace vovere::peer
