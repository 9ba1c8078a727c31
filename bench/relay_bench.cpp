// Relay envelopes: sealing and opening a message as HubSealed and PeerSealed envelopes,
// against seal_with_label and open_with_label of the message's encoding, in turns in one loop
// so that both sides see the same machine load. The counters are envelope over raw
// throughput.

#include <chrono>

#include <benchmark/benchmark.h>

#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"
#include "net/relay/envelope.hpp"

namespace vovere::net {
namespace {

// The ids match those used by the benchmark: hub 4 for a channel message, sender 2 (`far`) and
// recipient 1 (`local`) for a direct one.
PeerMessage message_of(std::size_t size, bool hub) {
  if (hub) {
    PeerMessage::ChannelMessage m;
    m.hub_id = core::Id32{4};
    m.ciphertext.assign(size, 0x5a);
    return m;
  }
  PeerMessage::DirectMessage m;
  m.sender = core::Id32{2};
  m.recipient = core::Id32{1};
  m.ciphertext.assign(size, 0x5a);
  return m;
}

// The first argument is the ciphertext size in bytes; the second selects a hub envelope (nonzero)
// or a peer envelope (0).
void BM_EnvelopeOverRawRatio(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool hub = state.range(1) != 0;
  const crypto::SecretKey secret(crypto::random_array<32>());
  const core::Id32 local{1}, far{2}, relay{3};
  const auto message = message_of(size, hub);
  const auto raw_context = hub ? relay_hub_context(core::Id32{4}) : relay_peer_context(far, local);
  // A hub message is sealed with the secret itself, a peer message with a key derived from both
  // ids and the secret.
  const auto raw_key = hub ? secret : relay_peer_seal_key(far, local, secret);

  EnvelopeKeys keys;
  keys.local_id = local;
  // Both lookups ignore the id and return the one secret, so finding a key costs next to nothing
  // in the timed opening.
  keys.hub_secret = [&](const core::Id32&) -> std::expected<crypto::SecretKey, std::string> { return secret; };
  keys.peer_shared_secret = [&](const core::Id32&) { return std::optional<crypto::SecretKey>(secret); };

  // Sealed once before the loop, so the opening steps work on fixed input and include no sealing.
  const auto envelope_bytes = encode_relay_envelope(
      hub ? *seal_hub_envelope(core::Id32{4}, secret, message) : *seal_peer_envelope(far, local, secret, message));
  const auto raw_sealed = *crypto::seal_with_label(raw_key, encode_peer_message(message), core::ByteView(raw_context));

  using Clock = std::chrono::steady_clock;
  Clock::duration raw_seal{}, ours_seal{}, raw_open{}, ours_open{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      // Encoding is timed on the raw side too, because the envelope side also starts from the
      // unencoded message. The braces put the release of the results inside the timed step.
      auto plain = encode_peer_message(message);
      auto box = crypto::seal_with_label(raw_key, plain, core::ByteView(raw_context));
      benchmark::DoNotOptimize(box->data());
    }
    auto t1 = Clock::now();
    {
      auto env = hub ? seal_hub_envelope(core::Id32{4}, secret, message) : seal_peer_envelope(far, local, secret, message);
      auto bytes = encode_relay_envelope(*env);
      benchmark::DoNotOptimize(bytes.data());
    }
    auto t2 = Clock::now();
    {
      auto plain = crypto::open_with_label(raw_key, raw_sealed, core::ByteView(raw_context));
      // Decoding is included for the same reason: both opening steps end with a message.
      auto back = decode_peer_message(*plain);
      benchmark::DoNotOptimize(back->tag());
    }
    auto t3 = Clock::now();
    {
      auto opened = open_relay_payload(envelope_bytes, 1, relay, far, keys);
      benchmark::DoNotOptimize(opened->tag());
    }
    auto t4 = Clock::now();
    raw_seal += t1 - t0;
    ours_seal += t2 - t1;
    raw_open += t3 - t2;
    ours_open += t4 - t3;
  }
  // Time ratios inverted into throughput ratios: 8 us raw against 10 us for the envelope gives
  // 0.8, and 1 would mean no added cost.
  state.counters["seal_over_raw"] = static_cast<double>(raw_seal.count()) / static_cast<double>(ours_seal.count());
  state.counters["open_over_raw"] = static_cast<double>(raw_open.count()) / static_cast<double>(ours_open.count());
  state.SetLabel(hub ? "hub sealed" : "peer sealed");
}
// Sizes are 1,024 and 65,536 bytes, first hub sealed, then peer sealed.
BENCHMARK(BM_EnvelopeOverRawRatio)->Args({1 << 10, 1})->Args({64 << 10, 1})->Args({1 << 10, 0})->Args({64 << 10, 0});

}  // namespace
}  // namespace vovere::net
