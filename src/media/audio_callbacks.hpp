#pragma once
// The data callbacks of the audio streams and their state: capture turns device buffers of any
// rate and channel count into 20 ms mono chunks at the engine rate; playback downmixes and
// resamples the window's chunks into a queue at the device rate and fills device buffers from
// it. Both share one linear resampler whose position carries from call to call.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "media/audio_io.hpp"

namespace vovere::media {

// Float to integer conversions: NaN gives 0, values outside the range saturate.
std::int16_t saturate_i16(double value);

// A full-scale float to a chunk sample: NaN gives 0, beyond ±1 is clamped, the product with
// 32767 truncates. Plain arithmetic, so that loops over it vectorise.
inline std::int16_t unit_to_i16(float value) {
  const float clamped = value != value ? 0.0f : std::clamp(value, -1.0f, 1.0f);
  return static_cast<std::int16_t>(
      static_cast<std::int32_t>(static_cast<double>(clamped) * 32767.0));
}

// The shared linear resampler. Appends to `out`; a list of no values changes nothing.
void resample_linear(std::span<const float> values, double step, double& position, float& previous,
                     std::vector<float>& out);

// A queue of values with room kept between calls; grows only when a drain exceeds its room.
class ValueQueue {
 public:
  explicit ValueQueue(std::size_t capacity = 0);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(std::span<const float> values);
  float pop_front();
  // Moves up to out.size() values from the front into `out`; gives how many.
  std::size_t pop_into(std::span<float> out);
  void drop_front(std::size_t count);
  std::size_t capacity() const { return buffer_.size(); }
  // Appends value(i) for i in [0, count), written straight into the room.
  template <typename F>
  void push_back_with(std::size_t count, F&& value) {
    if (size_ + count > buffer_.size()) grow(size_ + count);
    const std::size_t room = buffer_.size();
    const std::size_t tail = (head_ + size_) % room;
    const std::size_t first = std::min(count, room - tail);
    float* out = buffer_.data();
    for (std::size_t i = 0; i < first; ++i) out[tail + i] = value(i);
    for (std::size_t i = first; i < count; ++i) out[i - first] = value(i);
    size_ += count;
  }
  // Takes up to `count` values from the front, handing each to take(i, value); gives how many.
  template <typename F>
  std::size_t pop_with(std::size_t count, F&& take) {
    const std::size_t n = std::min(count, size_);
    const std::size_t first = std::min(n, buffer_.size() - head_);
    const float* in = buffer_.data();
    for (std::size_t i = 0; i < first; ++i) take(i, in[head_ + i]);
    for (std::size_t i = first; i < n; ++i) take(i, in[i - first]);
    head_ = (head_ + n) % buffer_.size();
    size_ -= n;
    return n;
  }

 private:
  void grow(std::size_t needed);
  std::vector<float> buffer_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct CaptureState {
  std::vector<float> resampled;
  std::vector<std::int16_t> pending;
  double step = 1.0;
  double position = 1.0;
  float previous = 0.0f;
};

// Everything one capture callback holds; the lock is taken only by the callback.
struct CaptureCallback {
  CaptureCallback(AudioChunkSender sender, std::uint32_t chunk_length, std::uint32_t device_rate,
                  std::uint16_t device_channels, std::uint32_t chunk_rate);

  std::mutex lock;
  bool failed = false;  // an earlier call failed while holding the lock
  CaptureState state;
  AudioChunkSender sender;
  std::uint32_t chunk_length;
  std::uint16_t channels;
  std::uint32_t chunk_rate;
  std::vector<float> mono;  // scratch for the downmix of one call
};

struct PlaybackState {
  AudioChunkReceiver chunks;
  ValueQueue queue;
  std::vector<float> mono;
  std::vector<float> resampled;
  double step = 1.0;
  double position = 1.0;
  float previous = 0.0f;
  std::size_t max_buffered = 0;
};

struct PlaybackCallback {
  PlaybackCallback(AudioChunkReceiver chunks, std::uint32_t device_rate,
                   std::uint16_t device_channels, std::uint32_t engine_rate);

  std::mutex lock;
  bool failed = false;
  PlaybackState state;
  std::uint16_t channels;
};

// One call per device buffer, for f32, i16 and u16 samples.
void capture_callback(CaptureCallback& callback, std::span<const float> samples);
void capture_callback(CaptureCallback& callback, std::span<const std::int16_t> samples);
void capture_callback(CaptureCallback& callback, std::span<const std::uint16_t> samples);
void playback_callback(PlaybackCallback& callback, std::span<float> out);
void playback_callback(PlaybackCallback& callback, std::span<std::int16_t> out);
void playback_callback(PlaybackCallback& callback, std::span<std::uint16_t> out);

}  // namespace vovere::media
