#pragma once
// The launcher of the real node supervisor: start_supervisor and run_supervisor_task.

#include <memory>

#include "startup/launch.hpp"

namespace vovere::startup {

// Builds supervisor::Supervisor on the runtime (waited for), takes its handles and spawns the
// task that runs its loop and then sends the done signal.
std::unique_ptr<SupervisorLauncher> make_supervisor_launcher();

}  // namespace vovere::startup
