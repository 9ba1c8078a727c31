// Arbitrary streams of voice packets into one peer's jitter buffer, played out between them:
// nothing crashes, the buffer stays within its capacity, and every mixed chunk is one frame.
#include "check.hpp"
#include "core/log.hpp"
#include "media/session.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::get("vovere_media::codec")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  media::VoiceSession session = media::VoiceSession::create(media::StreamId{});
  const core::PeerId peer{1};
  session.reset_peer(peer, media::StreamId{}, 1);
  auto [tx, rx] = media::make_audio_chunk_channel(0);
  std::uint64_t now = 0;
  // Each record: sequence (4 bytes), time step (1), codec (1), payload length (1), payload.
  std::size_t at = 0;
  while (at + 7 <= size) {
    std::uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i) sequence = (sequence << 8) | data[at + i];
    now += data[at + 4];
    const std::uint8_t codec = data[at + 5] & 1;
    const std::size_t length = std::min<std::size_t>(data[at + 6], size - at - 7);
    media::VoicePacket packet;
    packet.payload.assign(data + at + 7, data + at + 7 + length);
    packet.sequence = sequence;
    packet.codec = codec;
    at += 7 + length;
    auto it = session.jitter_buffers.find(peer);
    check(it != session.jitter_buffers.end());
    media::insert_voice_packet(it->second, std::move(packet), now);
    check(it->second.packets.size() <= it->second.capacity);
    if (sequence % 3 == 0) media::play_out_voice(session, &tx, now);
    while (auto chunk = rx.try_recv()) check(chunk->samples.size() == 960);
  }
  media::play_out_voice(session, &tx, now + 1000);
  while (auto chunk = rx.try_recv()) check(chunk->samples.size() == 960);
  return 0;
}
