#pragma once
// The wire form of a channel message a node sealed.
#include "app/node.hpp"
#include "net/wire/peer_message.hpp"

namespace vovere::testing {

inline net::PeerMessage::ChannelMessage channel_message_of(const app::ChannelMessageFields& fields) {
  net::PeerMessage::ChannelMessage m;
  m.sender = fields.sender;
  m.message_id = fields.message_id;
  m.hub_id = fields.hub_id;
  m.channel_id = fields.channel_id;
  m.counter = fields.index;
  m.ciphertext = fields.sealed_content;
  m.signature = fields.signature;
  return m;
}

}  // namespace vovere::testing
