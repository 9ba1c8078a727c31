/*
 * Adds the matching frames of one round in 32-bit sums and brings the result back to 16 bits only
 * at the end.
 */
#include "media/mixer.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace vovere::media {

std::optional<AudioChunk> mix_voice_frames(const std::vector<PeerFrame>& frames,
                                           std::uint32_t sample_rate, std::uint8_t channels,
                                           std::size_t frame_samples) {
  std::vector<std::int32_t> sum;
  bool any = false;
  for (const auto& frame : frames) {
    const auto& c = frame.chunk;
    if (c.samples.size() != frame_samples || c.sample_rate != sample_rate ||
        c.channels != channels) {
      log::get("vovere_media::jitter")
          ->debug("voice frame left out of the mix {} {}",
                  log::kv("peer", core::to_hex(frame.peer)), log::kv("samples", c.samples.size()));
      continue;
    }
    if (!any) sum.assign(frame_samples, 0);
    any = true;
    // Limiting waits until all frames are in, so loud peers can cancel out: 30000 + 10000 - 15000
    // gives 25000, while limiting after each step would give 17767 and depend on the order of the
    // peers.
    for (std::size_t i = 0; i < frame_samples; ++i) sum[i] += c.samples[i];
  }
  if (!any) return std::nullopt;
  AudioChunk out;
  out.sample_rate = sample_rate;
  out.channels = channels;
  out.samples.resize(frame_samples);
  for (std::size_t i = 0; i < frame_samples; ++i) {
    out.samples[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sum[i], -32768, 32767));
  }
  return out;
}

}  // namespace vovere::media
