// The settings and diagnostics windows at scale, in headless frames of the real toolkit with the
// production fonts (no GL). Each measure alternates its two sides in rounds within one run and
// reports the ratio of every round (ratio_min, ratio_med, ratio_max):
// - Hub Settings: a hub with 2,000 members (half with registry names), 200 roles, 500 invites
//   and 500 bans; the window's frame beside the floor (the four listing calls, one
//   peer_display_name per member and ban, and a frame with one TextUnformatted and one Button
//   per row in view, each list clipped as the window clips it). Goal: at most 1.5x.
// - DAG and Sync tabs: 20 hubs of 20,000 events beside 20 hubs of 50; the hubs-lock hold per
//   frame and the frame time (each round's median frame), each at most 1.3x.
// - Ingest: a batch of events applied with Node::ingest_events (the supervisor's ingest) while
//   the window thread draws the DAG tab at 100 Hz, beside the same with the view hidden. Goal:
//   at least 0.9x.
// - Nothing blocks a frame: the longest frame while "Refresh devices" lists the real audio host
//   and cameras, and while the Desktop tab's check runs the real xdg-mime, beside the median
//   idle frame. Goal: at most 1.5x.
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/node.hpp"
#include "crypto/identity.hpp"
#include "gui/screens/devices/devices.hpp"
#include "gui/screens/diagnostics/diagnostics.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "gui/ui/toolkit.hpp"
#include "headless.hpp"
#include "hub_rules/bodies.hpp"
#include "hub_rules/identity.hpp"
#include "support/signed_event.hpp"
#include "support/temp_dir.hpp"
#include "sync/hub_ledger.hpp"

