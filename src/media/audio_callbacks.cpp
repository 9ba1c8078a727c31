/*
 * Turns device buffers into mono chunks and received chunks into device buffers. Capture averages
 * each frame to one value, resamples, converts to 16 bits and collects the result until whole
 * chunks can be sent. Playback drains the receiver, downmixes and resamples into a queue, trims
 * the oldest excess, then fills the device buffer and pads it with silence. Position, last value
 * and leftovers carry over between calls, so buffers must arrive in stream order. An exception
 * marks the callback failed for good: capture then ignores its input and playback writes silence.
 */
#include "media/audio_callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vovere::media {

// NaN and both bounds are handled before the cast, since casting a double that does not fit the
// integer type is undefined. The fraction is cut towards zero: -0.9 gives 0.
std::int16_t saturate_i16(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 32767.0) return 32767;
  if (value <= -32768.0) return -32768;
  return static_cast<std::int16_t>(std::trunc(value));
}

// `step` is the number of input values per output, and `position` is where the next output falls,
// with 0 meaning `previous` and 1 meaning values[0]. With step 2 and position 1, four values a, b,
// c, d give a and c; p ends at 5, so position 1 and previous d are carried over.
void resample_linear(std::span<const float> values, double step, double& position, float& previous,
                     std::vector<float>& out) {
  const std::size_t count = values.size();
  if (count == 0) return;
  // Exact comparison works here: equal rates divide to exactly 1.0, and this branch leaves the
  // starting position of 1.0 untouched.
  if (step == 1.0 && position == 1.0) {
    // Equal rates: every output sits on an input, so the position stays and the same
    // arithmetic runs without the position's bookkeeping.
    const std::size_t base = out.size();
    // Resize before taking the pointer, as growing may move the buffer.
    out.resize(base + count);
    float* o = out.data() + base;
    // The product with zero matches what the general path computes for unusual input: an infinite
    // neighbour gives NaN, and -0 can become +0.
    for (std::size_t k = 0; k + 1 < count; ++k)
      o[k] = values[k] + (values[k + 1] - values[k]) * 0.0f;
    const float last = values[count - 1];
    o[count - 1] = last + (last - last) * 0.0f;
    previous = last;
    return;
  }
  const double limit = static_cast<double>(count);
  double p = position;
  // Room for every output (the positions from p to limit, one more for rounding), written in
  // place and trimmed after.
  const std::size_t base = out.size();
  // Clamped to 0 because a large step can leave the position beyond this whole list, which then
  // yields no output and only moves the position back. For 441 values, step 0.91875 and position
  // 1, 440 / 0.91875 is about 478.9, so 480 slots are made for 479 outputs.
  const double steps = step > 0 ? std::max(0.0, (limit - p) / step) : 0.0;
  out.resize(base + static_cast<std::size_t>(steps) + 2);
  float* o = out.data() + base;
  std::size_t n = 0;
  // Output at position p blends values[i - 1] and values[i], i = floor(p), where index -1 is
  // the previous call's last value and index count repeats the last one. The position only
  // grows, so the three cases come in turn.
  for (; p < 1.0; p += step) {  // i = 0; a negative position reads index 0 too
    const float f = static_cast<float>(p - 0.0);
    const float a = previous;
    const float b = values[0];
    o[n++] = a + (b - a) * f;
  }
  for (; p < limit; p += step) {
    const auto i = static_cast<std::size_t>(static_cast<std::int64_t>(p));  // 1 <= i < count
    const float f = static_cast<float>(p - static_cast<double>(i));
    const float a = values[i - 1];
    const float b = values[i];
    o[n++] = a + (b - a) * f;
  }
  // Runs at most once for a positive step. It emits an output that falls exactly on the last value
  // now, instead of carrying position 0 into the next call.
  for (; p <= limit; p += step) {  // p == limit: i = count
    const float f = static_cast<float>(p - limit);
    const float a = values[count - 1];
    o[n++] = a + (a - a) * f;
  }
  out.resize(base + n);
  // Rebases the position onto the next list, where 0 is this list's last value. With two values,
  // position 1 and step 0.5, p ends at 2.5, so 0.5 is carried: halfway between that last value and
  // the next list's first.
  position = p - limit;
  previous = values[count - 1];
}

// At least one slot, because the ring indices are taken modulo the buffer size and grow() doubles
// from it.
ValueQueue::ValueQueue(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 1)) {}

