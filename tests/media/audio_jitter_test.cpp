// Jitter buffers and the mix on a fake steady clock. Packets carry raw PCM whose samples all
// hold one value, so each mixed chunk shows which packets (or silences, 0) it holds.
#include <variant>

#include <gtest/gtest.h>

#include "media/mixer.hpp"
#include "media/session.hpp"
#include "support/log_capture.hpp"

namespace vovere::media {
namespace {

// Fills the whole id with one byte, so 'A' and 'B' give two distinct keys for jitter_buffers.
core::PeerId peer(std::uint8_t b) {
  core::PeerId id{};
  id.fill(b);
  return id;
}

// The value a packet of `seq` plays: peer A 1..999, peer B adds 1000.
std::int16_t value_of(std::uint8_t who, std::uint32_t seq) {
  // The result is never 0, which leaves 0 free to mean silence. For peer A, seq 998 plays 999 and
  // seq 999 plays 1 again; seq 7 from B plays 1008. The largest sum of both peers is 999 + 1999 =
  // 2998, far from saturation.
  return static_cast<std::int16_t>((who == 'B' ? 1000 : 0) + 1 + seq % 999);
}

// One packet arriving at `now` ms. 960 samples are 20 ms at 48 kHz mono, the length of each mixed
// chunk; a case gives another length to have the frame left out.
struct Insert {
  std::uint8_t who;
  std::uint32_t seq;
  std::uint64_t now;
  std::size_t samples = 960;
};
// One playout at `now` ms. An empty list means that no chunk may be sent, which differs from a 0
// entry, a chunk of silence.
struct Play {
  std::uint64_t now;
  std::vector<int> mixed;  // the value of each chunk sent, in order
};
// Gives the peer a new stream id in the middle of a case.
struct Reset {
  std::uint8_t who;
  std::uint8_t stream;
};
using Step = std::variant<Insert, Play, Reset>;

// Steps run in order on one session, so each starts from the buffers the earlier ones left.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

int A(std::uint32_t seq) {
  return value_of('A', seq);
}
int B(std::uint32_t seq) {
  return value_of('B', seq);
}

// The 60 ms delay counts from the first packet held and applies once: after a playout at 60, a
// packet arriving at 70 plays at 70. Gaps are measured from the next expected sequence. With 2
// expected and 5 held, 2, 3 and 4 become silences; with 6 expected and 10 held, four are missing
// and playout jumps straight to 10.
TEST(JitterAndMix, OrdersDelaysBridgesJumpsAndMixes) {
  // 101 packets go into a buffer of capacity 100, so the last insert pushes out sequence 1.
  // Playout still starts at 1, which gives the leading 0, followed by 2 to 101.
  std::vector<int> capacity_run{0};
  for (std::uint32_t s = 2; s <= 101; ++s) capacity_run.push_back(A(s));
  std::vector<Step> fill;
  for (std::uint32_t s = 1; s <= 101; ++s) fill.push_back(Insert{'A', s, 0});
  fill.push_back(Play{60, capacity_run});

  // Times are absolute within a case. In the new-stream case packet 90 arrives at 30, so a playout
  // at 60 stays empty and one at 90 plays it. In the two-peer case the first pass sums A(1) = 2
  // and B(7) = 1008 into 1010, and the later passes hold A alone.
  const Case cases[] = {
      {"the first packet waits 60 ms, then everything held plays",
       {Insert{'A', 1, 0}, Insert{'A', 2, 20}, Insert{'A', 3, 40}, Play{59, {}},
        Play{60, {A(1), A(2), A(3)}}, Play{70, {}}}},
      {"held 1, 2, 4 give 1, 2, silence, 4",
       {Insert{'A', 1, 0}, Insert{'A', 2, 0}, Insert{'A', 4, 0}, Play{60, {A(1), A(2), 0, A(4)}}}},
      {"151 against next 50 jumps",
       {Insert{'A', 49, 0}, Play{60, {A(49)}}, Insert{'A', 151, 70}, Play{70, {A(151)}},
        Insert{'A', 152, 80}, Play{80, {A(152)}}}},
      {"so does 150",
       {Insert{'A', 49, 0}, Play{60, {A(49)}}, Insert{'A', 150, 70}, Play{70, {A(150)}}}},
      {"a gap of 3 is bridged with three silences, one of 4 is jumped",
       {Insert{'A', 1, 0}, Play{60, {A(1)}}, Insert{'A', 5, 70}, Play{70, {0, 0, 0, A(5)}},
        Insert{'A', 10, 80}, Play{80, {A(10)}}}},
      {"51 before 50 at the start: both play, in order",
       {Insert{'A', 51, 0}, Insert{'A', 50, 10}, Play{60, {A(50), A(51)}}}},
      {"late and duplicate packets are dropped",
       {Insert{'A', 1, 0}, Insert{'A', 2, 0}, Insert{'A', 2, 1}, Play{60, {A(1), A(2)}},
        Insert{'A', 1, 70}, Insert{'A', 2, 70}, Play{70, {}}, Insert{'A', 3, 80},
        Play{80, {A(3)}}}},
      {"a packet far behind the first one stays late",
       {Insert{'A', 500, 0}, Insert{'A', 400, 10}, Play{60, {A(500)}}}},
      {"at the capacity the lowest sequence goes first", fill},
      {"the wrap from 4,294,967,295 to 0",
       {Insert{'A', 4294967294u, 0}, Play{60, {A(4294967294u)}}, Insert{'A', 0, 70},
        Insert{'A', 4294967295u, 70}, Play{70, {A(4294967295u), A(0)}}}},
      {"two peers: the passes carry both, then one",
       {Insert{'A', 1, 0}, Insert{'A', 2, 0}, Insert{'A', 3, 0}, Insert{'B', 7, 0},
        Play{60, {A(1) + B(7), A(2), A(3)}}}},
      {"a frame of another length is left out while the others mix",
       {Insert{'A', 1, 0}, Insert{'A', 2, 0}, Insert{'B', 1, 0, 100}, Insert{'B', 2, 0, 100},
        Play{60, {A(1), A(2)}}}},
      {"nothing to mix gives no chunk but consumes the packets",
       {Insert{'B', 1, 0, 480}, Insert{'B', 2, 0}, Play{60, {B(2)}}}},
      {"a new stream id discards what was held and restarts the delay",
       {Insert{'A', 1, 0}, Insert{'A', 2, 0}, Reset{'A', 2}, Insert{'A', 90, 30}, Play{60, {}},
        Play{90, {A(90)}}}},
      {"only differences of the steady clock count",
       {Insert{'A', 1, 3'600'000}, Play{3'600'059, {}}, Play{3'600'060, {A(1)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceSession session = VoiceSession::create(StreamId{});
    // Creates the buffers that the inserts look up by peer. The last argument is the codec byte, 1
    // for raw PCM.
    session.reset_peer(peer('A'), StreamId{1}, 1);
    session.reset_peer(peer('B'), StreamId{1}, 1);
    // A playout's chunks all wait here until the step drains them; the capacity case sends 101 at
    // once.
    auto [tx, rx] = make_audio_chunk_channel(0);
    std::size_t step_index = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step_index++);
      if (const auto* in = std::get_if<Insert>(&step)) {
        VoicePacket packet;
        // Raw PCM keeps each sample exact, so the packet's value can be compared after the mix.
        packet.payload = RawPcmCodec::encode_samples(
            std::vector<std::int16_t>(in->samples, value_of(in->who, in->seq)));
        packet.sequence = in->seq;
        packet.codec = 1;
        insert_voice_packet(session.jitter_buffers.at(peer(in->who)), std::move(packet), in->now);
      } else if (const auto* reset = std::get_if<Reset>(&step)) {
        session.reset_peer(peer(reset->who), StreamId{reset->stream}, 1);
      } else {
        const auto& play = std::get<Play>(step);
        play_out_voice(session, &tx, play.now);
        std::vector<int> mixed;
        // Drains the channel until it is empty, so nothing is carried over into the next Play
        // step.
        while (auto chunk = rx.try_recv()) {
          // Fatal on a wrong size, because samples[0] is read below.
          ASSERT_EQ(chunk->samples.size(), 960u);
          EXPECT_EQ(chunk->sample_rate, 48000u);
          EXPECT_EQ(chunk->channels, 1);
          // A chunk with mixed values would mean packets were joined or cut inside a frame.
          for (auto s : chunk->samples) ASSERT_EQ(s, chunk->samples[0]);
          mixed.push_back(chunk->samples[0]);
        }
        EXPECT_EQ(mixed, play.mixed);
      }
    }
  }
}

// Checks the log text for two kinds of frame that leave no trace in the mixed audio: one of the
// wrong length and one that comes too late.
TEST(JitterAndMix, LateAndLeftOutFramesAreLogged) {
  VoiceSession session = VoiceSession::create(StreamId{});
  session.reset_peer(peer('A'), StreamId{1}, 1);
  session.reset_peer(peer('B'), StreamId{1}, 1);
  auto& a = session.jitter_buffers.at(peer('A'));
  auto packet = [](std::uint32_t seq, std::size_t samples) {
    VoicePacket p;
    p.payload = RawPcmCodec::encode_samples(std::vector<std::int16_t>(samples, 5));
    p.sequence = seq;
    p.codec = 1;
    return p;
  };
  // Starts before the first insert, so a line logged by any of the steps below would be caught.
  vovere::testing::LogCapture jitter("vovere_media::jitter");
  insert_voice_packet(a, packet(7, 960), 0);
  // 10 samples instead of 960, so the playout at 60 takes this frame but leaves it out of the mix.
  insert_voice_packet(session.jitter_buffers.at(peer('B')), packet(1, 10), 0);
  auto [tx, rx] = make_audio_chunk_channel(0);
  play_out_voice(session, &tx, 60);
  // Playing 7 moved the next expected sequence to 8, so 3 is late.
  insert_voice_packet(a, packet(3, 960), 70);
  // Compares the whole list: an additional line or another order fails as well.
  EXPECT_EQ(jitter.lines(),
            (std::vector<std::string>{"debug voice frame left out of the mix peer=" +
                                          core::to_hex(peer('B')) + " samples=10",
                                      "trace late packet discarded seq=3 next=8"}));
}

TEST(JitterAndMix, TheDecoderFollowsThePacketsCodecByte) {
  VoiceSession session = VoiceSession::create(StreamId{});
  // Starts with codec 0, so the decoder has to change when a packet with byte 1 arrives.
  session.reset_peer(peer('A'), StreamId{1}, 0);
  auto& buffer = session.jitter_buffers.at(peer('A'));
  EXPECT_EQ(buffer.decoder->codec_id(), 0);
  EXPECT_EQ(buffer.capacity, 100u);
  EXPECT_EQ(buffer.initial_delay_ms, 60u);
  VoicePacket raw;
  raw.payload = RawPcmCodec::encode_samples(std::vector<std::int16_t>(960, 1234));
  raw.codec = 1;
  // The switch happens on insert, before anything is played.
  insert_voice_packet(buffer, raw, 0);
  EXPECT_EQ(buffer.decoder->codec_id(), 1);
  auto [tx, rx] = make_audio_chunk_channel(0);
  play_out_voice(session, &tx, 60);
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->samples, std::vector<std::int16_t>(960, 1234));
  session.remove_peer(peer('A'));
  // Removing a peer that is already gone must do no harm.
  session.remove_peer(peer('A'));
  EXPECT_TRUE(session.jitter_buffers.empty());
}

// Calls the mixer directly with hand-made frames, without buffers or a clock.
TEST(JitterAndMix, MixingSaturatesAndLeavesOutOddFrames) {
  const auto frame = [](std::uint8_t who, std::vector<std::int16_t> s, std::uint32_t rate = 48000,
                        std::uint8_t ch = 1) {
    return PeerFrame{peer(who), AudioChunk{std::move(s), rate, ch}};
  };
  struct Case {
    const char* name;
    std::vector<PeerFrame> frames;
    // nullopt means that the mixer must give no chunk at all.
    std::optional<std::vector<std::int16_t>> mixed;
  };
  // 32767 + 32767 stays at 32767 instead of wrapping to -2, while 100 + 200 = 300 and 1 - 1 = 0
  // pass unchanged.
  const Case cases[] = {
      {"positive full scale saturates",
       {frame(1, {32767, 100, 1}), frame(2, {32767, 200, -1})},
       std::vector<std::int16_t>{32767, 300, 0}},
      {"negative full scale saturates",
       {frame(1, {-32768, -5, 0}), frame(2, {-32768, -5, 0})},
       std::vector<std::int16_t>{-32768, -10, 0}},
      {"another length is left out",
       {frame(1, {1, 2}), frame(2, {10, 20, 30})},
       std::vector<std::int16_t>{10, 20, 30}},
      {"another rate is left out",
       {frame(1, {1, 2, 3}, 44100), frame(2, {10, 20, 30})},
       std::vector<std::int16_t>{10, 20, 30}},
      {"another channel count is left out",
       {frame(1, {1, 2, 3}, 48000, 2), frame(2, {10, 20, 30})},
       std::vector<std::int16_t>{10, 20, 30}},
      {"none left gives no chunk", {frame(1, {1, 2})}, std::nullopt},
      {"no frames give no chunk", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames are measured against this format, 48 kHz, mono and 3 samples, not against the first
    // frame: in the odd cases it is the first one that is left out.
    auto mixed = mix_voice_frames(c.frames, 48000, 1, 3);
    // Fatal, so that c.mixed is read only when it holds a value.
    ASSERT_EQ(mixed.has_value(), c.mixed.has_value());
    if (mixed) {
      EXPECT_EQ(mixed->samples, *c.mixed);
    }
  }
}

}  // namespace
}  // namespace vovere::media