namespace {

using namespace vovere;
using namespace vovere::gui;
using vovere::gui::testing::StateFixture;
using Clock = std::chrono::steady_clock;
using events::EventEnvelope;
using events::EventType;

core::Id32 id_of(std::uint32_t n, std::uint8_t tag) {
  core::Id32 id{};
  id[0] = tag;
  std::memcpy(id.data() + 1, &n, sizeof n);
  return id;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

template <typename Body, typename Writer>
core::Bytes encoded(Writer&& write, const Body& body) {
  core::Bytes out;
  write(out, body);
  return out;
}

using bench::Headless;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The lowest, median and highest of the rounds' ratios under `name`.
void report_ratios(benchmark::State& st, const std::string& name, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  st.counters[name + "_min"] = ratios.front();
  st.counters[name + "_med"] = ratios[ratios.size() / 2];
  st.counters[name + "_max"] = ratios.back();
}

// ---- Hub Settings at scale ----

constexpr int kMembers = 2000;
constexpr int kRoles = 200;
constexpr int kInvites = 500;
constexpr int kBans = 500;

// The local node's hub grown to the sizes above; the first half of the members have announced
// identities.
HubId big_hub(StateFixture& f) {
  const HubId hub = *f.node->create_hub("Big");
  std::vector<PeerId> members;
  for (int i = 0; i < kMembers / 2; ++i) {
    core::ByteArray<32> seed{};
    std::memcpy(seed.data(), &i, sizeof i);
    seed[31] = 0x77;
    const auto keys = crypto::derive_identity_keys(seed);
    hub_rules::IdentityAnnounceBody body;
    body.display_name = "member " + std::to_string(i);
    body.metadata_hash = hub_rules::hash_identity_metadata(std::nullopt);
    body.device_id = keys.peer_id();
    body.encryption_key = keys.encryption_public;
    body.announced_at = f.node_ms.load();
    auto event =
        vovere::testing::signed_event(keys.signing_key, std::nullopt, EventType::IdentityAnnounce,
                                      encoded(hub_rules::encode_identity_announce, body), {}, 1);
    if (!f.node->receive_identity_event(std::move(event))) std::abort();
    members.push_back(keys.peer_id());
  }
  const auto existing = f.node->list_members(hub).size();
  for (int i = 0; members.size() + existing < kMembers; ++i)
    members.push_back(id_of(static_cast<std::uint32_t>(i), 0x10));
  (void)f.node->with_hub_ledger(hub, [&](sync::HubLedger& l) {
    for (const auto& peer : members) {
      hub_rules::HubMember m;
      m.identity_id = peer;
      m.role_ids.insert(hub_rules::kDefaultRoleId);
      l.state.members.insert_or_assign(peer, std::move(m));
    }
    for (int i = 0; l.state.roles.size() < kRoles; ++i) {
      hub_rules::HubRole r;
      r.id = id_of(static_cast<std::uint32_t>(i), 0x11);
      r.name = "role " + std::to_string(i);
      r.permissions = hub_rules::Permissions(0x3f);
      r.position = static_cast<std::uint32_t>(i + 1);
      l.state.roles.insert_or_assign(r.id, std::move(r));
    }
    for (int i = 0; i < kInvites; ++i) {
      hub_rules::HubInvite v;
      v.id = id_of(static_cast<std::uint32_t>(i), 0x12);
      if (i % 2 == 0) v.max_uses = 10;
      v.uses = static_cast<std::uint32_t>(i % 7);
      l.state.invites.insert_or_assign(v.id, std::move(v));
    }
    for (int i = 0; i < kBans; ++i) {
      hub_rules::HubBan b;
      b.identity_id = id_of(static_cast<std::uint32_t>(i), 0x13);
      if (i % 3 == 0) b.reason = "spam";
      l.state.bans.insert_or_assign(b.identity_id, std::move(b));
    }
  });
  return hub;
}

// The floor: the listings, the names and one text and one button per row, the rows of each
// list clipped to the view as the window clips them.
void hub_settings_floor(app::Node& node, const HubId& hub) {
  const auto roles = node.list_roles(hub);
  const auto invites = node.list_invites(hub);
  const auto members = node.list_members(hub);
  const auto bans = node.list_bans(hub);
  std::vector<std::optional<std::string>> member_names;
  member_names.reserve(members.size());
  for (const auto& m : members) member_names.push_back(node.peer_display_name(m));
  std::vector<std::optional<std::string>> ban_names;
  ban_names.reserve(bans.size());
  for (const auto& b : bans) ban_names.push_back(node.peer_display_name(b.identity_id));
  ImGui::SetNextWindowSize(ImVec2(760, 560), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowPos(ImVec2(220, 120), ImGuiCond_FirstUseEver);
  ImGui::Begin("Hub Settings floor");
  ImGui::BeginChild("rows", ImVec2(0, 0), false);
  int row = 0;
  auto one = [&](const char* text, const char* button) {
    ImGui::PushID(row++);
    ImGui::TextUnformatted(text);
    ImGui::SameLine();
    ImGui::Button(button);
    ImGui::PopID();
  };
  auto clipped = [](std::size_t count, auto&& draw) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(count));
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
        draw(static_cast<std::size_t>(i));
  };
  clipped(invites.size(), [&](std::size_t) { one("invite", "Revoke"); });
  clipped(roles.size(), [&](std::size_t i) { one(roles[i].name.c_str(), "Update"); });
  clipped(member_names.size(), [&](std::size_t i) {
    one(member_names[i] ? member_names[i]->c_str() : "member", "Grant");
  });
  clipped(ban_names.size(),
          [&](std::size_t i) { one(ban_names[i] ? ban_names[i]->c_str() : "banned", "Unban"); });
  ImGui::EndChild();
  ImGui::End();
}

void BM_HubSettingsAtScale(benchmark::State& st) {
  StateFixture f;
  const HubId hub = big_hub(f);
  GuiState& s = *f.state;
  s.refresh_hub_lists();
  for (std::size_t i = 0; i < s.hub_list.size(); ++i)
    if (s.hub_list[i].hub_id == hub) s.selected_hub = i;
  s.show_hub_settings = true;
  Headless h(0.01f);
  auto screens = screens::make_window_screens();
  auto window = [&] { screens->dialogs(s); };
  auto floor = [&] { hub_settings_floor(*f.node, hub); };
  for (int i = 0; i < 3; ++i) {
    h.frame(window);
    h.frame(floor);
  }
  constexpr int kRounds = 7;
  constexpr int kFrames = 20;
  std::vector<double> ratios;
  std::vector<double> window_us;
  std::vector<double> floor_us;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; ++r) {
      std::vector<double> a;
      std::vector<double> b;
      for (int i = 0; i < kFrames; ++i) a.push_back(h.timed_frame(window));
      for (int i = 0; i < kFrames; ++i) b.push_back(h.timed_frame(floor));
      window_us.push_back(mean(a));
      floor_us.push_back(mean(b));
      ratios.push_back(mean(a) / mean(b));
    }
  }
  st.counters["window_us"] = median(window_us);
  st.counters["floor_us"] = median(floor_us);
  report_ratios(st, "ratio", ratios);
  st.counters["members"] = static_cast<double>(f.node->list_members(hub).size());
}
BENCHMARK(BM_HubSettingsAtScale)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- DAG and Sync tabs ----

