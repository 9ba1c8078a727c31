#pragma once
// The application object of start-up behind the shells' seam, until the GUI state's own
// application object takes its place: the locked phase draws the form (a submission is not
// carried out yet), the running phase drains the node events and draws nothing.
#include "gui/window/frame_app.hpp"

namespace vovere::gui {

FrameAppFactory landed_app_factory(startup::ShutdownOptions shutdown);

}  // namespace vovere::gui
