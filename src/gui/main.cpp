// The program: everything happens in run_main. The identity variables leave the environment
// here, before any thread exists.
#include "gui/stand_in_shell.hpp"
#include "startup/run_main.hpp"

int main(int argc, char** argv) {
  auto platform = vovere::gui::program_platform();
  return vovere::startup::run_main(std::vector<std::string>(argv, argv + argc),
                                   vovere::startup::Environment::capture(), platform);
}