constexpr int kHubs = 20;
constexpr std::uint64_t kCreatedAt = 1'700'000'000'000;

// One hub's chain by `keys`: the genesis, four channels, then invites with a pin every 50th.
struct Chain {
  HubId hub{};
  std::vector<events::EventId> parents;
  std::vector<core::Id32> channels;
  std::uint64_t time = 0;
};

Chain start_chain(const crypto::IdentityKeys& keys, int index, std::vector<EventEnvelope>& out) {
  Chain c;
  hub_rules::HubMetadata metadata;
  metadata.name = "hub " + std::to_string(index);
  metadata.created_at = kCreatedAt + static_cast<std::uint64_t>(index);
  c.hub = hub_rules::derive_hub_id(keys.peer_id(), metadata.name, metadata.created_at);
  auto genesis = vovere::testing::signed_event(keys.signing_key, c.hub, EventType::HubCreate,
                                               encoded(hub_rules::encode_hub_metadata, metadata),
                                               {}, ++c.time);
  c.parents = {genesis.id()};
  out.push_back(std::move(genesis));
  for (std::uint8_t i = 0; i < 4; ++i) {
    core::Id32 id{};
    id.fill(static_cast<std::uint8_t>(0xC0 + i));
    c.channels.push_back(id);
    auto e = vovere::testing::signed_event(
        keys.signing_key, c.hub, EventType::ChannelCreate,
        encoded(
            hub_rules::encode_channel_body,
            hub_rules::ChannelBody{id, {"channel", std::nullopt, i, hub_rules::ChannelType::Text}}),
        c.parents, ++c.time);
    c.parents = {e.id()};
    out.push_back(std::move(e));
  }
  return c;
}

void extend_chain(const crypto::IdentityKeys& keys, Chain& c, std::size_t count,
                  std::vector<EventEnvelope>& out) {
  for (std::size_t n = 0; n < count; ++n) {
    EventEnvelope e;
    const std::uint64_t t = ++c.time;
    if (t % 50 == 0) {
      // A pin now and then; its channel's earlier pins are the ones the conflict scan reads.
      core::Id32 message{};
      for (int b = 0; b < 8; ++b) message[b] = static_cast<std::uint8_t>(t >> (8 * b));
      e = vovere::testing::signed_event(
          keys.signing_key, c.hub, EventType::MessagePin,
          encoded(hub_rules::encode_pin_body,
                  hub_rules::PinBody{c.channels[t % c.channels.size()], message}),
          c.parents, t);
    } else {
      hub_rules::InviteCreateBody invite;
      for (int b = 0; b < 8; ++b) invite.invite_id[b] = static_cast<std::uint8_t>(t >> (8 * b));
      invite.created_at = kCreatedAt + t;
      e = vovere::testing::signed_event(keys.signing_key, c.hub, EventType::InviteCreate,
                                        encoded(hub_rules::encode_invite_create, invite), c.parents,
                                        t);
    }
    c.parents = {e.id()};
    out.push_back(std::move(e));
  }
}

// A running state whose node holds 20 hubs of `events` events each, by another owner. Hub 0's
// chain can be continued by `more`.
struct DagWorld {
  std::unique_ptr<StateFixture> f = std::make_unique<StateFixture>();
  crypto::IdentityKeys owner = owner_keys();
  Chain first;
  decltype(screens::make_window_screens()) screens = screens::make_window_screens();

  static crypto::IdentityKeys owner_keys() {
    core::ByteArray<32> seed;
    seed.fill(0x44);
    return crypto::derive_identity_keys(seed);
  }

