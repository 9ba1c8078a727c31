/*
 * Submits a frame only when something calls for it or its draw data differs from the last
 * submitted frame. The presenter refreshes its deep copy of the draw data only on submission, so a
 * run of skipped frames is still compared with the last one submitted.
 */
#include "gui/window/frame_present.hpp"

#include <algorithm>
#include <cstring>

#include "gui/window/texture_host.hpp"

namespace vovere::gui {

namespace {

bool same_vec(ImVec2 a, ImVec2 b) {
  return a.x == b.x && a.y == b.y;
}
bool same_vec(const ImVec4& a, const ImVec4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

template <typename T>
bool same_bytes(const std::vector<T>& kept, const ImVector<T>& now) {
  return kept.size() == static_cast<std::size_t>(now.Size) &&
         (kept.empty() || std::memcmp(kept.data(), now.Data, kept.size() * sizeof(T)) == 0);
}

}  // namespace

bool DrawDataCopy::same(const ImDrawData& data, int fb_width, int fb_height) const {
  // Before the first keep() nothing matches. The count is checked against `list_count_`, because
  // `lists_` may hold more entries than the last frame used.
  if (!kept_ || fb_width != fb_width_ || fb_height != fb_height_ ||
      !same_vec(data.DisplayPos, pos_) || !same_vec(data.DisplaySize, size_) ||
      !same_vec(data.FramebufferScale, scale_) ||
      static_cast<std::size_t>(data.CmdListsCount) != list_count_)
    return false;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& now = *data.CmdLists[i];
    const List& kept = lists_[static_cast<std::size_t>(i)];
    if (kept.commands.size() != static_cast<std::size_t>(now.CmdBuffer.Size)) return false;
    for (int k = 0; k < now.CmdBuffer.Size; ++k) {
      const ImDrawCmd& c = now.CmdBuffer[k];
      const Command& p = kept.commands[static_cast<std::size_t>(k)];
      // A callback can draw something else with the same pointer and data, so such a frame never
      // counts as the same. The reset marker is exempt.
      if (c.UserCallback != nullptr && c.UserCallback != ImDrawCallback_ResetRenderState)
        return false;
      if (!same_vec(c.ClipRect, p.clip) || c.TextureId != p.texture ||
          c.VtxOffset != p.vtx_offset || c.IdxOffset != p.idx_offset || c.ElemCount != p.elements ||
          c.UserCallback != p.callback || c.UserCallbackData != p.callback_data)
        return false;
    }
    if (!same_bytes(kept.vertices, now.VtxBuffer) || !same_bytes(kept.indices, now.IdxBuffer))
      return false;
  }
  return true;
}

void DrawDataCopy::keep(const ImDrawData& data, int fb_width, int fb_height) {
  kept_ = true;
  pos_ = data.DisplayPos;
  size_ = data.DisplaySize;
  scale_ = data.FramebufferScale;
  fb_width_ = fb_width;
  fb_height_ = fb_height;
  list_count_ = static_cast<std::size_t>(std::max(data.CmdListsCount, 0));
  // Grows but never shrinks: after 5 lists and then 3, the last two entries stay, ignored, with
  // their buffers ready for reuse.
  if (lists_.size() < list_count_) lists_.resize(list_count_);
  for (std::size_t i = 0; i < list_count_; ++i) {
    const ImDrawList& now = *data.CmdLists[i];
    List& kept = lists_[i];
    kept.commands.clear();
    for (const ImDrawCmd& c : now.CmdBuffer)
      kept.commands.push_back({c.ClipRect, c.TextureId, c.VtxOffset, c.IdxOffset, c.ElemCount,
                               c.UserCallback, c.UserCallbackData});
    kept.vertices.assign(now.VtxBuffer.begin(), now.VtxBuffer.end());
    kept.indices.assign(now.IdxBuffer.begin(), now.IdxBuffer.end());
  }
}

FramePresenter::FramePresenter(Submit submit, const TextureHost* textures)
    : submit_(std::move(submit)), textures_(textures) {
  if (textures_ != nullptr) texture_generation_ = textures_->generation();
}

bool FramePresenter::present(ImDrawData& data, int fb_width, int fb_height, FrameCauses causes) {
  // New texture contents can sit behind an unchanged texture id, which the draw data comparison
  // cannot see; a changed generation forces the submission.
  const std::uint64_t generation = textures_ != nullptr ? textures_->generation() : 0;
  const bool uploaded = generation != texture_generation_;
  if (!causes.input && !causes.changed && !uploaded && last_.same(data, fb_width, fb_height)) {
    ++skipped_;
    return false;
  }
  // Stores the value read before submitting, so a generation change during `submit_` still forces
  // the next frame out.
  texture_generation_ = generation;
  submit_(data, fb_width, fb_height);
  last_.keep(data, fb_width, fb_height);
  ++submitted_;
  return true;
}

}  // namespace vovere::gui
