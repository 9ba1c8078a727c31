#pragma once
// The per-call voice state and the send path: every GUI frame drains the captured chunks,
// gates them on their level, encodes the voiced ones and posts the frames.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "media/audio_io.hpp"
#include "media/codec.hpp"
#include "media/jitter.hpp"
#include "media/ports.hpp"

namespace vovere::media {

struct VoiceSession {
  StreamId local_stream_id{};
  std::map<core::PeerId, JitterBuffer> jitter_buffers;
  std::unique_ptr<AudioCodec> encoder;
  std::uint64_t jitter_capacity = 100;
  std::uint32_t initial_delay_ms = 60;
  std::uint32_t sample_rate = 48000;
  std::uint32_t frame_ms = 20;
  std::uint8_t channels = 1;
  std::uint8_t codec = 0;  // announced to peers
  std::uint32_t sequence = 0;
  float voice_threshold = 0.01f;
  std::uint32_t hangover_frames = 15;
  std::uint32_t hangover_remaining = 0;
  bool speaking = false;
  bool muted = false;
  bool deafened = false;

  // A call's session with the initial values, an Opus encoder and 16 random stream id bytes.
  static VoiceSession create();
  static VoiceSession create(const StreamId& stream_id);

  // Samples in one frame of the session: rate × frame duration / 1000 × channels.
  std::size_t frame_samples() const;

  // A fresh buffer for the peer (held packets and decoder dropped), decoder by the codec byte.
  void reset_peer(const core::PeerId& peer, const StreamId& stream_id, std::uint8_t codec_byte);
  void remove_peer(const core::PeerId& peer);
};

// The most audio one frame sends: the newest, so that a device that delivers faster than real
// time, or an encoder slower than it, never holds up the window.
inline constexpr std::uint32_t kVoiceFrameBudgetMs = 100;

struct VoiceSendInputs {
  VoiceSession& session;
  AudioChunkReceiver* capture = nullptr;  // none when the engine has no capture stream
  const std::optional<VoiceTarget>& target;
  MediaOut& out;
  MediaCounters& counters;
  // The engine's running-stream failures, reported once each.
  StreamErrorMailbox* stream_errors = nullptr;
  MediaReport* report = nullptr;
};

// The RMS level of a chunk as a fraction of full scale.
float voice_level(const AudioChunk& chunk);

void send_voice_frames(const VoiceSendInputs& inputs);

}  // namespace vovere::media