  explicit DagWorld(std::size_t events) {
    std::vector<std::optional<sync::HubLedger>> ledgers(kHubs);
    std::vector<Chain> chains(kHubs);
    std::vector<std::thread> workers;
    constexpr int kWorkers = 4;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int h = w; h < kHubs; h += kWorkers) {
          std::vector<EventEnvelope> chain;
          chains[h] = start_chain(owner, h, chain);
          extend_chain(owner, chains[h], events - chain.size(), chain);
          hub_rules::HubMetadata placeholder;
          placeholder.name = std::string(app::kPlaceholderHubName);
          ledgers[h].emplace(hub_rules::HubState(chains[h].hub, owner.peer_id(), placeholder));
          for (auto& e : chain)
            if (!ledgers[h]->insert(std::move(e), false)) std::abort();
        }
      });
    }
    for (auto& w : workers) w.join();
    for (int h = 0; h < kHubs; ++h) {
      f->node->ensure_placeholder_hub(chains[h].hub, owner.peer_id());
      (void)f->node->with_hub_ledger(chains[h].hub,
                                     [&](sync::HubLedger& l) { l = std::move(*ledgers[h]); });
    }
    first = chains[0];
    f->state->refresh_hub_lists();
    f->state->show_diagnostics = true;
  }
  // The next `count` events of hub 0.
  std::vector<EventEnvelope> more(std::size_t count) {
    std::vector<EventEnvelope> out;
    extend_chain(owner, first, count, out);
    return out;
  }
  void draw() {
    screens->panels(*f->state);
    screens->dialogs(*f->state);
  }
};

// The hubs lock's time per frame, summed between the hook's two calls.
struct LockTimer {
  Clock::time_point taken;
  double held_us = 0;
  LockTimer() {
    screens::set_hubs_lock_hook([this](bool on) {
      if (on) {
        taken = Clock::now();
      } else {
        held_us += micros(Clock::now() - taken);
      }
    });
  }
  ~LockTimer() { screens::set_hubs_lock_hook(nullptr); }
};

std::unique_ptr<DagWorld>& big_world() {
  static std::unique_ptr<DagWorld> world;
  return world;
}

