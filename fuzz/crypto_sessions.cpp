// Feeds arbitrary messages to a direct-message session and a channel ratchet: a refused
// message leaves the state as it was, and a genuine message still opens afterwards.
#include <cstdlib>
#include <cstring>

#include "check.hpp"
#include "crypto/channel_ratchet.hpp"
#include "crypto/peer_session.hpp"

using namespace vovere;

namespace {

// Drives one receiver of each kind with a forged message built from the input, then with a genuine
// one sealed beforehand. The low bit of the first byte picks the session or the ratchet, and the
// remaining bytes supply the numbers and then the ciphertext. Numbers are read high byte first and
// consumed from the view; fewer than eight bytes simply give a smaller value. Both ends are
// rebuilt on every run, so no state carries over between inputs.
std::uint64_t take_u64(core::ByteView& in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    v = (v << 8) | in[0];
    in = in.subspan(1);
  }
  return v;
}

core::Id32 filled(std::uint8_t b) {
  core::Id32 id;
  id.fill(b);
  return id;
}

void fuzz_session(core::ByteView in) {
  core::ByteArray<32> rekey{};
  crypto::PeerSessions left(filled(1)), right(filled(2));
  auto* sender = left.ensure(filled(2), rekey, 0).value();
  auto* receiver = right.ensure(filled(1), rekey, 0).value();
  auto genuine = sender->seal(core::as_bytes("genuine")).value();

  std::uint64_t generation = take_u64(in) % 3;
  std::uint64_t counter = take_u64(in);
  // Counters within the skip limit are folded into 0 to 7, while larger ones are kept so that the
  // far side of the limit is tried too.
  if (counter <= crypto::kMaxSkippedMessageKeys) counter %= 8;
  crypto::ChaChaNonce nonce = receiver->nonce_for(counter);
  // An odd first byte is never zero, so the XOR is sure to change the nonce: 0x0d alters byte 1,
  // as 13 % 12 is 1. The byte is not consumed and stays part of the ciphertext.
  if (!in.empty() && (in[0] & 1)) nonce[in[0] % 12] ^= in[0];
  auto opened = receiver->open(generation, counter, nonce, in);
  check(!opened);
  check(receiver->recv_counter == 0 && receiver->skipped_keys.empty());
  check(receiver->open(genuine.generation, genuine.counter, genuine.nonce, genuine.ciphertext)
            .has_value());
}

void fuzz_ratchet(core::ByteView in) {
  crypto::HubSecretLookup lookup =
      [](const core::HubId&) -> std::expected<core::ByteArray<32>, std::string> {
    return filled(7);
  };
  crypto::ChannelRatchets sender_side, receiver_side;
  auto* sender = crypto::ChannelRatchet::init(lookup, sender_side, filled(3), filled(4)).value();
  auto* receiver =
      crypto::ChannelRatchet::init(lookup, receiver_side, filled(3), filled(4)).value();
  auto genuine = sender->seal(filled(1), filled(9), core::as_bytes("genuine")).value();

  std::uint64_t index = take_u64(in);
  if (index <= crypto::kMaxRatchetSkip) index %= 16;
  auto opened = receiver->open(filled(1), filled(8), index, in);
  check(!opened);
  // A refused message must not leave a receive chain behind for its claimed sender.
  check(receiver->receive_chains.empty());
  check(receiver->open(genuine.sender, genuine.message_id, genuine.index, genuine.sealed_content)
            .has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::ByteView in(data + 1, size - 1);
  if (data[0] & 1) {
    fuzz_session(in);
  } else {
    fuzz_ratchet(in);
  }
  return 0;
}
