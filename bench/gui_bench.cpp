// The window side under load, each beside its floor in the same run:
// - Drain: 10,000 mixed node events (channel messages over 50 channels, presence, typing,
//   receipts, reactions) through the pump, beside receiving and dropping the same events;
//   and per kind (arg: 0 messages, 1 presence, 2 typing, 3 receipts, 4 reactions).
// - Cache: 10,000 live channel messages into a channel that holds 10,000, beside one that
//   holds 100.
// - Call path: voice frames of the current call (10 peers, one second at 50 a second each)
//   with a call log of 10,000 records, beside one of 10; a hub call and a direct call.
// - Hub lists: refresh_hub_lists over 50 hubs of 20 channels, beside Node::list_hubs and one
//   empty with_hub_ledger per hub.
// - Idle frame: GuiApp::update without events or drawing, with 10,000 messages and 50 hubs,
//   beside 100 messages and one hub; and the stand-in's CPU over 10 s at the 100 ms cadence,
//   beside a loop that only sleeps.
#include <sys/resource.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "gui/gui_app.hpp"
#include "gui/state_support.hpp"

namespace {

using namespace vovere;
using namespace vovere::gui;
using vovere::gui::testing::filled;
using vovere::gui::testing::StateFixture;

// Sets the batch size, the default event capacity of the fixture and the item count per iteration
// together, so the rates stay per event when it changes.
constexpr int kEvents = 10'000;

// Byte 0 holds the tag, bytes 1 to 4 hold n in the machine's byte order, and the rest stay zero.
// Ids with different tags therefore never collide, even for the same n: live messages use 0x01 and
// archived ones 0x02.
core::Id32 id_of(std::uint32_t n, std::uint8_t tag) {
  core::Id32 id{};
  id[0] = tag;
  std::memcpy(id.data() + 1, &n, sizeof n);
  return id;
}

// A fixture whose state lists 50 hubs of `channels` channels each (nothing selected).
std::unique_ptr<StateFixture> fixture_with_hubs(int hubs, int channels,
                                                std::size_t event_capacity = kEvents + 16) {
  // The default capacity of 10,016 leaves room for a whole batch, which the benchmarks send before
  // anything is received.
  auto f = std::make_unique<StateFixture>(kEvents * 4, event_capacity);
  for (int h = 0; h < hubs; ++h) {
    f->node_ms = 1000 + static_cast<std::uint64_t>(h);
    auto hub = f->node->create_hub("hub " + std::to_string(h));
    for (int c = 0; c < channels; ++c)
      (void)f->node->create_channel(*hub, "channel " + std::to_string(c),
                                    hub_rules::ChannelType::Text);
  }
  // channels_of reads hub_list, so the lists have to be refreshed after the hubs and channels are
  // created.
  f->state->refresh_hub_lists();
  return f;
}

// Takes channels in list order and returns fewer than `want` if the state has fewer. drain_events
// divides by the size of this list, so it must not be empty there.
std::vector<ChannelKey> channels_of(const GuiState& s, std::size_t want) {
  std::vector<ChannelKey> out;
  for (const auto& hub : s.hub_list)
    for (const auto& channel : hub.channels)
      if (out.size() < want) out.push_back({hub.hub_id, channel.channel_id});
  return out;
}

// `kind` -1: the mix; else only that kind.
std::vector<NodeEvent> drain_events(const std::vector<ChannelKey>& channels, int kind) {
  std::vector<NodeEvent> out;
  out.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    // Half messages, then presence, typing (twice), receipts and reactions.
    static constexpr int kMix[10] = {0, 0, 0, 0, 0, 1, 2, 2, 3, 4};
    // In the mix the last digit of i picks the kind. For i = 27, kMix[7] is 2, a typing event on
    // channel 27 of 50 from peer 7. Ten thousand events come to 5,000 messages, 2,000 typing
    // events and 1,000 of each other kind.
    const int k = kind >= 0 ? kind : kMix[i % 10];
    const ChannelKey& at = channels[static_cast<std::size_t>(i) % channels.size()];
    // Twenty peers in rotation. Since the mix repeats every ten events, its presence changes (i %
    // 10 == 5) come from peers 5 and 15 only.
    const PeerId peer = id_of(static_cast<std::uint32_t>(i % 20), 0xee);
    // Receipts and reactions name messages the mix delivered earlier.
    const MessageId earlier = id_of(static_cast<std::uint32_t>((i / 10) * 10), 0x01);
    switch (k) {
      case 0:
        // The id follows i, so no two messages of a batch share one, and the times rise with i.
        out.emplace_back(NodeEvent::ChannelMessage{
            at.hub, at.channel, id_of(static_cast<std::uint32_t>(i), 0x01), "Bob",
            "a message of ordinary length", 1'000'000 + static_cast<std::uint64_t>(i)});
        break;
      case 1:
        out.emplace_back(
            NodeEvent::PresenceChanged{peer, net::PresenceStatus::Idle, std::string("away")});
        break;
      case 2:
        // Even i gives true and odd i false, so the mix's two typing slots, 6 and 7, yield one of
        // each.
        out.emplace_back(NodeEvent::TypingIndicator{i % 2 == 0, peer, at.hub, at.channel});
        break;
      case 3:
        out.emplace_back(NodeEvent::ReadReceipt{peer, at.hub, at.channel, earlier});
        break;
      default:
        out.emplace_back(NodeEvent::ReactionAdded{"+1", at.hub, at.channel, earlier});
        break;
    }
  }
  return out;
}

