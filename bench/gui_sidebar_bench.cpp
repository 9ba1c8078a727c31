// The sidebar, the remote media block and the search window in headless frames of the whole
// running window (no GL), each beside its floor in the same run:
// - Sidebar: a frame on each tab (arg: 0 Hubs, 1 Messages, 2 Calls, 3 Downloads) with big
//   lists (200 hubs, the selected one with 300 channels; 2,000 conversations; 20,000 call
//   records over 2,000 peers; 20,000 transfers; 500 peers), beside the same frame with 10
//   entries per list. Goal: at most 1.5x.
// - Search: the window open with 50 hits of 4 KiB texts, beside the frame with it closed.
//   Goal: at most 1.2x. Also the window open without hits and with 50 short hits, for what the
//   window itself and its visible rows cost.
// The remote media block's goal is measured against GL uploads and needs a window; it is not
// part of this headless file.
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/ui/widgets.hpp"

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

// One toolkit context with the program's fonts, for the whole run.
struct Toolkit {
  Toolkit() {
    context = ui::create_toolkit_context(1.0f, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1200, 800);
    io.DeltaTime = 0.01f;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ImGuiContext* context;
};

Toolkit& toolkit() {
  static Toolkit t;
  return t;
}

void frame(Screens& screens, GuiState& state) {
  ImGui::SetCurrentContext(toolkit().context);
  ImGui::NewFrame();
  ui::begin_ui_frame();
  screens.panels(state);
  screens.dialogs(state);
  ImGui::Render();
  ui::end_ui_frame(std::chrono::steady_clock::now());
  if (ui::rebuild_fonts_if_needed(1.0f)) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
}

// A state with `n`-scaled lists: hubs n, the first with 1.5 n channels, 10 n conversations,
// 100 n call records over 10 n peers, 100 n transfers, 2.5 n peers.
std::unique_ptr<StateFixture> fixture(int n, SidebarTab tab) {
  auto f = std::make_unique<StateFixture>();
  GuiState& s = *f->state;
  for (int h = 0; h < n; ++h) {
    HubListEntry hub;
    hub.name = "hub " + std::to_string(h);
    hub.hub_id = id_of(static_cast<std::uint32_t>(h), 1);
    hub.member_count = 3;
    if (h == 0) {
      for (int c = 0; c < n * 3 / 2; ++c) {
        ChannelListEntry channel;
        channel.name = "channel " + std::to_string(c);
        channel.channel_id = id_of(static_cast<std::uint32_t>(c), 2);
        channel.unread = static_cast<std::uint32_t>(c % 3);
        channel.kind = c % 5 == 0 ? 1 : 0;
        hub.channels.push_back(std::move(channel));
      }
    }
    s.hub_list.push_back(std::move(hub));
  }
  s.selected_hub = 0;
  const std::uint64_t now = f->clocks->system_ms();
  for (int p = 0; p < n * 10; ++p) {
    CachedMessage m;
    m.text = "a message of some length to preview in the row";
    m.time = now - static_cast<std::uint64_t>(p) * 1000;
    s.dm_cache[id_of(static_cast<std::uint32_t>(p), 3)].push_back(m);
  }
  for (int r = 0; r < n * 100; ++r) {
    const PeerId peer = id_of(static_cast<std::uint32_t>(r % (n * 10)), 4);
    s.call_log.push_back(CallRecord{id_of(static_cast<std::uint32_t>(r), 5),
                                    peer,
                                    VoiceTarget::direct(f->local(), peer),
                                    r % 2 == 0,
                                    now - static_cast<std::uint64_t>(r) * 100,
                                    {},
                                    now});
  }
  for (int t = 0; t < n * 100; ++t) {
    storage::FileTransferEvent e;
    e.transfer_id = id_of(static_cast<std::uint32_t>(t), 6);
    e.timestamp = now - static_cast<std::uint64_t>(t) * 10;
    e.details.file_name = "file-" + std::to_string(t) + ".bin";
    s.file_transfers.push_back(std::move(e));
  }
  for (int p = 0; p < n * 5 / 2; ++p) {
    PeerListEntry entry;
    entry.display_name = "peer " + std::to_string(p);
    entry.peer_id = id_of(static_cast<std::uint32_t>(p), 7);
    s.peer_list.push_back(std::move(entry));
  }
  s.sidebar_tab = tab;
  return f;
}

void sidebar_frame(benchmark::State& st, int n) {
  auto f = fixture(n, static_cast<SidebarTab>(st.range(0)));
  auto screens = screens::make_window_screens();
  for (int i = 0; i < 3; ++i) frame(*screens, *f->state);
  for (auto _ : st) frame(*screens, *f->state);
}

void BM_SidebarFrame_Big(benchmark::State& st) {
  sidebar_frame(st, 200);
}
void BM_SidebarFrame_Floor(benchmark::State& st) {
  sidebar_frame(st, 1);  // 10 entries per list where n scales by 10
}
// Lists of 20 hubs (30 channels), 200 conversations, 2,000 call records, 2,000 transfers and 50
// peers: every list fills its region, so the frame draws as many rows as the big one. Big
// against this shows what the lists' sizes cost; this against the floor, what drawing a full
// screen of rows costs beside a nearly empty one.
void BM_SidebarFrame_Screenful(benchmark::State& st) {
  sidebar_frame(st, 20);
}
BENCHMARK(BM_SidebarFrame_Floor)->DenseRange(0, 3)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_SidebarFrame_Big)->DenseRange(0, 3)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_SidebarFrame_Screenful)
    ->DenseRange(0, 3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

void search_frame(benchmark::State& st, bool open, int hits = 50, std::size_t text = 4096) {
  auto f = fixture(1, SidebarTab::Hubs);
  GuiState& s = *f->state;
  for (int i = 0; i < hits; ++i) {
    storage::ArchiveSearchResult hit;
    hit.sender_label = "sender";
    hit.text = std::string(text, static_cast<char>('a' + i % 26));
    hit.hub_name = "hub";
    hit.channel_name = "channel";
    hit.message_id = id_of(static_cast<std::uint32_t>(i), 8);
    hit.timestamp = f->clocks->system_ms();
    s.search_results.push_back(std::move(hit));
  }
  s.show_search_window = open;
  auto screens = screens::make_window_screens();
  for (int i = 0; i < 3; ++i) frame(*screens, s);
  for (auto _ : st) frame(*screens, s);
}

void BM_SearchWindow_Open(benchmark::State& st) {
  search_frame(st, true);
}
void BM_SearchWindow_Floor(benchmark::State& st) {
  search_frame(st, false);
}
// The window's own cost: open without hits, and with 50 hits of 40-byte texts (rows as many as
// the 4 KiB ones, previews of the same length bound).
void BM_SearchWindow_NoHits(benchmark::State& st) {
  search_frame(st, true, 0);
}
void BM_SearchWindow_ShortHits(benchmark::State& st) {
  search_frame(st, true, 50, 40);
}
BENCHMARK(BM_SearchWindow_Floor)->Repetitions(3);
BENCHMARK(BM_SearchWindow_Open)->Repetitions(3);
BENCHMARK(BM_SearchWindow_NoHits)->Repetitions(3);
BENCHMARK(BM_SearchWindow_ShortHits)->Repetitions(3);

}  // namespace
