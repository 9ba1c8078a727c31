// The media channel: voice frames and video fragments wait behind every control command, and
// a full media channel never costs a command its slot.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vovere::supervisor::test {
namespace {

using testing::TempDir;
using C = SupervisorCommand;

// Arms that record every command they ran, in order.
struct Ran {
  std::mutex mutex;
  std::vector<C> commands;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return commands.size();
  }
};

void record_every_arm(Supervisor& supervisor, std::shared_ptr<Ran> ran) {
  for (std::uint8_t tag = 0; tag < C::kVariantCount; ++tag) {
    supervisor.install_arm(tag, [ran](Supervisor&, C& command) -> asio::awaitable<void> {
      std::lock_guard lock(ran->mutex);
      ran->commands.push_back(std::move(command));
      co_return;
    });
  }
}

C::SendVoiceFrame frame(std::uint32_t sequence) {
  C::SendVoiceFrame f;
  f.sequence = sequence;
  f.payload = {1, 2, 3};
  return f;
}

TEST(MediaChannel, ControlCommandsPostedAfterQueuedFramesRunFirst) {
  TempDir dir;
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  auto ran = std::make_shared<Ran>();
  record_every_arm(*node.supervisor, ran);
  const MediaSender media = node.supervisor->media_sender();
  const CommandSender& commands = node.supervisor->command_sender();
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(media.try_post(frame(i)), PostResult::Posted);
  ASSERT_EQ(commands.try_post(C(C::PublishEvent{})), PostResult::Posted);
  // A video fragment and a frame that come by the command channel keep their place there.
  ASSERT_EQ(commands.try_post(C(frame(5000))), PostResult::Posted);
  ASSERT_EQ(commands.try_post(C(C::LeaveVoice{})), PostResult::Posted);
  node.spawn_run();
  ASSERT_TRUE(run_until(node.io, [&] { return ran->size() == 1003; }));
  ASSERT_TRUE(node.stop());
  std::lock_guard lock(ran->mutex);
  EXPECT_TRUE(ran->commands[0].is<C::PublishEvent>());
  ASSERT_TRUE(ran->commands[1].is<C::SendVoiceFrame>());
  EXPECT_EQ(ran->commands[1].get_if<C::SendVoiceFrame>()->sequence, 5000u);
  EXPECT_TRUE(ran->commands[2].is<C::LeaveVoice>());
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const auto* f = ran->commands[3 + i].get_if<C::SendVoiceFrame>();
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->sequence, i);
  }
  EXPECT_EQ(node.supervisor->dropped_media(), 0u);
}

TEST(MediaChannel, AFullMediaChannelDropsMediaAndNoControlCommand) {
  TempDir dir;
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  auto ran = std::make_shared<Ran>();
  record_every_arm(*node.supervisor, ran);
  const MediaSender media = node.supervisor->media_sender();
  const CommandSender& commands = node.supervisor->command_sender();
  // Control commands between the media posts, up to the command channel's own size.
  std::size_t full = 0;
  for (std::uint32_t i = 0; i < kMediaCapacity + 100; ++i) {
    supervisor::MediaFragment fragment;
    fragment.frame_number = i;
    const PostResult result = i % 2 == 0 ? media.try_post(C::SendVideoFragment{fragment})
                                         : media.try_post(C::SendScreenShareFragment{fragment});
    if (result == PostResult::Full) ++full;
    if (i % 8 == 0) {
      ASSERT_EQ(commands.try_post(C(C::ListHubs{})), PostResult::Posted) << i;
    }
  }
  EXPECT_EQ(full, 100u);
  EXPECT_EQ(node.supervisor->dropped_media(), 100u);
  EXPECT_EQ(node.supervisor->dropped_commands(), 0u);
  const std::size_t controls = (kMediaCapacity + 100 + 7) / 8;
  node.spawn_run();
  ASSERT_TRUE(run_until(node.io, [&] { return ran->size() == kMediaCapacity + controls; }));
  ASSERT_TRUE(node.stop());
  std::lock_guard lock(ran->mutex);
  for (std::size_t i = 0; i < controls; ++i) EXPECT_TRUE(ran->commands[i].is<C::ListHubs>()) << i;
}

TEST(MediaChannel, TheDropLineComesAtMostOncePerTenSeconds) {
  auto& logs = LogCapture::get();
  logs.clear();
  asio::io_context io;
  auto [tx, rx] = make_channel<C>(io.get_executor(), 1);
  std::int64_t now_ns = 5;
  const MediaSender media(tx, [&] { return now_ns; });
  ASSERT_EQ(media.try_post(frame(0)), PostResult::Posted);
  struct Step {
    std::int64_t advance_ns;
    int posts;
    std::size_t lines;  // "media command not queued" lines so far
  };
  const Step steps[] = {
      {0, 1, 1},                            // the first drop is logged
      {1'000'000'000, 3, 1},                // within 10 s: counted only
      {MediaSender::kLogIntervalNs, 1, 2},  // 10 s after the first line
      {MediaSender::kLogIntervalNs - 1, 1, 2},
  };
  for (const auto& step : steps) {
    now_ns += step.advance_ns;
    for (int i = 0; i < step.posts; ++i) EXPECT_EQ(media.try_post(frame(1)), PostResult::Full);
    EXPECT_EQ(logs.count("media command not queued"), step.lines);
  }
  EXPECT_EQ(media.dropped(), 6u);
  // The second line counts the drops since the first.
  EXPECT_EQ(logs.count("dropped=4"), 1u);
  EXPECT_EQ(logs.count("command=SendVoiceFrame"), 2u);
  // A closed channel is not a drop.
  rx.close();
  EXPECT_EQ(media.try_post(frame(2)), PostResult::Closed);
  EXPECT_EQ(media.dropped(), 6u);
}

}  // namespace
}  // namespace vovere::supervisor::test
