#pragma once
// The render step of a window: a frame whose draw data (command lists, vertices, indices,
// clip rectangles, texture ids, the display and framebuffer sizes) equals the last one shown,
// with no input, no change of state and no texture upload since, is not submitted again: the
// screen already shows it, so nothing goes to OpenGL and the buffers are not swapped.
#include <cstdint>
#include <functional>
#include <vector>

#include <imgui.h>

namespace vovere::gui {

class TextureHost;

// A copy of what a frame draws, to compare the next frame with.
class DrawDataCopy {
 public:
  bool empty() const { return !kept_; }
  // Whether `data`, drawn into a framebuffer of `fb_width` x `fb_height`, draws what the kept
  // copy draws. A frame with a user callback (other than the render-state reset) is never
  // taken as the same: what the callback draws is not in the data.
  bool same(const ImDrawData& data, int fb_width, int fb_height) const;
  void keep(const ImDrawData& data, int fb_width, int fb_height);
  void clear() { kept_ = false; }

 private:
  struct Command {
    ImVec4 clip;
    ImTextureID texture;
    unsigned vtx_offset, idx_offset, elements;
    ImDrawCallback callback;
    void* callback_data;
  };
  struct List {
    std::vector<Command> commands;
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
  };
  bool kept_ = false;
  ImVec2 pos_{}, size_{}, scale_{};
  int fb_width_ = 0, fb_height_ = 0;
  std::vector<List> lists_;
  std::size_t list_count_ = 0;
};

// What else asks for a frame to be shown since the last one.
struct FrameCauses {
  bool input = false;    // input or a window event (expose, focus, a key let through late)
  bool changed = false;  // the application's state changed (a node event, an action)
};

class FramePresenter {
 public:
  // Draws the frame into the framebuffer and shows it (clear, draw, swap).
  using Submit = std::function<void(ImDrawData& data, int fb_width, int fb_height)>;
  // `textures` (may be null) is the host whose uploads make the next frame shown.
  FramePresenter(Submit submit, const TextureHost* textures);

  // Submits the frame unless it equals the last one shown and nothing in `causes` or the
  // texture host changed since; true when it was submitted.
  bool present(ImDrawData& data, int fb_width, int fb_height, FrameCauses causes);
  // The next frame is submitted whatever it holds (the font texture was made anew).
  void invalidate() { last_.clear(); }

  std::uint64_t submitted() const { return submitted_; }
  std::uint64_t skipped() const { return skipped_; }

 private:
  Submit submit_;
  const TextureHost* textures_;
  std::uint64_t texture_generation_ = 0;
  DrawDataCopy last_;
  std::uint64_t submitted_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace vovere::gui
