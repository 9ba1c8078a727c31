// Encode and decode of peer messages: a channel message with a 1 KiB body and a batch of
// 100 signed events, in messages and bytes per second.
#include <benchmark/benchmark.h>

#include "net/wire/peer_message.hpp"

namespace vovere::net {
namespace {

// Builds two fixed peer messages and times how fast each is encoded and decoded. The channel
// message and the event batch go to the same two timing loops, one per direction, through four
// small registered functions. Each message is built before its loop starts, so the cost of
// building it stays out of the figures. Nothing is shared between benchmarks.
Id32 filled(std::uint8_t b) {
  Id32 id;
  id.fill(b);
  return id;
}

PeerMessage channel_message() {
  PeerMessage::ChannelMessage m;
  m.sender = filled(1);
  m.message_id = filled(2);
  m.hub_id = filled(3);
  m.channel_id = filled(4);
  m.counter = 123'456;
  m.ciphertext.assign(1024, 0x5a);
  m.nonce.fill(7);
  m.signature.assign(64, 9);
  return m;
}

PeerMessage event_batch() {
  // A valid Ed25519 public key, so that every record decodes.
  const auto author =
      core::array_from_hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  PeerMessage::EventBatch batch;
  for (int i = 0; i < 100; ++i) {
    events::EventEnvelope e;
    e.hub_id = filled(3);
    // The dereference relies on the literal above being exactly 64 hex digits, which make 32
    // bytes.
    e.author = *author;
    e.logical_time = 1000 + static_cast<std::uint64_t>(i);
    // The index stays below 100, so the cast to a byte loses nothing and each event names a
    // different parent.
    e.parents = {events::EventId{filled(static_cast<std::uint8_t>(i))}};
    e.event_type = events::EventType::ChannelCreate;
    e.body.assign(120, static_cast<std::uint8_t>(i));
    e.body_hash = filled(5);
    e.signature = core::ByteArray<64>{};
    batch.events.push_back(std::move(e));
  }
  return batch;
}

void encode_bench(benchmark::State& state, const PeerMessage& message) {
  Bytes out;
  for (auto _ : state) {
    // Emptying the buffer on each pass leaves out.size() after the loop at the size of one
    // message, which the byte rate multiplies by the iteration count.
    out.clear();
    encode_peer_message(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  // An item is one whole message, so a batch of 100 events still counts as one.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void decode_bench(benchmark::State& state, const PeerMessage& message) {
  // Encoded once, outside the loop, so only decoding is timed.
  const Bytes bytes = encode_peer_message(message);
  for (auto _ : state) {
    auto decoded = decode_peer_message(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_ChannelMessageEncode(benchmark::State& state) {
  encode_bench(state, channel_message());
}
void BM_ChannelMessageDecode(benchmark::State& state) {
  decode_bench(state, channel_message());
}
void BM_EventBatchEncode(benchmark::State& state) {
  encode_bench(state, event_batch());
}
void BM_EventBatchDecode(benchmark::State& state) {
  decode_bench(state, event_batch());
}

BENCHMARK(BM_ChannelMessageEncode);
BENCHMARK(BM_ChannelMessageDecode);
BENCHMARK(BM_EventBatchEncode);
BENCHMARK(BM_EventBatchDecode);

}  // namespace
}  // namespace vovere::net
