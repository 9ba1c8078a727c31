/*
 * Turns the peers' video streams into framed tiles with a picture or a placeholder, some figures
 * and a button that asks for a new picture. draw_remote_screen_shares runs the block: it lists the
 * streams, draws the screen shares one below another, then puts the cameras in a sideways
 * scrolling row. For each tile a newly arrived picture goes to the texture host first, and the
 * size, texts and outline are then worked out from the updated stream. The list holds copies of
 * peers and labels, so each stream is looked up again just before it is drawn. The texture handle
 * lives in the stream and is shared by the upload and drawing steps.
 */
#include "gui/screens/video_tiles/video_tiles.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "gui/screens/dialogs/one_line.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"
#include "gui/window/texture_host.hpp"

namespace vovere::gui::screens {

using namespace ui;

namespace {

constexpr Rgb kTileFill{43, 45, 49};
constexpr Rgb kScreenLive{100, 200, 100};
constexpr Rgb kCameraLive{100, 150, 255};
constexpr float kTileMargin = 8;
constexpr Size2 kCameraTile{216, 162};
// A camera tile takes 162 for the picture, 16 for the margins and 18 for the three gaps in its
// body. That leaves 40 for the title, the figures and the button, so a larger font or gap needs a
// larger row.
constexpr float kCameraRowHeight = 236;

// Finite and at least 1 point.
float sane(float v) {
  // NaN fails every comparison, so v < 1 alone would let it through; the finite test catches it
  // along with the infinities.
  if (!std::isfinite(v) || v < 1) return 1;
  return v;
}

}  // namespace

std::vector<RemoteMediaEntry> remote_media_list(const media::RemoteVideo& video) {
  std::vector<RemoteMediaEntry> out;
  for (bool screen : {false, true})
    for (const auto& [peer, stream] : video.streams(screen))
      out.push_back({screen, peer, stream.label});
  // Byte order puts capitals before small letters: "Bob", "Bobby", "alice". When a peer's camera
  // and screen share have the same label, the stable sort keeps the camera first.
  std::stable_sort(out.begin(), out.end(),
                   [](const RemoteMediaEntry& a, const RemoteMediaEntry& b) {
                     return a.label < b.label;  // std::string compares bytes, a prefix first
                   });
  return out;
}

bool tile_is_live(const media::RemoteVideoStream& s, Instant now) {
  RemoteStreamInfo info;
  info.awaiting_keyframe = s.awaiting_keyframe;
  info.last_update = s.last_frame_at;
  return stream_is_live(info, now);
}

TileOutline tile_outline(bool screen, bool live) {
  if (!live) return {colour::kMuted, 1};
  return {screen ? kScreenLive : kCameraLive, 2};
}

std::optional<Size2> drawable_picture(const media::RemoteVideoStream& s) {
  // The size comes from the stream and the picture from the texture, so a stream whose size is
  // already known still counts as having no picture until the upload has succeeded.
  if (!s.texture || s.width == 0 || s.height == 0) return std::nullopt;
  return Size2{static_cast<float>(s.width), static_cast<float>(s.height)};
}

Size2 fit_picture(Size2 picture, Size2 box) {
  // Written as a negated test so that a NaN side also ends here, before the division. The whole
  // box is then used as the size.
  if (!(picture.width > 0) || !(picture.height > 0)) return {sane(box.width), sane(box.height)};
  // The tighter side decides: 1280x720 in a 216x162 box gives factors 0.16875 and 0.225, so the
  // picture becomes 216x121.5. A picture smaller than the box is enlarged by the same rule.
  const float scale = std::min(box.width / picture.width, box.height / picture.height);
  return {sane(picture.width * scale), sane(picture.height * scale)};
}

Size2 screen_tile_size(std::optional<Size2> picture, Size2 available) {
  const float max_width = std::max(available.width - 24, 160.0f);
  const float max_height = std::max(available.height * 0.6f, 180.0f);
  const bool has = picture && picture->width > 0 && picture->height > 0;
  const float aspect = has ? picture->height / picture->width : 0.5625f;
  // A picture narrower than the limit keeps its own width and is not enlarged.
  float width = has ? std::min(picture->width, max_width) : max_width;
  // The width is recomputed from the height limit so the ratio holds. For 1920x1080 in an area of
  // 1000x800 the limits are 976 and 480; a width of 976 would need a height of 549, so the tile
  // becomes about 853x480. The aspect is above 0 whenever this branch runs.
  if (width * aspect > max_height) width = max_height / aspect;
  return {sane(width), sane(width * aspect)};
}

std::string_view codec_name(std::uint8_t codec) {
  switch (codec) {
    case 0:
      return "Raw";
    case 1:
      return "Vp8";
    case 2:
      return "Vp9";
    case 3:
      return "Av1";
  }
  return "Unknown";
}

TileBodyModel tile_body_model(const media::RemoteVideoStream& s, std::string_view title,
                              Size2 tile) {
  TileBodyModel m;
  m.title = display_one_line(title);
  // Exactly one of picture and placeholder is filled, and show_video_tile_body chooses its branch
  // by that.
  if (const auto picture = drawable_picture(s)) {
    m.picture = fit_picture(*picture, tile);
  } else {
    m.placeholder = s.awaiting_keyframe ? "Waiting for keyframe" : "Waiting for complete frame";
  }
  m.size_text = fmt::format("{}x{}", s.width, s.height);
  m.codec = std::string(codec_name(s.codec));
  // A stream that has no frame number yet reads "seq 0".
  m.seq = fmt::format("seq {}", s.last_frame_number.value_or(0));
  m.bytes = fmt::format("{} bytes", s.last_frame_bytes);
  // Waiting for a key frame comes first, even if an older picture is still shown: such a tile
  // keeps its picture but offers "Request keyframe".
  m.button = s.awaiting_keyframe ? "Request keyframe"
             : s.texture         ? "Refresh frame"
                                 : "Request frame";
  return m;
}

std::string live_media_counts(std::size_t cameras, std::size_t screens) {
  // The bullet is spelled as its UTF-8 bytes, so the text does not depend on how the compiler
  // reads the source.
  return fmt::format("{} camera \xE2\x80\xA2 {} screen", cameras, screens);
}

void upload_fresh_picture(media::RemoteVideoStream& s, TextureHost* host) {
  if (!s.fresh_image || !s.image || host == nullptr) return;
  // Cleared before the host is tried, so a refused picture is not sent again each frame; the next
  // attempt waits for another fresh one. With no host the flag stays set and the picture keeps
  // waiting.
  s.fresh_image = false;
  const media::RgbaPicture& picture = *s.image;
  if (s.texture) {
    const TextureHandle handle{*s.texture};
    if (host->update(handle, picture.width, picture.height, picture.pixels)) return;
    // After a failed update the old texture is given back and forgotten, so the tile shows its
    // placeholder rather than an outdated picture. The next fresh picture then takes the create
    // path below.
    host->release(handle);
    s.texture.reset();
    return;
  }
  if (auto made = host->create(picture.width, picture.height, picture.pixels))
    s.texture = made->value;
}

void show_video_tile_stats(const TileBodyModel& body) {
  FlowRow row;
  row.text(body.size_text, small(colour::kMuted));
  row.text(body.codec, small(colour::kMuted));
  row.text(body.seq, small(colour::kMuted));
  row.text(body.bytes, small(colour::kMuted));
}

bool show_video_tile_body(const TileBodyModel& body, const media::RemoteVideoStream& s,
                          std::string_view id, Size2 tile, TextureHost* host) {
  const float width = sane(tile.width);
  const float height = sane(tile.height);
  // The body's own spaces are its only gaps: a camera tile then fits its 236-point row.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::BeginGroup();
  // Exactly the tile's width: a fixed-width item and a clip rect.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // This empty item has no height but makes the group at least as wide as the tile, even when
  // title and picture are narrower.
  ImGui::Dummy(ImVec2(width, 0));
  // The clip cuts what sticks out at the sides; 1e6 leaves the bottom open. The last argument
  // intersects it with the clip already in force, so a tile scrolled partly out of view is still
  // cut at the window's edge.
  ImGui::PushClipRect(origin, ImVec2(origin.x + width, origin.y + 1e6f), true);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);

