// Fitting source pictures into canvases, turning them upright, and the pixel conversions.
#include <cmath>

#include <gtest/gtest.h>

#include "media/capture.hpp"
#include "media/video_convert.hpp"

namespace vovere::media {
namespace {

// The fields stand in the byte order of the canvases: blue, green, red, alpha.
struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

// A packed picture whose pixel (x, y) is given by `pixel`.
template <typename F>
Canvas picture(std::uint32_t w, std::uint32_t h, F pixel, std::size_t stride = 0,
               std::uint8_t pad = 0) {
  // A stride of 0 asks for packed rows of four bytes per pixel.
  if (stride == 0) stride = w * 4u;
  // The whole buffer is filled with `pad` first and the pixels are written over it, so what
  // remains of `pad` is just the row padding.
  Canvas out(stride * h, pad);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Bgra p = pixel(x, y);
      std::uint8_t* at = out.data() + y * stride + x * 4;
      at[0] = p.b, at[1] = p.g, at[2] = p.r, at[3] = p.a;
    }
  return out;
}

// Assumes packed rows, as the fitter's canvases have. On a padded picture it would read the wrong
// pixel below the first row.
Bgra at(const Canvas& c, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = c.data() + (static_cast<std::size_t>(y) * w + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr Bgra kBlack{0, 0, 0, 255};
// Three different colour values, so swapped channels would not go unnoticed.
constexpr Bgra kTeal{200, 120, 10, 255};

TEST(VideoFit, RefusesBadSourcesWithTheirTexts) {
  const Canvas four_by_two(4 * 4 * 2, 0);
  // A 4x2 picture needs rows of 16 bytes and 32 bytes in all, and each row breaks one condition.
  // With a stride of 20 the last row's padding counts too, hence 40. The last one multiplies 2^40
  // by nearly 2^32, which no 64-bit size can hold.
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t stride, length;
    std::string text;
  } cases[] = {
      {"no width", 0, 2, 16, 32, "Frame capture failed: screen capture returned an empty frame"},
      {"no height", 4, 0, 16, 32, "Frame capture failed: screen capture returned an empty frame"},
      {"stride under a row", 4, 2, 15, 32,
       "Frame capture failed: screen capture stride 15 is smaller than packed row 16"},
      {"short buffer", 4, 2, 16, 31,
       "Frame capture failed: screen capture buffer too short: got 31, need 32"},
      {"padded rows need the padding", 4, 2, 20, 32,
       "Frame capture failed: screen capture buffer too short: got 32, need 40"},
      {"stride times height overflows", 4, 0xFFFFFFFFu, std::size_t{1} << 40, 32,
       "Frame capture failed: screen capture buffer overflowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas buffer(std::max<std::size_t>(c.length, 1));
    // The span carries the length under test, so the fitter must judge by that and not by what the
    // picture would need.
    auto fitted = fit_frame_into_canvas(std::span(buffer.data(), c.length), c.w, c.h, c.stride,
                                        VideoSizePreset{});
    ASSERT_FALSE(fitted);
    EXPECT_EQ(fitted.error().kind, CaptureError::Kind::Capture);
    EXPECT_EQ(fitted.error().display(), c.text);
  }
}

// Where the picture lands and where the black bands are.
TEST(VideoFit, KeepsTheAspectCentredWithBlackBands) {
  // The smaller of the two ratios sets the scale. For 1280x1024 in 1280x720 that is 720/1024,
  // giving 900 x 720 and bands of (1280 - 900) / 2 = 190. For one pixel in 4x2 it is 2, giving a
  // 2x2 square with one column free on either side.
  struct Case {
    const char* name;
    std::uint32_t w, h;
    VideoSizePreset preset;
    std::uint32_t left, top, pw, ph;  // the picture inside the canvas
  } cases[] = {
      {"1920x1080 fills 1280x720", 1920, 1080, VideoSizePreset{VideoSizePreset::Kind::Hd}, 0, 0,
       1280, 720},
      {"1280x1024 in 1280x720: 190 px bands", 1280, 1024,
       VideoSizePreset{VideoSizePreset::Kind::Hd}, 190, 0, 900, 720},
      {"640x480 into 320x240", 640, 480, VideoSizePreset{}, 0, 0, 320, 240},
      {"1280x720 in 320x240: bands above and below", 1280, 720, VideoSizePreset{}, 0, 30, 320, 180},
      {"a tall picture", 100, 400, VideoSizePreset::custom(200, 200), 75, 0, 50, 200},
      {"one pixel into a canvas", 1, 1, VideoSizePreset::custom(4, 2), 1, 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One colour throughout, so averaging cannot change it and any other value marks a misplaced
    // edge.
    const auto src = picture(c.w, c.h, [](auto, auto) { return kTeal; });
    auto fitted = fit_frame_into_canvas(src, c.w, c.h, c.w * 4u, c.preset);
    ASSERT_TRUE(fitted) << fitted.error().display();
    const std::uint32_t tw = c.preset.width(), th = c.preset.height();
    ASSERT_EQ(fitted->size(), std::size_t{tw} * th * 4);
    for (std::uint32_t y = 0; y < th; ++y)
      for (std::uint32_t x = 0; x < tw; ++x) {
        const bool inside = x >= c.left && x < c.left + c.pw && y >= c.top && y < c.top + c.ph;
        // An ASSERT, so a shifted picture stops at its first wrong pixel and does not report
        // thousands of them.
        ASSERT_EQ(at(*fitted, tw, x, y), inside ? kTeal : kBlack) << x << "," << y;
      }
  }
}

TEST(VideoFit, EnlargesSmallPicturesByRepeatingPixels) {
  // The value depends on the position, so a pixel taken from a neighbour shows up.
  auto pixel = [](std::uint32_t x, std::uint32_t y) {
    return Bgra{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 3),
                static_cast<std::uint8_t>(x ^ y), 255};
  };
  const auto src = picture(160, 120, pixel);
  auto fitted = fit_frame_into_canvas(src, 160, 120, 640, VideoSizePreset{});
  ASSERT_TRUE(fitted);
  // The scale is exactly 2 both ways, so each source pixel covers a 2x2 block: canvas pixel (5, 3)
  // must equal source pixel (2, 1).
  for (std::uint32_t y = 0; y < 240; ++y)
    for (std::uint32_t x = 0; x < 320; ++x) ASSERT_EQ(at(*fitted, 320, x, y), pixel(x / 2, y / 2));
}

TEST(VideoFit, PaddedRowsReadLikePackedOnes) {
  auto pixel = [](std::uint32_t x, std::uint32_t y) {
    return Bgra{static_cast<std::uint8_t>(x * 40), static_cast<std::uint8_t>(y * 50), 9, 255};
  };
  const auto packed = picture(6, 4, pixel);
  // Twelve bytes of 0xEE follow each row, making the stride 36. If any of them were read as
  // pixels, the averages would differ from those of the packed picture.
  const auto padded = picture(6, 4, pixel, 6 * 4 + 12, 0xEE);
  const auto preset = VideoSizePreset::custom(3, 2);
  auto a = fit_frame_into_canvas(packed, 6, 4, 24, preset);
  auto b = fit_frame_into_canvas(padded, 6, 4, 36, preset);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(VideoFit, AveragesEveryChannelRoundingHalfUp) {
  // Two source pixels per canvas pixel: sums 1 + 2 round up, alpha 0 and 255 give 128.
  const Canvas src{1, 10, 0, 0, 2, 20, 255, 255};
  auto fitted = fit_frame_into_canvas(src, 2, 1, 8, VideoSizePreset::custom(1, 1));
  ASSERT_TRUE(fitted);
  // Blue is 1.5 and becomes 2, green is exactly 15, and red and alpha are 127.5 and become 128.
  // Alpha is averaged like a colour here.
  EXPECT_EQ(at(*fitted, 1, 0, 0), (Bgra{2, 15, 128, 128}));
  // An opaque source's alpha is not read: as if it were 255, in both the shrinking and the
  // enlarging filter.
  for (auto preset : {VideoSizePreset::custom(1, 1), VideoSizePreset::custom(4, 2)}) {
    // The last argument declares the source opaque; the one before it is for bottom-up rows and
    // stays off.
    auto opaque = fit_frame_into_canvas(src, 2, 1, 8, preset, false, true);
    Canvas forced = src;
    // Bytes 3 and 7 are the alphas of the two pixels. This gives the expected result by the
    // ordinary path.
    forced[3] = forced[7] = 255;
    auto expected = fit_frame_into_canvas(forced, 2, 1, 8, preset);
    ASSERT_TRUE(opaque && expected);
    EXPECT_EQ(*opaque, *expected);
  }
}

// The shrinking filter against the plain definition on an odd ratio.
TEST(VideoFit, ShrinkingMatchesTheCellAverages) {
  // Neither side divides evenly into the fitted picture, so cells are two or three pixels wide and
  // high, and a mistake in rounding their edges shows.
  const std::uint32_t w = 97, h = 61;
  auto pixel = [](std::uint32_t x, std::uint32_t y) {
    return Bgra{static_cast<std::uint8_t>(x * 13 + y * 7), static_cast<std::uint8_t>(x * y),
                static_cast<std::uint8_t>(255 - x), static_cast<std::uint8_t>(y * 4)};
  };
  const auto src = picture(w, h, pixel);
  auto fitted = fit_frame_into_canvas(src, w, h, w * 4u, VideoSizePreset::custom(40, 40));
  ASSERT_TRUE(fitted);
  // scale 40/97: a 40 x 25 picture (61 x 40 / 97 = 25.15), 7 rows of border above.
  for (std::uint32_t i = 0; i < 25; ++i)
    for (std::uint32_t j = 0; j < 40; ++j) {
      // Each cell ends where the next begins, so every source pixel counts once. Column 0 averages
      // source columns 0 and 1; column 2 runs from 194 / 40 = 4 up to 291 / 40 = 7 and averages
      // columns 4, 5 and 6.
      const std::uint32_t c0 = j * w / 40, c1 = (j + 1) * w / 40;
      const std::uint32_t r0 = i * h / 25, r1 = (i + 1) * h / 25;
      std::uint32_t sum[4] = {};
      for (std::uint32_t y = r0; y < r1; ++y)
        for (std::uint32_t x = c0; x < c1; ++x) {
          const auto p = pixel(x, y);
          sum[0] += p.b, sum[1] += p.g, sum[2] += p.r, sum[3] += p.a;
        }
      const std::uint32_t n = (r1 - r0) * (c1 - c0);
      // Adding half the count before dividing rounds halves up: a sum of 15 over 6 pixels is 2.5
      // and gives (15 + 3) / 6 = 3.
      auto avg = [&](int c) { return static_cast<std::uint8_t>((sum[c] + n / 2) / n); };
      // The picture fills the full width, so only the rows are shifted: (40 - 25) / 2 = 7.
      ASSERT_EQ(at(*fitted, 40, j, 7 + i), (Bgra{avg(0), avg(1), avg(2), avg(3)})) << j << "," << i;
    }
}

TEST(VideoFit, AnEmptyCustomCanvasIsNotAnError) {
  const auto src = picture(4, 4, [](auto, auto) { return kTeal; });
  // A canvas without width or height has no pixels to fill, so the result is a success with no
  // bytes. An empty source, in contrast, is refused.
  for (auto preset : {VideoSizePreset::custom(0, 10), VideoSizePreset::custom(10, 0)}) {
    auto fitted = fit_frame_into_canvas(src, 4, 4, 16, preset);
    ASSERT_TRUE(fitted);
    EXPECT_TRUE(fitted->empty());
  }
}

// A 3 x 2 picture numbered 1..6 row by row.
//   1 2 3
//   4 5 6
Canvas numbered() {
  return picture(3, 2, [](std::uint32_t x, std::uint32_t y) {
    // The number goes into blue alone: x = 2, y = 1 gives 1 + 2 + 3 = 6.
    return Bgra{static_cast<std::uint8_t>(1 + x + 3 * y), 0, 0, 255};
  });
}
std::vector<int> numbers(const Canvas& c) {
  std::vector<int> out;
  // Reads the first byte of each pixel, the one `numbered` fills, so it must be given packed rows.
  for (std::size_t i = 0; i < c.size(); i += 4) out.push_back(c[i]);
  return out;
}

TEST(VideoFit, TurnsAndBottomUpRowsComeOutUpright) {
  // The rows list the picture after turning. A quarter turn clockwise brings the left column, read
  // upwards, to the top: 4 1, then 5 2, then 6 3. Quarter and three-quarter turns also swap width
  // and height.
  struct Case {
    const char* name;
    FrameTurn turn;
    std::uint32_t w, h;
    std::vector<int> rows;
  } cases[] = {
      {"none", FrameTurn::None, 3, 2, {1, 2, 3, 4, 5, 6}},
      {"quarter clockwise", FrameTurn::Cw90, 2, 3, {4, 1, 5, 2, 6, 3}},
      {"half", FrameTurn::Cw180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {"three quarters", FrameTurn::Cw270, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  const auto src = numbered();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turned = turn_frame(src, 3, 2, 12, c.turn);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->width, c.w);
    EXPECT_EQ(turned->height, c.h);
    // A turned picture is packed again, so its new width times 4 is the right stride for the
    // fitter.
    EXPECT_EQ(numbers(turned->pixels), c.rows);
    // The fitter at the turned size keeps it as it is.
    auto fitted = fit_frame_into_canvas(turned->pixels, c.w, c.h, c.w * 4u,
                                        VideoSizePreset::custom(c.w, c.h));
    ASSERT_TRUE(fitted);
    EXPECT_EQ(numbers(*fitted), c.rows);
  }
  // Bottom-up reading only reverses the order of the rows. It is not a half turn, which would
  // reverse the pixels within them as well.
  auto flipped = fit_frame_into_canvas(src, 3, 2, 12, VideoSizePreset::custom(3, 2), true);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(numbers(*flipped), (std::vector<int>{4, 5, 6, 1, 2, 3}));
  // Turning checks the buffer by itself and fails with the same text as the fitter: two rows of 12
  // bytes need 24.
  auto short_buffer = turn_frame(std::span(src.data(), 20), 3, 2, 12, FrameTurn::Cw90);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().display(),
            "Frame capture failed: screen capture buffer too short: got 20, need 24");
}

TEST(VideoFit, CaptureErrorsAndScreenKindsShowTheirTexts) {
  EXPECT_EQ(CaptureError::no_device().display(), "No camera/screen device found");
  EXPECT_EQ(CaptureError::device("x").display(), "Camera device error: x");
  EXPECT_EQ(CaptureError::capture("y").display(), "Frame capture failed: y");
  EXPECT_EQ((CaptureError{CaptureError::Kind::Encoding, "z"}).display(), "Frame encoding error: z");
  // Two of these kinds mean just that no picture is ready yet, so `no_frame` is true for them; the
  // others are real failures. The last row shows the text for a code without a kind of its own.
  struct Case {
    std::uint32_t hresult;
    std::string_view text;
    bool no_frame;
  } cases[] = {
      {0x887A0001u, "invalid data", false},
      {0x887A0004u, "connection refused", false},
      {0x887A0022u, "operation interrupted", false},
      {0x887A0026u, "connection reset", false},
      {0x887A0027u, "timed out", true},
      {0x887A0028u, "connection aborted", false},
      {0x80070005u, "permission denied", false},
      {0x80072733u, "operation would block", true},
      {0x80004005u, "other error", false},
  };
  for (const auto& c : cases) {
    const auto kind = screen_io_kind_of_hresult(c.hresult);
    EXPECT_EQ(screen_io_text(kind), c.text) << std::hex << c.hresult;
    EXPECT_EQ(screen_io_means_no_frame(kind), c.no_frame) << std::hex << c.hresult;
  }
}

TEST(VideoFit, ChoosesTheCameraByLinkOrName) {
  const std::vector<CameraDevice> cameras{{"Front", "usb-front"}, {"Back", "usb-back"}};
  // Without a wish the first camera is taken. A wish may be either the link or the name, so both
  // forms must find the second camera.
  EXPECT_EQ(choose_camera(cameras, std::nullopt), 0u);
  EXPECT_EQ(choose_camera(cameras, "usb-back"), 1u);
  EXPECT_EQ(choose_camera(cameras, "Back"), 1u);
  auto missing = choose_camera(cameras, "Side");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Camera device error: Requested camera 'Side' is unavailable");
  // With no cameras at all the error is the missing device, not an unavailable name.
  EXPECT_EQ(choose_camera({}, std::nullopt).error(), CaptureError::no_device());
}

// BT.601 limited range in double precision.
struct Yuv {
  double y, u, v;
};
// Luma runs from 16 to 235 and chroma from 16 to 240 around 128. White gives 16 + 219 = 235. The
// factors of each chroma line add up to 0, so any grey gives 128.
Yuv reference(double r, double g, double b) {
  return {16 + 219 * (0.299 * r + 0.587 * g + 0.114 * b) / 255,
          128 + 224 * (-0.168736 * r - 0.331264 * g + 0.5 * b) / 255,
          128 + 224 * (0.5 * r - 0.418688 * g - 0.081312 * b) / 255};
}

TEST(VideoConvert, BgraToI420MatchesTheReferenceWithinOne) {
  struct Case {
    const char* name;
    // The mixed block also varies alpha from 0 to 255. The reference takes no alpha, so the
    // conversion must ignore it to stay in range.
    Bgra px[4];  // the 2 x 2 block, row by row
  } cases[] = {
      {"black", {kBlack, kBlack, kBlack, kBlack}},
      {"white",
       {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}}},
      {"red", {{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}}},
      {"green", {{0, 255, 0, 255}, {0, 255, 0, 255}, {0, 255, 0, 255}, {0, 255, 0, 255}}},
      {"blue", {{255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}}},
      {"mixed", {{255, 0, 0, 0}, {0, 255, 0, 7}, {0, 0, 255, 99}, {30, 60, 90, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src =
        picture(2, 2, [&](std::uint32_t x, std::uint32_t y) { return c.px[y * 2 + x]; });
    // I420 keeps one U and one V per 2x2 block, so a single byte of each is enough here.
    std::uint8_t y[4], u, v;
    bgra_to_i420(src.data(), 2, 2, y, &u, &v);
    double r = 0, g = 0, b = 0;
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(y[i], reference(c.px[i].r, c.px[i].g, c.px[i].b).y, 1.0) << i;
      // Chroma is compared with that of the block's average colour. The formula is linear, so this
      // equals the average of the four pixels' chroma.
      r += c.px[i].r / 4.0, g += c.px[i].g / 4.0, b += c.px[i].b / 4.0;
    }
    EXPECT_NEAR(u, reference(r, g, b).u, 1.0);
    EXPECT_NEAR(v, reference(r, g, b).v, 1.0);
    // The planar layout carries the same values, V before U.
    const auto planar = bgra_to_planar(src, 2, 2);
    // Four luma bytes and one of each chroma make six.
    ASSERT_EQ(planar.size(), 6u);
    EXPECT_EQ(planar[4], v);
    EXPECT_EQ(planar[5], u);
  }
  std::uint8_t y[4], u, v;
  bgra_to_i420(picture(2, 2, [](auto, auto) { return kBlack; }).data(), 2, 2, y, &u, &v);
  // Black and white must hit the ends of the range exactly; the tolerance of one above does not
  // apply.
  EXPECT_EQ(std::vector<int>({y[0], u, v}), std::vector<int>({16, 128, 128}));
  bgra_to_i420(picture(2, 2,
                       [](auto, auto) {
                         // White with alpha 0 must still come out as white.
                         return Bgra{255, 255, 255, 0};
                       })
                   .data(),
               2, 2, y, &u, &v);
  EXPECT_EQ(std::vector<int>({y[0], u, v}), std::vector<int>({235, 128, 128}));
}

TEST(VideoConvert, YuvToRgbaShowsBlackBelowSixteenAndWhiteAtTheTop) {
  // Grey input throughout, with chroma at 128, so red, green and blue must agree. Luma 0 lies
  // below the range and has to be held at 0, not wrap round to a bright value.
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t r, g, b;
  } cases[] = {
      {0, 128, 128, 0, 0, 0},
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.y));
    const std::uint8_t ys[4] = {c.y, c.y, c.y, c.y};
    const auto i420 = i420_to_rgba({ys, 2}, {&c.u, 1}, {&c.v, 1}, 2, 2);
    // NV21 puts the chroma pair after the luma, V first, unlike the separate planes on the line
    // above.
    const core::Bytes nv21{c.y, c.y, c.y, c.y, c.v, c.u};
    const auto from_nv21 = nv21_to_rgba(nv21, 2, 2);
    ASSERT_TRUE(from_nv21);
    // The NV21 path's float constants truncate 1.164 x 219 to 254.
    const struct {
      const RgbaPicture* pic;
      int slack;
    } outputs[] = {{&i420, 0}, {&*from_nv21, 1}};
    // One loop checks both paths, each with its own tolerance. Alpha has none and must be opaque
    // in both.
    for (const auto& [pic, slack] : outputs) {
      ASSERT_EQ(pic->pixels.size(), 16u);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(pic->pixels[i * 4], c.r, slack);
        EXPECT_NEAR(pic->pixels[i * 4 + 1], c.g, slack);
        EXPECT_NEAR(pic->pixels[i * 4 + 2], c.b, slack);
        EXPECT_EQ(pic->pixels[i * 4 + 3], 255);
      }
    }
  }
}

TEST(VideoConvert, Nv21NeedsItsExactLengthAndEvenSides) {
  // A 2x2 picture needs 4 + 2 = 6 bytes, so one byte less and one more are both refused.
  EXPECT_FALSE(nv21_to_rgba(core::Bytes(5), 2, 2));
  EXPECT_FALSE(nv21_to_rgba(core::Bytes(7), 2, 2));
  // 3 x 3 would place the last chroma pair past the buffer.
  EXPECT_FALSE(nv21_to_rgba(core::Bytes(9 + 4), 3, 3));
  // Here the sides multiplied pass 32 bits, where the product would wrap to 1, so it must not be
  // taken for a tiny picture that fits the buffer.
  EXPECT_FALSE(nv21_to_rgba(core::Bytes(6), 0xFFFFFFFFu, 0xFFFFFFFFu));
  // A picture without pixels needs no bytes and is accepted.
  EXPECT_TRUE(nv21_to_rgba(core::Bytes(), 0, 0));
}

TEST(VideoConvert, RunLengthCodeRoundTripsAndBoundsItsOutput) {
  // 600 equal bytes are more than one pair can hold, since the count is a single byte and stops at
  // 255.
  core::Bytes data(600, 7);
  data.insert(data.end(), {1, 2, 2, 3});
  const auto code = run_length_encode(data);
  // 255 + 255 + 90 sevens, then 1, 2 x 2, 3.
  EXPECT_EQ(code, (core::Bytes{255, 7, 255, 7, 90, 7, 1, 1, 2, 2, 1, 3}));
  // The decoder is told the length to expect and gives the data only if the code fills it exactly;
  // the next two lines miss it by one on either side.
  EXPECT_EQ(run_length_decode(code, data.size()), data);
  EXPECT_FALSE(run_length_decode(code, data.size() - 1));  // would grow past
  EXPECT_FALSE(run_length_decode(code, data.size() + 1));  // ends short
  EXPECT_FALSE(run_length_decode(core::Bytes{3}, 3));      // odd length
  // A count of 0 is allowed and adds nothing, so the 9 vanishes and the pair 2, 4 gives both
  // bytes.
  EXPECT_EQ(run_length_decode(core::Bytes{0, 9, 2, 4}, 2), (core::Bytes{4, 4}));
}

}  // namespace
}  // namespace vovere::media

