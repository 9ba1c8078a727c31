// The running panels with the peer panel and the open channel's message list, 37 connected
// peers each busy with a status text and the author of messages in the channel: with names and
// status texts of 4 KiB (line breaks in them), beside plain ones in the same run (headless
// frames of the real toolkit with the production fonts, no GL). Goal: within 1.2x.
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "app/node.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "headless.hpp"

namespace {

using namespace vovere;
using namespace vovere::gui;
using vovere::gui::testing::StateFixture;

constexpr int kPeers = 37;
constexpr int kMessages = 200;

core::Id32 id_of(std::uint32_t n, std::uint8_t tag) {
  core::Id32 id{};
  id[0] = tag;
  std::memcpy(id.data() + 1, &n, sizeof n);
  return id;
}

// A text of 4 KiB with a line break every 100 bytes.
std::string long_text(int peer, char fill) {
  std::string out = "peer " + std::to_string(peer) + " ";
  while (out.size() < 4096) out += (out.size() % 100 == 99) ? '\n' : fill;
  return out;
}

void BM_PeerTexts(benchmark::State& st) {
  const bool hostile = st.range(0) != 0;
  StateFixture f;
  auto hub = f.node->create_hub("Team");
  auto made = f.node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  f.state->refresh_hub_lists();
  f.state->select_channel(*hub, made->first, false);
  std::vector<CachedMessage> messages;
  for (int p = 0; p < kPeers; ++p) {
    const PeerId peer = id_of(static_cast<std::uint32_t>(p), 7);
    const std::string name = hostile ? long_text(p, 'n') : "Peer " + std::to_string(p);
    f.state->peer_list.push_back(PeerListEntry{name, peer});
    f.state->presence[peer] = PresenceEntry{hostile ? long_text(p, 's') : "in a meeting",
                                            net::PresenceStatus::DoNotDisturb};
  }
  for (int i = 0; i < kMessages; ++i) {
    const int p = i % kPeers;
    CachedMessage m;
    m.author = f.state->peer_list[static_cast<std::size_t>(p)].display_name;
    m.sender = f.state->peer_list[static_cast<std::size_t>(p)].peer_id;
    m.text = "message number " + std::to_string(i) + " with a few words in it";
    m.time = f.clocks->system_ms() - static_cast<std::uint64_t>(kMessages - i) * 1000;
    m.message_id = id_of(static_cast<std::uint32_t>(i), 1);
    messages.push_back(std::move(m));
  }
  f.state->insert_cached_message(*hub, made->first, std::move(messages), true);
  bench::Headless h(0.1f);
  auto screens = screens::make_window_screens();
  for (int i = 0; i < 5; ++i) h.frame([&] { screens->panels(*f.state); });  // the steady state
  for (auto _ : st) h.frame([&] { screens->panels(*f.state); });
  st.SetLabel(hostile ? "4 KiB names and status texts" : "plain names");
}
BENCHMARK(BM_PeerTexts)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same with input in every frame, so the models that key on the state's change stamp are
// made anew each time.
void BM_PeerTextsWithInput(benchmark::State& st) {
  const bool hostile = st.range(0) != 0;
  StateFixture f;
  for (int p = 0; p < kPeers; ++p) {
    const PeerId peer = id_of(static_cast<std::uint32_t>(p), 7);
    f.state->peer_list.push_back(
        PeerListEntry{hostile ? long_text(p, 'n') : "Peer " + std::to_string(p), peer});
    f.state->presence[peer] = PresenceEntry{hostile ? long_text(p, 's') : "in a meeting",
                                            net::PresenceStatus::DoNotDisturb};
  }
  bench::Headless h(0.1f);
  auto screens = screens::make_window_screens();
  for (int i = 0; i < 5; ++i) h.frame([&] { screens->panels(*f.state); });
  for (auto _ : st) {
    f.state->mark_changed();
    h.frame([&] { screens->panels(*f.state); });
  }
  st.SetLabel(hostile ? "4 KiB names and status texts" : "plain names");
}
BENCHMARK(BM_PeerTextsWithInput)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