  label(body.title, body_strong(colour::kBright));
  space(6);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (body.picture && host != nullptr) {
    const ImVec2 size(body.picture->width, body.picture->height);
    // The texture is read without a test because a set body.picture means drawable_picture found
    // one. The body model must therefore be built from this same stream after the upload, with no
    // upload in between.
    ImGui::Image(host->imgui_id(TextureHandle{*s.texture}), size);
    probe_widget("picture", body.title, std::string(id) + "-picture", at,
                 ImVec2(at.x + size.x, at.y + size.y));
  } else {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(at.x + width, at.y + height);
    list->AddRectFilled(at, max, to_u32(colour::kField), 4.0f);
    // The fallback text serves a body that has a picture but no host to draw it, since its
    // placeholder is then empty.
    const std::string& text =
        body.placeholder.empty() ? std::string("Waiting for complete frame") : body.placeholder;
    const ImVec2 text_sz = text_size(text, small());
    ImGui::SetCursorScreenPos(
        ImVec2(at.x + (width - text_sz.x) / 2, at.y + (height - text_sz.y) / 2));
    label(text, small(colour::kMuted));
    // The centred label has moved the cursor, so it returns to the corner and an item of the full
    // tile size is placed there. The layout is then the same whatever the text.
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, height));
    probe_widget("placeholder", text, std::string(id) + "-placeholder", at, max, true, false, false,
                 false, rgb_code(colour::kField));
  }
  space(6);
  show_video_tile_stats(body);
  space(6);
  ButtonOptions o;
  const std::string button_id = std::string(id) + "-request";
  o.id = button_id;
  const bool pressed = small_button(body.button, o);

  ImGui::PopTextWrapPos();
  ImGui::PopClipRect();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  return pressed;
}

