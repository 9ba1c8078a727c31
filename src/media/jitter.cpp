/*
 * Reorders voice packets per peer by sequence number and plays them out as mixed chunks.
 * insert_voice_packet sets the start time and the next expected number from the first packet;
 * play_out_voice moves that number on, one step per frame, and fills short gaps with silence. Both
 * work on the same buffer state, and a packet behind the next expected number counts as late once
 * playout may start.
 */
#include "media/jitter.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "media/mixer.hpp"
#include "media/session.hpp"

namespace vovere::media {

namespace {

auto jitter_log() {
  return log::get("vovere_media::jitter");
}

// Distance modulo 2^32 read as signed, so order survives the wrap: from 0xFFFFFFFE to 1 is 3, and
// the reverse is -3.
std::int32_t signed_distance(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::int32_t>(to - from);
}

}  // namespace

void insert_voice_packet(JitterBuffer& buffer, VoicePacket packet, std::uint64_t now_ms) {
  const std::size_t largest =
      packet.codec == kOpusCodecId ? net::kMaxOpusVoicePayload : buffer.max_raw_payload;
  // Checked first, so an oversized packet neither starts the stream nor changes the decoder.
  if (packet.payload.size() > largest) return;
  if (!buffer.decoder || packet.codec != buffer.decoder->codec_id())
    buffer.decoder = make_voice_decoder(packet.codec);
  if (!buffer.next_sequence) {
    buffer.next_sequence = packet.sequence;
    buffer.playout_start = now_ms + buffer.initial_delay_ms;
  }
  const std::int32_t ahead = signed_distance(*buffer.next_sequence, packet.sequence);
  if (ahead < 0) {
    // Before playout starts, an earlier packet of the stream is its new beginning.
    const bool waiting = buffer.playout_start && now_ms < *buffer.playout_start;
    // Widened before the negation, because the most negative 32-bit value has no positive
    // counterpart.
    const std::uint64_t behind = static_cast<std::uint64_t>(-static_cast<std::int64_t>(ahead));
    if (waiting && behind < buffer.capacity) {
      buffer.next_sequence = packet.sequence;
    } else {
      jitter_log()->trace("late packet discarded {} {}", log::kv("seq", packet.sequence),
                          log::kv("next", *buffer.next_sequence));
      return;
    }
  }
  if (buffer.packets.contains(packet.sequence)) return;
  // Makes room by erasing the lowest sequence number; playout then treats it as a gap. A capacity
  // of 0 empties the map here, and the packet is dropped below.
  while (!buffer.packets.empty() && buffer.packets.size() >= buffer.capacity)
    buffer.packets.erase(buffer.packets.begin());
  if (buffer.capacity == 0) return;
  const std::uint32_t sequence = packet.sequence;
  buffer.packets.emplace(sequence, std::move(packet));
}

void play_out_voice(VoiceSession& session, AudioChunkSender* playback, std::uint64_t now_ms) {
  if (!playback) return;
  const std::size_t frame_samples = session.frame_samples();
  // A gap longer than the start delay's worth of frames is jumped, like one above the capacity.
  const std::uint64_t delay_frames =
      session.frame_ms == 0 ? 0 : session.initial_delay_ms / session.frame_ms;
  std::vector<PeerFrame> frames;
  // Passes repeat until one yields no frame, so a single call can send several chunks.
  for (;;) {
    frames.clear();
    for (auto& [peer, buffer] : session.jitter_buffers) {
      if (!buffer.playout_start || now_ms < *buffer.playout_start || !buffer.next_sequence ||
          buffer.packets.empty()) {
        continue;
      }
      const std::uint32_t next = *buffer.next_sequence;
      auto nearest = buffer.packets.lower_bound(next);
      // Nothing at or above the expected number: the search goes on from the lowest key, which
      // covers the wrap. Expecting 0xFFFFFFFF with 0 buffered gives a distance of 1.
      if (nearest == buffer.packets.end()) nearest = buffer.packets.begin();
      const std::uint64_t distance = static_cast<std::uint32_t>(nearest->first - next);
      std::uint32_t target = next;
      // With a 60 ms delay and 20 ms frames, up to 3 missing frames are played as silence; at a
      // distance of 4 playout jumps to the buffered packet.
      if (distance > buffer.capacity || distance > delay_frames) target = nearest->first;
      if (target == nearest->first) {
        VoicePacket packet = std::move(nearest->second);
        buffer.packets.erase(nearest);
        buffer.next_sequence = target + 1;
        if (!buffer.decoder) buffer.decoder = make_voice_decoder(packet.codec);
        auto decoded =
            buffer.decoder->decode(packet.payload, session.sample_rate, session.channels);
        // A packet that fails to decode adds no frame, though its number is already used up.
        if (decoded) frames.push_back(PeerFrame{peer, std::move(*decoded)});
      } else {
        buffer.next_sequence = target + 1;
        AudioChunk silent;
        silent.samples.assign(frame_samples, 0);
        silent.sample_rate = session.sample_rate;
        silent.channels = session.channels;
        frames.push_back(PeerFrame{peer, std::move(silent)});
      }
    }
    if (frames.empty()) return;
    if (auto mixed =
            mix_voice_frames(frames, session.sample_rate, session.channels, frame_samples)) {
      try_send_audio_chunk(*playback, std::move(*mixed));
    }
  }
}

}  // namespace vovere::media
