// The sidebar, the calls view's tiles and the Invite window in a real GLFW window on OpenGL 3
// under Xvfb, checked by the pixels of screenshots (the expected colours, not golden images)
// and, for the clipboard, with xclip.
#include <gtest/gtest.h>

#include "gl_window.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/ui/widgets.hpp"
#include "gui/window/texture_host.hpp"
#include "media/encoder.hpp"
#include "media/local_stream.hpp"
#include "media/remote_video.hpp"
#include "support/temp_dir.hpp"
#include "xvfb_runner.hpp"

// The GL driver and the window system keep some memory for the whole run.
extern "C" const char* __lsan_default_suppressions() {
  // Each "leak:" entry is a LeakSanitizer pattern, matched against the module, function and source
  // names of a leak's stack; one match drops the report. The match needs a module name, so it
  // works only while the library is still loaded, which is why GlWindow leaves GLFW initialised.
  return "leak:libGLX\nleak:libGL\nleak:libglfw\nleak:libX11\nleak:dri\nleak:libLLVM\n"
         "leak:libgallium\nleak:libfontconfig\nleak:libfreetype\n";
}

namespace vovere::testing {
namespace {

using gui::GuiState;
using gui::testing::filled;

// The media port the fixture creates and puts into the GUI state. The tests feed its RemoteVideo
// directly, so the tiles show real decoded pictures without a network or a call.
class VideoPort : public gui::testing::RecordingMediaPort {
 public:
  media::RemoteVideo* remote_video() override { return &video; }
  // The first callback answers nothing for every peer. The second only records the texture handles
  // handed to it.
  media::RemoteVideo video{[](const gui::PeerId&) { return std::optional<std::string>(); },
                           [](media::TextureHandle t) { released.push_back(t); }};
  // Static because the callback above captures nothing; the list is therefore shared by all ports
  // of the process and grows across tests.
  static inline std::vector<media::TextureHandle> released;
};

class SidebarPixels : public ScreensWindowTest<VideoPort> {
 protected:
  // The list is checked before each test of the suite, so a missing xclip also skips the tests
  // that never touch the clipboard.
  SidebarPixels() : ScreensWindowTest({"Xvfb", "import", "xclip", "xdotool"}) {}
  // Whether some pixel of the widget's rectangle has exactly `want`.
  static bool shows(const Screenshot& s, const gui::ui::ProbeWidget& w, Pixel want) {
    return count_pixels(s, w, want) > 0;
  }
};

// Builds one selected hub with one channel and a running call, then compares chosen points of the
// screenshot with exact colours. The points keep away from text, whose smoothed edges would blend
// with the fill.
TEST_F(SidebarPixels, SidebarColoursAndGlyphs) {
  auto& s = state();
  gui::HubListEntry hub;
  hub.name = "Team";
  hub.hub_id = filled(1);
  hub.member_count = 2;
  gui::ChannelListEntry lounge;
  lounge.name = "Lounge";
  lounge.channel_id = filled(2);
  lounge.kind = 1;
  hub.channels = {lounge};
  s.hub_list = {hub};
  s.selected_hub = 0;
  // The target repeats the ids given to the hub and the channel above, and the heading looked up
  // below carries both their names.
  s.join_voice_call(gui::VoiceTarget::hub_channel(filled(1), filled(2)));
  gui::VoiceParticipant p;
  p.label = "bob";
  p.sending_audio = true;
  s.voice_participants[filled(9)] = p;
  s.call_muted = true;
  window_->frames(4, draw_);
  // The probe is copied and the screenshot taken with no frame drawn in between, so the rectangles
  // describe exactly the pixels in the picture. The widget pointers below point into this copy and
  // stay valid when more frames are drawn.
  const auto frame = window_->probe();
  const Screenshot sh = shot("sidebar");
  const auto* panel = frame.area("sidebar");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(sh.at(static_cast<int>(panel->rect.x0) + 3, static_cast<int>(panel->rect.cy())),
            (Pixel{43, 45, 49}));  // the sidebar's fill
  // The row's text is two spaces, the hub's name and its member count. Four pixels in from the
  // right edge lies the fill of the selected row, not its text.
  const auto* row = frame.find("  Team (2)");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(sh.at(static_cast<int>(row->rect.x1) - 4, static_cast<int>(row->rect.cy())),
            (Pixel{88, 101, 242}));
  const auto* heading = frame.find("\xE2\x99\xAA Team / Lounge", "label");
  ASSERT_NE(heading, nullptr);
  EXPECT_TRUE(shows(sh, *heading, {87, 242, 135}));
  const auto* disconnect = frame.find("Disconnect");
  ASSERT_NE(disconnect, nullptr);
  // Small text over the button's fill: its strongest pixels are near the red.
  bool red = false;
  // A tolerance of 40 per channel accepts red from 197 up, green from 26 to 106 and blue from 29
  // to 109. One such pixel is enough.
  for (int y = static_cast<int>(disconnect->rect.y0); y < static_cast<int>(disconnect->rect.y1);
       ++y)
    for (int x = static_cast<int>(disconnect->rect.x0); x < static_cast<int>(disconnect->rect.x1);
         ++x)
      red = red || near(sh.at(x, y), {237, 66, 69}, 40);
  EXPECT_TRUE(red);

  // The six glyphs have their own pictures, not the box of a missing one.
  const std::vector<std::string> glyphs = {"\xE2\x99\xAA", "\xE2\x96\xB6", "\xE2\x97\x8B",
                                           "\xC3\x97",     "\xE2\x80\xA2", "\xE2\x80\x94"};
  // Cuts the first 10 columns of a label at its full height. Equal crops mean the same picture, so
  // a glyph that equals the fallback's crop was not found in the fonts.
  auto crop = [&](const Screenshot& sc, const gui::ui::ProbeWidget& w) {
    std::vector<Pixel> out;
    for (int y = static_cast<int>(w.rect.y0); y < static_cast<int>(w.rect.y1); ++y)
      for (int x = static_cast<int>(w.rect.x0); x < static_cast<int>(w.rect.x0) + 10; ++x)
        out.push_back(sc.at(x, y));
    return out;
  };
  // Replaces the screens for these frames. The labels go through the toolkit, so the probe can
  // find each one by its text.
  auto draw_glyphs = [&] {
    ImGui::SetNextWindowPos(ImVec2(400, 100));
    ImGui::Begin("glyphs", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    for (const auto& g : glyphs) gui::ui::label(g);
    gui::ui::label("\xEF\xBF\xBE");  // a code point without a glyph
    ImGui::End();
  };
  // An auto-sized ImGui window learns its size from the contents of an earlier frame, so one frame
  // would not be enough.
  window_->frames(3, draw_glyphs);
  const auto gframe = window_->probe();
  const Screenshot gs = shot("glyphs");
  const auto* fallback = gframe.find("\xEF\xBF\xBE");
  ASSERT_NE(fallback, nullptr);
  for (const auto& g : glyphs) {
    const auto* w = gframe.find(g);
    ASSERT_NE(w, nullptr) << g;
    EXPECT_NE(crop(gs, *w), crop(gs, *fallback)) << g;
  }
}

// Vertical bars of four colours, 80 pixels each, as BGRA.
core::Bytes bars() {
  const std::uint8_t colours[4][3] = {{230, 40, 40}, {40, 220, 40}, {40, 40, 230}, {240, 240, 240}};
  core::Bytes out(320 * 240 * 4);
  for (std::size_t y = 0; y < 240; ++y)
    for (std::size_t x = 0; x < 320; ++x) {
      // Columns 0 to 79 take colour 0, 80 to 159 colour 1, and column 319 gives 319 / 80 = 3, the
      // last one.
      const auto* c = colours[x / 80];
      auto* p = &out[(y * 320 + x) * 4];
      // The table is in RGB order, so {230, 40, 40} is stored as 40, 40, 230, 255.
      p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 255;
    }
  return out;
}

// Encodes the bars as a sender would and hands the fragments to `video` as if they had just
// arrived. It returns void because ASSERT_TRUE needs that, and a failure there leaves only this
// helper, not the calling test.
void feed_vp8(media::RemoteVideo& video, const gui::PeerId& peer, bool screen, int frames,
              gui::Instant now) {
  auto config = media::camera_stream_config();
  auto encoder = media::create_video_encoder(config);
  ASSERT_TRUE(encoder) << encoder.error();
  auto outgoing = media::OutgoingVideoStream::create(config);
  const core::Bytes canvas = bars();
  for (int n = 0; n < frames; ++n) {
    auto bytes = (*encoder)->encode(canvas, 320, 240, outgoing.next_is_keyframe());
    // The encoder may give no data for a picture; that round sends nothing.
    if (bytes.empty()) continue;
    auto fragments = media::packetize_video_frame(outgoing, std::move(bytes));
    // The sender marks delta frames while the receiver is given the opposite flag, hence the
    // negation.
    for (const auto& f : *fragments)
      video.handle_fragment(
          peer, outgoing.stream_id,
          media::ReceivedFragment{f.frame_number, f.width, f.height, f.index, f.count, f.timestamp,
                                  !f.delta, f.codec, f.payload},
          screen, now);
  }
}

// One peer sends both a camera and a screen stream, a second one has a stream but no picture. All
// times come from the fixture's clock, so the quiet period is reached by moving that clock.
TEST_F(SidebarPixels, TilesShowPicturesPlaceholdersAndLiveBorders) {
  auto& s = state();
  const gui::PeerId peer = filled(0xa1);
  s.sidebar_tab = gui::SidebarTab::Calls;
  s.direct_call_peer = peer;
  s.call_target = gui::VoiceTarget::direct(fixture_.local(), peer);
  feed_vp8(port_->video, peer, false, 3, fixture_.clocks->monotonic());
  feed_vp8(port_->video, peer, true, 3, fixture_.clocks->monotonic());
  const gui::PeerId waiting = filled(0xb2);
  // Registers the stream without feeding it a fragment, which leaves its tile on the placeholder.
  port_->video.ensure(waiting, gui::testing::stream(5), 1, false);
  window_->frames(4, draw_);
  auto frame = window_->probe();
  const Screenshot sh = shot("tiles");
  const std::string hex = core::to_hex(peer);
  // The camera picture: the four bars at their columns of the 216-point picture.
  const auto* picture = frame.find_id("video-stream-" + hex + "-picture");
  ASSERT_NE(picture, nullptr);
  const Pixel want[4] = {{230, 40, 40}, {40, 220, 40}, {40, 40, 230}, {240, 240, 240}};
  for (int i = 0; i < 4; ++i) {
    // Samples the middle of each bar: for a width of 216 the offsets are 27, 81, 135 and 189. This
    // keeps clear of the bar edges, where scaling and VP8 mix neighbouring colours; the tolerance
    // of 24 covers the loss inside a bar.
    const int x = static_cast<int>(picture->rect.x0 + picture->rect.width() * (i + 0.5f) / 4);
    const Pixel got = sh.at(x, static_cast<int>(picture->rect.cy()));
    EXPECT_TRUE(near(got, want[i], 24)) << i << " " << got;
  }
  const auto* placeholder = frame.find_id("video-stream-" + core::to_hex(waiting) + "-placeholder");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(
      sh.at(static_cast<int>(placeholder->rect.x0) + 6, static_cast<int>(placeholder->rect.y0) + 6),
      (Pixel{56, 58, 64}));
  // The live screen tile's 2-point green outline, then 1 muted point after 2 s of nothing.
  const auto* tile = frame.find_id("screen-share-" + hex);
  ASSERT_NE(tile, nullptr);
  const int mid = static_cast<int>(tile->rect.cy());
  EXPECT_EQ(sh.at(static_cast<int>(tile->rect.x0), mid), (Pixel{100, 200, 100}));
  // The second column must not be the sidebar's fill yet; once the tile is quiet, the same column
  // must be.
  EXPECT_NE(sh.at(static_cast<int>(tile->rect.x0) + 1, mid), (Pixel{43, 45, 49}));  // 2 points
  const auto* screen_picture = frame.find_id("screen-share-" + hex + "-picture");
  ASSERT_NE(screen_picture, nullptr);
  EXPECT_TRUE(near(sh.at(static_cast<int>(screen_picture->rect.x0) + 4,
                         static_cast<int>(screen_picture->rect.cy())),
                   want[0], 24));
  // 2100 ms is just past the 2 s limit, and no fragment arrives meanwhile.
  fixture_.clocks->advance(std::chrono::milliseconds(2100));
  window_->frames(2, draw_);
  const Screenshot later = shot("tiles-quiet");
  // Reuses the tile's rectangle from the earlier frame, so the tile must not move when its border
  // changes.
  EXPECT_EQ(later.at(static_cast<int>(tile->rect.x0), mid), (Pixel{148, 155, 164}));
  EXPECT_EQ(later.at(static_cast<int>(tile->rect.x0) + 1, mid), (Pixel{43, 45, 49}));
}

TEST_F(SidebarPixels, CopyCodeAndCopyLinkReachTheClipboard) {
  auto& s = state();
  s.invite_legacy_text = "legacy";
  s.invite_code = "K7QX-M2PD";
  s.invite_link = "vovere://invite/AbC-_0";
  window_->frames(4, draw_);
  auto read_clipboard = [&] {
    // In X11 the clipboard's owner hands over the text on request, so xclip waits for this very
    // process. Waiting for it without drawing frames would leave the request unanswered; the loop
    // gives up after 500 frames.
    Process xclip({"xclip", "-o", "-selection", "clipboard"},
                  {"DISPLAY=" + xvfb_->display(), "PATH=/usr/bin:/bin"}, dir_.path / "clip.txt");
    // The window answers the selection request while it runs its frames.
    for (int i = 0; i < 500 && xclip.running(); ++i) window_->frame(draw_);
    std::ifstream in(dir_.path / "clip.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed so that a second read cannot return the text of the first.
    fs::remove(dir_.path / "clip.txt");
    return text;
  };
  const auto* code = window_->probe().find("Copy Code");
  ASSERT_NE(code, nullptr);
  // The pointer leads into the probe's live frame, so the point is worked out before click() draws
  // new frames, and the pointer is not used afterwards.
  window_->click(xvfb_->display(), ImVec2(code->rect.cx(), code->rect.cy()), draw_);
  EXPECT_EQ(read_clipboard(), "K7QX-M2PD");
  const auto* link = window_->probe().find("Copy Link");
  ASSERT_NE(link, nullptr);
  window_->click(xvfb_->display(), ImVec2(link->rect.cx(), link->rect.cy()), draw_);
  EXPECT_TRUE(read_clipboard().starts_with("vovere://invite/"));
}

}  // namespace
}  // namespace vovere::testing