// Copies the values out in queue order, so the front lands at index 0 and head_ restarts there.
// The old size is needed for the wrap, so the buffer is replaced only after the copy.
void ValueQueue::grow(std::size_t needed) {
  std::size_t room = buffer_.size();
  while (room < needed) room *= 2;
  std::vector<float> bigger(room);
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = buffer_[(head_ + i) % buffer_.size()];
  buffer_ = std::move(bigger);
  head_ = 0;
}

void ValueQueue::push_back(std::span<const float> values) {
  if (size_ + values.size() > buffer_.size()) grow(size_ + values.size());
  const std::size_t room = buffer_.size();
  // Computed after any growth, since grow() moves head_. The copy then splits where the ring
  // wraps: with room 8, head 6 and size 1, pushing four values puts one at index 7 and three at 0
  // to 2.
  const std::size_t tail = (head_ + size_) % room;
  const std::size_t first = std::min(values.size(), room - tail);
  std::copy_n(values.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), values.size() - first,
              buffer_.begin());
  size_ += values.size();
}

// When the queue runs short, the tail of `out` is left as it was; the caller decides what goes
// there.
std::size_t ValueQueue::pop_into(std::span<float> out) {
  const std::size_t n = std::min(out.size(), size_);
  const std::size_t first = std::min(n, buffer_.size() - head_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(buffer_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % buffer_.size();
  size_ -= n;
  return n;
}

// Needs a non-empty queue: the size is unsigned and is decremented without a check.
float ValueQueue::pop_front() {
  const float v = buffer_[head_];
  if (++head_ == buffer_.size()) head_ = 0;
  --size_;
  return v;
}

void ValueQueue::drop_front(std::size_t count) {
  // Without this clamp the unsigned size would wrap when more is dropped than is held.
  count = std::min(count, size_);
  head_ = (head_ + count) % buffer_.size();
  size_ -= count;
}

// Zero arguments become 1: a zero chunk length would keep the chunk loop in capture_impl from
// ending, and zero channels would divide by zero.
CaptureCallback::CaptureCallback(AudioChunkSender s, std::uint32_t length,
                                 std::uint32_t device_rate, std::uint16_t device_channels,
                                 std::uint32_t rate)
    : sender(std::move(s)),
      chunk_length(std::max<std::uint32_t>(length, 1)),
      channels(std::max<std::uint16_t>(device_channels, 1)),
      chunk_rate(rate) {
  // Input values per output: 48000 captured at a chunk rate of 16000 gives 3.0.
  state.step = static_cast<double>(std::max<std::uint32_t>(device_rate, 1)) /
               static_cast<double>(std::max<std::uint32_t>(rate, 1));
  // Fits a leftover shorter than one chunk plus a further chunk of new samples without allocating
  // in the callback.
  state.pending.reserve(2 * static_cast<std::size_t>(chunk_length));
}

PlaybackCallback::PlaybackCallback(AudioChunkReceiver chunks, std::uint32_t device_rate,
                                   std::uint16_t device_channels, std::uint32_t engine_rate)
    : channels(std::max<std::uint16_t>(device_channels, 1)) {
  state.chunks = std::move(chunks);
  // The queue holds one mono value per frame, so this is room for one second at the device rate.
  state.queue = ValueQueue(device_rate);
  // The inverse of capture's ratio, because chunks are the input here and the device rate is the
  // output.
  state.step = static_cast<double>(std::max<std::uint32_t>(engine_rate, 1)) /
               static_cast<double>(std::max<std::uint32_t>(device_rate, 1));
  // Half a second of values; older ones beyond it are dropped, which bounds the playback delay.
  state.max_buffered = device_rate / 2;
}

namespace {

inline float to_float(float s) {
  return s;
}
inline float to_float(std::int16_t s) {
  return static_cast<float>(s) * (1.0f / 32768.0f);
}
// Unsigned samples are centred on 32768: 0 gives -1.0, 32768 gives 0.0 and 65535 just under 1.0.
inline float to_float(std::uint16_t s) {
  return static_cast<float>(static_cast<int>(s) - 32768) * (1.0f / 32768.0f);
}

inline void from_float(float v, float& out) {
  out = v;
}
// Full scale 1.0 becomes 32768, one too many for the type, and saturates to 32767.
inline void from_float(float v, std::int16_t& out) {
  out = saturate_i16(static_cast<double>(v) * 32768.0);
}
// Flipping the top bit shifts the signed range to the unsigned one: -32768 becomes 0, 0 becomes
// 32768 and 32767 becomes 65535.
inline void from_float(float v, std::uint16_t& out) {
  out = static_cast<std::uint16_t>(
      static_cast<std::uint16_t>(saturate_i16(static_cast<double>(v) * 32768.0)) ^ 0x8000u);
}

// Unsigned samples rest at their midpoint; a zero there would be full negative swing.
template <typename T>
constexpr T silence() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return 32768;
  } else {
    return T{};
  }
}

template <typename T>
void capture_impl(CaptureCallback& cb, std::span<const T> samples) {
  std::lock_guard guard(cb.lock);
  if (cb.failed) return;
  try {
    auto& st = cb.state;
    st.resampled.clear();
    if (!samples.empty()) {
      const std::size_t c = cb.channels;
      auto& mono = cb.mono;
      // Rounds up so that a cut-off last frame gets a value too: five stereo samples give three,
      // the last averaged over the single sample it has.
      mono.resize((samples.size() + c - 1) / c);
      std::size_t whole = 0;
      if (c == 2) {
        // Stereo frames, the same sums as below with the channel count known.
        whole = samples.size() / 2;
        for (std::size_t f = 0; f < whole; ++f) {
          float sum = 0.0f;
          sum += to_float(samples[2 * f]);
          sum += to_float(samples[2 * f + 1]);
          mono[f] = sum / 2.0f;
        }
      }
      // Handles every frame for other channel counts, and after the stereo loop only an odd last
      // sample.
      for (std::size_t f = whole, start = whole * c; start < samples.size(); ++f, start += c) {
        const std::size_t end = std::min(samples.size(), start + c);
        float sum = 0.0f;
        for (std::size_t i = start; i < end; ++i) sum += to_float(samples[i]);
        mono[f] = sum / static_cast<float>(end - start);
      }
      resample_linear(mono, st.step, st.position, st.previous, st.resampled);
      const std::size_t base = st.pending.size();
      st.pending.resize(base + st.resampled.size());
      std::int16_t* pending = st.pending.data() + base;
      for (std::size_t i = 0; i < st.resampled.size(); ++i)
        pending[i] = unit_to_i16(st.resampled[i]);
    }
    const std::size_t length = cb.chunk_length;
    std::size_t taken = 0;
    // `taken` marks the cut-off point so that one erase serves all chunks: 2000 pending samples at
    // length 960 give two chunks and leave 80 for the next call.
    while (st.pending.size() - taken >= length) {
      AudioChunk chunk;
      chunk.samples.assign(st.pending.begin() + static_cast<std::ptrdiff_t>(taken),
                           st.pending.begin() + static_cast<std::ptrdiff_t>(taken + length));
      chunk.sample_rate = cb.chunk_rate;
      chunk.channels = 1;
      // Advances whatever try_send answers, so a chunk that is not accepted is dropped, not
      // retried.
      taken += length;
      (void)cb.sender.try_send(std::move(chunk));
    }
    if (taken > 0)
      st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(taken));
  } catch (...) {
    cb.failed = true;
  }
}

