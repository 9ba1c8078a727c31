/*
 * Stands in for a stream's surroundings, so tests can drive it without a network, a camera or a
 * real codec. A scripted source hands out pictures or errors, a scripted encoder turns a picture
 * into a chosen number of bytes, and recording ports keep what is posted or reported. Source and
 * encoder keep their observations behind shared pointers: a test copies those first, gives the
 * object away, and can still read or change them. The ports hold plain vectors and are read
 * directly.
 */
#pragma once
// Recording ports, scripted sources and encoders for the video stream tests.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/local_stream.hpp"
#include "media/ports.hpp"

namespace vovere::media::testing {

struct RecordingOut final : MediaOut {
  struct Fragment {
    VoiceTarget target;
    VideoFragment fragment;
    bool screen;
  };
  struct Started {
    VoiceTarget target;
    StreamId stream_id;
    bool screen;
  };
  struct Request {
    VoiceTarget target;
    StreamId stream_id;
    bool screen;
  };
  std::vector<Started> started;
  std::vector<bool> stopped;  // the screen flag of each stop
  std::vector<Fragment> fragments;
  std::vector<Request> requests;
  // Fragments refused from this many accepted on (none: all accepted).
  std::optional<std::size_t> refuse_after;

  // Accepted but not kept, as the fakes serve video streams.
  bool post_voice_frame(VoiceFrame) override { return true; }
  bool start_stream(const VoiceTarget& target, const StreamId& id, bool screen) override {
    started.push_back({target, id, screen});
    return true;
  }
  bool stop_stream(const VoiceTarget&, bool screen) override {
    stopped.push_back(screen);
    return true;
  }
  bool post_fragment(const VoiceTarget& target, VideoFragment fragment, bool screen) override {
    // With a limit of 2, the first two fragments are kept and every later one is refused and left
    // out of the list. A limit of 0 refuses from the start.
    if (refuse_after && fragments.size() >= *refuse_after) return false;
    fragments.push_back({target, std::move(fragment), screen});
    return true;
  }
  bool request_keyframe(const VoiceTarget& target, const StreamId& id, bool screen) override {
    requests.push_back({target, id, screen});
    return true;
  }
};

struct RecordingReport final : MediaReport {
  std::vector<std::string> errors, system, statuses;
  void media_error(std::string text) override { errors.push_back(std::move(text)); }
  void system_message(std::string text) override { system.push_back(std::move(text)); }
  void status(std::string text) override { statuses.push_back(std::move(text)); }
};

// Gives its script's results in turn, then `then` forever.
struct ScriptedSource final : VideoSource {
  std::deque<FrameResult> script;
  // By default an exhausted script gives a success without a picture, not an error.
  FrameResult then = std::optional<Canvas>{};
  VideoSizePreset preset;
  std::shared_ptr<int> polls = std::make_shared<int>(0);
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Lets a test see that its stream really let go of the source, through a copy of `alive` taken
  // earlier.
  ~ScriptedSource() override { *alive = false; }
  FrameResult next_frame() override {
    ++*polls;
    // Gives a copy, so the same result can be returned any number of times. Polls are counted here
    // too.
    if (script.empty()) return then;
    auto out = std::move(script.front());
    script.pop_front();
    return out;
  }
  VideoSizePreset target_size() const override { return preset; }
  void pause() override {}
  void resume() override {}
};

// Gives `bytes` bytes per frame (nothing while `silent`), recording the keyframe flags.
struct ScriptedEncoder final : VideoEncoder {
  std::size_t bytes = 100;
  std::shared_ptr<bool> silent = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<bool>> forced = std::make_shared<std::vector<bool>>();
  core::Bytes encode(core::ByteView, std::uint32_t, std::uint32_t, bool force) override {
    // Recorded before the check for silence, so a frame that yields no bytes still shows whether a
    // keyframe was asked for.
    forced->push_back(force);
    if (*silent) return {};
    return core::Bytes(bytes, 0x5A);
  }
  bool is_vpx() const override { return false; }
  std::uint8_t tag_byte() const override { return 0; }
};

inline Canvas solid_canvas(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  Canvas out(static_cast<std::size_t>(w) * h * 4, value);
  // Every fourth byte is alpha and is made opaque: two pixels of value 7 are 7 7 7 255 7 7 7 255.
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  return out;
}

}  // namespace vovere::media::testing
