#pragma once
// The audio engine: one capture and one playback stream on the device layer, each optional,
// the two chunk channels between the audio threads and the window thread, and the device
// listing. Log target vovere_media::audio_io.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/audio_host.hpp"

namespace vovere::media {

// PCM between an audio thread and the window thread; interleaved when channels > 1.
struct AudioChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  bool operator==(const AudioChunk&) const = default;
};

namespace detail {
// A bounded channel is a ring of slots with one sending and one receiving thread and no lock:
// each end moves only its own counter. A slot keeps the samples of a chunk received in place
// until the sender fills it again, so that the receiving audio thread frees nothing.
// An unbounded channel is a locked list.
struct ChunkQueue {
  explicit ChunkQueue(std::size_t capacity);
  std::size_t capacity = 0;  // 0: unbounded
  std::atomic<bool> receiver_alive{true};
  // Bounded: slot i % capacity holds the i-th chunk sent; [head, tail) are waiting.
  std::vector<AudioChunk> slots;
  alignas(64) std::atomic<std::size_t> head{0};
  alignas(64) std::atomic<std::size_t> tail{0};
  // Unbounded.
  std::mutex mutex;
  std::deque<AudioChunk> items;
};
}  // namespace detail

// The sending end of a chunk channel. Sends never wait.
class AudioChunkSender {
 public:
  AudioChunkSender() = default;
  explicit AudioChunkSender(std::shared_ptr<detail::ChunkQueue> queue) : queue_(std::move(queue)) {}
  AudioChunkSender(AudioChunkSender&&) noexcept = default;
  AudioChunkSender& operator=(AudioChunkSender&& other) noexcept;
  ~AudioChunkSender();
  // False when the channel is full or its receiver is gone; the chunk is then dropped.
  bool try_send(AudioChunk chunk);

 private:
  void close();
  std::shared_ptr<detail::ChunkQueue> queue_;
};

// The receiving end. Receives never wait.
class AudioChunkReceiver {
 public:
  AudioChunkReceiver() = default;
  explicit AudioChunkReceiver(std::shared_ptr<detail::ChunkQueue> queue)
      : queue_(std::move(queue)) {}
  AudioChunkReceiver(AudioChunkReceiver&&) noexcept = default;
  AudioChunkReceiver& operator=(AudioChunkReceiver&& other) noexcept;
  ~AudioChunkReceiver();
  // A chunk, or nothing when the channel is empty or closed.
  std::optional<AudioChunk> try_recv();
  // Hands the oldest waiting chunk to use(const AudioChunk&) where it lies and gives whether
  // there was one. On a bounded channel its samples are freed later, by the sender.
  template <typename F>
  bool recv_with(F&& use);
  // Every chunk waiting now, oldest first; what arrives meanwhile waits for the next call.
  std::deque<AudioChunk> take_all();

 private:
  void close();
  std::shared_ptr<detail::ChunkQueue> queue_;
};

// capacity 0 makes an unbounded channel.
std::pair<AudioChunkSender, AudioChunkReceiver> make_audio_chunk_channel(std::size_t capacity);

template <typename F>
bool AudioChunkReceiver::recv_with(F&& use) {
  if (!queue_) return false;
  detail::ChunkQueue& q = *queue_;
  if (q.capacity == 0) {
    auto chunk = try_recv();
    if (!chunk) return false;
    use(static_cast<const AudioChunk&>(*chunk));
    return true;
  }
  const std::size_t head = q.head.load(std::memory_order_relaxed);
  if (head == q.tail.load(std::memory_order_acquire)) return false;
  use(static_cast<const AudioChunk&>(q.slots[head % q.capacity]));
  q.head.store(head + 1, std::memory_order_release);
  return true;
}

inline constexpr std::size_t kPlaybackChannelSlots = 64;

std::optional<AudioChunk> try_recv_audio_chunk(AudioChunkReceiver& receiver);
// Takes a free slot or drops the chunk.
void try_send_audio_chunk(AudioChunkSender& sender, AudioChunk chunk);