template <typename T>
void playback_impl(PlaybackCallback& cb, std::span<T> out) {
  std::lock_guard guard(cb.lock);
  if (cb.failed) {
    // Even a failed callback has to fill the buffer, as the device plays whatever is in it.
    std::fill(out.begin(), out.end(), silence<T>());
    return;
  }
  try {
    auto& st = cb.state;
    // Each chunk is read where the channel holds it, so this thread frees no samples.
    const auto take = [&st](const AudioChunk& chunk) {
      const std::size_t d = chunk.channels == 0 ? 1 : chunk.channels;
      const auto& s = chunk.samples;
      if (d == 1 && st.step == 1.0 && st.position == 1.0) {
        // Mono at equal rates: each value goes straight into the queue (finite, never -0, so
        // the resampler would give it back unchanged).
        if (s.empty()) return;
        const std::int16_t* in = s.data();
        st.queue.push_back_with(
            s.size(), [in](std::size_t i) { return static_cast<float>(in[i]) / 32767.0f; });
        // Leaves the same last value as the resampler would have.
        st.previous = static_cast<float>(s.back()) / 32767.0f;
        return;
      }
      st.mono.resize((s.size() + d - 1) / d);
      if (d == 1) {
        // The sum of one value is the value itself.
        for (std::size_t i = 0; i < s.size(); ++i) st.mono[i] = static_cast<float>(s[i]) / 32767.0f;
      } else {
        for (std::size_t f = 0, start = 0; start < s.size(); ++f, start += d) {
          const std::size_t end = std::min(s.size(), start + d);
          float sum = 0.0f;
          for (std::size_t i = start; i < end; ++i) sum += static_cast<float>(s[i]) / 32767.0f;
          st.mono[f] = sum / static_cast<float>(end - start);
        }
      }
      if (st.mono.empty()) return;
      if (st.step == 1.0 && st.position == 1.0) {
        // Equal rates: chunk values are finite and never -0, so the resampler would give
        // each of them back unchanged.
        st.previous = st.mono.back();
        st.queue.push_back(st.mono);
        return;
      }
      st.resampled.clear();
      resample_linear(st.mono, st.step, st.position, st.previous, st.resampled);
      st.queue.push_back(st.resampled);
    };
    // Takes in all waiting chunks before filling, so their values can already serve this buffer.
    while (st.chunks.recv_with(take)) {
    }
    // Drops from the front, keeping the newest values: with a limit of 24000, a queue of 25000
    // loses its oldest 1000.
    if (st.queue.size() > st.max_buffered) st.queue.drop_front(st.queue.size() - st.max_buffered);
    const std::size_t c = cb.channels;
    if (c <= 2 && out.size() % c == 0) {
      // Whole frames of one or two channels: each value goes from the queue to its frame.
      const std::size_t frames = out.size() / c;
      std::size_t filled = 0;
      if (c == 1) {
        T* o = out.data();
        filled = st.queue.pop_with(frames, [o](std::size_t f, float v) { from_float(v, o[f]); });
      } else {
        T* o = out.data();
        filled = st.queue.pop_with(frames, [o](std::size_t f, float v) {
          T value;
          from_float(v, value);
          o[2 * f] = value;
          o[2 * f + 1] = value;
        });
      }
      // Pads from the first frame without a value: 100 values for 256 stereo frames leave silence
      // from index 200 on.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled * c), out.end(), silence<T>());
      return;
    }
    // Reached with more than two channels or a cut-off stereo frame, which still counts as a
    // frame.
    const std::size_t frames = (out.size() + c - 1) / c;
    auto& values = st.resampled;  // scratch again: the values of this fill
    values.resize(frames);
    const std::size_t filled = st.queue.pop_into(values);
    // Whole frames with a value, one and two channels written straight; the rest below.
    std::size_t done = 0;
    if (c == 1) {
      for (; done < filled; ++done) from_float(values[done], out[done]);
    } else if (c == 2) {
      // Limited to complete frames so that the pair of writes stays inside the buffer. With five
      // slots and three values, two frames are written here and the loop below puts the third
      // value in slot 4 alone.
      for (const std::size_t whole = std::min(filled, out.size() / 2); done < whole; ++done) {
        T value;
        from_float(values[done], value);
        out[2 * done] = value;
        out[2 * done + 1] = value;
      }
    }
    for (std::size_t f = done, start = done * c; f < frames; ++f, start += c) {
      const std::size_t end = std::min(out.size(), start + c);
      T value = silence<T>();
      if (f < filled) from_float(values[f], value);
      for (std::size_t i = start; i < end; ++i) out[i] = value;
    }
  } catch (...) {
    cb.failed = true;
    // Overwrites the whole buffer, including any part already filled before the exception.
    std::fill(out.begin(), out.end(), silence<T>());
  }
}

}  // namespace

// These overloads fix the sample type for the templates, which are local to this source.
void capture_callback(CaptureCallback& cb, std::span<const float> samples) {
  capture_impl(cb, samples);
}
void capture_callback(CaptureCallback& cb, std::span<const std::int16_t> samples) {
  capture_impl(cb, samples);
}
void capture_callback(CaptureCallback& cb, std::span<const std::uint16_t> samples) {
  capture_impl(cb, samples);
}
void playback_callback(PlaybackCallback& cb, std::span<float> out) {
  playback_impl(cb, out);
}
void playback_callback(PlaybackCallback& cb, std::span<std::int16_t> out) {
  playback_impl(cb, out);
}
void playback_callback(PlaybackCallback& cb, std::span<std::uint16_t> out) {
  playback_impl(cb, out);
}

}  // namespace vovere::media
