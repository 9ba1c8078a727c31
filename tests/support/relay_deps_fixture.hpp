/*
 * Builds the dependencies that relay steps take and keeps the receiving ends of their two
 * channels, so a test can call a step directly and then read the events and commands it sent. No
 * supervisor runs here: the shared state starts fresh under the node's own id.
 */
#pragma once
// The relay steps' dependencies over one node, with the receivers of its events and commands.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio.hpp>

#include "relays/deps.hpp"

namespace vovere::supervisor::test {

struct RelayDepsParts {
  relays::RelayDeps deps;
  std::optional<ChannelReceiver<NodeEvent>> events;
  std::optional<ChannelReceiver<SupervisorCommand>> commands;
};

// Blob file work runs on `io`, so a test drives everything from one context.
inline RelayDepsParts make_relay_deps(asio::io_context& io, std::shared_ptr<app::Node> node,
                                      const std::filesystem::path& dir, app::Clock clock,
                                      std::size_t event_capacity = 64) {
  RelayDepsParts out;
  auto [tx, rx] = make_channel<NodeEvent>(io.get_executor(), event_capacity);
  out.events.emplace(std::move(rx));
  // Commands get a fixed capacity of 16, while the event capacity is the caller's, for tests that
  // need a small or large queue.
  auto [ctx, crx] = make_channel<SupervisorCommand>(io.get_executor(), 16);
  out.commands.emplace(std::move(crx));
  // Read before the node is moved into the aggregate below: the initialisers run in order, so node
  // is already empty when shared is built.
  const auto own_id = node->identity_id();
  out.deps = relays::RelayDeps{.node = std::move(node),
                               .shared = std::make_shared<Shared<SupervisorShared>>(own_id),
                               .events = tx,
                               .commands = CommandSender(ctx),
                               .advertised = {},
                               .listen = {},
                               .database_path = dir / "vovere.db",
                               .kept_database = {},
                               .data_dir = dir,
                               .file_executor = io.get_executor(),
                               .clock = std::move(clock),
                               .interface_addrs = {}};
  return out;
}

}  // namespace vovere::supervisor::test
