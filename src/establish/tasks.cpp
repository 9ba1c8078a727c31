/*
 * Waits, then posts a command to the supervisor: repeatedly for the background retry of an
 * address, once for the delayed reconnect and knock. The tasks dial nothing themselves; the
 * commands they post ask for that. The retry task re-reads the peer's state after every wait, and
 * its guard releases the peer from the retrying set at the end.
 */
#include "establish/tasks.hpp"

#include <random>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/bytes.hpp"
#include "core/log.hpp"

namespace vovere::establish {
namespace {

using log::kv;

// Takes the peer out of the retrying set however the task ends.
struct RetryingGuard {
  std::shared_ptr<RetryingPeers> set;
  PeerId peer;
  ~RetryingGuard() {
    if (set) set->erase(peer);
  }
};

}  // namespace

Sleep timer_sleep() {
  return [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    std::error_code ec;
    // The error is redirected into ec and dropped, so a cancelled wait simply ends early instead
    // of throwing into the task.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
}

std::uint64_t thread_uniform(std::uint64_t bound) {
  // One generator per thread, seeded at first use, so callers on different threads need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, bound)(generator);
}

asio::awaitable<void> cascade_retry_task(RetryTaskInputs in) {
  // Lives in the coroutine frame, so it also runs when the frame is destroyed during a wait.
  RetryingGuard guard{in.retrying, in.peer};
  auto cascade = log::get("vovere_net::cascade");
  for (std::uint64_t n = 0;; ++n) {
    const auto wait = retry_wait_ms(in.schedule, n, in.uniform);
    if (n <= 3) {
      cascade->info("cascade: scheduling retry {} {}", kv("attempt", n), kv("delay_ms", wait));
    } else {
      cascade->warn("cascade: persistent retry — peer may be offline {} {}", kv("attempt", n),
                    kv("delay_ms", wait));
    }
    co_await in.sleep(std::chrono::milliseconds(wait));
    // Checked after the sleep, right before posting, because the peer may have connected during a
    // wait of many seconds.
    if (in.is_connected && in.is_connected(in.peer)) {
      cascade->info("cascade: peer connected — stopping retries {} {}",
                    kv("addr", in.addr.to_string()), kv("attempt", n));
      co_return;
    }
    if (in.still_wanted && !in.still_wanted(in.peer)) {
      cascade->info("cascade: the peer's record is gone — stopping retries {} {}",
                    kv("addr", in.addr.to_string()), kv("attempt", n));
      co_return;
    }
    SupervisorCommand command = command::ConnectToAddress{in.addr, in.peer, 0, in.path};
    // A false result means that the command channel is closed, so further retries could reach
    // nobody.
    if (!co_await in.commands.post(std::move(command))) co_return;
  }
}

asio::awaitable<void> delayed_command_task(cascade_action::DelayedReconnect next,
                                           CommandSender commands, Sleep sleep) {
  co_await sleep(next.delay);
  // The attempt limit is only passed along here, not checked.
  SupervisorCommand command = command::ReconnectHubMember{std::move(next.addresses), next.peer,
                                                          next.attempt + 1, next.max_attempts};
  (void)co_await commands.post(std::move(command));
}

asio::awaitable<void> delayed_peer_command_task(PeerId peer, CommandSender commands, Sleep sleep) {
  co_await sleep(std::chrono::seconds(1));
  SupervisorCommand command = command::Knock{peer};
  (void)co_await commands.post(std::move(command));
}

}  // namespace vovere::establish
