// The program: everything happens in run_main. The identity variables leave the environment
// here, before any thread exists.
#include "gui/stand_in_shell.hpp"
#include "startup/run_main.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>

// The window system's libraries keep some memory for the whole run. The GL driver is kept
// loaded to the end, so the leak check can still name it.
namespace {
struct KeepGlDriver {
  KeepGlDriver() {
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      (void)dlopen(lib, RTLD_LAZY | RTLD_NODELETE);
    }
  }
} keep_gl_driver;
}  // namespace

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libfreetype\nleak:libGL\nleak:libGLX\nleak:libglfw\nleak:"
         "libX11\nleak:libxcb\n"
         "leak:libdbus\nleak:_dri.so\nleak:libLLVM\nleak:libgallium\nleak:libEGL\nleak:"
         "libglapi\nleak:libGLX_mesa\n";
}
#endif

int main(int argc, char** argv) {
  auto platform = vovere::gui::program_platform();
  return vovere::startup::run_main(std::vector<std::string>(argv, argv + argc),
                                   vovere::startup::Environment::capture(), platform);
}
