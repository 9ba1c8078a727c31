#pragma once
// The per-peer jitter buffer of a call and the playout that mixes one frame of every ready peer
// per pass. Times are steady-clock milliseconds. Log target vovere_media::jitter.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/bytes.hpp"
#include "media/codec.hpp"
#include "media/ports.hpp"
#include "net/wire/peer_message.hpp"

namespace vovere::media {

struct VoiceSession;

struct VoicePacket {
  core::Bytes payload;
  StreamId stream_id{};
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t codec = 0;
};

struct JitterBuffer {
  core::PeerId peer{};
  StreamId stream_id{};
  std::unique_ptr<AudioCodec> decoder;
  std::uint64_t capacity = 100;
  std::uint32_t initial_delay_ms = 60;
  // The largest raw PCM payload taken: one frame of the session (an Opus one is a packet).
  std::size_t max_raw_payload = net::kMaxRawVoicePayload;
  std::optional<std::uint64_t> playout_start;
  std::optional<std::uint32_t> next_sequence;
  std::map<std::uint32_t, VoicePacket> packets;
};

// Orders the packet into the buffer, or drops it (larger than its codec makes, late,
// duplicate); keeps at most `capacity`, so it holds at most `capacity` of the largest payload
// whether anything plays or not.
void insert_voice_packet(JitterBuffer& buffer, VoicePacket packet, std::uint64_t now_ms);

// Plays every ready buffer in passes of one frame each, mixing each pass into one chunk offered
// to the playback channel. Does nothing without a playback sender.
void play_out_voice(VoiceSession& session, AudioChunkSender* playback, std::uint64_t now_ms);

}  // namespace vovere::media
