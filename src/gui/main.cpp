// The program: everything happens in run_main. The identity variables leave the environment
// here, before any thread exists.
#include "gui/stand_in_shell.hpp"
#include "startup/run_main.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The window system's libraries keep some memory for the whole run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libfreetype\nleak:libGL\nleak:libGLX\nleak:libglfw\nleak:"
         "libX11\nleak:libxcb\n"
         "leak:libdbus\nleak:dri\nleak:libLLVM\nleak:libgallium\nleak:libEGL\nleak:libglapi\n";
}
#endif

int main(int argc, char** argv) {
  auto platform = vovere::gui::program_platform();
  return vovere::startup::run_main(std::vector<std::string>(argv, argv + argc),
                                   vovere::startup::Environment::capture(), platform);
}
