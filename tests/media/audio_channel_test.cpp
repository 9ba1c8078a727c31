// The chunk channels between the audio threads and the window thread: bounds, order, the
// ends going away, and a bounded channel used from two threads at once.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "media/audio_io.hpp"

namespace vovere::media {
namespace {

AudioChunk numbered(int n) {
  return AudioChunk{{static_cast<std::int16_t>(n), static_cast<std::int16_t>(-n)}, 48000, 1};
}

int number_of(const AudioChunk& c) {
  return c.samples.empty() ? -1 : c.samples[0];
}

TEST(AudioChunkChannel, SendsUpToItsBoundAndReceivesInOrder) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sends;     // per round
    int accepted;  // per round
  };
  const Case cases[] = {
      {"a bound of one", 1, 3, 1},
      {"a bound of three", 3, 5, 3},
      {"the playback bound", kPlaybackChannelSlots, 70, static_cast<int>(kPlaybackChannelSlots)},
      {"unbounded", 0, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_audio_chunk_channel(c.capacity);
    int next = 0;
    // Several rounds, so that a ring goes round more than once.
    for (int round = 0; round < 5; ++round) {
      int accepted = 0;
      for (int i = 0; i < c.sends; ++i) accepted += tx.try_send(numbered(next + accepted)) ? 1 : 0;
      EXPECT_EQ(accepted, c.accepted);
      // Half by copy, half read in place.
      for (int i = 0; i < accepted; ++i) {
        if (i % 2 == 0) {
          auto got = rx.try_recv();
          ASSERT_TRUE(got);
          EXPECT_EQ(number_of(*got), next + i);
          EXPECT_EQ(got->samples[1], -(next + i));
        } else {
          int seen = -1;
          ASSERT_TRUE(rx.recv_with([&](const AudioChunk& chunk) { seen = number_of(chunk); }));
          EXPECT_EQ(seen, next + i);
        }
      }
      EXPECT_FALSE(rx.try_recv());
      EXPECT_FALSE(rx.recv_with([](const AudioChunk&) { ADD_FAILURE() << "nothing waits"; }));
      next += accepted;
    }
  }
}

TEST(AudioChunkChannel, EndsGoingAway) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(capacity);
    {
      // What was sent before the sender went is still received.
      auto [tx, rx] = make_audio_chunk_channel(capacity);
      ASSERT_TRUE(tx.try_send(numbered(1)));
      ASSERT_TRUE(tx.try_send(numbered(2)));
      tx = AudioChunkSender();
      const auto all = rx.take_all();
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(number_of(all[0]), 1);
      EXPECT_EQ(number_of(all[1]), 2);
      EXPECT_FALSE(rx.try_recv());
    }
    {
      // Without a receiver nothing is taken.
      auto [tx, rx] = make_audio_chunk_channel(capacity);
      rx = AudioChunkReceiver();
      EXPECT_FALSE(tx.try_send(numbered(1)));
    }
  }
}

// Every chunk arrives once, whole and in order, while both ends run on threads of their own;
// the receiver reads each in place, as the playback callback does.
TEST(AudioChunkChannel, BoundedChannelBetweenTwoThreadsLosesAndRepeatsNothing) {
  constexpr int kChunks = 20000;
  auto [tx, rx] = make_audio_chunk_channel(8);
  std::thread sender([&tx = tx] {
    for (int n = 0; n < kChunks;) {
      AudioChunk c{std::vector<std::int16_t>(64, static_cast<std::int16_t>(n % 30000)), 48000, 1};
      if (tx.try_send(std::move(c))) {
        ++n;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int expected = 0;
  bool whole = true;
  while (expected < kChunks) {
    const bool got = rx.recv_with([&](const AudioChunk& c) {
      const auto value = static_cast<std::int16_t>(expected % 30000);
      whole = whole && c.samples.size() == 64 &&
              std::all_of(c.samples.begin(), c.samples.end(),
                          [value](std::int16_t s) { return s == value; });
      ++expected;
    });
    if (!got) std::this_thread::yield();
    if (!whole) break;
  }
  sender.join();
  EXPECT_TRUE(whole) << "chunk " << expected - 1 << " arrived changed or out of order";
  EXPECT_EQ(expected, kChunks);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace vovere::media