struct AudioEngineConfig {
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::uint32_t sample_rate = 48000;
  std::uint32_t frame_ms = 20;
  std::uint16_t channels = 1;
};

// A running stream's failure, left once per stream for the window thread to report.
class StreamErrorMailbox {
 public:
  void leave(Direction direction, std::string text);
  // The texts left since the last take, input first.
  std::vector<std::pair<Direction, std::string>> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> input_;
  std::optional<std::string> output_;
};

struct CaptureStream {
  std::unique_ptr<HostStream> stream;
  AudioChunkReceiver chunks;
  AudioEngineConfig config;
  std::string device_name;

  CaptureStream(std::unique_ptr<HostStream> s, AudioChunkReceiver c, AudioEngineConfig cfg,
                std::string name);
  CaptureStream(CaptureStream&&) noexcept = default;
  CaptureStream& operator=(CaptureStream&&) noexcept;
  ~CaptureStream();  // the stream first, then the receiver
};

struct PlaybackStream {
  AudioChunkSender chunks;
  std::unique_ptr<HostStream> stream;
  AudioEngineConfig config;
  std::string device_name;

  PlaybackStream(AudioChunkSender c, std::unique_ptr<HostStream> s, AudioEngineConfig cfg,
                 std::string name);
  PlaybackStream(PlaybackStream&&) noexcept = default;
  PlaybackStream& operator=(PlaybackStream&&) noexcept;
  ~PlaybackStream();  // the sender first, then the stream
};

// The real device layer's hosts (PortAudio).
AudioHostFactory default_audio_host_factory();

class AudioEngine {
 public:
  explicit AudioEngine(AudioEngineConfig config,
                       AudioHostFactory hosts = default_audio_host_factory());
  AudioEngine(AudioEngine&&) noexcept = default;
  AudioEngine& operator=(AudioEngine&&) noexcept = default;
  ~AudioEngine() = default;  // capture first, then playback (declaration order below)

  // Opens each absent direction, capture first. Fails only when neither runs afterwards.
  std::expected<void, std::string> start();
  // Drops capture, then playback, and logs "audio engine stopped".
  void stop();

  bool running() const { return capture.has_value() || playback.has_value(); }
  AudioChunkReceiver* capture_receiver() { return capture ? &capture->chunks : nullptr; }
  AudioChunkSender* playback_sender() { return playback ? &playback->chunks : nullptr; }
  StreamErrorMailbox& stream_errors() { return *errors_; }

  AudioEngineConfig config;
  std::optional<std::string> capture_error;
  std::optional<std::string> playback_error;
  // Destroyed in reverse order: playback is declared first so that capture goes first.
  std::optional<PlaybackStream> playback;
  std::optional<CaptureStream> capture;

 private:
  std::expected<void, std::string> open_capture(AudioHost& host);
  std::expected<void, std::string> open_playback(AudioHost& host);

  AudioHostFactory hosts_;
  std::shared_ptr<StreamErrorMailbox> errors_ = std::make_shared<StreamErrorMailbox>();
};

struct AudioDeviceInfo {
  std::string id;
  std::string name;
  std::vector<std::uint32_t> sample_rates;
  std::uint16_t channels = 0;
  bool is_default = false;
  bool operator==(const AudioDeviceInfo&) const = default;
};

// The name the layer reports, or "Unknown".
std::string device_name_or_unknown(AudioHost& host, DeviceHandle device);

// One entry per device of the list that supports the direction, in the list's order.
std::vector<AudioDeviceInfo> list_input_devices(AudioHost& host,
                                                const std::vector<DeviceHandle>& devices,
                                                const std::optional<std::string>& default_name);
std::vector<AudioDeviceInfo> list_output_devices(AudioHost& host,
                                                 const std::vector<DeviceHandle>& devices,
                                                 const std::optional<std::string>& default_name);

}  // namespace vovere::media