namespace vovere::media {
namespace {

TEST(VideoFit, DisplayRotationsAndDeviceNamesForTheWindowsBackend) {
  // The values 2, 3 and 4 are the quarter turns in order. The rest, including the unknown 9, leave
  // the picture as it is.
  const std::pair<std::uint32_t, FrameTurn> turns[] = {{0, FrameTurn::None},  {1, FrameTurn::None},
                                                       {2, FrameTurn::Cw90},  {3, FrameTurn::Cw180},
                                                       {4, FrameTurn::Cw270}, {9, FrameTurn::None}};
  for (const auto& [rotation, turn] : turns)
    EXPECT_EQ(frame_turn_for_display_rotation(rotation), turn) << rotation;
  // A proper surrogate pair joins into one four-byte character. Half a pair, high or low, becomes
  // the replacement character EF BF BD, and the `b` after it survives. The halves are built by
  // casts because a literal may not name a lone surrogate, and the expected text is split so that
  // `b` is not read as part of the hex escape.
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"USB Camera", "USB Camera"},
      {u"Kam\u00e9ra \u65e5", "Kam\xC3\xA9ra \xE6\x97\xA5"},
      {u"\U0001F4F7", "\xF0\x9F\x93\xB7"},
      {std::u16string(u"a") + char16_t(0xD83D) + u"b",
       "a\xEF\xBF\xBD"
       "b"},
      {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

}  // namespace
}  // namespace vovere::media
