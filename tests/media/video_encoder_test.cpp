// The encoders on real libvpx, the keyframe rule, fragments, and the lossless planar format.
#include <algorithm>

#include <gtest/gtest.h>

#include "media/encoder.hpp"
#include "media/local_stream.hpp"
#include "media/vpx.hpp"
#include "support/log_capture.hpp"
#include "video_picture.hpp"

namespace vovere::media {
namespace {

using testing::moving_bars;
using testing::psnr;

// Records a failure and gives null, because a gtest ASSERT cannot leave a function that returns a
// value. A caller that goes on must check the pointer first.
std::unique_ptr<VpxEncoder> vp8(const VideoEncoderConfig& config) {
  auto made = VpxEncoder::create(config);
  EXPECT_TRUE(made) << made.error();
  return made ? std::move(*made) : nullptr;
}

TEST(VideoEncoder, RoundTripsAMovingPictureAboveThirtyDecibels) {
  struct Case {
    const char* name;
    VideoEncoderConfig config;
  } cases[] = {
      {"camera 320x240", camera_stream_config()},
      {"screen 1280x720", screen_stream_config(1280, 720)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sizes come from the config, so the canvas fits what the encoder was created for;
    // another size would be refused.
    const auto w = c.config.size.width(), h = c.config.size.height();
    auto encoder = vp8(c.config);
    ASSERT_TRUE(encoder);
    auto decoder = VpxDecoder::create(1);
    ASSERT_TRUE(decoder);
    // Starts far above any quality expected here, so the first measured frame replaces it. If
    // nothing were measured it would stay high, which the count of decoded frames guards against.
    double worst = 1e9;
    int decoded = 0;
    for (std::uint32_t frame = 0; frame < 24; ++frame) {
      const auto canvas = moving_bars(w, h, frame);
      auto bytes = encoder->encode(canvas, w, h, frame == 0);
      // No bytes means the encoder gave no frame for this picture. That is allowed, and the
      // decoder simply continues from the previous one.
      if (bytes.empty()) continue;
      auto picture = decode_vpx_frame(**decoder, bytes);
      ASSERT_TRUE(picture) << picture.error();
      ASSERT_EQ(picture->width, w);
      ASSERT_EQ(picture->height, h);
      // The first frames settle the rate control.
      if (frame >= 4) worst = std::min(worst, psnr(*picture, canvas));
      ++decoded;
    }
    // 20 of 24 pictures leaves room for four that the encoder skips.
    EXPECT_GE(decoded, 20);
    EXPECT_GE(worst, 30.0);
  }
}

// Runs the stream as the pump does: the rule decides, the encoder is forced, empty results
// consume no frame number. Gives the frame numbers libvpx marked as keyframes.
std::vector<std::uint32_t> keyframes(std::uint32_t interval, std::uint32_t frames,
                                     std::optional<std::uint32_t> request_at = std::nullopt) {
  auto config = camera_stream_config();
  config.keyframe_interval = interval;
  auto encoder = vp8(config);
  auto stream = OutgoingVideoStream::create(config);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Tied to the stream's frame number, not to `i`, which runs ahead once a picture gives no
    // bytes. If the requested frame itself came out empty, the number would stand still and the
    // request be set again.
    if (request_at && stream.frame_number == *request_at) stream.keyframe_requested = true;
    // Asked before packetizing, which advances the frame number and so moves the rule on to the
    // next frame.
    const bool key = stream.next_is_keyframe();
    auto bytes = encoder->encode(moving_bars(320, 240, i), 320, 240, key);
    if (bytes.empty()) continue;
    const bool libvpx_key = encoder->last_was_keyframe();
    auto fragments = packetize_video_frame(stream, std::move(bytes));
    EXPECT_TRUE(fragments && !fragments->empty());
    // The flag on the wire is the opposite of the rule's answer: a keyframe has `delta` false.
    EXPECT_EQ(fragments->front().delta, !key);
    // Holds in both directions: libvpx obeys a forced keyframe, and it does not add one of its own
    // where the rule said no. An extra one would go out marked as a delta.
    EXPECT_EQ(libvpx_key, key) << "frame " << fragments->front().frame_number;
    if (libvpx_key) out.push_back(fragments->front().frame_number);
  }
  return out;
}

TEST(VideoEncoder, KeyframesFollowTheIntervalAndRequests) {
  // A plain interval of 30. Number 60 is the last of 61, so this also needs every picture to give
  // bytes.
  EXPECT_EQ(keyframes(30, 61), (std::vector<std::uint32_t>{0, 30, 60}));
  // The request at 40 restarts the interval: the next keyframe is 40 + 30 = 70, not 60. The
  // following one, 100, lies past the 80 frames.
  EXPECT_EQ(keyframes(30, 80, 40), (std::vector<std::uint32_t>{0, 30, 40, 70}));
  // With an interval of 0 each frame is a keyframe.
  EXPECT_EQ(keyframes(0, 5), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(VideoEncoder, AWrongCanvasGivesNothingAndAWarning) {
  auto encoder = vp8(camera_stream_config());
  const auto good = moving_bars(320, 240, 0);
  // The first canvas is right for its own size but not for the encoder's. The second has the right
  // size but lacks one pixel: 320 x 240 x 4 = 307200 bytes, less 4.
  struct Case {
    const char* name;
    core::Bytes canvas;
    std::uint32_t w, h;
    std::string warning;
  } cases[] = {
      {"other size", moving_bars(640, 480, 0), 640, 480, "encoder expected 320x240, got 640x480"},
      {"short canvas", core::Bytes(good.begin(), good.end() - 4), 320, 240,
       "expected 307200 BGRA bytes, got 307196"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so the single expected line cannot be one left by the case before.
    vovere::testing::LogCapture log("vovere_media::encoder");
    EXPECT_TRUE(encoder->encode(c.canvas, c.w, c.h, true).empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning " + c.warning + " codec=Vp8");
  }
  // A refused canvas leaves the encoder usable: the same one still encodes a good picture.
  EXPECT_FALSE(encoder->encode(good, 320, 240, true).empty());
}

TEST(VideoEncoder, CreationRefusesWhatCannotBeSent) {
  // Each row breaks one rule and is valid otherwise, so the error text shows which check refused
  // it.
  struct Case {
    const char* name;
    VideoEncoderConfig config;
    std::string error;
  } cases[] = {
      {"vp9",
       {VideoSizePreset{}, 12, 350000, 30, VideoCodec::Vp9},
       "Vp9 is disabled in the production VP8-only media path"},
      {"av1",
       {VideoSizePreset{}, 12, 350000, 30, VideoCodec::Av1},
       "Av1 is disabled in the production VP8-only media path"},
      {"zero width",
       {VideoSizePreset::custom(0, 240), 12, 350000, 30, VideoCodec::Vp8},
       "video encoder resolution must be non-zero"},
      {"odd height",
       {VideoSizePreset::custom(320, 241), 12, 350000, 30, VideoCodec::Vp8},
       "libvpx requires even video dimensions, got 320x241"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vovere::testing::LogCapture log("vovere_media::encoder");
    auto made = create_video_encoder(c.config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
    // Only the VP8 rows reach the warning about libvpx; a disabled codec is refused through the
    // error alone.
    if (c.config.codec == VideoCodec::Vp8) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0], "warning libvpx Vp8 encoder unavailable: " + c.error);
    }
  }
  // The raw encoder is created even with a bitrate of 0 and hands back its input unchanged. It
  // does not check the size either: three bytes pass as a 9x9 picture.
  auto raw = create_video_encoder({VideoSizePreset{}, 12, 0, 30, VideoCodec::Raw});
  ASSERT_TRUE(raw);
  EXPECT_FALSE((*raw)->is_vpx());
  EXPECT_EQ((*raw)->tag_byte(), 75);
  EXPECT_EQ((*raw)->encode(core::Bytes{1, 2, 3}, 9, 9, false), (core::Bytes{1, 2, 3}));
  auto vpx = create_video_encoder(camera_stream_config());
  ASSERT_TRUE(vpx);
  EXPECT_TRUE((*vpx)->is_vpx());
  EXPECT_EQ((*vpx)->tag_byte(), 63);
}

TEST(VideoEncoder, FramesAreCutIntoFragmentsOfTwelveHundredBytes) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> pieces;
  } cases[] = {{1200, {1200}}, {1201, {1200, 1}}, {0, {}}, {3000, {1200, 1200, 600}}};
  // One stream for all cases, so frame numbers run on from case to case and are compared with
  // `number`.
  auto stream = OutgoingVideoStream::create(camera_stream_config());
  std::uint32_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    core::Bytes encoded(c.bytes);
    // The pattern repeats after 256 bytes, and 1200 is no multiple of that. The second piece
    // starts with 240 instead of 0, so swapped or repeated pieces would spoil the joined bytes.
    for (std::size_t i = 0; i < encoded.size(); ++i) encoded[i] = static_cast<std::uint8_t>(i * 13);
    // Passed as a copy, since the original is needed for the comparison with the joined pieces.
    auto fragments = packetize_video_frame(stream, encoded);
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), c.pieces.size());
    core::Bytes joined;
    for (std::size_t i = 0; i < fragments->size(); ++i) {
      const auto& f = (*fragments)[i];
      EXPECT_EQ(f.payload.size(), c.pieces[i]);
      EXPECT_EQ(f.index, i);
      EXPECT_EQ(f.count, c.pieces.size());
      EXPECT_EQ(f.frame_number, number);
      EXPECT_EQ(f.stream_id, stream.stream_id);
      EXPECT_EQ(f.width, 320u);
      EXPECT_EQ(f.height, 240u);
      EXPECT_EQ(f.codec, 1);
      EXPECT_EQ(f.timestamp, 0u);
      core::append(joined, f.payload);
    }
    EXPECT_EQ(joined, encoded);
    // Even an empty frame takes its number.
    EXPECT_EQ(stream.frame_number, ++number);
  }
  stream.sending = false;
  // A stream that is not sending refuses the frame and uses up no number.
  EXPECT_FALSE(packetize_video_frame(stream, core::Bytes(10)));
  EXPECT_EQ(stream.frame_number, number);
}

TEST(VideoEncoder, IdenticalPlanarFramesGiveAZeroDelta) {
  const auto canvas = moving_bars(64, 48, 3);
  auto key = encode_planar_frame(canvas, 64, 48, nullptr, false);
  // 64 x 48 = 3072 luma bytes and two chroma planes of 768 make 4608.
  EXPECT_EQ(key.planar.size(), 64u * 48 * 3 / 2);
  EXPECT_EQ(run_length_decode(key.code, key.planar.size()), key.planar);
  // The previous planar picture turns this into a delta. With the same canvas, every difference is
  // 0.
  auto delta = encode_planar_frame(canvas, 64, 48, &key.planar, false);
  ASSERT_FALSE(delta.code.empty());
  // The code is a list of pairs, count then value, so the values sit at the odd places; the counts
  // before them are not 0.
  for (std::size_t i = 0; i < delta.code.size(); i += 2) EXPECT_EQ(delta.code[i + 1], 0) << i;
  // A forced keyframe codes the frame itself.
  EXPECT_EQ(encode_planar_frame(canvas, 64, 48, &key.planar, true).code, key.code);
}

}  // namespace
}  // namespace vovere::media