bool draw_video_tile(media::RemoteVideoStream& s, std::string_view id, std::string_view title,
                     bool screen, Size2 tile, Instant now, TextureHost* host) {
  // The upload may create or drop the texture, and the body model below depends on it, so it has
  // to run first.
  upload_fresh_picture(s, host);
  const TileOutline outline = tile_outline(screen, tile_is_live(s, now));
  const TileBodyModel body = tile_body_model(s, title, tile);

  ImGui::PushID(id.data(), id.data() + id.size());
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImDrawListSplitter splitter;
  // The frame's size is known only once the body is laid out, yet its fill must lie beneath it.
  // The body is drawn into channel 1, the fill and outline later into channel 0, and the merge
  // puts channel 0 at the back.
  splitter.Split(list, 2);
  splitter.SetCurrentChannel(list, 1);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(min.x + kTileMargin, min.y + kTileMargin));
  ImGui::BeginGroup();
  const bool pressed = show_video_tile_body(body, s, id, tile, host);
  ImGui::EndGroup();
  // The group's rectangle covers the body alone, so the margin is added again on the far sides: a
  // 216-wide body gives a 232-wide frame.
  const ImVec2 max(ImGui::GetItemRectMax().x + kTileMargin,
                   ImGui::GetItemRectMax().y + kTileMargin);
  splitter.SetCurrentChannel(list, 0);
  const float rounding = ImGui::GetStyle().FrameRounding;
  list->AddRectFilled(min, max, to_u32(kTileFill), rounding);
  list->AddRect(min, max, to_u32(outline.colour), rounding, 0, outline.width);
  splitter.Merge(list);
  // One item covering the whole frame takes the body's place in the layout, so the next tile
  // starts after the margin and not inside it.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
  probe_widget("video_tile", body.title, id, min, max, true, false, false, false,
               rgb_code(outline.colour));
  ImGui::PopID();
  return pressed;
}

