/*
 * Exercises the supervisor's plumbing: bounded channels with a waker, the watch value, the
 * counting command sender, command and event tags, the shared connection table and the task runner
 * of the fixture. Each test drives its own io_context by hand where coroutines are involved, so
 * nothing progresses between run calls and the checks there see a settled state. Negative checks
 * run the context for 20 ms and expect no progress, while positive ones wait for a condition with
 * a time limit.
 */
#include "supervisor/runtime.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/state.hpp"

namespace vovere::supervisor::test {
namespace {

TEST(Channel, TryPostSaysPostedFullOrClosed) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 2);
  EXPECT_EQ(tx.try_send(1), PostResult::Posted);
  EXPECT_EQ(tx.try_send(2), PostResult::Posted);
  // The refused 3 is discarded, not parked: the receiver later sees 1, 2 and 4.
  EXPECT_EQ(tx.try_send(3), PostResult::Full);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(4), PostResult::Posted);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  { auto gone = std::move(rx); }
  // Destroying the receiver closes the channel, and the sender learns of it through the result of
  // its next send.
  EXPECT_EQ(tx.try_send(5), PostResult::Closed);
}

TEST(Channel, AwaitedSendWaitsForRoomAndSendersWakeTheConsumer) {
  asio::io_context io;
  auto waker = std::make_shared<Waker>(io.get_executor());
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1, waker);
  ASSERT_EQ(tx.try_send(1), PostResult::Posted);
  bool second_queued = false;
  // The coroutine uses the closure's captures after it suspends. co_spawn keeps the function
  // object alive until the coroutine ends, so the copied sender and the reference stay usable.
  asio::co_spawn(
      io, [&, tx = tx]() -> asio::awaitable<void> { second_queued = co_await tx.send(2); },
      asio::detached);
  // The one slot is taken by 1, so the send of 2 has to be still suspended after this run.
  io.run_for(20ms);
  EXPECT_FALSE(second_queued);
  // Taking 1 out frees the slot. The waiting send then completes on its own, with no retry by the
  // sender.
  EXPECT_EQ(rx.try_receive(), 1);
  ASSERT_TRUE(run_until(
      io, [&] { return second_queued; }, 2s));
  // Two notifications while nobody waited: the next wait ends at once.
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Both sends are over by now. A waker that released only those already waiting would leave
        // this coroutine suspended and fail the check below.
        co_await waker->wait();
        woke = true;
      },
      asio::detached);
  ASSERT_TRUE(run_until(
      io, [&] { return woke; }, 2s));
  EXPECT_EQ(rx.try_receive(), 2);
}

TEST(Watch, ChangesWhileNobodyWaitsAreSeenAndWaitsEndWhenTheSenderGoes) {
  asio::io_context io;
  auto sender = std::make_unique<WatchSender<int>>(1);
  auto receiver = sender->subscribe(io.get_executor());
  // A new subscriber counts the current value as seen; only a later send is a change.
  EXPECT_FALSE(receiver.has_changed());
  sender->send(2);
  EXPECT_TRUE(receiver.has_changed());
  // Completes with true without another send, since the change from 1 to 2 is already pending.
  EXPECT_EQ(run_task(io, receiver.changed()), true);
  EXPECT_EQ(receiver.borrow(), 2);
  EXPECT_FALSE(receiver.has_changed());

  // A value sent with no receiver is kept.
  { auto dropped = std::move(receiver); }
  sender->send(3);
  auto late = sender->subscribe(io.get_executor());
  EXPECT_EQ(late.borrow(), 3);

  std::optional<bool> outcome;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { outcome = co_await late.changed(); }, asio::detached);
  // Subscribing after send(3) makes 3 the starting value, so changed() must stay suspended here.
  io.run_for(20ms);
  EXPECT_FALSE(outcome.has_value());
  // Destroying the sender ends the pending wait with false instead of leaving it hanging. The last
  // value can still be borrowed afterwards.
  sender.reset();
  ASSERT_TRUE(run_until(
      io, [&] { return outcome.has_value(); }, 2s));
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(late.sender_gone());
  EXPECT_EQ(late.borrow(), 3);
}

