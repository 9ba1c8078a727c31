#pragma once
// One running instance per profile: the instance lock, and the hand-off requests a later
// start leaves in the running instance's inbox.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/capsule.hpp"
#include "platform/platform.hpp"

namespace vovere::startup {

using app::ErrorChain;

// Acquired, held by another instance, or failed (the folder or the file cannot be made:
// the error names the path).
struct LockOutcome {
  std::optional<platform::InstanceLock> lock;
  std::optional<ErrorChain> error;
  bool held_elsewhere() const { return !lock && !error; }
};
LockOutcome acquire_instance_lock(const std::filesystem::path& instance_dir);

// "<32-digit nanoseconds>-<8 hex digits>.request".
std::string handoff_request_name(std::chrono::system_clock::time_point now, std::uint32_t random);

// Writes "<name>.part" and renames it to the request; a ".part" left by a failure is removed.
std::expected<std::filesystem::path, ErrorChain> write_handoff_request(
    const std::filesystem::path& instance_dir, const std::optional<std::string>& pending_link);

// What one request asks for.
struct HandoffRequest {
  std::optional<std::string> link;  // none: come to the front
};
// Takes every request in the inbox in ascending order: each file is deleted whether it could
// be read or not; its trimmed text "focus", empty or not UTF-8 means focus, anything else is
// a link. Entries that are not plain files are left alone.
std::vector<HandoffRequest> take_handoff_requests(const std::filesystem::path& instance_dir);

}  // namespace vovere::startup
