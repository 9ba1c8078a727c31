#pragma once
// Voice codecs: Opus (codec byte 0) and raw little-endian 16-bit PCM (codec byte 1). When the
// Opus encoder cannot be made or fails, a chunk goes out as raw PCM under byte 1. Log target
// vovere_media::codec.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/bytes.hpp"
#include "media/audio_io.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace vovere::media {

inline constexpr std::uint8_t kOpusCodecId = 0;
inline constexpr std::uint8_t kRawPcmCodecId = 1;

// An encoded payload with the codec byte that describes it.
struct EncodedVoice {
  core::Bytes payload;
  std::uint8_t codec = kOpusCodecId;
};

class AudioCodec {
 public:
  virtual ~AudioCodec() = default;
  virtual std::expected<EncodedVoice, std::string> encode(const AudioChunk& chunk) = 0;
  virtual std::expected<AudioChunk, std::string> decode(core::ByteView payload,
                                                        std::uint32_t sample_rate,
                                                        std::uint8_t channels) = 0;
  virtual std::uint8_t codec_id() const = 0;
  virtual float compression_ratio() const = 0;
};

struct OpusConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t bitrate = 64000;
  std::uint8_t channels = 1;
  std::uint8_t frame_ms = 20;
};

class RawPcmCodec final : public AudioCodec {
 public:
  std::expected<EncodedVoice, std::string> encode(const AudioChunk& chunk) override;
  std::expected<AudioChunk, std::string> decode(core::ByteView payload, std::uint32_t sample_rate,
                                                std::uint8_t channels) override;
  std::uint8_t codec_id() const override { return kRawPcmCodecId; }
  float compression_ratio() const override { return 1.0f; }

  static core::Bytes encode_samples(const std::vector<std::int16_t>& samples);
};

class OpusCodec final : public AudioCodec {
 public:
  explicit OpusCodec(OpusConfig config = {});
  ~OpusCodec() override;
  OpusCodec(const OpusCodec&) = delete;
  OpusCodec& operator=(const OpusCodec&) = delete;

  std::expected<EncodedVoice, std::string> encode(const AudioChunk& chunk) override;
  std::expected<AudioChunk, std::string> decode(core::ByteView payload, std::uint32_t sample_rate,
                                                std::uint8_t channels) override;
  std::uint8_t codec_id() const override { return kOpusCodecId; }
  float compression_ratio() const override { return 12.0f; }

  const OpusConfig& config() const { return config_; }
  // How many encoders and decoders were made so far.
  std::uint64_t encoders_made() const { return encoders_made_; }
  std::uint64_t decoders_made() const { return decoders_made_; }

 private:
  AudioChunk silence(std::uint32_t sample_rate, std::uint8_t channels) const;

  OpusEncoder* encoder_ = nullptr;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> encoder_format_;
  OpusDecoder* decoder_ = nullptr;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> decoder_format_;
  OpusConfig config_;
  std::vector<float> decode_buffer_;
  std::uint64_t encoders_made_ = 0;
  std::uint64_t decoders_made_ = 0;
};

// The decoder a received codec byte asks for: Opus for 0, raw PCM otherwise.
std::unique_ptr<AudioCodec> make_voice_decoder(std::uint8_t codec);

}  // namespace vovere::media
