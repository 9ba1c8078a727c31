/*
 * Builds a GuiState whose surroundings the test holds: the fixture makes the channels, gives the
 * state one end of each and keeps the other. Events go in through pump, which queues them and then
 * runs the state's event pump once. Commands come out when commands, commands_of or
 * new_command_names drains commands_rx, and all three add what they drain to the posted list.
 * Media calls, toasts and shutdown requests end in plain members that a test reads directly. The
 * recording port also keeps a little state, such as running and buffers, so its answers agree with
 * the calls made before.
 */
#pragma once
// A GuiState over a real node in a temporary folder and real channels that the test reads
// and feeds, with fake clocks, a recording media port and a recording notifier.
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "app/node.hpp"
#include "crypto/identity.hpp"
#include "gui/gui_state.hpp"
#include "gui/service_fakes.hpp"
#include "supervisor/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vovere::gui::testing {

using supervisor::PostResult;

// Fills all 32 seed bytes with the one number, so equal numbers start from equal seeds and a test
// can rebuild a node's keys from its number alone.
inline crypto::IdentityKeys keys_from(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

inline core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

inline StreamId stream(std::uint8_t byte) {
  StreamId out;
  out.fill(byte);
  return out;
}

// Records every call in order, by name; results are set by the test.
class RecordingMediaPort : public MediaPort {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> voice_steps;  // send_voice_frames and play_out_voice, apart
  // Decides start_audio: with failed set, the call is still recorded but running stays as it was.
  AudioStart audio_result{};
  bool running = false;  // audio_running once started
  bool deafened_flag = false;
  bool camera = false;
  bool screen = false;
  bool keyframe_needed = false;
  bool keyframe_due = true;
  bool refuse_packets = false;
  // Set by the test alone: stop_camera and stop_screen_share lower the active flags but leave
  // these ids in place.
  std::optional<StreamId> local_camera;
  std::optional<StreamId> local_screen;
  // Peers between reset_peer and remove_peer; close_voice_session empties the set, stop_audio does
  // not.
  std::set<PeerId> buffers;
  std::vector<std::pair<PeerId, std::uint32_t>> packets;  // (peer, sequence)
  std::vector<std::pair<PeerId, std::string>> relabels;
  std::function<void()> on_send_voice_frames;
  // One value for all peers and kinds, overwritten by the latest fragment's payload size.
  std::uint64_t frame_bytes = 0;

  // Compares whole names, so the keyframe calls need their kind, as in
  // count("send_keyframe_request(camera)").
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), std::string(name)));
  }

  void open_voice_session(const VoiceSessionConfig&) override {
    calls.push_back("open_voice_session");
  }
  AudioStart start_audio(const AudioConfig&) override {
    calls.push_back("start_audio");
    if (!audio_result.failed) running = true;
    return audio_result;
  }
  void stop_audio() override {
    calls.push_back("stop_audio");
    running = false;
  }
  void close_voice_session() override {
    calls.push_back("close_voice_session");
    buffers.clear();
  }
  void stop_camera() override {
    calls.push_back("stop_camera");
    camera = false;
  }
  void stop_screen_share() override {
    calls.push_back("stop_screen_share");
    screen = false;
  }
  void release_remote_streams() override { calls.push_back("release_remote_streams"); }
  bool camera_active() const override { return camera; }
  bool screen_active() const override { return screen; }
  void run_camera_pump() override { calls.push_back("run_camera_pump"); }
  void run_screen_pump() override { calls.push_back("run_screen_pump"); }
  bool audio_running() const override { return running; }
  // Records the step before running the hook, so a hook that reads voice_steps finds this step
  // already there.
  void send_voice_frames() override {
    voice_steps.push_back("send_voice_frames");
    if (on_send_voice_frames) on_send_voice_frames();
  }
  void play_out_voice() override { voice_steps.push_back("play_out_voice"); }
  void reset_peer(const PeerId& peer, const StreamId&, std::uint8_t) override {
    calls.push_back("reset_peer");
    buffers.insert(peer);
  }
  void remove_peer(const PeerId& peer) override {
    calls.push_back("remove_peer");
    buffers.erase(peer);
  }
  bool has_buffer(const PeerId& peer) const override { return buffers.contains(peer); }
  // Does not look at buffers: a packet is taken even for a peer that was never reset. A refused
  // packet leaves no trace in packets, and neither outcome is added to calls.
  bool insert_voice_packet(const PeerId& peer, VoicePacket packet) override {
    if (refuse_packets) return false;
    packets.emplace_back(peer, packet.sequence);
    return true;
  }
  bool deafened() const override { return deafened_flag; }
  std::string ensure_remote_stream(MediaKind, const PeerId&, const StreamId&, std::uint8_t,
                                   std::string_view label) override {
    calls.push_back("ensure_remote_stream");
    return std::string(label);
  }
  // Gives the label back unchanged and keeps just this fragment's size, so after payloads of 100
  // and 40 bytes last_frame_bytes says 40, not 140.
  FragmentOutcome handle_remote_fragment(MediaKind, const PeerId&,
                                         const supervisor::MediaFragment& f,
                                         std::string_view label) override {
    calls.push_back("handle_remote_fragment");
    frame_bytes = f.payload.size();
    return FragmentOutcome{std::string(label), keyframe_needed};
  }
  bool request_keyframe_if_due(MediaKind, const VoiceTarget&, const PeerId&,
                               const StreamId&) override {
    calls.push_back("request_keyframe_if_due");
    return keyframe_due;
  }
  void send_keyframe_request(MediaKind kind, const VoiceTarget&, const PeerId&,
                             const StreamId&) override {
    calls.push_back(kind == MediaKind::Camera ? "send_keyframe_request(camera)"
                                              : "send_keyframe_request(screen)");
  }
  std::optional<std::string> remove_remote_stream(MediaKind, const PeerId&) override {
    calls.push_back("remove_remote_stream");
    return std::nullopt;
  }
  std::uint64_t last_frame_bytes(MediaKind, const PeerId&) const override { return frame_bytes; }
  std::optional<StreamId> local_stream_id(MediaKind kind) const override {
    return kind == MediaKind::Camera ? local_camera : local_screen;
  }
  void mark_keyframe_requested(MediaKind kind) override {
    calls.push_back(kind == MediaKind::Camera ? "mark_keyframe_requested(camera)"
                                              : "mark_keyframe_requested(screen)");
  }
  void relabel_peer(const PeerId& peer, std::string_view label) override {
    relabels.emplace_back(peer, std::string(label));
  }
};

