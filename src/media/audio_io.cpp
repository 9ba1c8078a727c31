/*
 * Opens the capture and playback streams and carries PCM chunks between their callbacks and the
 * engine's owner. start() tries each absent direction through one host: pick a device, take its
 * default format, make a channel, wrap one end in callback state, then build and start the host
 * stream. The engine keeps the other end beside the stream in a struct whose destructor fixes the
 * teardown order. Failures while opening are stored as text per direction; failures of a running
 * stream go through a mailbox shared by engine and callbacks.
 */
#include "media/audio_io.hpp"

#include <algorithm>
#include <atomic>

#include "core/expected.hpp"
#include "core/log.hpp"
#include "media/audio_callbacks.hpp"

namespace vovere::media {

namespace {

auto io_log() {
  return log::get("vovere_media::audio_io");
}

constexpr std::uint32_t kListedRates[] = {8000, 16000, 24000, 48000, 96000};

}  // namespace

// ---- channels ----

detail::ChunkQueue::ChunkQueue(std::size_t cap) : capacity(cap), slots(cap) {}

AudioChunkSender& AudioChunkSender::operator=(AudioChunkSender&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AudioChunkSender::~AudioChunkSender() {
  close();
}

void AudioChunkSender::close() {
  // What was sent stays receivable.
  queue_.reset();
}

bool AudioChunkSender::try_send(AudioChunk chunk) {
  if (!queue_) return false;
  detail::ChunkQueue& q = *queue_;
  if (!q.receiver_alive.load(std::memory_order_acquire)) return false;
  if (q.capacity == 0) {
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(chunk));
    return true;
  }
  // Only this end writes tail, so a relaxed load sees its latest value. The acquire load of head
  // pairs with the receiver's release store, which hands the slot back for overwriting. With 64
  // slots, tail 70 and head 6 differ by 64, so the channel is full; once head is 7, chunk 70 goes
  // into slot 70 % 64 = 6.
  const std::size_t tail = q.tail.load(std::memory_order_relaxed);
  if (tail - q.head.load(std::memory_order_acquire) >= q.capacity) return false;
  // The slot's earlier samples, received long since, are freed here.
  q.slots[tail % q.capacity] = std::move(chunk);
  // Published after the slot is filled: a receiver that sees the new tail also sees the samples.
  q.tail.store(tail + 1, std::memory_order_release);
  return true;
}

AudioChunkReceiver& AudioChunkReceiver::operator=(AudioChunkReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AudioChunkReceiver::~AudioChunkReceiver() {
  close();
}

// Clears the flag first so that later sends are refused, then gives up the queue. The waiting list
// is swapped into a local that outlives the lock, so its samples are freed without the mutex held;
// the ring's slots go with the queue when its last owner lets go.
void AudioChunkReceiver::close() {
  if (!queue_) return;
  queue_->receiver_alive.store(false, std::memory_order_release);
  std::deque<AudioChunk> left;
  if (queue_->capacity == 0) {
    std::lock_guard lock(queue_->mutex);
    left.swap(queue_->items);
  }
  queue_.reset();
}

// Moves the samples out of the queue, so the caller owns and frees them, whereas recv_with() on a
// ring leaves them in the slot.
std::optional<AudioChunk> AudioChunkReceiver::try_recv() {
  if (!queue_) return std::nullopt;
  detail::ChunkQueue& q = *queue_;
  if (q.capacity == 0) {
    std::lock_guard lock(q.mutex);
    if (q.items.empty()) return std::nullopt;
    AudioChunk chunk = std::move(q.items.front());
    q.items.pop_front();
    return chunk;
  }
  const std::size_t head = q.head.load(std::memory_order_relaxed);
  if (head == q.tail.load(std::memory_order_acquire)) return std::nullopt;
  AudioChunk chunk = std::move(q.slots[head % q.capacity]);
  // Moved only after the slot has been emptied, because the sender may refill it as soon as it
  // sees the new head.
  q.head.store(head + 1, std::memory_order_release);
  return chunk;
}

// An unbounded list is taken in one swap, so the lock is held only briefly however many chunks
// wait.
std::deque<AudioChunk> AudioChunkReceiver::take_all() {
  std::deque<AudioChunk> out;
  if (!queue_) return out;
  if (queue_->capacity == 0) {
    std::lock_guard lock(queue_->mutex);
    out.swap(queue_->items);
    return out;
  }
  while (auto chunk = try_recv()) out.push_back(std::move(*chunk));
  return out;
}

std::pair<AudioChunkSender, AudioChunkReceiver> make_audio_chunk_channel(std::size_t capacity) {
  auto queue = std::make_shared<detail::ChunkQueue>(capacity);
  return {AudioChunkSender(queue), AudioChunkReceiver(queue)};
}

std::optional<AudioChunk> try_recv_audio_chunk(AudioChunkReceiver& receiver) {
  return receiver.try_recv();
}

void try_send_audio_chunk(AudioChunkSender& sender, AudioChunk chunk) {
  (void)sender.try_send(std::move(chunk));
}

// ---- stream errors ----

void StreamErrorMailbox::leave(Direction direction, std::string text) {
  // A text not yet taken is replaced by a newer one for the same direction, so at most one per
  // direction waits.
  std::lock_guard lock(mutex_);
  (direction == Direction::Input ? input_ : output_) = std::move(text);
}

std::vector<std::pair<Direction, std::string>> StreamErrorMailbox::take() {
  std::vector<std::pair<Direction, std::string>> out;
  std::lock_guard lock(mutex_);
  if (input_) out.emplace_back(Direction::Input, std::move(*input_));
  if (output_) out.emplace_back(Direction::Output, std::move(*output_));
  // Moving the text out leaves the optionals engaged, so without the resets the next take() would
  // report these directions again.
  input_.reset();
  output_.reset();
  return out;
}

// ---- streams ----

CaptureStream::CaptureStream(std::unique_ptr<HostStream> s, AudioChunkReceiver c,
                             AudioEngineConfig cfg, std::string name)
    : stream(std::move(s)),
      chunks(std::move(c)),
      config(std::move(cfg)),
      device_name(std::move(name)) {}

CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
  if (this != &other) {
    stream.reset();
    chunks = AudioChunkReceiver();
    stream = std::move(other.stream);
    chunks = std::move(other.chunks);
    config = std::move(other.config);
    device_name = std::move(other.device_name);
  }
  return *this;
}

// Members would otherwise go in reverse order of declaration, receiver first. Dropping the stream
// first keeps the receiver open for as long as the stream exists.
CaptureStream::~CaptureStream() {
  stream.reset();
  chunks = AudioChunkReceiver();
}

PlaybackStream::PlaybackStream(AudioChunkSender c, std::unique_ptr<HostStream> s,
                               AudioEngineConfig cfg, std::string name)
    : chunks(std::move(c)),
      stream(std::move(s)),
      config(std::move(cfg)),
      device_name(std::move(name)) {}

PlaybackStream& PlaybackStream::operator=(PlaybackStream&& other) noexcept {
  if (this != &other) {
    chunks = AudioChunkSender();
    stream.reset();
    chunks = std::move(other.chunks);
    stream = std::move(other.stream);
    config = std::move(other.config);
    device_name = std::move(other.device_name);
  }
  return *this;
}

// The implicit order would drop the stream first. Closing the sender ahead of it ends the supply,
// while chunks already queued stay readable for the callback until the stream goes.
PlaybackStream::~PlaybackStream() {
  chunks = AudioChunkSender();
  stream.reset();
}

// ---- engine ----

AudioEngine::AudioEngine(AudioEngineConfig cfg, AudioHostFactory hosts)
    : config(std::move(cfg)), hosts_(std::move(hosts)) {}

std::string device_name_or_unknown(AudioHost& host, DeviceHandle device) {
  auto name = host.device_name(device);
  if (!name) return "Unknown";
  return *name;
}

namespace {

struct Chosen {
  DeviceHandle device;
  std::string name;
};

// Without a request the host's default is taken. With one, names are compared exactly and the
// first match in the host's order wins; there is no fallback to the default, so a missing device
// is reported by the name asked for.
std::expected<Chosen, std::string> choose_device(AudioHost& host, Direction direction,
                                                 const std::optional<std::string>& requested) {
  const char* word = direction == Direction::Input ? "input" : "output";
  if (!requested) {
    auto device = host.default_device(direction);
    if (!device) return std::unexpected(fmt::format("no {} device available", word));
    return Chosen{*device, device_name_or_unknown(host, *device)};
  }
  auto devices = host.devices(direction);
  if (!devices)
    return std::unexpected(
        fmt::format("failed to enumerate {} devices: {}", word, devices.error()));
  for (const auto& device : *devices) {
    auto name = device_name_or_unknown(host, device);
    if (name == *requested) return Chosen{device, std::move(name)};
  }
  return std::unexpected(fmt::format("requested {} device '{}' is unavailable", word, *requested));
}

// Must pass before the format switches in open_capture() and open_playback(), whose default branch
// treats what is left as float.
bool supported_format(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16;
}

}  // namespace

// Builds the whole stream from locals and fills capture only after the stream has started, so an
// early return leaves the members unchanged and the locals tear the half-open stream down.
std::expected<void, std::string> AudioEngine::open_capture(AudioHost& host) {
  VOVERE_TRY(auto chosen, choose_device(host, Direction::Input, config.input_device));
  auto device_config = host.default_config(chosen.device, Direction::Input);
  if (!device_config) return std::unexpected("no usable input format: " + device_config.error());
  const StreamConfig stream_config = *device_config;
  io_log()->info("opening input device {} {} {} {}", log::kv("device", chosen.name),
                 log::kv("rate", stream_config.sample_rate),
                 log::kv("channels", stream_config.channels),
                 log::kv("format", sample_format_name(stream_config.format)));
  if (!supported_format(stream_config.format)) {
    return std::unexpected(fmt::format("unsupported input sample format {}",
                                       sample_format_name(stream_config.format)));
  }
  auto [sender, receiver] = make_audio_chunk_channel(0);
  // Multiplied before dividing, so a frame shorter than a second does not round to zero: 48000 *
  // 20 / 1000 gives 960.
  const std::uint32_t chunk_length = config.sample_rate * config.frame_ms / 1000;
  // std::function needs a copyable callable and the state takes over a move-only sender, so the
  // callback holds the state through a shared pointer. It lives as long as some copy of the
  // callback does.
  auto state =
      std::make_shared<CaptureCallback>(std::move(sender), chunk_length, stream_config.sample_rate,
                                        stream_config.channels, config.sample_rate);
  InputCallback data;
  switch (stream_config.format) {
    case SampleFormat::I16:
      data = std::function<void(std::span<const std::int16_t>)>(
          [state](std::span<const std::int16_t> s) { capture_callback(*state, s); });
      break;
    case SampleFormat::U16:
      data = std::function<void(std::span<const std::uint16_t>)>(
          [state](std::span<const std::uint16_t> s) { capture_callback(*state, s); });
      break;
    default:
      data = std::function<void(std::span<const float>)>(
          [state](std::span<const float> s) { capture_callback(*state, s); });
      break;
  }
  // The callback owns a share of the mailbox and no pointer to the engine, which may be moved
  // while the stream runs.
  auto errors = errors_;
  // Shared by the copies of the callback; exchange() lets only the first error of this stream
  // reach the mailbox, while later ones are just logged.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  ErrorCallback on_error = [errors, reported](std::string text) {
    io_log()->error("audio input error: {}", text);
    if (!reported->exchange(true)) errors->leave(Direction::Input, std::move(text));
  };
  auto built =
      host.build_input_stream(chosen.device, stream_config, std::move(data), std::move(on_error));
  if (!built) return std::unexpected("failed to build input stream: " + built.error());
  if (auto started = (*built)->start(); !started) {
    return std::unexpected("failed to start input stream: " + started.error());
  }
  io_log()->info("audio capture started");
  capture_error.reset();
  capture.emplace(std::move(*built), std::move(receiver), config, std::move(chosen.name));
  return {};
}