// arg: 1 DAG tab, 3 Sync tab.
void BM_DiagnosticsTabAtScale(benchmark::State& st) {
  const auto tab = static_cast<std::uint8_t>(st.range(0));
  if (!big_world())
    big_world() = std::make_unique<DagWorld>(bench::smoke_or<std::size_t>(20'000, 1'000));
  DagWorld& big = *big_world();
  DagWorld small(50);
  Headless h(0.01f);
  LockTimer lock;
  big.f->state->diagnostics_tab = tab;
  small.f->state->diagnostics_tab = tab;
  for (int i = 0; i < 3; ++i) {
    h.frame([&] { big.draw(); });
    h.frame([&] { small.draw(); });
  }
  constexpr int kRounds = 11;
  constexpr int kFrames = 30;
  std::vector<double> frame_ratios, hold_ratios, big_frame, small_frame, big_hold, small_hold;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; ++r) {
      double frames[2] = {0, 0};
      double holds[2] = {0, 0};
      for (int side = 0; side < 2; ++side) {
        DagWorld& w = side == 0 ? big : small;
        std::vector<double> times;
        std::vector<double> held;
        for (int i = 0; i < kFrames; ++i) {
          lock.held_us = 0;
          times.push_back(h.timed_frame([&] { w.draw(); }));
          held.push_back(lock.held_us);
        }
        // The round's median frame: a frame the scheduler cut short of its core is no sample.
        frames[side] = median(times);
        holds[side] = median(held);
      }
      big_frame.push_back(frames[0]);
      small_frame.push_back(frames[1]);
      big_hold.push_back(holds[0]);
      small_hold.push_back(holds[1]);
      frame_ratios.push_back(frames[0] / frames[1]);
      hold_ratios.push_back(holds[0] / holds[1]);
    }
  }
  st.counters["frame_big_us"] = median(big_frame);
  st.counters["frame_floor_us"] = median(small_frame);
  st.counters["hold_big_us"] = median(big_hold);
  st.counters["hold_floor_us"] = median(small_hold);
  report_ratios(st, "frame", frame_ratios);
  report_ratios(st, "hold", hold_ratios);
}
BENCHMARK(BM_DiagnosticsTabAtScale)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// Batches of hub 0's next events ingested on a thread of their own while the window thread
// draws at 100 Hz, the DAG tab shown and hidden in turns (shown, hidden, hidden, shown, ...).
void BM_DiagnosticsIngestWhileDrawing(benchmark::State& st) {
  if (!big_world())
    big_world() = std::make_unique<DagWorld>(bench::smoke_or<std::size_t>(20'000, 1'000));
  DagWorld& w = *big_world();
  Headless h(0.01f);
  w.f->state->diagnostics_tab = 1;
  constexpr int kPairs = 10;
  constexpr std::size_t kBatch = 3000;
  std::vector<std::vector<EventEnvelope>> batches;
  for (int i = 0; i < kPairs * 2; ++i) batches.push_back(w.more(kBatch));
  std::vector<double> ratios, shown_rates, hidden_rates, shown_longest, hidden_longest;
  for (auto _ : st) {
    for (int p = 0; p < kPairs; ++p) {
      double rates[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const bool shown = (p % 2 == 0) == (k == 0);
        w.f->state->show_diagnostics = shown;
        std::atomic<bool> done{false};
        std::vector<EventEnvelope> batch = std::move(batches[p * 2 + k]);
        double seconds = 0;
        std::uint64_t applied = 0;
        std::thread ingest([&] {
          const auto start = Clock::now();
          applied = w.f->node->ingest_events(std::move(batch)).applied;
          seconds = std::chrono::duration<double>(Clock::now() - start).count();
          done = true;
        });
        auto next = Clock::now();
        double longest = 0;
        while (!done) {
          longest = std::max(longest, h.timed_frame([&] { w.draw(); }));
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
        ingest.join();
        (shown ? shown_longest : hidden_longest).push_back(longest / 1000);
        if (applied != kBatch) st.SkipWithError("not every event was applied");
        rates[shown ? 0 : 1] = static_cast<double>(applied) / seconds;
      }
      shown_rates.push_back(rates[0]);
      hidden_rates.push_back(rates[1]);
      ratios.push_back(rates[0] / rates[1]);
    }
  }
  st.counters["shown_events_per_s"] = median(shown_rates);
  st.counters["hidden_events_per_s"] = median(hidden_rates);
  // A frame of the shown tab waits while a batch holds the hubs lock.
  st.counters["shown_longest_frame_ms"] = median(shown_longest);
  st.counters["hidden_longest_frame_ms"] = median(hidden_longest);
  report_ratios(st, "ratio", ratios);
  // Hub 0 has grown; the world goes.
  big_world().reset();
}
BENCHMARK(BM_DiagnosticsIngestWhileDrawing)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Nothing blocks a frame ----

// Rounds of 40 idle frames and then frames until the blocking work that `start` begins inside
// the first of them has ended (and its result was taken), paced at 100 Hz. The longest busy frame /
// the round's median idle frame; beside it the longest idle frame / the median (the machine's own
// spread), the longest busy / longest idle frame, and the context switches inside the frames (a
// frame that waited for the work shows as a voluntary one). The window thread's context switches:
// the ones it waited for (voluntary) and the ones the scheduler made (involuntary).
struct Switches {
  long waited = 0;
  long preempted = 0;
  static Switches now() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return {u.ru_nvcsw, u.ru_nivcsw};
  }
  Switches operator-(const Switches& o) const {
    return {waited - o.waited, preempted - o.preempted};
  }
};

