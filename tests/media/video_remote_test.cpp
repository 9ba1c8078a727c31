// Remote streams: collecting fragments, order and reference checks, decoding with real
// libvpx and the raw and planar branches, keyframe requests, and the bounds on hostile input.
#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

#include "media/encoder.hpp"
#include "media/local_stream.hpp"
#include "media/remote_video.hpp"
#include "support/log_capture.hpp"
#include "video_fakes.hpp"
#include "video_picture.hpp"

namespace vovere::media {
namespace {

using namespace std::chrono_literals;
using testing::moving_bars;
using testing::psnr;
using testing::RecordingOut;

// Every byte of the id gets the same value, so the label made from an id can be foretold: 7 gives
// "07070707".
PeerId peer_id(std::uint8_t b) {
  PeerId id;
  id.fill(b);
  return id;
}

// Turns a sender's fragment into the receiver's form. The flag changes sense on the way: the
// sender marks deltas, the receiver marks keyframes, hence the negation. The braces fill the
// members by position, so their order here must follow the struct.
ReceivedFragment received(const VideoFragment& f) {
  return {f.frame_number, f.width,  f.height, f.index,  f.count,
          f.timestamp,    !f.delta, f.codec,  f.payload};
}

// The source picture stays beside its fragments so that a decoded image can be measured against
// it.
struct Frame {
  std::vector<VideoFragment> fragments;
  Canvas canvas;
};

// A VP8 camera stream of `count` frames; interval 0 makes every frame a keyframe.
// Moving bars with fine noise: frames of many fragments.
Canvas noisy_bars(std::uint32_t i) {
  auto canvas = moving_bars(320, 240, i);
  // The seed depends on the picture number alone, so every run yields the same noise. It must not
  // be zero, because xorshift maps zero to zero and the noise would vanish.
  std::uint32_t seed = 2463534242u + i;
  for (std::size_t p = 0; p < canvas.size(); p += 4) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    // Halving the colour leaves room for the noise: at most 127 + 95 = 222, so no byte wraps. The
    // loop stops before the fourth byte, which keeps the alpha as it was.
    for (int c = 0; c < 3; ++c)
      canvas[p + c] = static_cast<std::uint8_t>(canvas[p + c] / 2 + (seed >> (8 * c)) % 96);
  }
  return canvas;
}

// Encodes pictures until `count` of them gave output. Whether the next frame is a keyframe is
// asked of the stream before encoding, so the encoder and the fragments' delta flags follow the
// same schedule.
std::vector<Frame> vp8_stream(std::uint32_t count, std::uint32_t interval = 30,
                              std::uint32_t bitrate = 350000, bool noisy = false) {
  auto config = camera_stream_config();
  config.keyframe_interval = interval;
  config.bitrate = bitrate;
  auto encoder = create_video_encoder(config);
  EXPECT_TRUE(encoder);
  auto stream = OutgoingVideoStream::create(config);
  std::vector<Frame> out;
  for (std::uint32_t i = 0; out.size() < count; ++i) {
    auto canvas = noisy ? noisy_bars(i) : moving_bars(320, 240, i);
    auto bytes = (*encoder)->encode(canvas, 320, 240, stream.next_is_keyframe());
    // A picture that yields no bytes is skipped before it reaches the packetizer, so it uses up no
    // frame number. The picture index moves on all the same, which is why the loop counts `out`
    // and not `i`.
    if (bytes.empty()) continue;
    auto fragments = packetize_video_frame(stream, std::move(bytes));
    // A fixed send time per frame replaces the packetizer's own: frame 11 carries 1011, which the
    // tests can then expect exactly.
    for (auto& f : *fragments) f.timestamp = 1000 + out.size();
    out.push_back({std::move(*fragments), std::move(canvas)});
  }
  return out;
}

// A remote video with its surroundings under the test's control. No display name is ever found, so
// labels come from the peer id, and released textures are written down in order. The release
// callback holds `this`, so a Receiver must stay where it was built.
struct Receiver {
  PeerId peer = peer_id(7);
  StreamId stream{};
  // The clock moves only when a test changes it, so request spacing can be checked to the
  // millisecond without sleeping.
  SteadyTime now = SteadyTime{} + 500h;
  std::vector<TextureHandle> released;
  RemoteVideo remote{[](const PeerId&) { return std::optional<std::string>(); },
                     [this](TextureHandle t) { released.push_back(t); }};
  RecordingOut out;
  VoiceTarget call = VoiceTarget::direct(peer_id(1), peer_id(7));

