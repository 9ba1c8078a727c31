/*
 * Lets a test play the sound hardware for an engine that uses real callback threads. A factory
 * hands out one shared host; each successful build keeps a stream core in the host and gives the
 * engine a wrapper around it. Starting the wrapper launches the core's thread, and destroying it
 * stops and joins that thread, while the test can still read the core. Requests from the test are
 * queued to the thread and block until done, and callbacks run with the core's lock released.
 * Devices and errors are plain fields, so set them before other threads use the host.
 */
#pragma once
// A scripted audio device layer: devices with names (or name errors), directions, default
// configurations (or errors) and failing builds or starts. Its streams run on threads of their
// own and deliver buffers when the test asks, or paced at real time from a sample list; they
// record what playback wrote.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "media/audio_host.hpp"

namespace vovere::media::testing {

// The `expected` fields hold either the value to give or the error to give in its place. The
// default is a device that works in both directions.
struct FakeDevice {
  std::expected<std::string, std::string> name = std::string("device");
  bool input = true;
  bool output = true;
  // Reported by config_ranges, independently of the channels in the default configuration, so the
  // two can disagree on purpose.
  std::uint16_t input_range_channels = 2;
  std::uint16_t output_range_channels = 2;
  std::expected<StreamConfig, std::string> input_config = StreamConfig{SampleFormat::F32, 48000, 1};
  std::expected<StreamConfig, std::string> output_config =
      StreamConfig{SampleFormat::F32, 48000, 1};
  std::optional<std::string> build_error;
  // The build still succeeds and only start() fails, unlike build_error, which yields no stream.
  std::optional<std::string> start_error;
  // Paced streams call back every 10 ms; an input stream reads `source` (interleaved, as
  // normalised floats) and then silence.
  bool paced = false;
  // Copied into each stream at build time: later changes do not reach streams that exist, and each
  // stream reads from the beginning.
  std::vector<float> source;
};

// The shared part of one built stream: the test keeps it after the engine dropped the stream.
class FakeStreamCore {
 public:
  FakeStreamCore(Direction direction, StreamConfig config, InputCallback in, OutputCallback out,
                 ErrorCallback error, bool paced, std::vector<float> source)
      : direction_(direction),
        config_(config),
        in_(std::move(in)),
        out_(std::move(out)),
        error_(std::move(error)),
        paced_(paced),
        source_(std::move(source)) {}
  // Joins the thread before the members it uses are destroyed.
  ~FakeStreamCore() { shut(); }

  Direction direction() const { return direction_; }
  const StreamConfig& config() const { return config_; }
  std::uint64_t calls() const { return calls_.load(); }
  bool running() {
    std::lock_guard lock(mutex_);
    return started_ && !stopped_;
  }
  // True once the engine has destroyed its wrapper, which is how a test sees that a stream was let
  // go.
  bool dropped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Runs one input callback on the stream's thread with these samples (as normalised floats,
  // converted to the stream's sample type). False once the stream is gone.
  bool deliver(const std::vector<float>& samples) {
    // When this returns true the callback has finished, so its effects can be checked at once.
    return run_job([this, samples] { call_input(samples); });
  }
  // Typed input, for the i16 and u16 streams.
  template <typename T>
  bool deliver_raw(std::vector<T> samples) {
    return run_job([this, samples = std::move(samples)] {
      // Calls the callback only if the stream takes exactly this type. Nothing is converted, and
      // the call is counted either way.
      if (auto* f = std::get_if<std::function<void(std::span<const T>)>>(&in_)) (*f)(samples);
      ++calls_;
    });
  }
  // Runs one output callback for `count` samples and gives what it wrote, as doubles of the
  // stream's own sample values.
  std::optional<std::vector<double>> pull(std::size_t count) {
    std::vector<double> written;
    // nullopt means that the job did not run, which differs from the empty vector of a pull of 0
    // samples.
    if (!run_job([&] { written = call_output(count); })) return std::nullopt;
    return written;
  }
  // Everything playback wrote so far (paced streams), as doubles of the sample values.
  std::vector<double> recording() {
    // A copy under its own lock, so playback can go on adding to the original. Samples fetched
    // with pull are not in it.
    std::lock_guard lock(record_mutex_);
    return recorded_;
  }
  // Returns after the error callback has run on the stream's thread. On a stream that is not
  // running it does nothing.
  void raise_error(std::string text) {
    run_job([this, text] { error_(text); });
  }