TEST(CommandSender, CountsWhatItCouldNotQueue) {
  asio::io_context io;
  // The counts below cover all captured lines, so leftovers from before must go first.
  LogCapture::get().clear();
  auto [tx, rx] = make_channel<SupervisorCommand>(io.get_executor(), 1);
  CommandSender sender(tx);
  // Fills the single slot. Nothing drains rx, so the following posts find the channel full.
  EXPECT_EQ(sender.try_post(SupervisorCommand::LoadDirectMessages{}), PostResult::Posted);
  EXPECT_EQ(sender.try_post(SupervisorCommand::LoadAppPreferences{}), PostResult::Full);
  EXPECT_EQ(sender.try_post(SupervisorCommand::LoadAppPreferences{}), PostResult::Full);
  // Both refused posts are counted, although they produce one log line between them.
  EXPECT_EQ(sender.dropped(), 2u);
  // One warning for the burst, naming the command.
  EXPECT_EQ(LogCapture::get().count("command not queued"), 1u);
  EXPECT_EQ(LogCapture::get().count("command=LoadAppPreferences"), 1u);
}

TEST(CommandSender, DropsSilentlyOnceTheReceiverIsGone) {
  asio::io_context io;
  LogCapture::get().clear();
  auto [tx, rx] = make_channel<SupervisorCommand>(io.get_executor(), 4);
  CommandSender sender(tx);
  { auto gone = std::move(rx); }
  EXPECT_EQ(sender.try_post(SupervisorCommand::LoadDirectMessages{}), PostResult::Closed);
  std::optional<bool> awaited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        awaited = co_await sender.post(SupervisorCommand::LoadAppPreferences{});
      },
      asio::detached);
  // Returns once the spawned coroutine has finished. The rest of the test posts without waiting
  // and needs no running context.
  io.run();
  ASSERT_TRUE(awaited.has_value());
  EXPECT_FALSE(*awaited);
  // One drop comes from try_post and one from the awaited post: a closed channel is counted like a
  // full one and differs just in not being logged.
  EXPECT_EQ(sender.dropped(), 2u);
  EXPECT_EQ(LogCapture::get().count("command not queued"), 0u);
  // A full channel still warns; a closed one after it stays silent.
  auto [tx2, rx2] = make_channel<SupervisorCommand>(io.get_executor(), 1);
  CommandSender second(tx2);
  EXPECT_EQ(second.try_post(SupervisorCommand::LoadDirectMessages{}), PostResult::Posted);
  EXPECT_EQ(second.try_post(SupervisorCommand::LoadDirectMessages{}), PostResult::Full);
  EXPECT_EQ(LogCapture::get().count("reason=full"), 1u);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(second.try_post(SupervisorCommand::LoadDirectMessages{}), PostResult::Closed);
  // Still the single warning from the full channel; the closed post added none.
  EXPECT_EQ(LogCapture::get().count("command not queued"), 1u);
}

TEST(Commands, TagsAndNamesFollowTheTables) {
  // A sample of the alternatives, each default-constructed because tag and name depend on the
  // alternative and not on its contents. Renumbering a sampled command makes the test fail.
  const struct {
    SupervisorCommand command;
    unsigned tag;
    std::string_view name;
  } commands[] = {
      {SupervisorCommand::PublicAddressDiscovered{}, 0, "PublicAddressDiscovered"},
      {SupervisorCommand::ReconnectHubMember{}, 4, "ReconnectHubMember"},
      {SupervisorCommand::StartInviteSignaling{}, 10, "StartInviteSignaling"},
      {SupervisorCommand::StoreDirectMessage{}, 28, "StoreDirectMessage"},
      {SupervisorCommand::RecordDirectCall{}, 30, "RecordDirectCall"},
      {SupervisorCommand::LoadAppPreferences{}, 36, "LoadAppPreferences"},
      {SupervisorCommand::SetPresence{}, 44, "SetPresence"},
      {SupervisorCommand::HubStats{}, 58, "HubStats"},
  };
  for (const auto& c : commands) {
    EXPECT_EQ(c.command.tag(), c.tag) << c.name;
    EXPECT_EQ(c.command.name(), c.name);
  }
  const struct {
    NodeEvent event;
    unsigned tag;
    std::string_view name;
  } events[] = {
      {NodeEvent::AdvertisedAddressChanged{}, 0, "AdvertisedAddressChanged"},
      {NodeEvent::PeerConnected{}, 5, "PeerConnected"},
      {NodeEvent::StatusText{}, 10, "StatusText"},
      {NodeEvent::DirectMessage{}, 16, "DirectMessage"},
      {NodeEvent::FileTransfer{}, 18, "FileTransfer"},
      {NodeEvent::VideoFrame{}, 32, "VideoFrame"},
      {NodeEvent::AttachmentDownloaded{}, 38, "AttachmentDownloaded"},
  };
  for (const auto& e : events) {
    EXPECT_EQ(e.event.tag(), e.tag) << e.name;
    EXPECT_EQ(e.event.name(), e.name);
  }
}

