#pragma once
// What a frame needs of the window it runs in, and the screens it draws. The window shells
// implement both; the stand-in without a window draws nothing; tests record.
#include <cstdint>

namespace vovere::startup {
struct UnlockForm;
}

namespace vovere::gui {

class GuiState;

class FrameHost {
 public:
  virtual ~FrameHost() = default;
  // The next frame comes at the latest after `ms`; input wakes it earlier.
  virtual void request_repaint_after(std::uint32_t ms) = 0;
  // Leaves the minimised state, then takes the focus.
  virtual void restore_and_focus() = 0;
  virtual void request_close() = 0;
  // What the frame shows has changed (a node event, an action): the frame is shown even when
  // its draw data equals the last one's.
  virtual void state_changed() {}
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Draws the first-run and unlock form; true when it was submitted this frame.
  virtual bool unlock_screen(startup::UnlockForm& form) = 0;
  // The five panels of the running window, in their order.
  virtual void panels(GuiState& state) = 0;
  // The modal windows.
  virtual void dialogs(GuiState& state) = 0;
  // Overwrites the toolkit's own copies of secret fields.
  virtual void wipe_secret_fields() = 0;
};

}  // namespace vovere::gui