// Both variants time the sends, so the difference between a run and its floor is the work of
// pump_node_events beyond receiving and dropping. Fixture and events are rebuilt for each
// iteration because the events are moved out and the state has changed.
void drain(benchmark::State& st, int kind, bool floor) {
  for (auto _ : st) {
    st.PauseTiming();
    auto f = fixture_with_hubs(5, 10);
    auto events = drain_events(channels_of(*f->state, 50), kind);
    st.ResumeTiming();
    for (auto& e : events) (void)f->events_tx.try_send(std::move(e));
    if (floor) {
      while (auto e = f->state->event_rx.try_receive()) benchmark::DoNotOptimize(e);
    } else {
      f->state->pump_node_events();
    }
    st.PauseTiming();
    // Destroyed while the timer is paused; otherwise freeing the fixture and its cached messages
    // would count as draining.
    f.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kEvents);
}

void BM_Drain(benchmark::State& st) {
  drain(st, -1, false);
}
void BM_DrainFloor(benchmark::State& st) {
  drain(st, -1, true);
}
void BM_DrainKind(benchmark::State& st) {
  drain(st, static_cast<int>(st.range(0)), false);
}
void BM_DrainKindFloor(benchmark::State& st) {
  drain(st, static_cast<int>(st.range(0)), true);
}
// The count is fixed because the library would otherwise choose it from the timed part alone, and
// each extra iteration also repeats the untimed setup.
BENCHMARK(BM_Drain)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DrainFloor)->Unit(benchmark::kMillisecond)->Iterations(10);
// DenseRange includes both ends, so this runs kinds 0 to 4; the mix, -1, belongs to BM_Drain.
BENCHMARK(BM_DrainKind)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DrainKindFloor)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(10);

// arg: messages already in the channel.
void BM_CacheInsert(benchmark::State& st) {
  const auto held = static_cast<std::uint32_t>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto f = fixture_with_hubs(1, 1);
    const ChannelKey at = channels_of(*f->state, 1)[0];
    std::vector<CachedMessage> old;
    for (std::uint32_t i = 0; i < held; ++i) {
      CachedMessage m;
      m.author = "Old";
      m.text = "archived";
      // Archived times run from 0 to held - 1 and live ones start at 1,000,000, so each live
      // message is newer than the whole archive.
      m.time = i;
      m.message_id = id_of(i, 0x02);
      old.push_back(std::move(m));
    }
    f->state->insert_cached_message(at.hub, at.channel, std::move(old), true);
    std::vector<NodeEvent> events;
    for (int i = 0; i < kEvents; ++i)
      events.emplace_back(
          NodeEvent::ChannelMessage{at.hub, at.channel, id_of(static_cast<std::uint32_t>(i), 0x01),
                                    "Bob", "live", 1'000'000 + static_cast<std::uint64_t>(i)});
    // Unlike in drain(), the sends happen while the timer is paused: only the pump is measured
    // here.
    for (auto& e : events) (void)f->events_tx.try_send(std::move(e));
    st.ResumeTiming();
    f->state->pump_node_events();
    st.PauseTiming();
    // Confirms that the single pump call took the whole batch and that nothing was merged or
    // dropped: 10,000 held must become 20,000, and 100 must become 10,100. A shortfall would make
    // the time look better than it is.
    if (f->state->message_cache[at].size() != held + kEvents) st.SkipWithError("messages lost");
    f.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kEvents);
}
BENCHMARK(BM_CacheInsert)->Arg(10'000)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(10);

// args: call log records, direct (1) or hub call (0).
void BM_CallPath(benchmark::State& st) {
  const auto records = static_cast<std::uint32_t>(st.range(0));
  const bool direct = st.range(1) == 1;
  auto f = fixture_with_hubs(0, 0);
  GuiState& s = *f->state;
  const PeerId partner = id_of(0, 0xaa);
  for (std::uint32_t i = 0; i < records; ++i) {
    CallRecord r;
    r.call_id = id_of(i, 0x0c);
    // Tag 0xab keeps the logged peers apart from the callers, which use 0xaa, so no old record
    // belongs to the partner of the measured call.
    r.peer_id = id_of(i + 1, 0xab);
    r.target = VoiceTarget::direct(r.peer_id, f->local());
    r.started_at = i;
    r.ended_at = i + 1;
    s.call_log.push_back(r);
  }
  const VoiceTarget target = direct ? VoiceTarget::direct(f->local(), partner)
                                    : VoiceTarget::hub_channel(filled(1), filled(2));
  // The direct call gets its own record after the log has been filled, so the log then holds one
  // record more than the argument says.
  if (direct) s.upsert_call_record(partner, target, true);
  s.join_voice_call(target);
  f->media->running = false;
  const int peers = direct ? 1 : 10;
  std::vector<NodeEvent> frames;
  // A hub call spreads the 500 frames over 10 peers, 50 each; a direct call takes all 500 from the
  // partner. Frame 23 of a hub call comes from peer 3 and carries 23 and 23 * 960 = 22,080.
  for (int i = 0; i < 500; ++i) {
    const int p = i % peers;
    const PeerId from = direct ? partner : id_of(static_cast<std::uint32_t>(p), 0xaa);
    frames.emplace_back(NodeEvent::VoiceFrame{
        from, target, vovere::gui::testing::stream(static_cast<std::uint8_t>(p)),
        static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i) * 960, 0, core::Bytes(80, 1)});
  }
  for (auto _ : st) {
    // Frames go straight to apply_event, without the channel, and are passed as const so that the
    // same 500 serve each iteration.
    for (const auto& e : frames) s.apply_event(e);
    // Emptied each round so that packets do not pile up over the iterations and add their growth
    // to the time.
    f->media->packets.clear();
  }
  st.SetItemsProcessed(st.iterations() * 500);
}
// Compare runs with the same second argument: the gap between 10,000 records and 10 is what the
// length of the call log costs per frame.
BENCHMARK(BM_CallPath)->Args({10'000, 0})->Args({10, 0})->Args({10'000, 1})->Args({10, 1});