void show_live_media_header(std::size_t cameras, std::size_t screens) {
  label("LIVE MEDIA", small_strong(colour::kMuted));
  ImGui::SameLine();
  label(live_media_counts(cameras, screens), small(colour::kMuted));
}

void show_remote_camera_row(const std::vector<RemoteMediaEntry>& list, GuiState& state) {
  media::RemoteVideo* video = state.media->remote_video();
  if (video == nullptr) return;
  const Instant now = state.clocks->monotonic();
  // Tiles alone fill the row's height.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  bool first = true;
  for (const RemoteMediaEntry& entry : list) {
    if (entry.screen) continue;
    const std::string id = "video-stream-" + core::to_hex(entry.peer);
    // A stream gone since the list was built gets no tile.
    media::RemoteVideoStream* stream = video->find(entry.peer, false);
    if (stream == nullptr) continue;
    // The test is for the first tile drawn, not the first entry, so skipped screen shares and
    // vanished streams leave no gap at the start.
    if (!first) ImGui::SameLine(0, 8);
    first = false;
    const StreamId stream_id = stream->stream_id;
    const bool pressed =
        draw_video_tile(*stream, id, entry.label, false, kCameraTile, now, ui::ui().textures);
    if (pressed && state.call_target) {
      state.media->send_keyframe_request(MediaKind::Camera, *state.call_target, entry.peer,
                                         stream_id);
      state.status_text = "Requested a fresh video frame from " + display_one_line(entry.label);
    }
  }
  ImGui::PopStyleVar();
}

void draw_remote_screen_shares(GuiState& state) {
  media::RemoteVideo* video = state.media->remote_video();
  if (video == nullptr) return;
  show_live_media_header(video->streams(false).size(), video->streams(true).size());
  space(6);
  const std::vector<RemoteMediaEntry> list = remote_media_list(*video);
  // Measured once before any tile, so each screen share gets the same limits; measured inside the
  // loop, the height would shrink as tiles fill the area.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Instant now = state.clocks->monotonic();
  bool cameras = false;
  for (const RemoteMediaEntry& entry : list) {
    if (!entry.screen) {
      cameras = true;
      continue;
    }
    media::RemoteVideoStream* stream = video->find(entry.peer, true);
    if (stream == nullptr) continue;
    // The tile's size depends on whether a texture exists, so the upload happens before it is
    // computed. The upload inside draw_video_tile then finds nothing fresh and returns at once.
    upload_fresh_picture(*stream, ui::ui().textures);
    const Size2 tile = screen_tile_size(drawable_picture(*stream), {avail.x, avail.y});
    const std::string id = "screen-share-" + core::to_hex(entry.peer);
    const StreamId stream_id = stream->stream_id;
    const bool pressed =
        draw_video_tile(*stream, id, entry.label + " (screen)", true, tile, now, ui::ui().textures);
    space(8);
    if (pressed && state.call_target) {
      state.media->send_keyframe_request(MediaKind::Screen, *state.call_target, entry.peer,
                                         stream_id);
      state.status_text =
          "Requested a fresh screen-share frame from " + display_one_line(entry.label);
    }
  }
  if (!cameras) return;
  // 236 points of tiles; a row wider than the area gets its scroll bar below them.
  const std::size_t count = video->streams(false).size();
  // Each camera counts as 216 plus two margins of 8 and a gap of 8, so 240: four cameras make 960,
  // and in an area 900 wide the height grows by the scroll bar so that it does not cover the
  // tiles.
  const float row_width = static_cast<float>(count) * (kCameraTile.width + 2 * kTileMargin + 8);
  const float height =
      kCameraRowHeight + (row_width > avail.x ? ImGui::GetStyle().ScrollbarSize : 0.0f);
  ImGui::SetNextWindowContentSize(ImVec2(0, kCameraRowHeight));  // scrolls sideways only
  ImGui::BeginChild("remote-camera-row", ImVec2(0, height), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  show_remote_camera_row(list, state);
  ImGui::EndChild();
}

}  // namespace vovere::gui::screens
