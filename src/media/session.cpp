/*
 * Holds a call's voice state and turns captured audio into numbered, encoded frames for the port.
 * send_voice_frames passes on stream errors, drains the capture queue, and takes each chunk
 * through the level gate and the encoder before posting. The gate's state and the sequence number
 * live in the session, so they carry over between calls.
 */
#include "media/session.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "core/random.hpp"

namespace vovere::media {

VoiceSession VoiceSession::create(const StreamId& stream_id) {
  VoiceSession session;
  session.local_stream_id = stream_id;
  session.encoder = std::make_unique<OpusCodec>(OpusConfig{48000, 64000, 1, 20});
  return session;
}

VoiceSession VoiceSession::create() {
  StreamId id{};
  core::os_random_bytes(id);
  return create(id);
}

std::size_t VoiceSession::frame_samples() const {
  // At 48000 Hz, 20 ms and one channel this is 960. The product is taken in 64 bits so that it
  // cannot overflow.
  return static_cast<std::size_t>(static_cast<std::uint64_t>(sample_rate) * frame_ms / 1000) *
         channels;
}

void VoiceSession::reset_peer(const core::PeerId& peer, const StreamId& stream_id,
                              std::uint8_t codec_byte) {
  JitterBuffer buffer;
  buffer.peer = peer;
  buffer.stream_id = stream_id;
  buffer.decoder = make_voice_decoder(codec_byte);
  buffer.capacity = jitter_capacity;
  buffer.initial_delay_ms = initial_delay_ms;
  // Two bytes per 16-bit sample, so 1920 with the initial values.
  buffer.max_raw_payload = frame_samples() * 2;
  jitter_buffers.insert_or_assign(peer, std::move(buffer));
}

void VoiceSession::remove_peer(const core::PeerId& peer) {
  jitter_buffers.erase(peer);
}

float voice_level(const AudioChunk& chunk) {
  if (chunk.samples.empty()) return 0.0f;
  double sum = 0.0;
  for (std::int16_t s : chunk.samples) sum += static_cast<double>(s) * static_cast<double>(s);
  // A steady 16384 gives about 0.5; an empty chunk has returned already, so the division is never
  // by zero.
  return static_cast<float>(std::sqrt(sum / static_cast<double>(chunk.samples.size())) / 32767.0);
}

void send_voice_frames(const VoiceSendInputs& in) {
  // Comes before the capture check, so errors are reported even when there is no capture stream.
  if (in.stream_errors && in.report) {
    for (auto& [direction, text] : in.stream_errors->take()) {
      in.report->media_error(
          (direction == Direction::Input ? "Audio input error: " : "Audio output error: ") + text);
    }
  }
  if (!in.capture) return;
  auto& s = in.session;
  const std::uint32_t frame_length =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(s.sample_rate) * s.frame_ms / 1000);
  // What was captured since the last frame; muted, all of it goes.
  std::deque<AudioChunk> chunks = in.capture->take_all();
  if (s.muted) chunks.clear();
  // With 20 ms frames this is 5 chunks: of 8 captured, the 3 oldest are dropped. The inner max
  // avoids division by zero, the outer one lets at least one chunk through.
  const std::size_t budget =
      std::max<std::size_t>(1, kVoiceFrameBudgetMs / std::max<std::uint32_t>(s.frame_ms, 1));
  if (chunks.size() > budget) {
    in.counters.capture_chunks_dropped.fetch_add(chunks.size() - budget, std::memory_order_relaxed);
    chunks.erase(chunks.begin(), chunks.end() - static_cast<std::ptrdiff_t>(budget));
  }
  std::vector<VoiceFrame> frames;
  for (auto& chunk : chunks) {
    const bool voiced =
        chunk.samples.empty() ? s.voice_threshold <= 0.0f : voice_level(chunk) >= s.voice_threshold;
    if (voiced) {
      s.speaking = true;
      // Each voiced chunk refills the hangover, so the next 15 quiet chunks are still sent and
      // word endings are not clipped; the 16th ends speaking.
      s.hangover_remaining = s.hangover_frames;
    } else if (s.hangover_remaining > 0) {
      --s.hangover_remaining;
      if (!s.speaking) continue;
    } else {
      s.speaking = false;
      continue;
    }
    auto encoded =
        s.encoder ? s.encoder->encode(chunk) : std::unexpected(std::string("no encoder"));
    const std::uint32_t sequence = s.sequence++;
    if (!encoded) continue;  // the gap tells the receivers
    VoiceFrame frame;
    frame.payload = std::move(encoded->payload);
    frame.codec = encoded->codec;
    frame.stream_id = s.local_stream_id;
    frame.sequence = sequence;
    // Counted in samples per channel: sequence 3 gives 2880. Gated chunks take no number, so
    // silence does not advance it.
    frame.timestamp = sequence * frame_length;
    frames.push_back(std::move(frame));
  }
  // Without a target the encoded frames are discarded, though their sequence numbers stay used.
  if (!in.target) return;
  for (auto& frame : frames) {
    frame.target = *in.target;
    // Read before the frame is moved away; only frames the port accepts are counted.
    const std::size_t bytes = frame.payload.size();
    if (!in.out.post_voice_frame(std::move(frame))) continue;
    in.counters.packets_sent.fetch_add(1, std::memory_order_relaxed);
    in.counters.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
  }
}

}  // namespace vovere::media