std::expected<void, std::string> AudioEngine::open_playback(AudioHost& host) {
  VOVERE_TRY(auto chosen, choose_device(host, Direction::Output, config.output_device));
  auto device_config = host.default_config(chosen.device, Direction::Output);
  if (!device_config) return std::unexpected("no usable output format: " + device_config.error());
  const StreamConfig stream_config = *device_config;
  io_log()->info("opening output device {} {} {} {}", log::kv("device", chosen.name),
                 log::kv("rate", stream_config.sample_rate),
                 log::kv("channels", stream_config.channels),
                 log::kv("format", sample_format_name(stream_config.format)));
  if (!supported_format(stream_config.format)) {
    return std::unexpected(fmt::format("unsupported output sample format {}",
                                       sample_format_name(stream_config.format)));
  }
  // Unlike capture, the receiver here belongs to the audio callback, so the channel is a bounded
  // ring: no lock, and a full ring drops new chunks instead of growing. If chunks hold 20 ms each,
  // 64 slots hold 1.28 s.
  auto [sender, receiver] = make_audio_chunk_channel(kPlaybackChannelSlots);
  auto state = std::make_shared<PlaybackCallback>(std::move(receiver), stream_config.sample_rate,
                                                  stream_config.channels, config.sample_rate);
  OutputCallback data;
  switch (stream_config.format) {
    case SampleFormat::I16:
      data = std::function<void(std::span<std::int16_t>)>(
          [state](std::span<std::int16_t> s) { playback_callback(*state, s); });
      break;
    case SampleFormat::U16:
      data = std::function<void(std::span<std::uint16_t>)>(
          [state](std::span<std::uint16_t> s) { playback_callback(*state, s); });
      break;
    default:
      data = std::function<void(std::span<float>)>(
          [state](std::span<float> s) { playback_callback(*state, s); });
      break;
  }
  auto errors = errors_;
  auto reported = std::make_shared<std::atomic<bool>>(false);
  ErrorCallback on_error = [errors, reported](std::string text) {
    io_log()->error("audio output error: {}", text);
    if (!reported->exchange(true)) errors->leave(Direction::Output, std::move(text));
  };
  auto built =
      host.build_output_stream(chosen.device, stream_config, std::move(data), std::move(on_error));
  if (!built) return std::unexpected("failed to build output stream: " + built.error());
  if (auto started = (*built)->start(); !started) {
    return std::unexpected("failed to start output stream: " + started.error());
  }
  io_log()->info("audio playback started");
  playback_error.reset();
  playback.emplace(std::move(sender), std::move(*built), config, std::move(chosen.name));
  return {};
}