void BM_HubLists(benchmark::State& st) {
  auto f = fixture_with_hubs(50, 20);
  for (auto _ : st) f->state->refresh_hub_lists();
  // Checked after the loop, outside the timed part, so that a refresh over missing hubs is not
  // reported as a fast one.
  if (f->state->hub_list.size() != 50) st.SkipWithError("hubs missing");
}
// The empty callback leaves only the listing and the access to each ledger, so what BM_HubLists
// takes beyond this is spent on building the state's own lists.
void BM_HubListsFloor(benchmark::State& st) {
  auto f = fixture_with_hubs(50, 20);
  for (auto _ : st) {
    auto hubs = f->node->list_hubs();
    for (const auto& hub : hubs)
      benchmark::DoNotOptimize(f->node->with_hub_ledger(hub.hub_id, [](sync::HubLedger&) {}));
  }
}
BENCHMARK(BM_HubLists)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubListsFloor)->Unit(benchmark::kMicrosecond);

class NullHost : public FrameHost {
 public:
  void request_repaint_after(std::uint32_t ms) override { benchmark::DoNotOptimize(ms); }
  void restore_and_focus() override {}
  void request_close() override {}
};
// Draws nothing, so a measured frame holds only the work that update does around the screens.
class NullScreens : public Screens {
 public:
  bool unlock_screen(startup::UnlockForm&) override { return false; }
  void panels(GuiState& s) override { benchmark::DoNotOptimize(&s); }
  void dialogs(GuiState&) override {}
  void wipe_secret_fields() override {}
};

// Takes the place of a running supervisor: it hands the application a node, a command sender and
// an event receiver, and ignores requests to connect or load commands.
class BenchHandles : public startup::SupervisorHandles {
 public:
  BenchHandles(std::shared_ptr<app::Node> node, supervisor::CommandSender commands,
               supervisor::ChannelReceiver<NodeEvent> events)
      : node_(std::move(node)), commands_(std::move(commands)), events_(std::move(events)) {}
  core::SocketAddr bind_addr() const override { return core::SocketAddr::v4({127, 0, 0, 1}, 1); }
  std::optional<core::SocketAddr> advertised_addr() const override { return std::nullopt; }
  std::shared_ptr<app::Node> node() const override { return node_; }
  void post_connect_to_address(const core::SocketAddr&) override {}
  void post_load_commands() override {}
  std::optional<std::string> try_receive_event() override { return std::nullopt; }
  supervisor::CommandSender commands() const override { return commands_; }
  // Moves the receiver out, so only the first call hands over the live one.
  supervisor::ChannelReceiver<NodeEvent> take_events() override { return std::move(events_); }

 private:
  std::shared_ptr<app::Node> node_;
  supervisor::CommandSender commands_;
  supervisor::ChannelReceiver<NodeEvent> events_;
};

