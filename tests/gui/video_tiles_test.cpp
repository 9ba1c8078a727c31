// Video tiles and the remote media block: the pure rules (list order, fit, screen tile size,
// outline, body texts), texture uploads, fresh-picture requests, and headless frames of the
// calls view with real streams of the media library, fed real VP8 pictures.
#include "gui/screens/video_tiles/video_tiles.hpp"

#include <gtest/gtest.h>

#include "gui/sidebar_support.hpp"
#include "media/encoder.hpp"
#include "media/local_stream.hpp"

namespace vovere::gui::testing {
namespace {

using screens::Size2;
using namespace std::chrono_literals;

const PeerId kPeer = filled(0xa1);

// Makes sure the stream exists, then returns the one that port.video holds, so a test edits what
// the drawing code will read. The reference is good only until that stream is removed.
media::RemoteVideoStream& stream_of(TilePort& port, const PeerId& peer, bool screen,
                                    std::uint8_t id = 1) {
  port.video.ensure(peer, stream(id), 1, screen);
  return *port.video.find(peer, screen);
}

// Puts a stream into the state that follows a complete picture: fresh RGBA pixels, matching sizes,
// no keyframe awaited and a new time. It sets no texture, which is left to upload_fresh_picture,
// and leaves last_was_keyframe alone.
void give_picture(media::RemoteVideoStream& s, std::uint32_t w, std::uint32_t h, Instant at) {
  s.image = media::RgbaPicture{core::Bytes(std::size_t{w} * h * 4, 0x80), w, h};
  s.width = w;
  s.height = h;
  s.fresh_image = true;
  s.awaiting_keyframe = false;
  s.last_frame_at = at;
  s.last_frame_number = 7;
  s.last_frame_bytes = 1234;
}

// Both functions keep the picture's proportions, but fit_picture enlarges a small picture to fill
// its box, while screen_tile_size leaves it at its own size.
TEST(VideoTiles, FitAndScreenTileSizes) {
  // The smaller of the two side ratios is the scale: 1280x720 gives 216/1280 = 0.16875 and 162/720
  // = 0.225, so the result is 216 x 121.5.
  struct Fit {
    Size2 picture, box, want;
  } fits[] = {
      {{320, 240}, {216, 162}, {216, 162}},
      {{1280, 720}, {216, 162}, {216, 121.5f}},
      {{100, 400}, {216, 162}, {40.5f, 162}},
      {{8, 6}, {216, 162}, {216, 162}},  // enlarged, never distorted
  };
  for (const auto& c : fits) EXPECT_EQ(screens::fit_picture(c.picture, c.box), c.want);
  // In 900 x 600 the tile is bounded by 640 x 360: 720x1280 scales by 360/1280 to 202.5 x 360.
  // Without a picture the tile takes that 16:9 bound itself, and in 100 x 100 it stays 160 x 90
  // although that is wider than the space.
  struct Tile {
    std::optional<Size2> picture;
    Size2 available, want;
  } tiles[] = {
      {Size2{1280, 720}, {900, 600}, {640, 360}},
      {Size2{720, 1280}, {900, 600}, {202.5f, 360}},
      {std::nullopt, {900, 600}, {640, 360}},
      {Size2{320, 180}, {900, 600}, {320, 180}},
      {std::nullopt, {100, 100}, {160, 90}},  // the least width, then its height
      // A zero side counts as no picture; nothing reaches the toolkit as 0, inf or NaN.
      {Size2{0, 240}, {900, 600}, {640, 360}},
      {Size2{320, 0}, {900, 600}, {640, 360}},
  };
  for (const auto& c : tiles) EXPECT_EQ(screens::screen_tile_size(c.picture, c.available), c.want);
  // A picture with a zero side gets the whole box, and an empty box still gives one point each
  // way, so neither input yields a zero size.
  EXPECT_EQ(screens::fit_picture({0, 240}, {216, 162}), (Size2{216, 162}));
  EXPECT_EQ(screens::fit_picture({320, 240}, {0, 0}), (Size2{1, 1}));
}

TEST(VideoTiles, ZeroSidedPicturesAreNoPicture) {
  TilePort port;
  auto& s = stream_of(port, kPeer, false);
  for (auto [w, h] : {std::pair{0u, 240u}, std::pair{320u, 0u}}) {
    // The texture is set here so that the zero side is the only thing left that can make the
    // picture undrawable.
    s.texture = 5;
    s.width = w;
    s.height = h;
    EXPECT_FALSE(screens::drawable_picture(s)) << w << "x" << h;
    const auto body = screens::tile_body_model(s, "Ann", {216, 162});
    EXPECT_FALSE(body.picture);
    EXPECT_EQ(body.placeholder, "Waiting for complete frame");
  }
}

// With a non-zero size, the texture decides whether a picture replaces the placeholder. An awaited
// keyframe changes the placeholder's wording and makes the button ask for a keyframe, even over an
// older picture.
TEST(VideoTiles, BodyStatesAndStats) {
  TilePort port;
  auto& s = stream_of(port, kPeer, false);
  struct Case {
    const char* name;
    bool texture, awaiting;
    std::string placeholder, button;
  } cases[] = {
      {"nothing yet", false, false, "Waiting for complete frame", "Request frame"},
      {"waiting for a keyframe", false, true, "Waiting for keyframe", "Request keyframe"},
      {"an older picture stays while a keyframe is awaited", true, true, "", "Request keyframe"},
      {"a picture", true, false, "", "Refresh frame"},
  };
  for (const auto& c : cases) {
    s.texture = c.texture ? std::optional<media::TextureHandle>(3) : std::nullopt;
    s.width = 320;
    s.height = 240;
    s.awaiting_keyframe = c.awaiting;
    // The newline in the name must come out as a space, which keeps the title on one line.
    const auto body = screens::tile_body_model(s, "Ann\nFake", {216, 162});
    EXPECT_EQ(body.title, "Ann Fake") << c.name;
    EXPECT_EQ(body.placeholder, c.placeholder) << c.name;
    EXPECT_EQ(body.picture.has_value(), c.texture) << c.name;
    EXPECT_EQ(body.button, c.button) << c.name;
  }
  s.last_frame_number = 41;
  s.last_frame_bytes = 900;
  const auto body = screens::tile_body_model(s, "Ann", {216, 162});
  EXPECT_EQ(body.size_text, "320x240");
  EXPECT_EQ(body.codec, "Vp8");
  EXPECT_EQ(body.seq, "seq 41");
  EXPECT_EQ(body.bytes, "900 bytes");
  EXPECT_EQ(screens::live_media_counts(0, 0), "0 camera \xE2\x80\xA2 0 screen");
  EXPECT_EQ(screens::live_media_counts(2, 1), "2 camera \xE2\x80\xA2 1 screen");
}

// The cases share one stream and run in order, each step building on the one before, so moving or
// removing a case changes what the later ones test.
TEST(VideoTiles, TheOutlineFollowsALiveStream) {
  TilePort port;
  auto& s = stream_of(port, kPeer, true);
  const Instant t0 = Instant{} + 100h;
  const screens::TileOutline live_screen{{100, 200, 100}, 2};
  const screens::TileOutline muted{ui::colour::kMuted, 1};
  struct Case {
    const char* name;
    std::function<void()> step;
    Instant now;
    bool live;
  } cases[] = {
      {"no picture yet", [] {}, t0, false},
      {"a keyframe", [&] { give_picture(s, 320, 240, t0), s.last_was_keyframe = true; }, t0, true},
      // Delta pictures keep the border, unlike a flag that follows the last keyframe.
      {"delta pictures within 2 s",
       [&] { s.last_frame_at = t0 + 1900ms, s.last_was_keyframe = false; }, t0 + 3s, true},
      {"2.1 s of silence", [] {}, t0 + 1900ms + 2100ms, false},
      {"a keyframe awaited", [&] { s.last_frame_at = t0 + 5s, s.awaiting_keyframe = true; },
       t0 + 5s, false},
  };
  // The third case looks at t0 + 3 s, which is 1.1 s after the last picture but 3 s after the
  // keyframe, so a rule based on the keyframe's time would fail. In the last case the picture has
  // age zero, yet the awaited keyframe alone ends the live state.
  for (const auto& c : cases) {
    c.step();
    EXPECT_EQ(screens::tile_is_live(s, c.now), c.live) << c.name;
    EXPECT_EQ(screens::tile_outline(true, c.live), c.live ? live_screen : muted) << c.name;
  }
  EXPECT_EQ(screens::tile_outline(false, true), (screens::TileOutline{{100, 150, 255}, 2}));
}

// Bytes, not letters, set the order: B (0x42) sorts before a (0x61), and al before alice because a
// prefix comes first. Where both labels are al, the camera precedes the screen.
TEST(VideoTiles, TheListIsSortedByLabelBytes) {
  TilePort port;
  stream_of(port, filled(1), false).label = "bob";
  stream_of(port, filled(2), true).label = "Bob";
  stream_of(port, filled(3), false).label = "al";
  stream_of(port, filled(4), true).label = "al";
  stream_of(port, filled(5), true).label = "alice";
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : screens::remote_media_list(port.video)) got.emplace_back(e.label, e.screen);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"Bob", true}, {"al", false}, {"al", true}, {"alice", true}, {"bob", false}}));
}