struct Toast {
  std::string title;
  std::string body;
  bool operator==(const Toast&) const = default;
};

// The running state over a real node (seed 1) and real channels.
class StateFixture {
 public:
  // `port` replaces the recording port; a `media_capacity` above 0 gives the state a media
  // channel of that size, read through media_rx.
  explicit StateFixture(std::size_t command_capacity = 256, std::size_t event_capacity = 256,
                        std::uint8_t seed = 1, std::shared_ptr<MediaPort> port = nullptr,
                        std::size_t media_capacity = 0)
      : node(std::make_shared<app::Node>(dir.path, keys_from(seed),
                                         [this] { return node_ms.load(); })) {
    // The state gets the command sender and the event receiver, and the fixture keeps the opposite
    // ends. A small capacity lets a test fill a channel.
    auto [ctx, crx] =
        supervisor::make_channel<SupervisorCommand>(io.get_executor(), command_capacity);
    auto [etx, erx] = supervisor::make_channel<NodeEvent>(io.get_executor(), event_capacity);
    commands_rx.emplace(std::move(crx));
    events_tx = etx;
    GuiParts parts;
    parts.node = node;
    parts.command_tx = supervisor::CommandSender(ctx);
    // With no capacity given, parts.media_tx keeps its default and media_rx stays empty, so a test
    // must ask for a media channel before it reads media_rx.
    if (media_capacity > 0) {
      auto [mtx, mrx] =
          supervisor::make_channel<SupervisorCommand>(io.get_executor(), media_capacity);
      media_rx.emplace(std::move(mrx));
      parts.media_tx = supervisor::MediaSender(std::move(mtx));
    }
    parts.event_rx = std::move(erx);
    parts.shutdown_tx = [this] { ++shutdowns; };
    parts.device_list_rx = device_lists;
    parts.listen_addr = core::SocketAddr::v4({127, 0, 0, 1}, 4000);
    parts.advertised_addr = core::SocketAddr::v4({127, 0, 0, 1}, 4000);
    GuiDeps deps;
    deps.clocks = clocks;
    // A port passed in takes the place of media, which still exists but then records nothing from
    // the state.
    deps.media = port ? std::move(port) : std::shared_ptr<MediaPort>(media);
    deps.notifier = [this](std::string_view title, std::string_view body) {
      toasts.push_back(Toast{std::string(title), std::string(body)});
    };
    deps.file_dialog = dialog;
    state = std::make_unique<GuiState>(std::move(parts), std::move(deps));
  }