// A running application object over a node with `hubs` hubs and `messages` cached messages.
struct IdleApp {
  // Members are destroyed in reverse order: the application goes first, then the command receiver
  // and the io context, and last the directories that the node and the instance were given.
  vovere::testing::TempDir dir;
  vovere::testing::TempDir instance;
  asio::io_context io;
  std::optional<supervisor::ChannelReceiver<SupervisorCommand>> commands;
  std::shared_ptr<vovere::gui::testing::FakeClocks> clocks =
      std::make_shared<vovere::gui::testing::FakeClocks>();
  std::unique_ptr<GuiApp> app;

  // Needs at least one hub, because the first hub's first channel is selected and filled below.
  IdleApp(int hubs, int messages, bool real_clocks = false) {
    auto node = std::make_shared<app::Node>(dir.path, vovere::gui::testing::keys_from(4));
    for (int h = 0; h < hubs; ++h) {
      auto hub = node->create_hub("hub " + std::to_string(h));
      (void)node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
    }
    auto [ctx, crx] = supervisor::make_channel<SupervisorCommand>(io.get_executor(), 256);
    auto [etx, erx] = supervisor::make_channel<NodeEvent>(io.get_executor(), 256);
    // The receiving end is kept in the object, so commands sent by the application still have a
    // receiver while it runs.
    commands.emplace(std::move(crx));
    startup::AppObject object;
    startup::GuiState launched;
    launched.handles =
        std::make_unique<BenchHandles>(node, supervisor::CommandSender(ctx), std::move(erx));
    launched.shutdown = [] {};
    object.phase = std::move(launched);
    GuiAppOptions options;
    options.instance_dir = instance.path;
    // BM_StandInCpu asks for real clocks because it runs in real time; BM_IdleFrame uses the fake
    // ones.
    if (!real_clocks) options.deps.clocks = clocks;
    options.deps.media = std::make_shared<NoMediaPort>();
    options.deps.notifier = [](std::string_view, std::string_view) {};
    options.shutdown.wait = std::chrono::milliseconds(0);
    app = GuiApp::create(std::move(object), std::move(options));
    GuiState& s = *app->state();
    const auto& hub = s.hub_list.front();
    s.select_channel(hub.hub_id, hub.channels.front().channel_id, false);
    std::vector<CachedMessage> list;
    for (int i = 0; i < messages; ++i) {
      CachedMessage m;
      m.author = "Bob";
      m.text = "kept";
      m.time = static_cast<std::uint64_t>(i);
      m.message_id = id_of(static_cast<std::uint32_t>(i), 0x03);
      list.push_back(std::move(m));
    }
    s.insert_cached_message(hub.hub_id, hub.channels.front().channel_id, std::move(list), true);
    // Empties the queue of whatever creating the application and selecting the channel sent, so
    // the measured frames do not start with part of its 256 places taken.
    while (commands->try_receive()) {
    }
  }
};

// args: messages, hubs.
void BM_IdleFrame(benchmark::State& st) {
  // The order is swapped: the benchmark's arguments are messages then hubs, while IdleApp takes
  // hubs first. Args({10'000, 50}) becomes IdleApp(50, 10'000).
  IdleApp idle(static_cast<int>(st.range(1)), static_cast<int>(st.range(0)));
  NullHost host;
  NullScreens screens;
  for (auto _ : st) idle.app->update(host, screens);
}
BENCHMARK(BM_IdleFrame)->Args({10'000, 50})->Args({100, 1})->Unit(benchmark::kMicrosecond);

// Adds user and system time of the calling thread only; work on other threads is not included.
// 1.25 s of user and 0.5 s of system time give 1 + 750,000 / 1e6 = 1.75.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The stand-in's loop for 10 s (arg 1) beside a loop that only sleeps (arg 0); the counter
// cpu_share is the thread's CPU time over the wall time.
void BM_StandInCpu(benchmark::State& st) {
  // Both arguments build the same application, so the runs differ only in whether update is called
  // between the sleeps.
  const bool frames = st.range(0) == 1;
  IdleApp idle(50, 10'000, true);
  NullHost host;
  NullScreens screens;
  double cpu = 0;
  double wall = 0;
  for (auto _ : st) {
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(bench::smoke_or(10, 1));
    while (std::chrono::steady_clock::now() < end) {
      if (frames) idle.app->update(host, screens);
      // The sleep follows the frame, so one round lasts the idle interval plus the time update
      // took.
      std::this_thread::sleep_for(std::chrono::milliseconds(kRepaintIdleMs));
    }
    cpu += process_cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // A ratio of sums, so it holds for more than one iteration too. 0.05 s of CPU time over 10 s
  // gives 0.005.
  st.counters["cpu_share"] = cpu / wall;
}
// One iteration already lasts seconds. Real time is reported because a thread that mostly sleeps
// uses hardly any CPU time.
BENCHMARK(BM_StandInCpu)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