  // Call it at most once: assigning over a joinable std::thread ends the program. The new thread
  // waits for the lock held here before it looks at any state.
  void start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  // The first call does the work and later ones return at once, so the wrapper and the destructor
  // can both call it. It must not be called from one of the stream's own callbacks, since a thread
  // cannot join itself.
  void shut() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    // The lock is released by now. The thread needs it to see `stopped_`, so joining while holding
    // it would hang.
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must not be called from a callback of this stream, because it would wait for the thread it is
  // running on.
  bool run_job(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (!started_ || stopped_) return false;
    jobs_.push_back(std::move(job));
    // Jobs run in order, so a count is enough to know whose is done: with tickets 1 and 2 waiting,
    // finished_ = 1 satisfies only the first.
    const auto ticket = ++posted_;
    wake_.notify_all();
    // `stopped_` also ends the wait, as a job still queued at shutdown is never run. The return
    // value then tells the two apart.
    done_.wait(lock, [&] { return finished_ >= ticket || stopped_; });
    return finished_ >= ticket;
  }

  void loop() {
    const std::size_t channels = std::max<std::uint16_t>(config_.channels, 1);
    // 10 ms of interleaved samples: 480 for 48 kHz mono, 882 for 44.1 kHz stereo. The lower bounds
    // of 1 keep a rate under 100 or a channel count of 0 from giving an empty period.
    const std::size_t period = std::max<std::uint32_t>(config_.sample_rate / 100, 1) * channels;
    // The first deadline is now, so a paced stream makes its first callback without waiting 10 ms.
    auto next = std::chrono::steady_clock::now();
    std::size_t read = 0;
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      // Jobs come before the pacing, so a request from the test is served on paced streams too.
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
        // The callback runs unlocked, so it can take its time, or call running() and dropped(),
        // without a deadlock.
        lock.unlock();
        job();
        lock.lock();
        // Counted after the job has returned, so a woken caller sees all of its effects.
        ++finished_;
        done_.notify_all();
        continue;
      }
      if (!paced_) {
        wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        continue;
      }
      // True means a job or a stop, which the loop head handles without moving the deadline. False
      // means that the time has come for a callback.
      if (wake_.wait_until(lock, next, [&] { return stopped_ || !jobs_.empty(); })) continue;
      // Steps from the old deadline, not from the current time, so delays do not add up. A thread
      // that was held up catches up with callbacks in quick succession.
      next += std::chrono::milliseconds(10);
      lock.unlock();
      if (direction_ == Direction::Input) {
        // Starts as silence, so a source that ends inside a period leaves zeros after it: 500
        // samples at a period of 480 fill one buffer and 20 samples of the next.
        std::vector<float> buffer(period, 0.0f);
        for (std::size_t i = 0; i < period && read < source_.size(); ++i)
          buffer[i] = source_[read++];
        call_input(buffer);
      } else {
        auto written = call_output(period);
        std::lock_guard record(record_mutex_);
        recorded_.insert(recorded_.end(), written.begin(), written.end());
      }
      lock.lock();
    }
    // Wakes callers whose jobs were left in the queue.
    done_.notify_all();
  }

  // Picks the conversion by the callback's sample type, the one alternative that the variant
  // holds.
  void call_input(const std::vector<float>& samples) {
    if (auto* f = std::get_if<std::function<void(std::span<const float>)>>(&in_)) {
      (*f)(samples);
    } else if (auto* i = std::get_if<std::function<void(std::span<const std::int16_t>)>>(&in_)) {
      // Scaled by 32768 and clamped, as 1.0 would give 32768, one too many: 0.5 becomes 16384, 1.0
      // becomes 32767 and -1.0 becomes -32768.
      std::vector<std::int16_t> typed(samples.size());
      for (std::size_t k = 0; k < samples.size(); ++k)
        typed[k] =
            static_cast<std::int16_t>(std::clamp(samples[k] * 32768.0f, -32768.0f, 32767.0f));
      (*i)(typed);
    } else if (auto* u = std::get_if<std::function<void(std::span<const std::uint16_t>)>>(&in_)) {
      // The same scale moved up by 32768, so silence is 32768, -1.0 becomes 0 and 1.0 becomes
      // 65535.
      std::vector<std::uint16_t> typed(samples.size());
      for (std::size_t k = 0; k < samples.size(); ++k)
        typed[k] = static_cast<std::uint16_t>(
            std::clamp(samples[k] * 32768.0f, -32768.0f, 32767.0f) + 32768.0f);
      (*u)(typed);
    }
    ++calls_;
  }

  // Buffers are filled with 123 beforehand. A sample that the callback leaves untouched shows up
  // as 123 and cannot pass for a written 0.
  std::vector<double> call_output(std::size_t count) {
    std::vector<double> out(count);
    if (auto* f = std::get_if<std::function<void(std::span<float>)>>(&out_)) {
      std::vector<float> buffer(count, 123.0f);
      (*f)(buffer);
      std::copy(buffer.begin(), buffer.end(), out.begin());
    } else if (auto* i = std::get_if<std::function<void(std::span<std::int16_t>)>>(&out_)) {
      std::vector<std::int16_t> buffer(count, 123);
      (*i)(buffer);
      std::copy(buffer.begin(), buffer.end(), out.begin());
    } else if (auto* u = std::get_if<std::function<void(std::span<std::uint16_t>)>>(&out_)) {
      std::vector<std::uint16_t> buffer(count, 123);
      (*u)(buffer);
      std::copy(buffer.begin(), buffer.end(), out.begin());
    }
    ++calls_;
    return out;
  }

  Direction direction_;
  StreamConfig config_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  bool paced_;
  std::vector<float> source_;
  // Atomic because tests read it while the stream's thread counts.
  std::atomic<std::uint64_t> calls_{0};

  // Guards the job queue, both counters and the two flags.
  std::mutex mutex_;
  // Signals the stream's thread that there is a job or a stop.
  std::condition_variable wake_;
  // Signals callers waiting in run_job.
  std::condition_variable done_;
  std::vector<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;

  // Separate from mutex_, which the thread does not hold while it appends a period.
  std::mutex record_mutex_;
  std::vector<double> recorded_;
};