// One handle serves a stream until its removal: the first fresh picture creates the texture and
// later ones update it, even when the size changes.
TEST(VideoTiles, TexturesAreMadeOnceThenReplaced) {
  TilePort port;
  RecordingTextureHost host;
  auto& s = stream_of(port, kPeer, true);
  screens::upload_fresh_picture(s, &host);  // nothing to load
  EXPECT_TRUE(host.calls().empty());
  give_picture(s, 320, 240, {});
  screens::upload_fresh_picture(s, &host);
  // The upload before this one cleared the fresh mark, which is why three given pictures make
  // three host calls, not four.
  screens::upload_fresh_picture(s, &host);  // not fresh any more
  give_picture(s, 320, 240, {});
  screens::upload_fresh_picture(s, &host);
  give_picture(s, 640, 480, {});
  screens::upload_fresh_picture(s, &host);
  ASSERT_EQ(host.calls().size(), 3u);
  EXPECT_EQ(host.calls()[0].kind, RecordingTextureHost::Call::Create);
  EXPECT_EQ(host.calls()[1].kind, RecordingTextureHost::Call::Update);
  EXPECT_EQ(host.calls()[2].kind, RecordingTextureHost::Call::Update);
  EXPECT_EQ(host.calls()[2].width, 640u);
  EXPECT_EQ(host.calls()[2].texture, host.calls()[0].texture);
  EXPECT_EQ(s.texture, host.calls()[0].texture.value);
  // The stream's removal gives the texture back.
  port.video.remove(kPeer, true);
  EXPECT_EQ(port.released, (std::vector<media::TextureHandle>{host.calls()[0].texture.value}));

  // A picture the host refuses for its size leaves no texture: the placeholder shows.
  RecordingTextureHost small_host(256);
  // The width of 320 is over this host's limit of 256 while the height of 240 is under it, so one
  // side alone is enough for a refusal.
  auto& t = stream_of(port, kPeer, false);
  give_picture(t, 320, 240, {});
  screens::upload_fresh_picture(t, &small_host);
  EXPECT_FALSE(t.texture);
  EXPECT_FALSE(screens::drawable_picture(t));
}

