/*
 * Runs the cascade retry task and the two delayed follow-up tasks to their end without real
 * waiting, and checks what they slept, posted, logged and left behind. A recorded sleep stands in
 * for the timer, and posted commands are read from the channel after the run. RetryRun holds the
 * parts two of the retry tests share: inputs() marks the peer as retrying and fills the task's
 * inputs, the test then sets its own end condition, and run() clears the captured logs and drives
 * the task until it returns.
 */
#include <gtest/gtest.h>

#include "establish/tasks.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::establish {
namespace {

using test::LogCapture;
using test::run_void;
using namespace std::chrono_literals;

PeerId peer(std::uint8_t b) {
  PeerId id;
  id.fill(b);
  return id;
}

struct Recorder {
  std::vector<std::chrono::milliseconds> waits;
  // The returned function notes the wait and finishes at once, so a 30000 ms wait costs no time.
  // It holds a pointer to this Recorder, which must outlive the task that sleeps through it.
  Sleep sleep() {
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
  }
};

// A retry task for peer 9 on a command channel of its own, waits recorded, no jitter.
struct RetryRun {
  asio::io_context io;
  // Built from io's executor, so io has to stay declared above it; rx below refers into this pair.
  std::pair<ChannelSender<SupervisorCommand>, ChannelReceiver<SupervisorCommand>> channel =
      make_channel<SupervisorCommand>(io.get_executor(), 16);
  ChannelReceiver<SupervisorCommand>& rx = channel.second;
  Recorder rec;
  std::shared_ptr<RetryingPeers> retrying = std::make_shared<RetryingPeers>();

  RetryTaskInputs inputs() {
    // The peer must be in the set before the task starts, or the later checks that it is gone
    // would prove nothing.
    retrying->insert(peer(9));
    RetryTaskInputs in;
    in.peer = peer(9);
    in.addr = core::SocketAddr::parse("198.51.100.7:4000").value();
    in.commands = CommandSender(channel.first);
    in.retrying = retrying;
    in.sleep = rec.sleep();
    in.uniform = [](std::uint64_t) { return 0; };
    return in;
  }
  void run(RetryTaskInputs in) {
    LogCapture::get().clear();
    run_void(io, cascade_retry_task(std::move(in)));
  }
};

TEST(CascadeRetryTask, PostsUntilConnectedThenStops) {
  RetryRun run;
  int checks = 0;
  RetryTaskInputs in = run.inputs();
  // The task sleeps before it asks, so checks 1 to 6 each lead to a post and the seventh ends the
  // run: seven waits, six posts.
  in.is_connected = [&](const PeerId&) { return ++checks > 6; };
  in.path = storage::PeerPathKind::Lan;
  run.run(std::move(in));

  // Waits double from 500 ms; the seventh would be 32000 ms and is held at 30000 ms.
  const std::vector<std::chrono::milliseconds> expected{500ms, 1000ms, 2000ms, 4000ms,
                                                        8000ms, 16000ms, 30000ms};
  EXPECT_EQ(run.rec.waits, expected);
  int posted = 0;
  while (auto command = run.rx.try_receive()) {
    auto* connect = std::get_if<command::ConnectToAddress>(&command->value);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->peer, peer(9));
    EXPECT_EQ(connect->flag, 0) << "fallbacks clear";
    EXPECT_EQ(connect->path, storage::PeerPathKind::Lan) << "the retried dial's path";
    ++posted;
  }
  EXPECT_EQ(posted, 6) << "no post once the peer is connected";
  EXPECT_FALSE(run.retrying->contains(peer(9)));
  EXPECT_EQ(LogCapture::get().count("cascade: scheduling retry"), 4u);
  EXPECT_EQ(LogCapture::get().count("cascade: persistent retry — peer may be offline"), 3u);
  EXPECT_EQ(LogCapture::get().count("cascade: peer connected — stopping retries"), 1u);
}

// The retries for a DHT-learned publisher end once its record is gone.
TEST(CascadeRetryTask, StopsOnceThePeerIsNoLongerWanted) {
  RetryRun run;
  int checks = 0;
  RetryTaskInputs in = run.inputs();
  in.is_connected = [](const PeerId&) { return false; };
  // True for the first two checks only, so the third wait is followed by no post.
  in.still_wanted = [&](const PeerId&) { return ++checks <= 2; };
  run.run(std::move(in));
  int posted = 0;
  while (run.rx.try_receive()) ++posted;
  EXPECT_EQ(posted, 2);
  EXPECT_EQ(run.rec.waits.size(), 3u);
  EXPECT_FALSE(run.retrying->contains(peer(9)));
  EXPECT_EQ(LogCapture::get().count("cascade: the peer's record is gone — stopping retries"), 1u);
}

TEST(CascadeRetryTask, StopsWhenTheChannelCloses) {
  asio::io_context io;
  Recorder rec;
  auto retrying = std::make_shared<RetryingPeers>();
  retrying->insert(peer(9));
  RetryTaskInputs in;
  {
    // Both ends of the channel go out of scope with this block, so the task finds no receiver when
    // it comes to post.
    auto [tx, rx] = make_channel<SupervisorCommand>(io.get_executor(), 16);
    in.commands = CommandSender(tx);
  }
  in.peer = peer(9);
  in.retrying = retrying;
  in.sleep = rec.sleep();
  in.uniform = [](std::uint64_t bound) { return bound; };
  run_void(io, cascade_retry_task(std::move(in)));
  // Here uniform hands back its bound, so the jitter shows: 625 ms is the first wait of 500 ms
  // plus 125 ms, a quarter of it. The single entry shows the task gave up after one wait.
  EXPECT_EQ(rec.waits, std::vector<std::chrono::milliseconds>{625ms});
  EXPECT_FALSE(retrying->contains(peer(9)));
}

TEST(DelayedTasks, PostTheFollowUp) {
  asio::io_context io;
  auto [tx, rx] = make_channel<SupervisorCommand>(io.get_executor(), 4);
  Recorder rec;
  cascade_action::DelayedReconnect next{4s, {core::SocketAddr::parse("192.0.2.1:1").value()},
                                        peer(3), 2, 5};
  run_void(io, delayed_command_task(next, CommandSender(tx), rec.sleep()));
  run_void(io, delayed_peer_command_task(peer(4), CommandSender(tx), rec.sleep()));
  // The reconnect waits the 4 s its action carries; the peer command waits 1 s, which no argument
  // here sets.
  EXPECT_EQ(rec.waits, (std::vector<std::chrono::milliseconds>{4s, 1s}));
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  auto* reconnect = std::get_if<command::ReconnectHubMember>(&first->value);
  ASSERT_NE(reconnect, nullptr);
  // The action goes in with attempt 2 and the command comes out with 3, while the limit of 5 is
  // passed on unchanged.
  EXPECT_EQ(reconnect->attempt, 3u);
  EXPECT_EQ(reconnect->max_attempts, 5u);
  EXPECT_EQ(reconnect->peer, peer(3));
  auto second = rx.try_receive();
  ASSERT_TRUE(second);
  ASSERT_NE(std::get_if<command::Knock>(&second->value), nullptr);
  EXPECT_EQ(std::get<command::Knock>(second->value).peer, peer(4));
}

}  // namespace
}  // namespace vovere::establish
