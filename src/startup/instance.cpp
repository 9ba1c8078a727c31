/*
 * Guards a profile with a lock file and passes requests to its holder through an inbox folder. A
 * start that finds the lock held can leave a request with write_handoff_request, and the holder
 * collects it with take_handoff_requests. The two sides share nothing but file names, so the
 * name's extension and its sort order carry the protocol.
 */
#include "startup/instance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/compact.hpp"
#include "crypto/random.hpp"
#include "startup/layout.hpp"
#include "storage/file_io.hpp"

namespace vovere::startup {

namespace fs = std::filesystem;

LockOutcome acquire_instance_lock(const fs::path& instance_dir) {
  LockOutcome outcome;
  if (auto made = platform::create_private_dirs(instance_dir); !made) {
    outcome.error = ErrorChain("failed to create the instance folder " + path_text(instance_dir), made.error());
    return outcome;
  }
  const fs::path file = instance_dir / "instance.lock";
  auto locked = platform::lock_file(file);
  if (!locked) {
    outcome.error = ErrorChain("failed to open the instance lock " + path_text(file), locked.error());
    return outcome;
  }
  // An empty inner value means someone else holds the file; lock and error then both stay unset,
  // which is what held_elsewhere() tests.
  if (*locked) outcome.lock = std::move(**locked);
  return outcome;
}

std::string handoff_request_name(std::chrono::system_clock::time_point now, std::uint32_t random) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock before the epoch counts as 0, since a minus sign would upset the name order.
  const unsigned long long value = nanos < 0 ? 0ull : static_cast<unsigned long long>(nanos);
  // Zero padding makes text order equal time order: 9 sorts before 10 only as ...09 and ...10. The
  // random part separates requests made in the same nanosecond.
  return fmt::format("{:032}-{:08x}.request", value, random);
}

std::expected<fs::path, ErrorChain> write_handoff_request(const fs::path& instance_dir,
                                                         const std::optional<std::string>& pending_link) {
  const fs::path inbox = instance_dir / "inbox";
  if (auto made = platform::create_private_dirs(inbox); !made) {
    return std::unexpected(ErrorChain("failed to create " + path_text(inbox), made.error()));
  }
  std::uint32_t random = 0;
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random));
  const fs::path request = inbox / handoff_request_name(std::chrono::system_clock::now(), random);
  fs::path part = request;
  // The name now ends in ".request.part", whose extension is ".part", so a reader of the inbox
  // skips the file until it is renamed.
  part += ".part";
  const std::string content = pending_link.value_or("focus");
  // The ".part" is removed on failure: it may hold an invite token.
  auto written = storage::write_file_atomically(request, core::as_bytes(content), part);
  if (!written) return std::unexpected(ErrorChain("failed to write the request " + path_text(request), written.error()));
  return request;
}

std::vector<HandoffRequest> take_handoff_requests(const fs::path& instance_dir) {
  std::vector<HandoffRequest> out;
  const fs::path inbox = instance_dir / "inbox";
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing inbox sets ec at once, and the result is simply empty.
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    // The name's own form, never converted: any name can be compared.
    if (it->path().extension() != ".request") continue;
    // An entry that is not a plain file, or whose kind cannot be read, is skipped (a pipe
    // would hold the poll).
    std::error_code kind;
    if (!it->is_regular_file(kind) || kind) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto bytes = storage::read_whole_file(file);
    std::error_code ignored;
    fs::remove(file, ignored);
    // An unreadable file yields no request at all, unlike text that is not UTF-8.
    if (!bytes) continue;
    // A text that is not UTF-8 carries no link; the request still counts.
    if (!core::is_valid_utf8(*bytes)) {
      out.push_back({});
      continue;
    }
    std::string text(bytes->begin(), bytes->end());
    std::string_view trimmed = app::trim_white_space(text);
    if (trimmed.empty() || trimmed == "focus") {
      out.push_back({});
    } else {
      out.push_back({std::string(trimmed)});
    }
  }
  return out;
}

}  // namespace vovere::startup
