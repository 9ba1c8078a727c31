/*
 * Joins a real node to a voice session and a fake audio device, so a test can run one end of a
 * call by calling pump repeatedly. Received node events go through drain into per-peer jitter
 * buffers, and play-out takes them from there to the device; captured audio travels the other way,
 * through the session and NodeOut to the node. Call join to set the target and start_audio to
 * create the engine; until then pump only drains events. The node is held by reference and must
 * outlive this object.
 */
#pragma once
// One side of a call as the window's pump will run it: the node's events reset and fill the
// jitter buffers, and every 10 ms the send path and the playout run on the engine.
#include "fake_audio_host.hpp"
#include "media/session.hpp"
#include "support/real_nodes.hpp"

namespace vovere::media::testing {

struct NodeOut : MediaOut {
  peer::testing::EstablishNode* node = nullptr;
  bool post_voice_frame(VoiceFrame f) override {
    // Any result other than Posted comes back as false.
    return node->supervisor->command_sender().try_post(
               supervisor::SupervisorCommand::SendVoiceFrame{
                   std::move(f.payload), f.stream_id, f.sequence, f.timestamp, f.target,
                   f.codec}) == supervisor::PostResult::Posted;
  }
};

struct CallSide {
  peer::testing::EstablishNode& node;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  VoiceSession session = VoiceSession::create();
  std::optional<AudioEngine> engine;
  std::optional<VoiceTarget> target;
  NodeOut out;
  MediaCounters counters;
  // The stream last seen from each peer; a different ID means its jitter buffer must start afresh.
  std::map<core::PeerId, StreamId> participants;

  // A device paced at real time: `rate` and `channels` for capture, 48 kHz mono for playback.
  CallSide(peer::testing::EstablishNode& n, std::vector<float> source, std::uint32_t rate,
           std::uint16_t channels)
      : node(n) {
    out.node = &n;
    FakeDevice d;
    d.name = std::string("paced");
    d.paced = true;
    d.source = std::move(source);
    d.input_config = StreamConfig{SampleFormat::F32, rate, channels};
    d.output_config = StreamConfig{SampleFormat::F32, 48000, 1};
    host->devices_list = {d};
    // Index 0 is the single device above, used for both capture and playback.
    host->default_input = host->default_output = 0;
  }

  void join(const VoiceTarget& t) {
    // Set before posting, since drain discards voice events while no target matches.
    target = t;
    node.post(supervisor::SupervisorCommand::JoinVoice{t, session.codec, session.local_stream_id});
  }
  void start_audio() {
    engine.emplace(AudioEngineConfig{}, factory_of(host));
    ASSERT_TRUE(engine->start());
  }
  // Node events as the pump applies them to the call's voice.
  void drain() {
    while (auto e = node.events->try_receive()) {
      if (const auto* joined = e->get_if<supervisor::NodeEvent::VoiceJoined>()) {
        if (!target || !(joined->target == *target)) continue;
        participants[joined->peer] = joined->stream_id;
        session.reset_peer(joined->peer, joined->stream_id, joined->codec);
      } else if (const auto* frame = e->get_if<supervisor::NodeEvent::VoiceFrame>()) {
        if (!target || !(frame->target == *target)) continue;
        // Counted before the checks below, so packets dropped while deafened still count as
        // received.
        counters.packets_received++;
        auto known = participants.find(frame->peer);
        // A frame can come without a matching join event. If stream 7 is known and a frame of
        // stream 8 arrives, the peer is reset once, and later frames of stream 8 go straight to
        // the buffer.
        if (known == participants.end() || known->second != frame->stream_id) {
          participants[frame->peer] = frame->stream_id;
          session.reset_peer(frame->peer, frame->stream_id, frame->codec);
        }
        if (session.deafened) continue;
        auto buffer = session.jitter_buffers.find(frame->peer);
        if (buffer == session.jitter_buffers.end()) continue;
        insert_voice_packet(buffer->second,
                            VoicePacket{frame->payload, frame->stream_id, frame->sequence,
                                        frame->timestamp, frame->codec},
                            now_ms());
      }
    }
  }
  void pump() {
    // Draining first lets packets that have just arrived take part in this round's play-out.
    drain();
    if (!engine) return;
    send_voice_frames({session, engine->capture_receiver(), target, out, counters,
                       &engine->stream_errors(), nullptr});
    play_out_voice(session, engine->playback_sender(), now_ms());
  }
  // Arrival and play-out times both come from this steady clock, so they can be compared and don't
  // jump with the wall clock.
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  std::vector<double> recording() { return host->last_stream(Direction::Output)->recording(); }
};

}  // namespace vovere::media::testing