// The calls view in call with the peer, with its streams drawn in headless frames.
struct TileFixture : ScreenFixture {
  // The selected peer and the call target both name kPeer, as the live block needs a call with the
  // peer on show; the tests later undo one or the other.
  TileFixture() {
    state->sidebar_tab = SidebarTab::Calls;
    state->direct_call_peer = kPeer;
    state->call_target = VoiceTarget::direct(local(), kPeer);
  }
};

TEST(VideoTileFrames, TheBlockShowsTilesWithTheirPicturesAndLooks) {
  TileFixture f;
  // No stream: no block.
  EXPECT_EQ(f.frame().find("LIVE MEDIA"), nullptr);
  auto& camera = stream_of(*f.port, kPeer, false);
  camera.label = "Ann";
  give_picture(camera, 1280, 720, f.clocks->monotonic());
  auto& screen = stream_of(*f.port, kPeer, true, 2);
  screen.label = "Ann";
  screen.awaiting_keyframe = true;
  const auto& frame = f.frame();
  EXPECT_NE(frame.find("LIVE MEDIA"), nullptr);
  EXPECT_NE(frame.find("1 camera \xE2\x80\xA2 1 screen"), nullptr);
  const std::string hex = core::to_hex(kPeer);
  const auto* cam_tile = frame.find_id("video-stream-" + hex);
  ASSERT_NE(cam_tile, nullptr);
  EXPECT_EQ(cam_tile->kind, "video_tile");
  EXPECT_EQ(cam_tile->colour, ui::rgb_code({100, 150, 255}));
  // The picture fitted into 216 x 162.
  const auto* picture = frame.find_id("video-stream-" + hex + "-picture");
  ASSERT_NE(picture, nullptr);
  EXPECT_FLOAT_EQ(picture->rect.width(), 216);
  EXPECT_FLOAT_EQ(picture->rect.height(), 121.5f);
  const auto* screen_tile = frame.find_id("screen-share-" + hex);
  ASSERT_NE(screen_tile, nullptr);
  EXPECT_EQ(screen_tile->text, "Ann (screen)");
  EXPECT_EQ(screen_tile->colour, ui::rgb_code(ui::colour::kMuted));
  EXPECT_NE(frame.find_id("screen-share-" + hex + "-placeholder"), nullptr);
  EXPECT_EQ(frame.find_id("screen-share-" + hex + "-placeholder")->text, "Waiting for keyframe");
  // The camera tile fits the 236-point row.
  EXPECT_LE(cam_tile->rect.height(), 236);
  EXPECT_EQ(f.textures.live(), 1u);  // the camera's picture, loaded once

  // Remote tiles are shown only in call with the selected peer.
  f.state->direct_call_peer = filled(0xb2);
  // The call target is still kPeer here; changing the selected peer is enough to hide the block.
  EXPECT_EQ(f.frame().find("LIVE MEDIA"), nullptr);
}

