// A direct call between the window states of two real nodes on loopback: A dials, B answers,
// and the program's media port carries A's voice to B's speaker through both pumps, on the
// paced scripted device layer. After A mutes, B hears nothing.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "fake_audio_host.hpp"
#include "gui/gui_state.hpp"
#include "gui/live_media_port.hpp"
#include "support/real_nodes.hpp"

namespace vovere::media {
namespace {

using namespace std::chrono_literals;
namespace g = vovere::gui;

constexpr int kBursts = 4;
constexpr double kOn = 0.4, kPeriod = 1.0;
constexpr double kToneSeconds = 3.0;  // after the bursts: A mutes in the middle of it

// 440 Hz bursts at 48 kHz mono, then a steady tone.
std::vector<float> source() {
  const std::size_t period = static_cast<std::size_t>(kPeriod * 48000);
  const std::size_t on = static_cast<std::size_t>(kOn * 48000);
  const std::size_t tone = static_cast<std::size_t>(kToneSeconds * 48000);
  std::vector<float> out(period * kBursts + tone, 0.0f);
  auto sine = [](std::size_t i) {
    return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
  };
  for (int k = 0; k < kBursts; ++k)
    for (std::size_t i = 0; i < on; ++i) out[k * period + i] = sine(i);
  for (std::size_t i = 0; i < tone; ++i) out[kBursts * period + i] = sine(i);
  return out;
}

struct WindowSide {
  std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
  std::shared_ptr<g::LiveMediaPort> port;
  std::unique_ptr<g::GuiState> state;

  WindowSide(peer::testing::EstablishNode& node, std::vector<float> source) {
    testing::FakeDevice d;
    d.name = std::string("paced");
    d.paced = true;
    d.source = std::move(source);
    host->devices_list = {d};
    host->default_input = host->default_output = 0;
    port = std::make_shared<g::LiveMediaPort>(g::LiveMediaOptions{testing::factory_of(host), {}});
    g::GuiParts parts;
    parts.node = node.supervisor->node();
    parts.command_tx = node.supervisor->command_sender();
    parts.media_tx = node.supervisor->media_sender();
    parts.event_rx = std::move(*node.events);
    node.events.reset();
    parts.shutdown_tx = [] {};
    parts.listen_addr = node.supervisor->bind_addr();
    g::GuiDeps deps;
    deps.media = port;
    deps.notifier = [](std::string_view, std::string_view) {};
    state = std::make_unique<g::GuiState>(std::move(parts), std::move(deps));
  }
  // One window frame's share of the pump.
  void frame() {
    state->flush_backlog();
    state->pump_node_events();
  }
  std::vector<double> recording() { return host->last_stream(Direction::Output)->recording(); }
};

double window_dbfs(const std::vector<double>& samples, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i)
    sum += samples[i] * samples[i];
  return 20.0 * std::log10(std::max(std::sqrt(sum / static_cast<double>(count)), 1e-12));
}

TEST(GuiCall, TheWindowStatesCarryVoiceOverTheMediaChannelUntilMuted) {
  peer::testing::Pair pair;
  pair.start();
  pair.a.post(
      supervisor::command::ConnectToAddress{pair.b.supervisor->bind_addr(), pair.b.id(), 0});
  ASSERT_TRUE(pair.linked(15s)) << "no link";

  WindowSide a(pair.a, source());
  WindowSide b(pair.b, {});
  a.state->dial_peer(pair.b.id());
  // A's device plays from here on.
  const auto started = std::chrono::steady_clock::now();
  // B answers once the call rings.
  ASSERT_TRUE(peer::testing::run_until(
      pair.io,
      [&] {
        a.frame();
        b.frame();
        return b.state->direct_call_peer == pair.a.id();
      },
      15s))
      << "the call did not ring";
  ASSERT_TRUE(b.state->call_log.size() == 1 && b.state->call_log[0].open());
  b.state->join_voice_call(b.state->call_log[0].target);
  ASSERT_TRUE(peer::testing::run_until(
      pair.io,
      [&] {
        a.frame();
        b.frame();
        return a.port->session() && a.port->session()->jitter_buffers.contains(pair.b.id()) &&
               b.port->session() && b.port->session()->jitter_buffers.contains(pair.a.id());
      },
      15s))
      << "the joins did not cross";
  ASSERT_TRUE(a.state->media->audio_running() && b.state->media->audio_running());

  // A mutes one second into the steady tone; the call runs on for 1.5 s more.
  const auto mute_at =
      started + std::chrono::milliseconds(static_cast<int>((kBursts * kPeriod + 1.0) * 1000));
  const auto end_at = mute_at + 1500ms;
  bool muted = false;
  std::size_t heard_at_mute = 0;
  auto next = std::chrono::steady_clock::now();
  (void)peer::testing::run_until(
      pair.io,
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!muted && now >= mute_at) {
          // As the call panel mutes; A's device goes on playing the tone.
          a.state->call_muted = true;
          a.state->media->set_voice_switches(true, false);
          muted = true;
          heard_at_mute = b.recording().size();
        }
        if (now >= next) {
          a.frame();
          b.frame();
          next = now + 10ms;
        }
        return now >= end_at;
      },
      60s);
  const auto heard = b.recording();
  EXPECT_GT(a.state->media_counters->packets_sent.load(), 0u);
  EXPECT_GT(b.state->media_counters->packets_received.load(), 0u);
  EXPECT_EQ(pair.a.supervisor->dropped_media(), 0u);
  EXPECT_TRUE(a.state->media_errors.empty());
  EXPECT_TRUE(b.state->media_errors.empty());

  // B heard A: at least a burst and the tone's first second, in loud 10 ms windows.
  int loud = 0;
  for (std::size_t at = 0; at + 480 <= heard_at_mute; at += 480)
    if (window_dbfs(heard, at, 480) > -20.0) ++loud;
  EXPECT_GE(loud, static_cast<int>(kOn * 100) + 80) << "loud windows";
  // After the mute, and past what was already on its way, silence.
  for (std::size_t at = heard_at_mute + 48000 * 7 / 10; at + 480 <= heard.size(); at += 480)
    ASSERT_LT(window_dbfs(heard, at, 480), -50.0) << "heard at sample " << at;

  a.state->leave_call();
  b.state->leave_call();
  EXPECT_FALSE(a.state->media->audio_running());
}

}  // namespace
}  // namespace vovere::media