// May be called again to retry just the missing direction. One failed direction is logged and kept
// in its error member while the call still succeeds, so callers read those members to learn about
// half a start.
std::expected<void, std::string> AudioEngine::start() {
  if (capture && playback) return {};
  // One host serves both directions. An empty factory or a null host makes each missing direction
  // fail with "no audio host".
  std::shared_ptr<AudioHost> host = hosts_ ? hosts_() : nullptr;
  if (!capture) {
    auto opened = host ? open_capture(*host) : std::unexpected(std::string("no audio host"));
    if (!opened) {
      capture_error = opened.error();
      io_log()->warn("capture start failed: {}", opened.error());
    }
  }
  if (!playback) {
    auto opened = host ? open_playback(*host) : std::unexpected(std::string("no audio host"));
    if (!opened) {
      playback_error = opened.error();
      io_log()->warn("playback start failed: {}", opened.error());
    }
  }
  if (!capture && !playback) {
    return std::unexpected(
        fmt::format("audio capture unavailable ({}) and playback unavailable ({})",
                    capture_error.value_or("unknown capture error"),
                    playback_error.value_or("unknown playback error")));
  }
  return {};
}

// Texts already in the mailbox and the stored open errors stay; start() may be called afterwards
// to open both directions again.
void AudioEngine::stop() {
  capture.reset();
  playback.reset();
  io_log()->info("audio engine stopped");
}