  FragmentOutcome feed(const VideoFragment& f, bool screen = false) {
    return remote.handle_fragment(peer, stream, received(f), screen, now);
  }
  FragmentOutcome feed(ReceivedFragment f, bool screen = false) {
    return remote.handle_fragment(peer, stream, std::move(f), screen, now);
  }
  // Every fragment in order; the outcome of the last.
  FragmentOutcome feed_frame(const Frame& frame) {
    // Fed in order, a frame can complete only at its last fragment, so that outcome carries the
    // verdict on decoding.
    FragmentOutcome last;
    for (const auto& f : frame.fragments) last = feed(f);
    return last;
  }
  // Dereferences the lookup without a check. Where no entry may exist, tests call `remote.find`
  // and compare with null.
  RemoteVideoStream& entry(bool screen = false) { return *remote.find(peer, screen); }
};

TEST(RemoteVideo, DecodesAVp8StreamInOrder) {
  // Twelve frames at the default interval of 30 hold one keyframe, number 0. Numbers run from 0 to
  // 11, so the last frame shown is a delta.
  const auto frames = vp8_stream(12);
  Receiver r;
  for (const auto& frame : frames) {
    const auto outcome = r.feed_frame(frame);
    EXPECT_FALSE(outcome.keyframe_needed);
    ASSERT_TRUE(r.entry().image);
    EXPECT_GE(psnr(*r.entry().image, frame.canvas), 30.0);
  }
  const auto& s = r.entry();
  EXPECT_EQ(s.label, "07070707");
  EXPECT_EQ(s.frames_assembled, 12u);
  EXPECT_EQ(s.keyframes_decoded, 1u);
  EXPECT_EQ(s.last_frame_number, 11u);
  EXPECT_EQ(s.last_frame_sent_ms, 1011u);
  EXPECT_EQ(s.width, 320u);
  EXPECT_EQ(s.height, 240u);
  EXPECT_FALSE(s.last_was_keyframe);
  EXPECT_TRUE(s.fresh_image);
  EXPECT_EQ(s.last_frame_at, r.now);
}

TEST(RemoteVideo, CollectsFragmentsPerFrameWhateverTheirOrder) {
  // Every frame a keyframe, large enough for three fragments or more.
  const auto frames = vp8_stream(12, 0, 3'000'000, true);
  // The cases below read fragment indexes up to 2 of frame 9, so fewer than three fragments would
  // be read past the end.
  ASSERT_GE(frames[9].fragments.size(), 3u);
  ASSERT_GE(frames[10].fragments.size(), 3u);
  ASSERT_GE(frames[8].fragments.size(), 2u);

  struct Step {
    std::size_t frame;
    std::vector<std::size_t> indexes;  // empty: all, in order
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::uint32_t> last_decoded;
    // Counts frames whose fragments all came, whether or not they were then decoded. Feeding 10
    // and then 9 gives 2 here, while the last decoded number stays 10.
    std::uint64_t assembled;
    std::size_t held;  // fragments still collected
  } cases[] = {
      {"fragments 2, 0, 1", {{9, {2, 0, 1}}}, std::nullopt, 0, 3},
      {"a newer frame clears an incomplete one", {{7, {0}}, {8, {}}}, 8, 1, 0},
      {"an older complete frame is dropped", {{10, {}}, {9, {}}}, 10, 2, 0},
      {"a repeated frame is dropped", {{10, {}}, {10, {}}}, 10, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receiver for each case, since the order check depends on what was decoded before.
    Receiver r;
    FragmentOutcome last;
    for (const auto& step : c.steps) {
      const auto& fragments = frames[step.frame].fragments;
      if (step.indexes.empty())
        for (const auto& f : fragments) last = r.feed(f);
      else
        for (auto i : step.indexes) last = r.feed(fragments[i]);
    }
    // Dropping a late or repeated frame is no failure: it asks for no keyframe and leaves the
    // failure count at 0. A receiver that treated it as a loss would reset a stream that is fine.
    EXPECT_FALSE(last.keyframe_needed);
    EXPECT_EQ(r.entry().last_frame_number, c.last_decoded);
    EXPECT_EQ(r.entry().frames_assembled, c.assembled);
    EXPECT_EQ(r.entry().fragments.size(), c.held);
    EXPECT_TRUE(r.out.requests.empty());
    EXPECT_EQ(r.entry().decode_failures, 0u);
  }
  // The rest of frame 9 completes it, out of order.
  Receiver r;
  const auto& f9 = frames[9].fragments;
  // Frame 9 is a keyframe, so it can be decoded as the first frame this receiver completes. The
  // remaining fragments follow in order, and the last one triggers decoding.
  for (std::size_t i : {2, 0, 1}) r.feed(f9[i]);
  for (std::size_t i = 3; i < f9.size(); ++i) r.feed(f9[i]);
  EXPECT_EQ(r.entry().last_frame_number, 9u);
  // The bound is lower than the 30 dB used for plain bars, because fine noise loses more in lossy
  // coding.
  EXPECT_GE(psnr(*r.entry().image, frames[9].canvas), 20.0);
}

TEST(RemoteVideo, AMissingReferenceResetsAndAsksForAKeyframeAtMostEvery750Ms) {
  const auto frames = vp8_stream(40);  // keyframes at 0 and 30
  Receiver r;
  for (std::size_t i = 0; i <= 10; ++i) r.feed_frame(frames[i]);
  // Frame 12 is a delta whose reference (11) never came.
  auto outcome = r.feed_frame(frames[12]);
  EXPECT_TRUE(outcome.keyframe_needed);
  EXPECT_TRUE(r.entry().awaiting_keyframe);
  // The failed delta takes the decoder and the last frame number with it. From here each delta
  // lacks its reference until a keyframe starts the stream anew.
  EXPECT_FALSE(r.entry().last_frame_number);
  EXPECT_FALSE(r.entry().decoder);
  EXPECT_EQ(r.entry().decode_failures, 1u);
  // Nothing has been requested for this stream yet, so the first request goes out at once.
  EXPECT_TRUE(r.remote.request_keyframe_if_due(r.call, r.peer, r.stream, false, r.now, r.out));
  // More deltas fail too; the next request waits for 750 ms.
  struct Step {
    // Added to the running clock, not counted from the first request. The steps land at 100, 749,
    // 750 and 550 ms: the first two are too early, the third is exactly due, and the fourth lies
    // before the request just sent, which must not count as a long wait.
    SteadyTime::duration after;
    std::size_t frame;
    bool requested;
  } steps[] = {{100ms, 13, false}, {649ms, 14, false}, {1ms, 15, true}, {-200ms, 16, false}};
  for (const auto& step : steps) {
    r.now += step.after;
    // The need for a keyframe is reported on every failed frame; holding back the requests is left
    // to `request_keyframe_if_due`.
    EXPECT_TRUE(r.feed_frame(frames[step.frame]).keyframe_needed);
    EXPECT_EQ(r.remote.request_keyframe_if_due(r.call, r.peer, r.stream, false, r.now, r.out),
              step.requested)
        << step.frame;
  }
  // One request at the start and one at 750 ms; the calls that returned false sent nothing.
  ASSERT_EQ(r.out.requests.size(), 2u);
  EXPECT_EQ(r.out.requests[0].stream_id, r.stream);
  EXPECT_EQ(r.out.requests[0].target, r.call);
  EXPECT_FALSE(r.out.requests[0].screen);
  EXPECT_EQ(r.entry().keyframe_requests, 2u);
  // The keyframe at 30 decodes after the gap and clears the wait; 31 follows it.
  EXPECT_FALSE(r.feed_frame(frames[30]).keyframe_needed);
  EXPECT_FALSE(r.entry().awaiting_keyframe);
  EXPECT_TRUE(r.entry().last_was_keyframe);
  // Frame 31 refers to 30, so it decodes only if the keyframe restored the last frame number along
  // with the decoder.
  EXPECT_FALSE(r.feed_frame(frames[31]).keyframe_needed);
  EXPECT_EQ(r.entry().last_frame_number, 31u);
  EXPECT_GE(psnr(*r.entry().image, frames[31].canvas), 30.0);
  // No entry, no request.
  EXPECT_FALSE(
      r.remote.request_keyframe_if_due(r.call, peer_id(9), r.stream, false, r.now + 1h, r.out));
}

TEST(RemoteVideo, ANewStreamIdOrCodecResetsTheEntryAndReleasesItsTexture) {
  const auto frames = vp8_stream(3);
  Receiver r;
  for (const auto& f : frames) r.feed_frame(f);
  // No window uploads pictures here, so the test sets a handle by hand to see whether it is given
  // back.
  r.entry().texture = 41;
  StreamId other{};
  other[0] = 1;
  // A known peer with another stream id keeps its label but starts over: the counters, image and
  // frame number of the old stream must not judge frames of the new one.
  EXPECT_EQ(r.remote.ensure(r.peer, other, 1, false), "07070707");
  const auto& s = r.entry();
  EXPECT_EQ(s.stream_id, other);
  EXPECT_FALSE(s.image);
  EXPECT_FALSE(s.last_frame_number);
  EXPECT_EQ(s.frames_assembled, 0u);
  EXPECT_TRUE(s.awaiting_keyframe);
  EXPECT_FALSE(s.texture);
  // Exactly one release. A second for the same handle could free a texture the window has since
  // handed out again.
  EXPECT_EQ(r.released, std::vector<TextureHandle>{41});
  // The same id and codec change nothing.
  r.entry().texture = 42;
  r.remote.ensure(r.peer, other, 1, false);
  EXPECT_TRUE(r.entry().texture);
  // Removal gives the label back and the texture to the window; the screen map is apart.
  r.remote.ensure(r.peer, other, 1, true);
  EXPECT_EQ(r.remote.remove(r.peer, false), std::optional<std::string>("07070707"));
  EXPECT_EQ(r.released, (std::vector<TextureHandle>{41, 42}));
  // A second removal finds no entry and returns nothing, so callers can tell a real removal from a
  // repeated one.
  EXPECT_FALSE(r.remote.remove(r.peer, false));
  EXPECT_TRUE(r.remote.find(r.peer, true));
}

TEST(RemoteVideo, LabelsAreDisplayNamesCutAtAWholeCharacter) {
  struct Case {
    std::optional<std::string> name;
    std::string label;
  } cases[] = {
      {std::nullopt, "05050505"},
      {"Ann", "Ann"},
      {"exactly sixteen!", "exactly sixteen!"},
      {"a name of twenty bytes", "a name of twenty"},
      {"fifteen bytes!!é", "fifteen bytes!!"},  // é would end at byte 17
      {"日本語の名前です", "日本語の名"},       // 3-byte characters: 15 bytes
  };
  for (const auto& c : cases) {
    RemoteVideo remote([&](const PeerId&) { return c.name; });
    EXPECT_EQ(remote.ensure(peer_id(5), StreamId{}, 1, false), c.label);
    // The limit is in UTF-8 bytes, not characters. A sixth 3-byte character would end at byte 18,
    // so only five fit, and a cut inside it would leave an invalid string.
    EXPECT_LE(c.label.size(), 16u);
  }
}

// Canvas-sized payloads in the raw branch, and the lossless planar branch (codec 3).
TEST(RemoteVideo, RawAndPlanarFramesDecode) {
  auto bgra = moving_bars(320, 240, 5);
  // Slices a payload into fragments of at most 1200 bytes, the last one shorter if need be. The
  // 320 x 240 canvas has 307200 bytes and makes exactly 256.
  auto cut = [](const core::Bytes& data, std::uint32_t number, std::uint32_t w, std::uint32_t h,
                bool key, std::uint8_t codec) {
    std::vector<ReceivedFragment> out;
    // Rounds up, and gives an empty payload one empty fragment so that a frame still arrives.
    const std::size_t count = std::max<std::size_t>(1, (data.size() + 1199) / 1200);
    for (std::size_t i = 0; i < count; ++i) {
      const auto begin =
          data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i * 1200));
      const auto end =
          data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i * 1200 + 1200));
      out.push_back({number, w, h, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                     5, key, codec, core::Bytes(begin, end)});
    }
    return out;
  };
  {
    SCOPED_TRACE("raw BGRA without a size");
    Receiver r;
    // With 0 x 0 declared, the size has to come from the payload length: 307200 = 320 x 240 x 4.
    for (auto& f : cut(bgra, 1, 0, 0, true, 0)) r.feed(std::move(f));
    ASSERT_TRUE(r.entry().image);
    EXPECT_EQ(r.entry().width, 320u);
    EXPECT_EQ(r.entry().height, 240u);
    // Raw pixels are not recoded, so the picture must be identical; with no error at all the ratio
    // is infinite.
    EXPECT_TRUE(std::isinf(psnr(*r.entry().image, bgra)));
  }
  {
    SCOPED_TRACE("raw of a length matching no size");
    Receiver r;
    FragmentOutcome last;
    for (auto& f : cut(core::Bytes(1000), 1, 0, 0, true, 0)) last = r.feed(std::move(f));
    // A raw frame that cannot be read takes the same way out as a broken VP8 frame: a counted
    // failure and a wish for a keyframe.
    EXPECT_TRUE(last.keyframe_needed);
    EXPECT_EQ(r.entry().decode_failures, 1u);
  }
  {
    SCOPED_TRACE("planar keyframe and delta");
    Receiver r;
    auto key = encode_planar_frame(bgra, 320, 240, nullptr, true);
    const auto next_canvas = moving_bars(320, 240, 6);
    // The delta is made against the planes the encoder kept from the keyframe, not against the
    // BGRA picture.
    auto delta = encode_planar_frame(next_canvas, 320, 240, &key.planar, false);
    for (auto& f : cut(key.code, 1, 320, 240, true, 3)) r.feed(std::move(f));
    ASSERT_TRUE(r.entry().image);
    EXPECT_GE(psnr(*r.entry().image, bgra), 30.0);
    // The receiver must hold exactly the encoder's planes, as the next delta is applied to them
    // and any difference would carry on into later frames. The picture itself is held only to 30
    // dB.
    EXPECT_EQ(r.entry().previous_planar, key.planar);
    FragmentOutcome last;
    for (auto& f : cut(delta.code, 2, 320, 240, false, 3)) last = r.feed(std::move(f));
    EXPECT_FALSE(last.keyframe_needed);
    EXPECT_EQ(r.entry().last_frame_number, 2u);
    EXPECT_EQ(r.entry().previous_planar, delta.planar);
    EXPECT_GE(psnr(*r.entry().image, next_canvas), 30.0);
    // The same picture again is a delta of zero runs and shows the same.
    auto same = encode_planar_frame(next_canvas, 320, 240, &delta.planar, false);
    for (auto& f : cut(same.code, 3, 320, 240, false, 3)) last = r.feed(std::move(f));
    EXPECT_EQ(r.entry().last_frame_number, 3u);
    EXPECT_EQ(r.entry().previous_planar, delta.planar);
  }
}

