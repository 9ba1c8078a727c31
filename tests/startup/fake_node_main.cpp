// The program with a stand-in supervisor (see fake_supervisor.hpp), for the process tests.
// FAKE_NODE_NEVER_STOPS=1 keeps the node running after the shutdown watch is raised;
// FAKE_KDF=1 replaces Argon2id with a cheap hash.
#include <cstdlib>

#include "startup/fake_supervisor.hpp"
#include "startup/run_main.hpp"

int main(int argc, char** argv) {
  auto environment = vovere::startup::Environment::capture();
  vovere::testing::FakeSupervisorOptions options;
  options.never_stops = std::getenv("FAKE_NODE_NEVER_STOPS") != nullptr;
  static vovere::testing::FakeLauncher launcher(options);
  auto platform = vovere::startup::program_platform();
  platform.launcher = &launcher;
  if (std::getenv("FAKE_NO_INTEGRATION")) platform.start_integration = [] {};
  if (std::getenv("FAKE_KDF")) {
    platform.kdf = [](vovere::core::ByteView password, vovere::core::ByteView salt, std::span<std::uint8_t, 32> out) {
      vovere::crypto::Blake3 h;
      h.update(password).update(salt);
      h.finalize(out);
    };
  }
  return vovere::startup::run_main(std::vector<std::string>(argv, argv + argc), std::move(environment), platform);
}