// ---- listing ----

namespace {

// Lists a device only if it has config ranges for this direction. The name doubles as the id, and
// names are what choose_device() matches against, so a listed id can serve as the requested
// device.
std::vector<AudioDeviceInfo> list_devices(AudioHost& host, Direction direction,
                                          const std::vector<DeviceHandle>& devices,
                                          const std::optional<std::string>& default_name) {
  std::vector<AudioDeviceInfo> out;
  for (const auto& device : devices) {
    const auto ranges = host.config_ranges(device, direction);
    if (ranges.empty()) continue;
    AudioDeviceInfo info;
    info.name = device_name_or_unknown(host, device);
    info.id = info.name;
    info.is_default = default_name && *default_name == info.name;
    const bool works = host.default_config(device, direction).has_value();
    // The first range's channel count is used only if the default config can be read; otherwise
    // input gets 1 and output 2.
    info.channels = works ? ranges.front().channels : (direction == Direction::Input ? 1 : 2);
    info.sample_rates.assign(std::begin(kListedRates), std::end(kListedRates));
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::vector<AudioDeviceInfo> list_input_devices(AudioHost& host,
                                                const std::vector<DeviceHandle>& devices,
                                                const std::optional<std::string>& default_name) {
  return list_devices(host, Direction::Input, devices, default_name);
}

std::vector<AudioDeviceInfo> list_output_devices(AudioHost& host,
                                                 const std::vector<DeviceHandle>& devices,
                                                 const std::optional<std::string>& default_name) {
  return list_devices(host, Direction::Output, devices, default_name);
}

}  // namespace vovere::media