// Memory of this process that is actually in RAM. The second number in statm counts resident
// pages, so it is multiplied by the page size. If the file cannot be read, the result is 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(RemoteVideo, MalformedFragmentsAreDroppedAndNothingGrows) {
  vovere::testing::LogCapture log("vovere_media::video");
  // Well formed apart from the index and count a case passes in. No case here completes a frame,
  // so the meaningless payload never gets to a decoder.
  auto fragment = [](std::uint16_t index, std::uint16_t count, std::uint32_t number = 1) {
    return ReceivedFragment{number, 320, 240, index, count, 0, true, 1, core::Bytes(10, 1)};
  };
  // In the changing count case the first fragment fixes the count at 3. Then (1, 4) disagrees with
  // it and (2, 2) has an index equal to its own count, so one fragment is held and two are
  // dropped.
  struct Case {
    const char* name;
    std::vector<ReceivedFragment> fragments;
    std::size_t held;
    std::size_t dropped;
  } cases[] = {
      {"count 0", {fragment(0, 0)}, 0, 1},
      {"index at count", {fragment(2, 2)}, 0, 1},
      {"count 8193", {fragment(0, 8193)}, 0, 1},
      {"count 8192 is taken", {fragment(8191, 8192)}, 1, 0},
      {"a changing count", {fragment(0, 3), fragment(1, 4), fragment(2, 2)}, 1, 2},
      {"a repeated index", {fragment(1, 3), fragment(1, 3)}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    // The capture spans all cases, so each case counts only the lines added after this point.
    const auto before = log.lines().size();
    for (const auto& f : c.fragments) EXPECT_FALSE(r.feed(f).keyframe_needed);
    // A frame whose first fragment is malformed may leave no entry, so null counts as nothing
    // held.
    auto* s = r.remote.find(r.peer, false);
    EXPECT_EQ(s ? s->fragments.size() : 0u, c.held);
    std::size_t dropped = 0;
    const auto lines = log.lines();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].starts_with("debug dropping malformed video fragment")) ++dropped;
    EXPECT_EQ(dropped, c.dropped);
  }
  EXPECT_NE(log.lines().back().find("frame=1 index=1 count=3"), std::string::npos)
      << log.lines().back();
  // A fragment beyond 1200 bytes cannot be part of any frame.
  Receiver r;
  auto big = fragment(0, 1);
  // One byte over the limit. With a count of 1 the fragment would otherwise complete a frame, yet
  // it must not even create an entry.
  big.payload.resize(1201);
  r.feed(big);
  EXPECT_FALSE(r.remote.find(r.peer, false));

  // 100,000 copies of the first fragment of a two-fragment frame keep one.
  Receiver flood;
  // A repeated index is refused, so what is held is bounded by the frame's count and not by how
  // much a sender transmits.
  for (int i = 0; i < 100'000; ++i) flood.feed(fragment(0, 2));
  EXPECT_EQ(flood.entry().fragments.size(), 1u);
  EXPECT_EQ(flood.entry().frames_assembled, 0u);
}

