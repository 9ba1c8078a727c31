// The window's screens under load, each beside its floor in the same run (headless frames of
// the real toolkit with the production fonts, no GL):
// - Message list frame: the running panels with 10,000 cached messages in the open channel,
//   beside 100, in the steady state; and the first frame of each.
// - Downloads: the view with 10,000 transfer records, beside 100.
// - Composer send: submit_composer into a channel holding 10,000 messages, beside the seal,
//   the signature and the post alone.
// - Font atlas: every face and size with the six reaction emoji at scale 1 and 2, beside the
//   text faces alone (report only).
#include <chrono>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/node.hpp"
#include "crypto/channel_ratchet.hpp"
#include "crypto/identity.hpp"
#include "gui/screens/composer.hpp"
#include "gui/screens/message_list.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "gui/ui/fonts.hpp"
#include "gui/ui/toolkit.hpp"
#include "headless.hpp"

namespace {

using namespace vovere;
using namespace vovere::gui;
using vovere::gui::testing::StateFixture;

core::Id32 id_of(std::uint32_t n, std::uint8_t tag) {
  core::Id32 id{};
  id[0] = tag;
  std::memcpy(id.data() + 1, &n, sizeof n);
  return id;
}

using bench::Headless;

struct Channel {
  HubId hub{};
  ChannelId channel{};
};

Channel open_channel(StateFixture& f) {
  auto hub = f.node->create_hub("Team");
  auto made = f.node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  f.state->refresh_hub_lists();
  f.state->select_channel(*hub, made->first, false);
  f.clear_commands();
  return {*hub, made->first};
}

void fill(StateFixture& f, const Channel& c, int n) {
  std::vector<CachedMessage> messages;
  for (int i = 0; i < n; ++i) {
    CachedMessage m;
    m.author = "Ann";
    m.text = "message number " + std::to_string(i) + " with a few words in it";
    // The history is older than the clock's now, as a channel's is when one writes into it.
    m.time = f.clocks->system_ms() - static_cast<std::uint64_t>(n - i) * 1000;
    m.message_id = id_of(static_cast<std::uint32_t>(i), 1);
    messages.push_back(std::move(m));
  }
  f.state->insert_cached_message(c.hub, c.channel, std::move(messages), true);
}

void BM_MessageListFrame(benchmark::State& st) {
  StateFixture f;
  const Channel c = open_channel(f);
  fill(f, c, static_cast<int>(st.range(0)));
  Headless h(0.1f);
  auto screens = screens::make_window_screens();
  const auto first_start = std::chrono::steady_clock::now();
  h.frame([&] { screens->panels(*f.state); });
  st.counters["first_frame_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
  for (int i = 0; i < 5; ++i) h.frame([&] { screens->panels(*f.state); });  // the steady state
  for (auto _ : st) h.frame([&] { screens->panels(*f.state); });
}
BENCHMARK(BM_MessageListFrame)->Arg(10'000)->Arg(100)->Arg(10'000)->Arg(100)->Unit(benchmark::kMicrosecond);

// A copy of the cached list each frame, beside the const view the list draws from.
void BM_MessageListCopy(benchmark::State& st) {
  StateFixture f;
  const Channel c = open_channel(f);
  fill(f, c, 10'000);
  for (auto _ : st) {
    std::vector<CachedMessage> copy = f.state->message_cache.at(ChannelKey{c.hub, c.channel}).messages();
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_MessageListCopy)->Unit(benchmark::kMicrosecond);

void BM_Downloads(benchmark::State& st) {
  StateFixture f;
  for (int i = 0; i < st.range(0); ++i) {
    storage::FileTransferEvent t;
    t.transfer_id = id_of(static_cast<std::uint32_t>(i), 2);
    t.timestamp = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i % 97) * 1000;
    t.details.file_name = "file " + std::to_string(i);
    t.details.path = "/home/user/downloads/file " + std::to_string(i);
    t.details.size = static_cast<std::uint64_t>(i) * 1000;
    f.state->file_transfers.push_back(std::move(t));
  }
  f.state->sidebar_tab = SidebarTab::Downloads;
  Headless h(0.1f);
  auto screens = screens::make_window_screens();
  for (int i = 0; i < 3; ++i) h.frame([&] { screens->panels(*f.state); });
  for (auto _ : st) h.frame([&] { screens->panels(*f.state); });
}
BENCHMARK(BM_Downloads)->Arg(10'000)->Arg(100)->Arg(10'000)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ComposerSend(benchmark::State& st) {
  StateFixture f(1 << 20);
  const Channel c = open_channel(f);
  fill(f, c, 10'000);
  for (auto _ : st) {
    f.state->composer_text = "a message of ordinary length for the benchmark";
    screens::submit_composer(*f.state, c.hub, c.channel);
    st.PauseTiming();
    f.clear_commands();
    // One send per millisecond: a fixed clock would put every send at one time, each placed
    // among the earlier ones by its random id.
    f.clocks->advance(std::chrono::milliseconds(1));
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ComposerSend)->Unit(benchmark::kMicrosecond);

void BM_ComposerSendFloor(benchmark::State& st) {
  StateFixture f(1 << 20);
  const Channel c = open_channel(f);
  const std::string text = "a message of ordinary length for the benchmark";
  const PeerId sender = f.local();
  for (auto _ : st) {
    MessageId id = id_of(static_cast<std::uint32_t>(st.iterations()), 3);
    auto sealed = f.node->with_channel_ratchet(c.hub, c.channel, [&](crypto::ChannelRatchet& ratchet) {
      return ratchet.seal(sender, id, core::as_bytes(text));
    });
    auto& out = **sealed;
    const auto signature = crypto::sign_with_identity(
        f.node->identity_keys().signing_key,
        crypto::channel_message_signing_bytes(sender, id, c.hub, c.channel, out.index, out.sealed_content));
    net::PeerMessage::ChannelMessage m;
    m.sender = sender;
    m.message_id = id;
    m.hub_id = c.hub;
    m.channel_id = c.channel;
    m.counter = out.index;
    m.ciphertext = std::move(out.sealed_content);
    m.signature.assign(signature.begin(), signature.end());
    benchmark::DoNotOptimize(f.state->command_tx.try_post(SupervisorCommand(SupervisorCommand::SendChannelMessage{m})));
    st.PauseTiming();
    f.clear_commands();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ComposerSendFloor)->Unit(benchmark::kMicrosecond);

void BM_FontAtlas(benchmark::State& st) {
  const bool emoji = st.range(0) != 0;
  const float scale = static_cast<float>(st.range(1));
  ImFontAtlas atlas;
  auto source = emoji ? ui::open_system_emoji_source() : nullptr;
  for (auto _ : st) {
    ui::AstralTable table;
    if (emoji) {
      for (auto e : screens::REACTION_EMOJI) (void)ui::map_label(table, e);
    }
    ui::FontSet fonts;
    fonts.build(atlas, scale, table, source.get());
    st.counters["atlas_height"] = atlas.TexHeight;
  }
}
BENCHMARK(BM_FontAtlas)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
