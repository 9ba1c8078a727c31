// The send path against a recording MediaOut: the level gate and its hangover, mute, encode
// failures, the timestamp, frames that find no target or no room, the fallback codec byte, and
// running-stream failures reported once.
#include <gtest/gtest.h>

#include "media/session.hpp"

namespace vovere::media {
namespace {

// Stands in for the outgoing channel. While `accept` is false it refuses each frame and records
// nothing, which lets a case tell frames sent from frames encoded.
struct RecordingOut : MediaOut {
  std::vector<VoiceFrame> frames;
  bool accept = true;
  bool post_voice_frame(VoiceFrame frame) override {
    if (!accept) return false;
    frames.push_back(std::move(frame));
    return true;
  }
};

// Collects the reports in the order they arrive, so a test can check both their text and their
// number.
struct RecordingReport : MediaReport {
  std::vector<std::string> errors, messages, statuses;
  void media_error(std::string t) override { errors.push_back(std::move(t)); }
  void system_message(std::string t) override { messages.push_back(std::move(t)); }
  void status(std::string t) override { statuses.push_back(std::move(t)); }
};

// Raw PCM that fails on the calls it is told to.
struct FlakyCodec : AudioCodec {
  // Call numbers counted from 0: {1} makes the second encode fail.
  std::vector<int> fail_on;
  int calls = 0;
  std::expected<EncodedVoice, std::string> encode(const AudioChunk& chunk) override {
    // Failed calls are counted too, so a failure does not shift the numbers of later calls.
    const int call = calls++;
    if (std::find(fail_on.begin(), fail_on.end(), call) != fail_on.end())
      return std::unexpected(std::string("boom"));
    return RawPcmCodec().encode(chunk);
  }
  std::expected<AudioChunk, std::string> decode(core::ByteView p, std::uint32_t r,
                                                std::uint8_t c) override {
    return RawPcmCodec().decode(p, r, c);
  }
  std::uint8_t codec_id() const override { return 1; }
  float compression_ratio() const override { return 1.0f; }
};

// A mono chunk of one constant value. The defaults give 20 ms at 48 kHz.
AudioChunk level(std::int16_t value, std::size_t samples = 960, std::uint32_t rate = 48000) {
  return AudioChunk{std::vector<std::int16_t>(samples, value), rate, 1};
}

// The fields are applied in the order mute, capture, run. A step without `run` leaves its chunk
// waiting, so a later run handles several at once.
struct Step {
  std::optional<AudioChunk> chunk;  // captured before the frame
  std::optional<bool> muted;        // set before the chunk
  bool run = false;                 // run the send path after this step
};

// `sequences` lists only frames that were accepted, while `sequence_after` is the session's next
// number. The two differ when a number was used up by a frame that never got out.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::function<void(VoiceSession&)> setup;
  bool has_target = true;
  bool accept = true;
  std::vector<std::uint32_t> sequences;   // of the frames posted
  std::vector<std::uint8_t> codecs;       // empty: not checked
  std::vector<std::uint32_t> timestamps;  // empty: not checked
  std::uint32_t sequence_after;
};

// One chunk a frame, as the device delivers them.
std::vector<Step> loud_then_quiet(int loud, int quiet) {
  std::vector<Step> out;
  // Each chunk is sent before the next is captured, so the gate sees one chunk per run.
  for (int i = 0; i < loud; ++i) out.push_back({level(3000), {}, true});
  for (int i = 0; i < quiet; ++i) out.push_back({level(0), {}, true});
  return out;
}

// Half-open: range(0, 16) ends with 15.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (auto i = from; i < to; ++i) out.push_back(i);
  return out;
}