TEST(SupervisorShared, ANewerLinkReplacesTheOlderSenderAndTheOlderEndLeavesIt) {
  asio::io_context io;
  SupervisorShared shared(core::Id32{1});
  const core::PeerId peer{7};
  auto [old_tx, old_rx] = make_channel<net::PeerMessage>(io.get_executor(), 4);
  auto [new_tx, new_rx] = make_channel<net::PeerMessage>(io.get_executor(), 4);
  shared.register_connection(peer, 1, old_tx);
  shared.register_connection(peer, 2, new_tx);
  // The entry now belongs to connection 2, so the late end of connection 1 must return false and
  // leave it in place. Without that check, an old link closing after its replacement would cut off
  // the new one.
  EXPECT_FALSE(shared.unregister_connection(peer, 1));
  EXPECT_TRUE(shared.send_direct(peer, net::PeerMessage::Ping{}, 1000));
  EXPECT_FALSE(old_rx.try_receive().has_value());
  EXPECT_TRUE(new_rx.try_receive().has_value());
  EXPECT_TRUE(shared.unregister_connection(peer, 2));
  // With the entry gone there is no sender to use, and send_direct reports false.
  EXPECT_FALSE(shared.send_direct(peer, net::PeerMessage::Ping{}, 1000));
}

TEST(SupervisorShared, ChannelMessagesSentGoOnTheBoundedRecentQueue) {
  asio::io_context io;
  SupervisorShared shared(core::Id32{1});
  const core::PeerId peer{7};
  // Nothing reads rx, so the 2000 slots must hold all messages sent here, or send_direct would
  // meet a full channel.
  auto [tx, rx] = make_channel<net::PeerMessage>(io.get_executor(), 2000);
  shared.register_connection(peer, 1, tx);
  // Sends three more than the limit, with counters from 0 and times from 1000. The three oldest
  // fall out, which leaves counter 3 with time 1003 at the front.
  for (std::uint64_t i = 0; i < kRecentSendLimit + 3; ++i) {
    net::PeerMessage::ChannelMessage message;
    message.counter = i;
    message.signature = core::Bytes(64, 9);
    ASSERT_TRUE(shared.send_direct(peer, message, 1000 + i));
  }
  // A Ping is sent but not recorded. Had it been queued, it would have pushed out one more entry
  // and the front would be 4, not 3.
  ASSERT_TRUE(shared.send_direct(peer, net::PeerMessage::Ping{}, 5000));
  const auto& queue = shared.recent_sends.at(peer);
  ASSERT_EQ(queue.size(), kRecentSendLimit);
  EXPECT_EQ(queue.front().second.index, 3u);
  EXPECT_EQ(queue.front().first, 1003u);
  EXPECT_EQ(queue.back().second.signature, core::Bytes(64, 9));
}

// A coroutine that outlives the runner's limit: it is cancelled and the test fails, with no
// value read that was never set.
asio::awaitable<bool> wait_an_hour(asio::io_context& io, bool* cancelled) {
  asio::steady_timer timer(io, std::chrono::hours(1));
  // redirect_error stores the cancellation in error instead of throwing, so the coroutine goes on
  // and can report what ended the wait.
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (cancelled) *cancelled = error == asio::error::operation_aborted;
  co_return true;
}

TEST(RunTask, ATaskPastItsLimitIsCancelledAndFailsTheTest) {
  asio::io_context io;
  bool cancelled = false;
  // The flag is a local that the coroutine writes through a pointer. It is already set when
  // run_task_for returns, which shows that the cancelled coroutine has been run to its end.
  EXPECT_EQ(run_task_for(io, wait_an_hour(io, &cancelled), 50ms), std::nullopt);
  EXPECT_TRUE(cancelled);
  // run_task both records a test failure and throws. This macro catches the expected failure, so
  // it does not fail this test, and checks that its text contains "task timed out".
  EXPECT_NONFATAL_FAILURE(
      {
        asio::io_context other;
        EXPECT_THROW((void)run_task(other, wait_an_hour(other, nullptr), 50ms), TaskTimedOut);
      },
      "task timed out");
}

}  // namespace
}  // namespace vovere::supervisor::test
