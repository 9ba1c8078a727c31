#pragma once
// What the real program runs with: start-up's platform, with the window shells in front of the
// stand-in without a window.
#include "startup/run_main.hpp"

namespace vovere::gui {

startup::Platform program_platform();

}  // namespace vovere::gui
