#pragma once
// The screens the window shells draw.
#include <memory>

#include "gui/frame_host.hpp"

namespace vovere::gui::screens {

std::unique_ptr<Screens> make_window_screens();

}  // namespace vovere::gui::screens
