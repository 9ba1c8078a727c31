#pragma once
// Video tiles and the remote media block: the peers' camera and screen-share streams.
//
// Three layers: the pure model (the list sorted by label bytes, the screen tile size, the
// picture fit, the frame's look, the body's texts), the drawing (`draw_video_tile`, its body
// and stats, the header row, the camera row, `draw_remote_screen_shares`), and the requests
// (a pressed tile during a call asks its sender for a fresh picture; without a call nothing
// happens).
//
// Pictures go to the window's TextureHost: a fresh one is loaded once, then replaced in place
// (a new size is specified anew by the host). A picture with a zero side, or one the host
// refused, counts as no picture. Every size handed to the toolkit is finite and at least 1.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"
#include "media/remote_video.hpp"

namespace vovere::gui {
class TextureHost;
}

namespace vovere::gui::screens {

struct Size2 {
  float width = 0;
  float height = 0;
  bool operator==(const Size2&) const = default;
};

// ---- pure rules ----

struct RemoteMediaEntry {
  bool screen = false;
  PeerId peer{};
  std::string label;
};
// Camera entries, then screen entries, each in map order; then a stable sort by label bytes.
std::vector<RemoteMediaEntry> remote_media_list(const media::RemoteVideo& video);

// Receiving: the last picture at most 2 s old and no key frame awaited.
bool tile_is_live(const media::RemoteVideoStream& stream, Instant now);

struct TileOutline {
  ui::Rgb colour{};
  float width = 1;
  bool operator==(const TileOutline&) const = default;
};
// 2 points of (100, 200, 100) for a screen or (100, 150, 255) for a camera while live, else
// 1 point of the muted colour.
TileOutline tile_outline(bool screen, bool live);

// The picture's size when it can be drawn: both sides above 0 and a texture to draw.
std::optional<Size2> drawable_picture(const media::RemoteVideoStream& stream);

// The picture scaled by the largest factor that keeps it inside the box; never distorted.
Size2 fit_picture(Size2 picture, Size2 box);

// A screen tile: as wide as its picture, at most max(available width - 24, 160) (that while
// it has none), as high as the picture's ratio gives (0.5625 without one), both shrunk when
// the height passes max(available height x 0.6, 180).
Size2 screen_tile_size(std::optional<Size2> picture, Size2 available);

std::string_view codec_name(std::uint8_t codec);

struct TileBodyModel {
  std::string title;
  std::optional<Size2> picture;  // the fitted size, when drawable
  std::string placeholder;       // when not
  std::string size_text;         // "{}x{}"
  std::string codec;
  std::string seq;    // "seq {}"
  std::string bytes;  // "{} bytes"
  std::string button;
};
TileBodyModel tile_body_model(const media::RemoteVideoStream& stream, std::string_view title,
                              Size2 tile);

// "{} camera • {} screen".
std::string live_media_counts(std::size_t cameras, std::size_t screens);

// ---- textures ----

// Loads a waiting picture into the stream's texture: made once, then replaced. A refusal
// leaves the stream without a texture (drawn as no picture).
void upload_fresh_picture(media::RemoteVideoStream& stream, TextureHost* host);

// ---- drawing ----

// The body inside a tile; returns whether its button was pressed.
bool show_video_tile_body(const TileBodyModel& body, const media::RemoteVideoStream& stream,
                          std::string_view id, Size2 tile, TextureHost* host);
void show_video_tile_stats(const TileBodyModel& body);
void show_live_media_header(std::size_t cameras, std::size_t screens);

// One framed tile (uploading first); true when its button was pressed.
bool draw_video_tile(media::RemoteVideoStream& stream, std::string_view id, std::string_view title,
                     bool screen, Size2 tile, Instant now, TextureHost* host);

// The camera tiles in one row ("video-stream-{}", 216 x 162); a press during a call asks for
// a fresh picture.
void show_remote_camera_row(const std::vector<RemoteMediaEntry>& list, GuiState& state);

// The remote media block: header, screen tiles, the camera row in a horizontally scrolling
// area at most 236 points high.
void draw_remote_screen_shares(GuiState& state);

}  // namespace vovere::gui::screens