TEST(RemoteVideo, OversizedPicturesAreRefusedBeforeTheyAreMade) {
  // A real VP8 keyframe whose header declares 16383 x 16383.
  auto frames = vp8_stream(1);
  core::Bytes key;
  for (const auto& f : frames[0].fragments) core::append(key, f.payload);
  ASSERT_GE(key.size(), 10u);
  // In a VP8 keyframe the width and height follow the frame tag and start code, each as 14 bits,
  // low byte first, with two scale bits on top. FF 3F reads as 0x3FFF = 16383 with no scaling. The
  // fragments still say 320 x 240, so the limit has to be applied to the bitstream's own size too.
  key[6] = 0xFF, key[7] = 0x3F, key[8] = 0xFF, key[9] = 0x3F;
  // Slices like the helper in the raw and planar test, but always as keyframe number 1, so no case
  // can fail for want of a reference.
  auto cut_into = [](const core::Bytes& data, std::uint32_t w, std::uint32_t h,
                     std::uint8_t codec) {
    std::vector<ReceivedFragment> out;
    const std::size_t count = std::max<std::size_t>(1, (data.size() + 1199) / 1200);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = std::min(data.size(), i * 1200),
                        end = std::min(data.size(), at + 1200);
      out.push_back({1, w, h, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count), 0,
                     true, codec,
                     core::Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(end))});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<ReceivedFragment> fragments;
    std::string error;
  } cases[] = {
      {"VP8 header of 16383 x 16383", cut_into(key, 320, 240, 1),
       "video frame 16383x16383 exceeds the size limit"},
      // 65536 x 16384 x 4 is 0 in 32 bits, matching an empty payload.
      {"raw BGRA whose product wraps", cut_into({}, 65536, 16384, 0),
       "video frame 65536x16384 exceeds the size limit"},
      // 4 x 715827883 x 3 is 4 in 32 bits: an NV21 picture of 2 bytes.
      {"raw NV21 whose product wraps", cut_into(core::Bytes(2), 4, 715827883, 0),
       "video frame 4x715827883 exceeds the size limit"},
      {"planar beyond the limit", cut_into(core::Bytes{255, 0}, 4097, 2, 3),
       "video frame 4097x2 exceeds the size limit"},
      {"raw of too many pixels", cut_into(core::Bytes(8), 4096, 4096, 0),
       "video frame 4096x4096 exceeds the size limit"},
  };
  vovere::testing::LogCapture log("vovere_media::video");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    const auto before = resident_bytes();
    FragmentOutcome last;
    for (const auto& f : c.fragments) last = r.feed(f);
    // A picture of 16383 x 16383 at 4 bytes a pixel takes about 1 GB, far above the 64 MiB allowed
    // here. Passing means the refusal came before the pixels were written.
    EXPECT_LT(resident_bytes(), before + (64u << 20));
    EXPECT_TRUE(last.keyframe_needed);
    EXPECT_EQ(r.entry().decode_failures, 1u);
    EXPECT_FALSE(r.entry().image);
    EXPECT_TRUE(r.entry().awaiting_keyframe);
    EXPECT_NE(log.lines().back().find(c.error), std::string::npos) << log.lines().back();
  }
  EXPECT_TRUE(video_size_allowed(3840, 2160));
  // The area limit lies at 3840 x 2160 = 8294400 pixels, and 4096 x 2025 is the same number. One
  // more row exceeds it, and a side of 4097 is refused however small the area.
  EXPECT_TRUE(video_size_allowed(4096, 2025));
  EXPECT_FALSE(video_size_allowed(4096, 2026));
  EXPECT_FALSE(video_size_allowed(4097, 1));
}

