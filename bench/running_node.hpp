#pragma once
// A supervisor running its loop on a thread of its own, logging off, its window events
// drained so that no arm waits for room.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "bounded_wait.hpp"
#include "core/log.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace vovere::bench {

// Logging off, unless VOVERE_LOG names what to watch.
inline void quiet_logs() {
  const char* watch = std::getenv("VOVERE_LOG");
  log::set_filter(watch != nullptr && log::valid_filter(watch) ? watch : "off");
}

struct RunningNode {
  asio::io_context io;
  vovere::testing::TempDir dir;
  supervisor::WatchSender<bool> shutdown{false};
  std::unique_ptr<supervisor::Supervisor> supervisor;
  std::atomic<bool> finished{false};
  std::vector<std::thread> runners;

  // `before_run` sees the supervisor before its loop starts (to install arms, say);
  // `on_event` sees each drained window event on the node's threads. The program runs its
  // io_context on several threads; `threads` does the same here, the loop on a strand of its own.
  // `configure` changes the configuration before the supervisor is made.
  explicit RunningNode(supervisor::SupervisorSeams seams = {},
                       const std::function<void(supervisor::Supervisor&)>& before_run = {},
                       std::function<void(const supervisor::NodeEvent&)> on_event = {},
                       unsigned threads = 1,
                       const std::function<void(supervisor::SupervisorConfig&)>& configure = {}) {
    using namespace vovere::supervisor;
    quiet_logs();
    SupervisorConfig config;
    config.data_dir = dir.path;
    config.identity_password = "bench";
    config.listen_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
    config.settings.lan_port = 0;
    config.settings.env = [](std::string_view) { return std::optional<std::string>(); };
    config.shutdown = shutdown.subscribe(io.get_executor());
    if (configure) configure(config);
    bool made = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto created =
              co_await Supervisor::create(io.get_executor(), std::move(config), std::move(seams));
          if (created) supervisor = std::move(*created);
          made = true;
        },
        asio::detached);
    const auto deadline = wait_deadline();
    while (!made) {
      if (std::chrono::steady_clock::now() > deadline) wait_over_limit("the supervisor's start");
      io.run_one_for(std::chrono::milliseconds(100));
    }
    if (before_run) before_run(*supervisor);
    auto events =
        std::make_shared<ChannelReceiver<NodeEvent>>(std::move(*supervisor->event_receiver()));
    asio::co_spawn(
        io,
        [events, on_event = std::move(on_event)]() -> asio::awaitable<void> {
          while (auto event = co_await events->receive())
            if (on_event) on_event(*event);
        },
        asio::detached);
    asio::co_spawn(asio::make_strand(io), supervisor->run(),
                   [this](std::exception_ptr) { finished = true; });
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) runners.emplace_back([this] { io.run(); });
  }
  ~RunningNode() {
    shutdown.send(true);
    wait_until([this] { return finished.load(); }, "the supervisor's loop to end");
    io.stop();
    for (auto& runner : runners) runner.join();
  }
  // A full channel consumes what it was offered: each offer is a copy.
  void post(const supervisor::SupervisorCommand& command) {
    wait_until(
        [&] {
          return supervisor->command_sender().try_post_kept(command) !=
                 supervisor::PostResult::Full;
        },
        "room in the command channel");
  }
};

}  // namespace vovere::bench
