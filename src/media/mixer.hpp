#pragma once
// Mixing one pass of the peers' decoded frames into one chunk.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "media/audio_io.hpp"

namespace vovere::media {

struct PeerFrame {
  core::PeerId peer{};
  AudioChunk chunk;
};

// Sums the frames sample by sample, saturating to 16 bits. A frame whose sample count, rate or
// channel count differs from the reference (`frame_samples` at `sample_rate`, `channels`) is
// left out alone; with no frame left there is no chunk.
std::optional<AudioChunk> mix_voice_frames(const std::vector<PeerFrame>& frames,
                                           std::uint32_t sample_rate, std::uint8_t channels,
                                           std::size_t frame_samples);

}  // namespace vovere::media