TEST(RemoteVideo, ClearingAndRemovingAPeerReleasesBothKinds) {
  Receiver r;
  r.remote.ensure(r.peer, r.stream, 1, false);
  r.remote.ensure(r.peer, r.stream, 1, true);
  // A second peer that must outlive the removal of the first.
  r.remote.ensure(peer_id(8), r.stream, 1, true);
  r.entry(false).texture = 1;
  r.entry(true).texture = 2;
  r.remote.find(peer_id(8), true)->texture = 3;
  r.remote.remove_peer(r.peer);
  // The camera's texture comes before the screen's, and peer 8 keeps its own until everything is
  // cleared.
  EXPECT_EQ(r.released, (std::vector<TextureHandle>{1, 2}));
  EXPECT_FALSE(r.remote.find(r.peer, true));
  r.remote.clear();
  EXPECT_EQ(r.released, (std::vector<TextureHandle>{1, 2, 3}));
  EXPECT_TRUE(r.remote.streams(true).empty());
}

TEST(RemoteVideo, AKeyframeRequestCountsOnlyForAKnownStream) {
  Receiver r;
  // Sending directly does not depend on an entry: the request goes out although the stream is
  // unknown. `request_keyframe_if_due` differs, as it sends nothing then.
  r.remote.send_keyframe_request(r.call, r.peer, r.stream, true, r.now, r.out);
  EXPECT_EQ(r.out.requests.size(), 1u);
  EXPECT_TRUE(r.out.requests[0].screen);
  r.remote.ensure(r.peer, r.stream, 1, true);
  r.remote.send_keyframe_request(r.call, r.peer, r.stream, true, r.now, r.out);
  // Two requests have gone out by now, but the entry existed only for the second, so it counts
  // one.
  EXPECT_EQ(r.entry(true).keyframe_requests, 1u);
  EXPECT_EQ(r.entry(true).last_request_at, r.now);
}

}  // namespace
}  // namespace vovere::media
