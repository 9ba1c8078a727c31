#pragma once
// What leaves the media library: encoded frames to post, reports for the user, and the shared
// counters. The window side implements these; tests record through them.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/bytes.hpp"
#include "crypto/media_keys.hpp"
#include "net/wire/records.hpp"

namespace vovere::media {

using StreamId = net::StreamId;
using VoiceTarget = crypto::VoiceTarget;

// One encoded 20 ms voice frame on its way to the supervisor.
struct VoiceFrame {
  core::Bytes payload;
  StreamId stream_id{};
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  VoiceTarget target;
  std::uint8_t codec = 0;
};

// One piece of at most 1200 bytes of an encoded camera or screen-share frame.
struct VideoFragment {
  core::Bytes payload;
  StreamId stream_id{};
  std::uint64_t timestamp = 0;  // Unix ms when the frame was handed over; 0 until then
  std::uint32_t frame_number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  bool delta = false;  // not a keyframe
  std::uint8_t codec = 0;
  bool operator==(const VideoFragment&) const = default;
};

// Posting towards the call's peers. Each returns true when the frame or command was queued.
// The video calls take `screen` to choose the screen-share stream over the camera; a port
// without video refuses them.
class MediaOut {
 public:
  virtual ~MediaOut() = default;
  virtual bool post_voice_frame(VoiceFrame frame) = 0;
  virtual bool start_stream(const VoiceTarget& target, const StreamId& stream_id, bool screen) {
    (void)target, (void)stream_id, (void)screen;
    return false;
  }
  virtual bool stop_stream(const VoiceTarget& target, bool screen) {
    (void)target, (void)screen;
    return false;
  }
  virtual bool post_fragment(const VoiceTarget& target, VideoFragment fragment, bool screen) {
    (void)target, (void)fragment, (void)screen;
    return false;
  }
  // Asks the peers for a keyframe of their stream `stream_id`.
  virtual bool request_keyframe(const VoiceTarget& target, const StreamId& stream_id, bool screen) {
    (void)target, (void)stream_id, (void)screen;
    return false;
  }
};

// Where failures and notices meet the user: the media-error list, the conversation's system
// messages and the status line.
class MediaReport {
 public:
  virtual ~MediaReport() = default;
  virtual void media_error(std::string text) = 0;
  virtual void system_message(std::string text) = 0;
  virtual void status(std::string text) = 0;
};

// Shared by the voice and video paths and read by the diagnostics.
struct MediaCounters {
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> keyframe_requests_sent{0};
  std::atomic<std::uint64_t> packets_dropped{0};
  // Captured chunks a frame left unsent, being behind the newest audio.
  std::atomic<std::uint64_t> capture_chunks_dropped{0};
};

}  // namespace vovere::media
