/*
 * Runs the two sides of a knock and reports each as a PipeResult. The knocking side dials the pipe
 * and publishes the knock at the same time; the dial decides the result, unless a failed
 * publication ends the wait sooner. The answering side turns a received line into a command, and
 * later dials the pipe as the non-initiator.
 */
#include "establish/knock_tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/compact.hpp"
#include "net/discovery/knock.hpp"
#include "net/discovery/signaling.hpp"
#include "net/runtime.hpp"

namespace vovere::establish {
namespace {

// The outcomes of the two halves, and the channel on which each says it is done.
struct KnockRace {
  // Room for one message from each half, so try_send finds space even when nobody is receiving
  // yet.
  explicit KnockRace(asio::any_io_executor executor) : done(std::move(executor), 2) {}
  std::optional<std::expected<LinkPtr, std::string>> dial;
  std::optional<std::expected<void, std::string>> publish;
  asio::experimental::concurrent_channel<void(std::error_code, int)> done;
};

constexpr int kDialDone = 1;
constexpr int kPublishDone = 2;

PipeResult to_result(const PeerId& peer, bool initiator, std::expected<LinkPtr, std::string> outcome) {
  PipeResult r;
  r.peer = peer;
  r.initiator = initiator;
  if (outcome) {
    r.link = std::move(*outcome);
  } else {
    r.error = std::move(outcome.error());
  }
  return r;
}

}  // namespace

std::uint64_t knock_follow_wait_seconds(std::uint32_t& failures, std::chrono::steady_clock::duration followed) {
  // Exactly 60 s still counts as a failure: with 3 failures so far, 60 s gives 4 and 61 s gives 0.
  failures = followed > std::chrono::seconds(60) ? 0 : failures + 1;
  return net::discovery::knock_follow_backoff_seconds(failures);
}

std::optional<command::AnswerKnock> knock_from_line(std::string_view line,
                                                    crypto::KeyView own_static_secret,
                                                    crypto::KeyView own_static_public) {
  if (!core::is_valid_utf8(core::as_bytes(line))) return std::nullopt;
  const auto message = net::discovery::message_of_line(line);
  if (!message) return std::nullopt;
  auto packet = net::discovery::open_knock(*message, own_static_secret, own_static_public);
  if (!packet) return std::nullopt;
  return command::AnswerKnock{OpenedKnock{packet->sender, packet->sender_key, packet->nonce,
                                          packet->sent_at, std::move(packet->pipe_url)}};
}

asio::awaitable<PipeResult> knock_publish_task(KnockPlan plan, PublishKnock publish, DialPipe dial) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with both detached halves, because the one still running when the result is returned
  // writes its outcome here later.
  auto race = std::make_shared<KnockRace>(executor);
  // The lambda is handed over uncalled, so that co_spawn keeps its captures alive for as long as
  // the coroutine runs.
  asio::co_spawn(
      executor,
      [race, dial = std::move(dial), url = plan.pipe_url,
       token = plan.pipe_token]() -> asio::awaitable<void> {
        auto outcome = co_await dial(url, token, true);
        // Stored before the signal, since the receiver dereferences the outcome as soon as it gets
        // the code.
        race->dial.emplace(std::move(outcome));
        race->done.try_send(std::error_code{}, kDialDone);
      },
      asio::detached);
  asio::co_spawn(
      executor,
      [race, publish = std::move(publish), server = plan.knock_server, topic = plan.topic,
       body = plan.text]() -> asio::awaitable<void> {
        auto outcome = co_await publish(server, topic, body);
        race->publish.emplace(std::move(outcome));
        race->done.try_send(std::error_code{}, kPublishDone);
      },
      asio::detached);

  // Takes at most two rounds: a successful publication settles nothing and goes back to wait for
  // the dial.
  for (;;) {
    auto [ec, which] = co_await race->done.async_receive(net::use_tuple);
    if (ec) co_return to_result(plan.peer, true, std::unexpected(std::string("knock: cancelled")));
    // The dial's outcome is final, link or error, even if the publication has not finished.
    if (which == kDialDone) co_return to_result(plan.peer, true, std::move(*race->dial));
    if (!*race->publish) {
      co_return to_result(plan.peer, true,
                          std::unexpected(fmt::format("knock: {}", race->publish->error())));
    }
  }
}

asio::awaitable<PipeResult> pipe_answer_task(AnswerPlan plan, DialPipe dial) {
  auto outcome = co_await dial(plan.pipe_url, plan.pipe_token, false);
  co_return to_result(plan.sender, false, std::move(outcome));
}

}  // namespace vovere::establish