template <typename Start, typename Busy>
void longest_frame(benchmark::State& st, GuiState& s, Start&& start, Busy&& busy) {
  Headless h(0.01f);
  auto screens = screens::make_window_screens();
  auto draw = [&] {
    screens->panels(s);
    screens->dialogs(s);
  };
  auto wait_idle = [&] {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (busy() && Clock::now() < deadline) {
      h.frame(draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    h.frame(draw);
  };
  for (int i = 0; i < 5; ++i) h.frame(draw);
  start();  // a first run, which also loads what the work needs
  wait_idle();
  constexpr int kRounds = 7;
  constexpr int kIdle = 40;
  std::vector<double> ratios, idle_ratios, against_idle_longest, medians, longest, busy_frames,
      first_busy, last_busy;
  // Inside the frames only (the pacing sleeps between them are voluntary switches too).
  Switches idle_switches, busy_switches;
  auto counted_frame = [&](Switches& sum, auto&& frame_body) {
    const Switches before = Switches::now();
    const double t = h.timed_frame(frame_body);
    const Switches d = Switches::now() - before;
    sum.waited += d.waited;
    sum.preempted += d.preempted;
    return t;
  };
  for (auto _ : st) {
    for (int r = 0; r < kRounds; ++r) {
      std::vector<double> idle;
      auto next = Clock::now();
      for (int i = 0; i < kIdle; ++i) {
        idle.push_back(counted_frame(idle_switches, draw));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      double worst = 0;
      double last = 0;
      int frames = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      bool running = true;
      while (running && Clock::now() < deadline) {
        double t = 0;
        if (frames == 0) {
          // The work starts inside a frame, as a click on its button does.
          t = counted_frame(busy_switches, [&] {
            start();
            draw();
          });
          first_busy.push_back(t);
        } else {
          running = busy();
          t = counted_frame(busy_switches, draw);
        }
        last = t;
        worst = std::max(worst, t);
        ++frames;
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      last_busy.push_back(last);
      const double m = median(idle);
      medians.push_back(m);
      longest.push_back(worst);
      busy_frames.push_back(frames);
      ratios.push_back(worst / m);
      const double idle_longest = *std::max_element(idle.begin(), idle.end());
      idle_ratios.push_back(idle_longest / m);
      against_idle_longest.push_back(worst / idle_longest);
    }
  }
  st.counters["idle_median_us"] = median(medians);
  st.counters["busy_longest_us"] = median(longest);
  st.counters["busy_frames"] = median(busy_frames);
  // The frame that starts the work (and its thread), and the one that takes its result.
  st.counters["busy_first_us"] = median(first_busy);
  st.counters["busy_result_us"] = median(last_busy);
  report_ratios(st, "ratio", ratios);
  report_ratios(st, "idle_longest", idle_ratios);
  report_ratios(st, "busy_vs_idle_longest", against_idle_longest);
  st.counters["idle_waits"] = static_cast<double>(idle_switches.waited);
  st.counters["idle_preempted"] = static_cast<double>(idle_switches.preempted);
  st.counters["busy_waits"] = static_cast<double>(busy_switches.waited);
  st.counters["busy_preempted"] = static_cast<double>(busy_switches.preempted);
}

void BM_FrameWhileRefreshingDevices(benchmark::State& st) {
  big_world().reset();
  StateFixture f;
  GuiState& s = *f.state;
  s.show_settings = true;
  s.settings_tab = static_cast<std::uint8_t>(screens::SettingsTab::Devices);
  auto& job = s.settings_screens.device_refresh;
  longest_frame(
      st, s, [&] { screens::start_device_refresh(s); }, [&] { return job.running(); });
  const auto& d = s.devices;
  st.counters["microphones"] = static_cast<double>(d.microphone_list.size());
  st.counters["cameras"] = static_cast<double>(d.camera_list.size());
}
BENCHMARK(BM_FrameWhileRefreshingDevices)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Sets the variables for the scope, then puts back what was there.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
};

void BM_FrameWhileCheckingDesktop(benchmark::State& st) {
  big_world().reset();
  vovere::testing::TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path.string());
  env.set("XDG_DATA_HOME", (home.path / "share").string());
  env.set("XDG_CONFIG_HOME", (home.path / "config").string());
  StateFixture f;
  GuiState& s = *f.state;
  s.show_settings = true;
  s.settings_tab = static_cast<std::uint8_t>(screens::SettingsTab::Windows);
  auto& own = s.settings_screens;
  // The next frame finds the check due and starts it.
  longest_frame(
      st, s, [&] { own.integration_status.checked_at.reset(); },
      [&] { return !own.integration_status.checked_at || own.integration_check.running(); });
}
BENCHMARK(BM_FrameWhileCheckingDesktop)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
