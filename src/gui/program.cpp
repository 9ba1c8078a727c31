#include "gui/program.hpp"

namespace vovere::gui {

startup::Platform program_platform() {
  startup::Platform p = startup::program_platform();
  return p;
}

}  // namespace vovere::gui
