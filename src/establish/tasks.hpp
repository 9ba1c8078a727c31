#pragma once
// The small detached tasks of establishment that post follow-up commands: the background
// retry of one address, the delayed member reconnect and the delayed knock. Sleeping, the
// random jitter and the connected check are injected, so that tests run them at once.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "establish/cascade.hpp"
#include "supervisor/state.hpp"

namespace vovere::establish {

using namespace supervisor;

using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
// A steady timer on the coroutine's executor.
[[nodiscard]] Sleep timer_sleep();
// A uniform integer in [0, bound], from the thread's random generator.
[[nodiscard]] std::uint64_t thread_uniform(std::uint64_t bound);

struct RetryTaskInputs {
  PeerId peer{};
  core::SocketAddr addr;
  RetrySchedule schedule;
  CommandSender commands;
  std::function<bool(const PeerId&)> is_connected;  // takes the shared lock itself
  // When set: the retries end once it is false (a DHT-learned publisher whose record is gone).
  std::function<bool(const PeerId&)> still_wanted;
  std::shared_ptr<RetryingPeers> retrying;         // the peer is taken out when the task ends
  Sleep sleep = timer_sleep();
  std::function<std::uint64_t(std::uint64_t)> uniform = thread_uniform;
  // The path of the dial being retried.
  storage::PeerPathKind path = storage::PeerPathKind::Direct;
};

// Posts ConnectToAddress (fallbacks clear) after waits of 500 ms x 2^n (cap 30 s) plus
// jitter, until the peer is connected, it is no longer wanted or the command channel is closed.
asio::awaitable<void> cascade_retry_task(RetryTaskInputs in);

// After `delay`, posts ReconnectHubMember with attempt + 1.
asio::awaitable<void> delayed_command_task(cascade_action::DelayedReconnect next,
                                           CommandSender commands, Sleep sleep = timer_sleep());

// After 1 s, posts Knock for the peer.
asio::awaitable<void> delayed_peer_command_task(PeerId peer, CommandSender commands,
                                                Sleep sleep = timer_sleep());

}  // namespace vovere::establish