class FakeHostStream final : public HostStream {
 public:
  FakeHostStream(std::shared_ptr<FakeStreamCore> core, std::optional<std::string> start_error)
      : core_(std::move(core)), start_error_(std::move(start_error)) {}
  // Stops the callbacks before the engine's destructor call returns. The core itself lives on in
  // the host's list.
  ~FakeHostStream() override { core_->shut(); }
  std::expected<void, std::string> start() override {
    // The thread is never launched in this case, so running() stays false and deliver() returns
    // false.
    if (start_error_) return std::unexpected(*start_error_);
    core_->start();
    return {};
  }

 private:
  std::shared_ptr<FakeStreamCore> core_;
  std::optional<std::string> start_error_;
};

class FakeAudioHost final : public AudioHost {
 public:
  std::vector<FakeDevice> devices_list;
  // Indexes into devices_list. A handle is such an index too, so reordering the list changes which
  // device an existing handle means.
  std::optional<std::size_t> default_input;
  std::optional<std::size_t> default_output;
  std::optional<std::string> input_enumeration_error;
  std::optional<std::string> output_enumeration_error;

  // Every stream built so far, in build order.
  std::vector<std::shared_ptr<FakeStreamCore>> streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  // Searches from the newest back and also finds streams already dropped; null if none was built
  // in that direction.
  std::shared_ptr<FakeStreamCore> last_stream(Direction direction) {
    std::lock_guard lock(mutex_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
      if ((*it)->direction() == direction) return *it;
    return nullptr;
  }
  // Counts attempts, including those that failed with build_error, so it can exceed the size of
  // streams().
  std::size_t builds() {
    std::lock_guard lock(mutex_);
    return builds_;
  }

  std::optional<DeviceHandle> default_device(Direction direction) override {
    const auto& index = direction == Direction::Input ? default_input : default_output;
    if (!index) return std::nullopt;
    return DeviceHandle{*index};
  }
  std::expected<std::vector<DeviceHandle>, std::string> devices(Direction direction) override {
    const auto& error =
        direction == Direction::Input ? input_enumeration_error : output_enumeration_error;
    if (error) return std::unexpected(*error);
    // Handles keep the position in the full list, not in the filtered one: if only the third
    // device supports the direction, its handle is 2.
    std::vector<DeviceHandle> out;
    for (std::size_t i = 0; i < devices_list.size(); ++i)
      if (supports(devices_list[i], direction)) out.push_back(DeviceHandle{i});
    return out;
  }
  std::expected<std::string, std::string> device_name(DeviceHandle device) override {
    if (device.index >= devices_list.size()) return std::unexpected(std::string("no such device"));
    return devices_list[device.index].name;
  }
  std::vector<ConfigRange> config_ranges(DeviceHandle device, Direction direction) override {
    if (device.index >= devices_list.size()) return {};
    const auto& d = devices_list[device.index];
    if (!supports(d, direction)) return {};
    return {ConfigRange{direction == Direction::Input ? d.input_range_channels
                                                      : d.output_range_channels}};
  }
  std::expected<StreamConfig, std::string> default_config(DeviceHandle device,
                                                          Direction direction) override {
    if (device.index >= devices_list.size()) return std::unexpected(std::string("no such device"));
    const auto& d = devices_list[device.index];
    if (!supports(d, direction))
      return std::unexpected(std::string("the device does not work in that direction"));
    return direction == Direction::Input ? d.input_config : d.output_config;
  }
  std::expected<std::unique_ptr<HostStream>, std::string> build_input_stream(
      DeviceHandle device, const StreamConfig& config, InputCallback data,
      ErrorCallback error) override {
    return build(device, Direction::Input, config, std::move(data), OutputCallback{},
                 std::move(error));
  }
  std::expected<std::unique_ptr<HostStream>, std::string> build_output_stream(
      DeviceHandle device, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) override {
    return build(device, Direction::Output, config, InputCallback{}, std::move(data),
                 std::move(error));
  }

 private:
  static bool supports(const FakeDevice& d, Direction direction) {
    return direction == Direction::Input ? d.input : d.output;
  }
  std::expected<std::unique_ptr<HostStream>, std::string> build(
      DeviceHandle device, Direction direction, const StreamConfig& config, InputCallback in,
      OutputCallback out, ErrorCallback error) {
    std::lock_guard lock(mutex_);
    // Counted before the error check, so that failed attempts show up in builds().
    ++builds_;
    const auto& d = devices_list.at(device.index);
    if (d.build_error) return std::unexpected(*d.build_error);
    auto core = std::make_shared<FakeStreamCore>(direction, config, std::move(in), std::move(out),
                                                 std::move(error), d.paced, d.source);
    // Listed before start() is called, so a stream that then fails to start can still be
    // inspected.
    streams_.push_back(core);
    return std::unique_ptr<HostStream>(new FakeHostStream(core, d.start_error));
  }

  // Guards the stream list and the build count, as the test may read them while the engine builds.
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeStreamCore>> streams_;
  std::size_t builds_ = 0;
};

inline AudioHostFactory factory_of(const std::shared_ptr<FakeAudioHost>& host) {
  // Each call returns the same host, so the test watches the very one the engine uses. The
  // captured pointer keeps it alive as long as the factory.
  return [host]() -> std::shared_ptr<AudioHost> { return host; };
}

}  // namespace vovere::media::testing
