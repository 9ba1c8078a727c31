// What the real program runs with.
#include "startup/run_main.hpp"
#include "startup/supervisor_launcher.hpp"

namespace vovere::startup {

Platform program_platform() {
  // Static because Platform holds only the raw pointer, which has to stay valid after this
  // function returns.
  static const std::unique_ptr<SupervisorLauncher> launcher = make_supervisor_launcher();
  Platform p;
  p.start_integration = start_integration_thread;
  p.launcher = launcher.get();
  p.shells = [](const LaunchOptions& options, const std::filesystem::path& log, bool to_file,
                const ShutdownOptions& shutdown) {
    // One entry, so run_main has no other renderer to try when the windowless shell fails.
    std::vector<std::unique_ptr<WindowShell>> shells;
    shells.push_back(std::make_unique<HeadlessShell>(options.instance_dir, log, to_file, shutdown));
    return shells;
  };
  return p;
}

}  // namespace vovere::startup
