// Feeds arbitrary fragment sequences to the remote video streams: nothing crashes, what is
// collected stays within one frame's bounds, and a decoded picture matches its size.
#include <cstring>

#include "check.hpp"
#include "media/remote_video.hpp"

using namespace vovere;
using namespace vovere::media;

namespace {

// Each record: flags u8 (keyframe, screen, other stream, later), frame u16, width u16, height
// u16, index u16, count u16, codec u8, length u16, then the payload.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  // Stays at or below size, since take checks first and the loop clamps each payload; size - at
  // therefore cannot wrap.
  std::size_t at = 0;
  // All or nothing: with fewer than n bytes left, neither out nor at changes. The loop ends on the
  // first false, so a record cut short is dropped whole.
  bool take(void* out, std::size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
};

void check_bounds(const RemoteVideo& remote) {
  for (bool screen : {false, true}) {
    for (const auto& [peer, s] : remote.streams(screen)) {
      check(s.fragments.size() <= kMaxFragmentsPerFrame);
      std::size_t bytes = 0;
      for (const auto& f : s.fragments) {
        // The kept fragments must agree on the count, and no index may reach it: with a count of
        // 3, the indexes are 0 to 2.
        check(f.count == s.fragments.front().count && f.index < f.count);
        bytes += f.payload.size();
      }
      // A stream with no fragments has no front to ask for a count, hence the 0.
      check(s.fragments.size() <= (s.fragments.empty() ? 0u : s.fragments.front().count));
      check(bytes <= s.fragments.size() * kVideoFragmentBytes);
      check(s.label.size() <= 16);
      if (s.image) {
        check(s.image->pixels.size() == std::size_t{s.image->width} * s.image->height * 4);
        check(video_size_allowed(s.image->width, s.image->height));
      }
    }
  }
}

struct NoOut final : MediaOut {
  bool post_voice_frame(VoiceFrame) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RemoteVideo remote(
      [](const PeerId&) { return std::optional<std::string>("fuzzed sender name"); });
  NoOut out;
  const PeerId peer{};
  auto now = SteadyTime{} + std::chrono::hours(1);
  Reader in{data, size};
  for (;;) {
    std::uint8_t flags = 0, codec = 0;
    std::uint16_t frame = 0, width = 0, height = 0, index = 0, count = 0, length = 0;
    if (!in.take(&flags, 1) || !in.take(&frame, 2) || !in.take(&width, 2) || !in.take(&height, 2) ||
        !in.take(&index, 2) || !in.take(&count, 2) || !in.take(&codec, 1) || !in.take(&length, 2))
      break;
    // A length past the input is cut to what is left: 500 with 20 bytes remaining gives a payload
    // of 20, and the next take ends the loop.
    const std::size_t n = std::min<std::size_t>(length, size - in.at);
    ReceivedFragment f{frame,
                       width,
                       height,
                       index,
                       count,
                       0,
                       (flags & 1) != 0,
                       codec,
                       core::Bytes(data + in.at, data + in.at + n)};
    in.at += n;
    // Flag 4 switches between two stream ids of the same peer, so a stream can change in the
    // middle of a frame.
    StreamId stream{};
    stream[0] = (flags & 4) != 0 ? 1 : 0;
    const bool screen = (flags & 2) != 0;
    // The input alone moves the clock, and forwards only, so a run repeats exactly.
    if (flags & 8) now += std::chrono::milliseconds(800);
    auto outcome = remote.handle_fragment(peer, stream, std::move(f), screen, now);
    if (outcome.keyframe_needed)
      (void)remote.request_keyframe_if_due({}, peer, stream, screen, now, out);
    check_bounds(remote);
  }
  return 0;
}
