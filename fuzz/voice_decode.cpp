// Voice payloads of any size and content: the Opus decoder always gives one whole frame of the
// asked format, the raw decoder one sample per byte pair.
#include "check.hpp"
#include "core/log.hpp"
#include "media/codec.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::get("vovere_media::codec")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  static media::OpusCodec opus;
  static media::RawPcmCodec raw;
  const core::ByteView payload(data, size);
  // The first byte picks the channel count, so decoders are also re-made mid-run.
  const std::uint8_t channels = size > 0 && (data[0] & 0x80) ? 2 : 1;
  auto decoded = opus.decode(payload, 48000, channels);
  check(decoded.has_value());
  check(decoded->samples.size() == 960u * channels);
  check(decoded->sample_rate == 48000 && decoded->channels == channels);
  auto pcm = raw.decode(payload, 48000, 1);
  check(pcm.has_value());
  check(pcm->samples.size() == size / 2);
  return 0;
}