TEST(VideoTileFrames, PressesAskForAFreshPictureOnlyDuringACall) {
  TileFixture f;
  auto& camera = stream_of(*f.port, kPeer, false);
  camera.label = "Ann\nX";
  // The button has to be drawn before it can be clicked, so a frame comes before each press.
  f.frame();
  const std::string hex = core::to_hex(kPeer);
  ASSERT_TRUE(f.click("video-stream-" + hex + "-request"));
  EXPECT_EQ(f.port->count("send_keyframe_request(camera)"), 1u);
  EXPECT_EQ(f.state->status_text, "Requested a fresh video frame from Ann X");
  auto& screen = stream_of(*f.port, kPeer, true, 2);
  screen.label = "Ann";
  f.frame();
  ASSERT_TRUE(f.click("screen-share-" + hex + "-request"));
  EXPECT_EQ(f.port->count("send_keyframe_request(screen)"), 1u);
  EXPECT_EQ(f.state->status_text, "Requested a fresh screen-share frame from Ann");

  // Without a call, a press changes nothing.
  std::vector<screens::RemoteMediaEntry> list = screens::remote_media_list(f.port->video);
  // The calls view shows the block only during a call, so the row is drawn directly below, from
  // the list taken while the call was on.
  f.state->call_target.reset();
  f.state->status_text = "Ready";
  f.harness.set_draw([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 600));
    ImGui::Begin("row");
    screens::show_remote_camera_row(list, *f.state);
    ImGui::End();
  });
  f.frame();
  ASSERT_TRUE(f.click("video-stream-" + hex + "-request"));
  EXPECT_EQ(f.port->count("send_keyframe_request(camera)"), 1u);
  EXPECT_EQ(f.state->status_text, "Ready");
  // A stream gone between the list and the row gets no tile.
  f.port->video.remove(kPeer, false);
  // The list still names the camera, so the row has to look the stream up again when it draws
  // rather than rely on the entry.
  EXPECT_EQ(f.frame().find_id("video-stream-" + hex), nullptr);
}