// A number is used up even when encoding fails, no target is set or the channel refuses: each of
// those cases ends with a higher sequence than the frames posted explain. Muted and gated chunks
// use none.
TEST(SendVoiceFrames, GatesEncodesNumbersAndPostsFrames) {
  const AudioChunk at_threshold = level(328);
  // The threshold is the measured level of this very chunk, so the first case compares two equal
  // floats, and a chunk of 327 falls just below.
  const float exact = voice_level(at_threshold);
  const Case cases[] = {
      {"a level exactly at the threshold is voiced",
       {{at_threshold, {}, true}},
       [exact](VoiceSession& s) { s.voice_threshold = exact; },
       true,
       true,
       {0},
       {},
       {},
       1},
      {"a level just below it is not",
       {{level(327), {}, true}},
       [exact](VoiceSession& s) { s.voice_threshold = exact; },
       true,
       true,
       {},
       {},
       {},
       0},
      {"one voiced chunk then silence sends exactly 15 more",
       loud_then_quiet(1, 20),
       {},
       true,
       true,
       range(0, 16),
       {},
       {},
       16},
      {"the hangover starts again with each voiced chunk",
       [] {
         // Here 1 loud and 10 quiet chunks give 11 frames, still inside the hangover. The next
         // loud chunk is frame 11 and allows 15 more, 12 to 26, which makes 27 in all. Without the
         // restart the hangover would end earlier.
         auto s = loud_then_quiet(1, 10);
         auto more = loud_then_quiet(1, 20);
         s.insert(s.end(), more.begin(), more.end());
         return s;
       }(),
       {},
       true,
       true,
       range(0, 27),
       {},
       {},
       27},
      {"mute sends nothing and holds the sequence, which then continues",
       {{level(3000), {}, true},
        {level(3000), true, false},
        {level(3000), {}, true},
        {level(3000), false, false},
        {level(3000), {}, true}},
       {},
       true,
       true,
       {0, 1, 2},
       {},
       {},
       3},
      {"a failing codec leaves a gap of one",
       loud_then_quiet(4, 0),
       [](VoiceSession& s) {
         // Encode 1 fails, so sequence 1 is spent without a frame and the receiver sees 0, 2, 3.
         auto codec = std::make_unique<FlakyCodec>();
         codec->fail_on = {1};
         s.encoder = std::move(codec);
       },
       true,
       true,
       {0, 2, 3},
       {1, 1, 1},
       {},
       4},
      {"the timestamp wraps where sequence x 960 passes 2^32",
       loud_then_quiet(3, 0),
       [](VoiceSession& s) { s.sequence = 4473924; },
       true,
       true,
       {4473924, 4473925, 4473926},
       {},
       {4294967040u, 704u, 1664u},
       4473927},
      {"no call target drops the frames", loud_then_quiet(2, 0), {}, false, true, {}, {}, {}, 2},
      {"a refusing channel drops the frames",
       loud_then_quiet(2, 0),
       {},
       true,
       false,
       {},
       {},
       {},
       2},
      {"an encoder that cannot be made sends raw PCM under byte 1",
       {{level(3000, 882, 44100), {}, false}, {level(3000), {}, true}},
       {},
       true,
       true,
       {0, 1},
       {1, 0},
       {0, 960},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stream id 7 is checked on each posted frame below.
    VoiceSession session = VoiceSession::create(StreamId{7});
    if (c.setup) c.setup(session);
    // The test plays the capture device by holding the sending end.
    auto [tx, rx] = make_audio_chunk_channel(0);
    RecordingOut out;
    out.accept = c.accept;
    MediaCounters counters;
    std::optional<VoiceTarget> target;
    // Without this the target stays empty, and the frames are encoded but go nowhere.
    if (c.has_target) target = VoiceTarget::direct(core::PeerId{1}, core::PeerId{2});
    for (const auto& step : c.steps) {
      // Mute comes before the capture. In the mute case two chunks are captured while muted and
      // are used up by the muted run; after unmuting, one run sends the two newer chunks as 1 and
      // 2.
      if (step.muted) session.muted = *step.muted;
      if (step.chunk) {
        ASSERT_TRUE(tx.try_send(*step.chunk));
      }
      if (step.run) send_voice_frames({session, &rx, target, out, counters});
    }
    std::vector<std::uint32_t> sequences;
    std::uint64_t bytes = 0;
    for (const auto& f : out.frames) {
      sequences.push_back(f.sequence);
      // Payload bytes only, the same quantity that bytes_sent is compared with.
      bytes += f.payload.size();
      EXPECT_EQ(f.stream_id, StreamId{7});
      EXPECT_EQ(f.target, *target);
      // The product is 32-bit and wraps just as the timestamp does: 4473925 x 960 gives 704.
      EXPECT_EQ(f.timestamp, f.sequence * 960u);
    }
    EXPECT_EQ(sequences, c.sequences);
    if (!c.codecs.empty()) {
      std::vector<std::uint8_t> codecs;
      for (const auto& f : out.frames) codecs.push_back(f.codec);
      EXPECT_EQ(codecs, c.codecs);
    }
    if (!c.timestamps.empty()) {
      std::vector<std::uint32_t> stamps;
      for (const auto& f : out.frames) stamps.push_back(f.timestamp);
      EXPECT_EQ(stamps, c.timestamps);
    }
    EXPECT_EQ(session.sequence, c.sequence_after);
    // The counters cover accepted frames only; a refused or untargeted frame raises neither.
    EXPECT_EQ(counters.packets_sent.load(), out.frames.size());
    EXPECT_EQ(counters.bytes_sent.load(), bytes);
  }
}

// Raw PCM whose every encode finds more audio captured behind it: a device that delivers
// faster than the encoder keeps up, until it has delivered `left` more chunks.
struct FloodedCodec : AudioCodec {
  // Borrowed from the test's channel, which must stay alive while frames are encoded.
  AudioChunkSender* capture = nullptr;
  int left = 0;
  int calls = 0;
  std::expected<EncodedVoice, std::string> encode(const AudioChunk& chunk) override {
    ++calls;
    // Two chunks arrive for each one encoded, so the queue grows while it is being worked on. A
    // send path that ran until the queue was empty would encode 10,001 chunks in the flood case.
    for (int i = 0; i < 2 && left > 0; ++i, --left) (void)capture->try_send(level(3000));
    return RawPcmCodec().encode(chunk);
  }
  std::expected<AudioChunk, std::string> decode(core::ByteView p, std::uint32_t r,
                                                std::uint8_t c) override {
    return RawPcmCodec().decode(p, r, c);
  }
  std::uint8_t codec_id() const override { return 1; }
  float compression_ratio() const override { return 1.0f; }
};

// One frame handles at most 100 ms of audio, the newest; what it leaves is dropped and counted.
TEST(SendVoiceFrames, AFrameHandlesAtMostAHundredMillisecondsOfTheNewestAudio) {
  // `dropped` is what the run must discard from the chunks already waiting: of 500, the newest 5
  // make 100 ms and 495 go. Dropped chunks take no sequence number, so the kept ones start at 0.
  struct Case {
    const char* name;
    int captured;  // chunks waiting when the frame starts
    int flood;     // chunks the device adds while the frame encodes
    std::vector<std::uint32_t> sequences;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"what fits is all sent", 5, 0, {0, 1, 2, 3, 4}, 0},
      {"10 s at once: the newest 100 ms", 500, 0, {0, 1, 2, 3, 4}, 495},
      {"a device faster than the encoder", 1, 10'000, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceSession session = VoiceSession::create(StreamId{7});
    auto [tx, rx] = make_audio_chunk_channel(0);
    auto codec = std::make_unique<FloodedCodec>();
    // Taken before the session becomes the owner, so that the call count can still be read after
    // the run.
    FloodedCodec* flooded = codec.get();
    flooded->capture = &tx;
    flooded->left = c.flood;
    session.encoder = std::move(codec);
    // The oldest chunks are quiet, the newest five loud: the newest are the ones kept.
    for (int i = 0; i < c.captured; ++i)
      ASSERT_TRUE(tx.try_send(level(i >= c.captured - 5 ? 3000 : 100)));
    RecordingOut out;
    MediaCounters counters;
    const std::optional<VoiceTarget> target = VoiceTarget::direct(core::PeerId{1}, core::PeerId{2});
    // A single run: in the flood case it sends the one chunk that was waiting and leaves the new
    // arrivals uncounted as drops.
    send_voice_frames({session, &rx, target, out, counters});
    std::vector<std::uint32_t> sequences;
    for (const auto& f : out.frames) {
      sequences.push_back(f.sequence);
      // Only the newest five chunks hold 3000, so a matching payload shows that old audio was not
      // sent instead.
      EXPECT_EQ(f.payload, RawPcmCodec::encode_samples(level(3000).samples));
    }
    EXPECT_EQ(sequences, c.sequences);
    // 5 chunks of 20 ms are the 100 ms limit. This bounds the encodes, not just the frames posted.
    EXPECT_LE(flooded->calls, 5);
    EXPECT_EQ(counters.capture_chunks_dropped.load(), c.dropped);
  }
}

// Runs without a capture channel or a target, so failures must be reported even when there is no
// audio to send.
TEST(SendVoiceFrames, ReportsEachRunningStreamFailureOnce) {
  VoiceSession session = VoiceSession::create(StreamId{});
  RecordingOut out;
  RecordingReport report;
  MediaCounters counters;
  StreamErrorMailbox errors;
  std::optional<VoiceTarget> target;
  // Both are left before the first run, one for each direction.
  errors.leave(Direction::Input, "device unplugged");
  errors.leave(Direction::Output, "underrun storm");
  const VoiceSendInputs inputs{session, nullptr, target, out, counters, &errors, &report};
  send_voice_frames(inputs);
  // The second run must find nothing new, since the first one took both errors.
  send_voice_frames(inputs);
  // Input is reported before output, each with its own prefix.
  EXPECT_EQ(report.errors, (std::vector<std::string>{"Audio input error: device unplugged",
                                                     "Audio output error: underrun storm"}));
}

}  // namespace
}  // namespace vovere::media