  // Every command posted so far, in order.
  std::vector<SupervisorCommand> commands() {
    while (auto c = commands_rx->try_receive()) posted.push_back(std::move(*c));
    // A copy of everything drained since the last clear_commands, including commands that
    // new_command_names has already named.
    return posted;
  }
  // The names of the commands posted since the last call.
  std::vector<std::string> new_command_names() {
    // Shares the channel with commands and commands_of: a command drained by one of those is
    // already in posted and is not named here later.
    std::vector<std::string> out;
    while (auto c = commands_rx->try_receive()) {
      out.emplace_back(c->name());
      posted.push_back(std::move(*c));
    }
    return out;
  }
  template <typename T>
  std::vector<T> commands_of() {
    std::vector<T> out;
    for (const auto& c : commands())
      if (const T* hit = c.get_if<T>()) out.push_back(*hit);
    return out;
  }
  // Drains first, so commands still waiting in the channel are dropped along with those already in
  // posted.
  void clear_commands() {
    commands();
    posted.clear();
  }

  void send(NodeEvent event) {
    // Any result but Posted fails the test, yet ASSERT_EQ returns from send alone, so pump goes on
    // with its next event.
    ASSERT_EQ(events_tx.try_send(std::move(event)), PostResult::Posted);
  }
  // Sends the events through the channel and runs one pump.
  void pump(std::vector<NodeEvent> events) {
    for (auto& e : events) send(std::move(e));
    state->pump_node_events();
  }
  void pump(NodeEvent event) {
    std::vector<NodeEvent> one;
    one.push_back(std::move(event));
    pump(std::move(one));
  }

  std::vector<std::string> activity_texts() const {
    std::vector<std::string> out;
    for (const auto& m : state->activity_log) out.push_back(m.text);
    return out;
  }

  const PeerId& local() const { return node->identity_id(); }

  vovere::testing::TempDir dir;
  // The node's clock, read through the lambda given to the node. It stands still until a test
  // stores a new value, and it is separate from clocks, which the state gets.
  std::atomic<std::uint64_t> node_ms{1'700'000'000'000ULL};
  // The fixture does not run this context: events and commands move through try_send and
  // try_receive instead.
  asio::io_context io;
  std::shared_ptr<app::Node> node;
  std::shared_ptr<FakeClocks> clocks = std::make_shared<FakeClocks>();
  std::shared_ptr<RecordingMediaPort> media = std::make_shared<RecordingMediaPort>();
  std::shared_ptr<FakeFileDialog> dialog = std::make_shared<FakeFileDialog>();
  std::shared_ptr<media::DeviceListSlot> device_lists = std::make_shared<media::DeviceListSlot>();
  std::vector<Toast> toasts;
  int shutdowns = 0;
  std::optional<supervisor::ChannelReceiver<SupervisorCommand>> commands_rx;
  std::optional<supervisor::ChannelReceiver<SupervisorCommand>> media_rx;
  supervisor::ChannelSender<NodeEvent> events_tx;
  std::vector<SupervisorCommand> posted;
  // Declared last so that it is destroyed first, while the node, the channels' executor and the
  // members its callbacks write to still exist.
  std::unique_ptr<GuiState> state;
};

}  // namespace vovere::gui::testing
