// What the real program runs with.
#include "app/startup/run_main.hpp"

namespace vovere::startup {

namespace {

// Until the supervisor is linked in, a launch ends at the supervisor step.
class UnwiredLauncher : public SupervisorLauncher {
 public:
  std::expected<StartedSupervisor, ErrorChain> start_supervisor(SupervisorConfig, Runtime&, DoneSender) override {
    return std::unexpected(
        ErrorChain("failed to initialize supervisor", "the node supervisor is not part of this build"));
  }
};

}  // namespace

Platform program_platform() {
  static UnwiredLauncher launcher;
  Platform p;
  p.start_integration = start_integration_thread;
  p.launcher = &launcher;
  p.shells = [](const LaunchOptions& options, const std::filesystem::path& log, bool to_file,
                const ShutdownOptions& shutdown) {
    std::vector<std::unique_ptr<WindowShell>> shells;
    shells.push_back(std::make_unique<HeadlessShell>(options.instance_dir, log, to_file, shutdown));
    return shells;
  };
  return p;
}

}  // namespace vovere::startup