TEST(VideoTileFrames, RealVp8PicturesReachTheTile) {
  TileFixture f;
  auto config = media::camera_stream_config();
  auto encoder = media::create_video_encoder(config);
  ASSERT_TRUE(encoder) << encoder.error();
  auto outgoing = media::OutgoingVideoStream::create(config);
  core::Bytes canvas(320 * 240 * 4);
  for (std::size_t i = 0; i < canvas.size(); i += 4) {
    canvas[i] = 40, canvas[i + 1] = 200, canvas[i + 2] = 90, canvas[i + 3] = 255;
  }
  for (int n = 0; n < 3; ++n) {
    auto bytes = (*encoder)->encode(canvas, 320, 240, outgoing.next_is_keyframe());
    // A picture may encode to no bytes; such a round sends nothing and draws no frame.
    if (bytes.empty()) continue;
    auto fragments = media::packetize_video_frame(outgoing, std::move(bytes));
    ASSERT_TRUE(fragments);
    for (const auto& frag : *fragments) {
      // Turns the sender's fragment into the receiver's form. The delta flag is inverted on the
      // way, because the receiver's field marks a keyframe instead.
      media::ReceivedFragment r{frag.frame_number, frag.width, frag.height,
                                frag.index,        frag.count, frag.timestamp,
                                !frag.delta,       frag.codec, frag.payload};
      // No stream_of call comes before this, so handling the fragments has to create the stream
      // under the sender's own id.
      f.port->video.handle_fragment(kPeer, outgoing.stream_id, std::move(r), false,
                                    f.clocks->monotonic());
    }
    f.frame();
  }
  const auto& frame = f.harness.last();
  const std::string id = "video-stream-" + core::to_hex(kPeer);
  const auto* picture = frame.find_id(id + "-picture");
  ASSERT_NE(picture, nullptr);
  EXPECT_FLOAT_EQ(picture->rect.width(), 216);
  EXPECT_FLOAT_EQ(picture->rect.height(), 162);
  ASSERT_FALSE(f.textures.calls().empty());
  const auto& made = f.textures.calls().front();
  EXPECT_EQ(made.kind, RecordingTextureHost::Call::Create);
  // VP8 is lossy and stores colour as YUV, so the colour checks below allow 8 either way. They
  // expect red first, as the texture is RGBA while the canvas is BGRA.
  ASSERT_EQ(made.rgba.size(), 320u * 240 * 4);
  // The decoded colour, near the canvas's (BGRA 40,200,90 is RGB 90,200,40).
  EXPECT_NEAR(made.rgba[0], 90, 8);
  EXPECT_NEAR(made.rgba[1], 200, 8);
  EXPECT_NEAR(made.rgba[2], 40, 8);
  EXPECT_EQ(frame.find_id(id)->colour, ui::rgb_code({100, 150, 255}));  // live
}

}  // namespace
}  // namespace vovere::gui::testing
