/*
 * Turns voice chunks into payload bytes and back, either as plain 16-bit samples or through
 * libopus. Encoding returns the bytes with the id of the codec that really produced them, and that
 * id selects the decoder on the other side, so a failed Opus encode can fall back to raw samples.
 * The Opus side keeps one encoder and one decoder between calls, because a stream's packets depend
 * on earlier ones, and rebuilds either when its rate or channel count changes. Decode failures
 * give silence and a warning instead of an error.
 */
#include "media/codec.hpp"

#include <algorithm>
#include <limits>

#include <opus/opus.h>

#include "core/log.hpp"
#include "media/audio_callbacks.hpp"

namespace vovere::media {

namespace {

auto codec_log() {
  return log::get("vovere_media::codec");
}

constexpr std::size_t kEncodeBufferBytes = 4096;

// libopus reports a bad rate or channel count only as "invalid argument".
std::optional<std::string> format_refusal(std::uint32_t rate, std::uint8_t channels) {
  switch (rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000:
      break;
    default:
      return std::string("Invalid sampling rate");
  }
  if (channels != 1 && channels != 2) return std::string("Invalid number of channels");
  return std::nullopt;
}

std::string opus_text(int error) {
  const char* text = opus_strerror(error);
  return text ? text : "unknown error";
}

}  // namespace

// Low byte first whatever the host's byte order: -2 is 0xFFFE and becomes FE FF.
core::Bytes RawPcmCodec::encode_samples(const std::vector<std::int16_t>& samples) {
  core::Bytes out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

std::expected<EncodedVoice, std::string> RawPcmCodec::encode(const AudioChunk& chunk) {
  return EncodedVoice{encode_samples(chunk.samples), kRawPcmCodecId};
}

// The payload carries no format, so the rate and channels are the caller's word. An odd last byte
// is ignored: 5 bytes give 2 samples.
std::expected<AudioChunk, std::string> RawPcmCodec::decode(core::ByteView payload,
                                                           std::uint32_t sample_rate,
                                                           std::uint8_t channels) {
  AudioChunk out;
  out.sample_rate = sample_rate;
  out.channels = channels;
  out.samples.resize(payload.size() / 2);
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    out.samples[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

OpusCodec::OpusCodec(OpusConfig config) : config_(config) {}

OpusCodec::~OpusCodec() {
  if (encoder_) opus_encoder_destroy(encoder_);
  if (decoder_) opus_decoder_destroy(decoder_);
}

std::expected<EncodedVoice, std::string> OpusCodec::encode(const AudioChunk& chunk) {
  std::vector<float> pcm(chunk.samples.size());
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<float>(chunk.samples[i]) / 32767.0f;

  const std::pair<std::uint32_t, std::uint8_t> format{chunk.sample_rate, chunk.channels};
  if (!encoder_ || encoder_format_ != format) {
    if (encoder_) opus_encoder_destroy(encoder_);
    // Cleared before the new attempt, so a refused format leaves no encoder behind and the next
    // chunk tries again, with another warning if that fails too.
    encoder_ = nullptr;
    encoder_format_.reset();
    std::optional<std::string> refusal = format_refusal(chunk.sample_rate, chunk.channels);
    if (!refusal) {
      int error = OPUS_OK;
      OpusEncoder* made = opus_encoder_create(static_cast<opus_int32>(chunk.sample_rate),
                                              chunk.channels, OPUS_APPLICATION_VOIP, &error);
      if (made && error == OPUS_OK) {
        error = opus_encoder_ctl(made, OPUS_SET_BITRATE(64000));
        if (error != OPUS_OK) {
          // An encoder without its bitrate is not kept. The error code stays set, so the branch
          // below reports it and the chunk goes out raw.
          opus_encoder_destroy(made);
          made = nullptr;
        }
      }
      if (!made || error != OPUS_OK) {
        refusal = opus_text(error);
      } else {
        encoder_ = made;
        encoder_format_ = format;
        ++encoders_made_;
      }
    }
    if (refusal) {
      codec_log()->warn("failed to initialize Opus encoder: {}", *refusal);
      return EncodedVoice{RawPcmCodec::encode_samples(chunk.samples), kRawPcmCodecId};
    }
  }

  core::Bytes buffer(kEncodeBufferBytes, 0);
  // libopus counts samples per channel: 1920 interleaved stereo values are a frame of 960. The
  // channel count is 1 or 2 here, since other formats returned above, so the division cannot be by
  // zero.
  const int frame_size = static_cast<int>(chunk.samples.size() / chunk.channels);
  const opus_int32 written = opus_encode_float(encoder_, pcm.data(), frame_size, buffer.data(),
                                               static_cast<opus_int32>(buffer.size()));
  if (written < 0) {
    codec_log()->warn("Opus encode failed: {}", opus_text(written));
    return EncodedVoice{RawPcmCodec::encode_samples(chunk.samples), kRawPcmCodecId};
  }
  // A result of zero or more is the packet's length in bytes; the unused rest of the buffer is cut
  // off.
  buffer.resize(static_cast<std::size_t>(written));
  return EncodedVoice{std::move(buffer), kOpusCodecId};
}

// Zero samples for one configured frame length at the given format: 48000 Hz, 20 ms and 2 channels
// give 960 * 2 = 1920 values.
AudioChunk OpusCodec::silence(std::uint32_t sample_rate, std::uint8_t channels) const {
  AudioChunk out;
  out.sample_rate = sample_rate;
  out.channels = channels;
  const std::uint64_t frame = static_cast<std::uint64_t>(sample_rate) * config_.frame_ms / 1000;
  out.samples.assign(static_cast<std::size_t>(frame * channels), 0);
  return out;
}

std::expected<AudioChunk, std::string> OpusCodec::decode(core::ByteView payload,
                                                         std::uint32_t sample_rate,
                                                         std::uint8_t channels) {
  const std::uint64_t frame =
      static_cast<std::uint64_t>(config_.sample_rate) * config_.frame_ms / 1000;
  const std::size_t wanted = static_cast<std::size_t>(frame * channels);

  const std::pair<std::uint32_t, std::uint8_t> format{sample_rate, channels};
  if (!decoder_ || decoder_format_ != format) {
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    decoder_format_.reset();
    std::optional<std::string> refusal = format_refusal(sample_rate, channels);
    if (!refusal) {
      int error = OPUS_OK;
      OpusDecoder* made =
          opus_decoder_create(static_cast<opus_int32>(sample_rate), channels, &error);
      if (!made || error != OPUS_OK) {
        if (made) opus_decoder_destroy(made);
        refusal = opus_text(error);
      } else {
        decoder_ = made;
        decoder_format_ = format;
        ++decoders_made_;
      }
    }
    if (refusal) {
      codec_log()->warn("failed to initialize Opus decoder: {}", *refusal);
      return silence(sample_rate, channels);
    }
  }

  // An empty payload would read as a lost packet.
  if (payload.empty() ||
      payload.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    codec_log()->warn("Opus decode failed; returning silence");
    return silence(sample_rate, channels);
  }
  auto& buffer = decode_buffer_;
  // The member buffer keeps its room from call to call, so packets of a steady size need no new
  // allocation.
  buffer.assign(wanted, 0.0f);
  const int decoded =
      opus_decode_float(decoder_, payload.data(), static_cast<opus_int32>(payload.size()),
                        buffer.data(), static_cast<int>(frame), 0);
  // Also taken when the packet holds more samples than the buffer has room for. The decoder is
  // kept for the next packet.
  if (decoded < 0) {
    codec_log()->warn("Opus decode failed; returning silence");
    return silence(sample_rate, channels);
  }
  AudioChunk out;
  out.sample_rate = sample_rate;
  out.channels = channels;
  // The decoder's count is per channel, so it is multiplied before use. A packet of 480 mono
  // samples in a 960-sample frame fills the first half, and the rest stays zero.
  const std::size_t values = std::min(wanted, static_cast<std::size_t>(decoded) * channels);
  out.samples.resize(wanted, 0);
  for (std::size_t i = 0; i < values; ++i) out.samples[i] = unit_to_i16(buffer[i]);
  return out;
}

// Ids other than the Opus one all get the raw decoder, so an unknown id is read as 16-bit samples
// and not refused.
std::unique_ptr<AudioCodec> make_voice_decoder(std::uint8_t codec) {
  if (codec == kOpusCodecId) return std::make_unique<OpusCodec>();
  return std::make_unique<RawPcmCodec>();
}

}  // namespace vovere::media
