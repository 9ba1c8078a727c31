/*
 * Builds the state that a link's chat and media handlers share, and handles the link's edits,
 * deletes, reactions and attachment messages. Connection makes one LinkChat when it first needs it
 * and passes it to each later call, so the reported codecs and the ban flag last as long as the
 * link. The handling itself is left to the relays and message-update code, called here with the
 * link's peer as the sender.
 */
#include "peer/chat_updates.hpp"

#include <utility>

#include "peer/message_updates.hpp"
#include "relays/blob.hpp"

namespace vovere::peer {

LinkChat make_link_chat(const supervisor::LinkHandles& handles, std::uint64_t link_id,
                        asio::any_io_executor blocking) {
  auto advertised = handles.advertised;
  const auto data_dir = handles.node->data_dir();
  LinkChat chat;
  chat.deps = relays::RelayDeps{.node = handles.node,
                                .shared = handles.shared,
                                .events = handles.events,
                                .commands = handles.commands,
                                .advertised = advertised.borrow(),
                                .listen = handles.listen_addr,
                                .database_path = data_dir / "vovere.db",
                                .kept_database = handles.kept_database,
                                .data_dir = data_dir,
                                .file_executor = std::move(blocking),
                                .clock = handles.settings->clock,
                                .interface_addrs = handles.interface_addrs};
  chat.link_id = link_id;
  return chat;
}

bool is_chat_update_tag(std::size_t tag) {
  using M = net::PeerMessage;
  // A kind added here also needs handling below: one that is neither a Blob nor recognised by
  // message_update_of is dropped without a log line.
  static constexpr auto kChatUpdateKinds =
      net::PeerMessageKinds::of<M::MessageEdit, M::MessageDelete, M::ReactionAdd, M::ReactionRemove,
                                M::Blob>();
  return kChatUpdateKinds.contains(tag);
}

asio::awaitable<void> handle_chat_update(LinkChat& chat, const PeerId& peer,
                                         net::PeerMessage message) {
  if (auto* blob = message.get_if<net::PeerMessage::Blob>()) {
    // Awaited before the ban test, which has to see the penalties this message caused. The flag it
    // sets is read by Connection::run after the turn and ends the receive loop.
    co_await relays::dispatch_blob_message(chat.deps, peer, std::move(blob->message));
    // A refused manifest may have banned the peer: its link ends.
    if (chat.deps.shared->with(
            [&](supervisor::SupervisorShared& s) { return s.admission.scores.is_banned(peer); }))
      chat.banned = true;
    co_return;
  }
  if (auto update = peer::message_update_of(message))
    co_await peer::handle_message_update(chat.deps, peer, std::move(*update),
                                         peer::UpdatePath::Direct);
}

}  // namespace vovere::peer
