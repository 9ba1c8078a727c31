// The start of a window with a long history, in one frame of the pump:
// - Direct: 32,000 stored direct messages of one conversation replayed as restored events.
// - Channel: 32,000 channel messages of one channel, the floor the direct replay is held to
//   (within 2x).
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "gui/state_support.hpp"

namespace {

using namespace vovere;
using namespace vovere::gui;
using vovere::gui::testing::filled;
using vovere::gui::testing::StateFixture;

// Times a single pump of the state's node events over a prefilled queue. For each iteration a new
// fixture gets a hub and a channel, one of the two builders makes the events, and they are queued
// with the timer paused; the pump is timed alone, then the cache's size proves that nothing was
// lost.
constexpr int kHistory = 32'000;

// The tag fills byte 0 and n's bytes, in machine order, fill bytes 1 to 4; the rest stay zero.
// Different n or tags therefore never collide: on a little-endian machine n = 1 with 0x0d begins
// 0d 01 00 00 00.
core::Id32 id_of(std::uint32_t n, std::uint8_t tag) {
  core::Id32 id{};
  id[0] = tag;
  std::memcpy(id.data() + 1, &n, sizeof n);
  return id;
}

std::vector<NodeEvent> direct_history(const PeerId& local, const PeerId& peer) {
  std::vector<NodeEvent> out;
  out.reserve(kHistory);
  for (int i = 0; i < kHistory; ++i) {
    storage::DirectMessageEvent m;
    m.message_id = id_of(static_cast<std::uint32_t>(i), 0x0d);
    m.peer_id = peer;
    // Even messages are sent by the local node and odd ones by the peer, while peer_id stays the
    // same, which keeps both directions in one conversation.
    m.sender = i % 2 == 0 ? local : peer;
    m.text = "a message of ordinary length";
    m.timestamp = 1'000'000 + static_cast<std::uint64_t>(i);
    m.restored = true;
    out.emplace_back(std::move(m));
  }
  return out;
}

std::vector<NodeEvent> channel_history(const HubId& hub, const ChannelId& channel) {
  std::vector<NodeEvent> out;
  out.reserve(kHistory);
  for (int i = 0; i < kHistory; ++i)
    out.emplace_back(NodeEvent::ChannelMessage{
        hub, channel, id_of(static_cast<std::uint32_t>(i), 0x0c), "Bob",
        "a message of ordinary length", 1'000'000 + static_cast<std::uint64_t>(i)});
  return out;
}

// arg 0: direct messages; 1: channel messages.
void BM_ReplayHistory(benchmark::State& st) {
  const bool direct = st.range(0) == 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto f = std::make_unique<StateFixture>(256, kHistory + 16);
    const PeerId peer = filled(0x42);
    auto hub = f->node->create_hub("hub");
    auto channel = f->node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
    f->state->refresh_hub_lists();
    auto events = direct ? direct_history(f->local(), peer) : channel_history(*hub, channel->first);
    // The result of try_send is dropped; an event refused here shows up as a short count after the
    // pump.
    for (auto& e : events) (void)f->events_tx.try_send(std::move(e));
    st.ResumeTiming();
    f->state->pump_node_events();
    st.PauseTiming();
    // A missing key makes operator[] insert an empty entry, so it counts as 0 and fails the check.
    const std::size_t shown =
        direct ? f->state->dm_cache[peer].size()
               : f->state->message_cache[ChannelKey{*hub, channel->first}].size();
    if (shown != static_cast<std::size_t>(kHistory)) st.SkipWithError("messages lost");
    // Destroyed while the timer is paused, so that freeing the fixture and its history is not
    // measured.
    f.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kHistory);
}
BENCHMARK(BM_ReplayHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
