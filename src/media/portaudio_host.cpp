/*
 * Provides audio devices and streams through PortAudio, using only WASAPI on Windows and ALSA
 * elsewhere, and only 32-bit float samples. A shared session keeps the library initialised while a
 * host or a stream holds it, and one process-wide mutex keeps calls into the library apart. The
 * host hands out PortAudio's device indexes as handles and opens streams on them; a stream is
 * silent until it is started. Samples then pass through a callback that works on the stream's own
 * context and does not take the mutex.
 */
#include "media/portaudio_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>

#include <portaudio.h>

#ifndef _WIN32
#include <dlfcn.h>

#include <alsa/asoundlib.h>
#endif

#include "core/log.hpp"

namespace vovere::media {

namespace {

auto io_log() {
  return log::get("vovere_media::audio_io");
}

// PortAudio's functions are not thread-safe, so callers hold this around them. It is not
// recursive: code running under it must not drop the last reference to a session or destroy a
// stream, since both destructors lock it.
std::mutex& pa_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string pa_text(PaError error) {
  const char* text = Pa_GetErrorText(error);
  return text ? text : "unknown PortAudio error";
}

#ifndef _WIN32
// Takes the place of ALSA's default handler, which prints to stderr. Messages longer than 511
// characters are cut by vsnprintf, which still terminates the text.
void alsa_message(const char* file, int line, const char* function, int err, const char* format,
                  ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  io_log()->debug("alsa: {} {} {} {}", text, log::kv("file", file ? file : ""),
                  log::kv("line", line), log::kv("function", function ? function : ""));
  (void)err;
}
#endif

#ifndef _WIN32
void jack_message(const char* text) {
  io_log()->debug("jack: {}", text ? text : "");
}

// PortAudio also starts its JACK host, whose library prints to stderr when no JACK server runs;
// when that library is loaded, its messages go to the log at debug instead.
void quiet_jack() {
  using Setter = void (*)(void (*)(const char*));
  // The lookup by name avoids linking against JACK. A name that is not found gives null and is
  // skipped.
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto* set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, name))) set(jack_message);
  }
}
#endif

// A hold on the process's PortAudio session.
class Session {
 public:
  // Called with the lock held.
  Session() {
#ifndef _WIN32
    // These handlers are process-wide, so one installation serves later sessions too. They go in
    // before Pa_Initialize because its search for devices already produces messages.
    static std::once_flag handler_once;
    std::call_once(handler_once, [] {
      snd_lib_error_set_handler(alsa_message);
      quiet_jack();
    });
#endif
    const PaError error = Pa_Initialize();
    if (error != paNoError) {
      error_ = "PortAudio could not start: " + pa_text(error);
      return;
    }
    // Kept apart from the error text: a session whose host API is missing is unusable but still
    // owes a Pa_Terminate, while a failed Pa_Initialize must not be followed by one.
    initialised_ = true;
#ifdef _WIN32
    host_ = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
#else
    host_ = Pa_HostApiTypeIdToHostApiIndex(paALSA);
#endif
    // A negative index is a PortAudio error code, which is why it can be turned into text.
    if (host_ < 0) error_ = "audio host unavailable: " + pa_text(host_);
  }
  // Takes the lock itself, unlike the constructor, so the last owner must let go without holding
  // it.
  ~Session() {
    std::lock_guard lock(pa_mutex());
    if (initialised_) Pa_Terminate();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool usable() const {
    return error_.empty();
  }
  const std::string& error() const {
    return error_;
  }
  PaHostApiIndex host() const {
    return host_;
  }

  // Returns the live session or makes a new one. A failed session is shared as well, so a fresh
  // attempt comes only after its holders have released it.
  static std::shared_ptr<Session> acquire() {
    // Weak, so that this static does not keep PortAudio running when no host or stream is left.
    static std::weak_ptr<Session> current;
    std::lock_guard lock(pa_mutex());
    // An expired pointer can mean that the old session's destructor is still waiting for the lock.
    // That is harmless, as PortAudio counts initialisations and the late Pa_Terminate only undoes
    // the old one.
    if (auto held = current.lock()) return held;
    auto made = std::make_shared<Session>();
    current = made;
    return made;
  }

 private:
  bool initialised_ = false;
  PaHostApiIndex host_ = -1;
  std::string error_;
};

// Flags the layer raises in the callback: counted and logged at debug at most once per 10 s.
class FlagCounter {
 public:
  explicit FlagCounter(const char* text) : text_(text) {}
  void raise() {
    // Counts the suppressed events too, so a logged number is the total so far. The fields need no
    // lock because each counter belongs to one stream and is touched only by its callback.
    const auto count = ++count_;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_;
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(10))
            .count();
    if (last != 0 && now - last < period) return;
    last_ = now;
    io_log()->debug("{} {}", text_, log::kv("count", count));
  }

 private:
  const char* text_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::rep last_ = 0;
};

// What the callbacks reach through their user pointer. It lives on the heap so that its address
// stays the same when ownership moves to the stream object, and it must exist until the stream is
// closed. The input flag decides which of the two data functions is set and called.
struct StreamContext {
  bool input = true;
  std::uint16_t channels = 1;
  std::function<void(std::span<const float>)> on_input;
  std::function<void(std::span<float>)> on_output;
  ErrorCallback on_error;
  // Atomic because the closing thread sets it while PortAudio may read it from another thread.
  std::atomic<bool> stopping{false};
  FlagCounter overflow{"audio input overflow"};
  FlagCounter underflow{"audio output underflow"};
};

int stream_callback(const void* input, void* output, unsigned long frames,
                    const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void* user) {
  auto& ctx = *static_cast<StreamContext*>(user);
  // Samples are interleaved, so 480 frames of 2 channels make a span of 960 floats.
  const std::size_t count = static_cast<std::size_t>(frames) * ctx.channels;
  try {
    if (ctx.input) {
      if (flags & paInputOverflow) ctx.overflow.raise();
      if (input) ctx.on_input(std::span<const float>(static_cast<const float*>(input), count));
    } else {
      if (flags & paOutputUnderflow) ctx.underflow.raise();
      if (output) ctx.on_output(std::span<float>(static_cast<float*>(output), count));
    }
  } catch (...) {
    // Exceptions must not pass through the C library. A half-written output buffer is replaced by
    // silence, a failed input block is dropped, and the stream goes on.
    if (!ctx.input && output) std::fill_n(static_cast<float*>(output), count, 0.0f);
  }
  return paContinue;
}

// PortAudio calls this after a deliberate stop as well, so the flag tells the two apart. The data
// callback never asks to end, so without the flag the end came from elsewhere and is reported.
void stream_finished(void* user) {
  auto& ctx = *static_cast<StreamContext*>(user);
  if (ctx.stopping.load()) return;
  if (ctx.on_error) ctx.on_error("the audio device stopped the stream");
}

class PortAudioStream final : public HostStream {
 public:
  PortAudioStream(std::shared_ptr<Session> session, std::unique_ptr<StreamContext> context,
                  PaStream* stream)
      : session_(std::move(session)), context_(std::move(context)), stream_(stream) {}
  ~PortAudioStream() override {
    // Must come before the stop, or closing the stream would be reported as a device error.
    context_->stopping = true;
    std::lock_guard lock(pa_mutex());
    // Zero means not stopped; a stream that was never started goes straight to closing. The stop
    // waits for pending buffers with the mutex held, so a data callback must not call back into
    // the host.
    if (Pa_IsStreamStopped(stream_) == 0) Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
  }
  // A failed start leaves the stream open, and the destructor closes it.
  std::expected<void, std::string> start() override {
    std::lock_guard lock(pa_mutex());
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) return std::unexpected(pa_text(error));
    return {};
  }

 private:
  // Released last: the session outlives the stream's close.
  std::shared_ptr<Session> session_;
  std::unique_ptr<StreamContext> context_;
  PaStream* stream_;
};

class PortAudioHost final : public AudioHost {
 public:
  // Construction succeeds even if PortAudio did not start; the failure shows in the methods, as no
  // default device or as an error text.
  PortAudioHost() : session_(Session::acquire()) {}

  std::optional<DeviceHandle> default_device(Direction direction) override {
    std::lock_guard lock(pa_mutex());
    if (!session_->usable()) return std::nullopt;
    // Asks the chosen host API for its default, since PortAudio's global default may belong to
    // another one.
    const PaHostApiInfo* info = Pa_GetHostApiInfo(session_->host());
    if (!info) return std::nullopt;
    const PaDeviceIndex device =
        direction == Direction::Input ? info->defaultInputDevice : info->defaultOutputDevice;
    if (device == paNoDevice || device < 0) return std::nullopt;
    return DeviceHandle{static_cast<std::uint64_t>(device)};
  }

  // Lists devices with at least one channel in the given direction, so a device that does both
  // appears in both lists. PortAudio fixes its device list when it initialises, so a newly plugged
  // device shows up only after the session has been released and made again.
  std::expected<std::vector<DeviceHandle>, std::string> devices(Direction direction) override {
    std::lock_guard lock(pa_mutex());
    if (!session_->usable()) return std::unexpected(session_->error());
    const PaHostApiInfo* info = Pa_GetHostApiInfo(session_->host());
    if (!info) return std::unexpected(std::string("audio host unavailable"));
    std::vector<DeviceHandle> out;
    for (int i = 0; i < info->deviceCount; ++i) {
      // The loop counts within the host API, but handles need the global index. A failed
      // translation gives up the whole list, while a device without info is just skipped.
      const PaDeviceIndex device = Pa_HostApiDeviceIndexToDeviceIndex(session_->host(), i);
      if (device < 0) return std::unexpected(pa_text(device));
      const PaDeviceInfo* d = Pa_GetDeviceInfo(device);
      if (!d) continue;
      const int channels =
          direction == Direction::Input ? d->maxInputChannels : d->maxOutputChannels;
      if (channels > 0) out.push_back(DeviceHandle{static_cast<std::uint64_t>(device)});
    }
    return out;
  }

  std::expected<std::string, std::string> device_name(DeviceHandle device) override {
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* d = info(device);
    if (!d) return std::unexpected(std::string("no such audio device"));
    if (!d->name || d->name[0] == '\0') return std::string("Unknown");
    return std::string(d->name);
  }

  std::vector<ConfigRange> config_ranges(DeviceHandle device, Direction direction) override {
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* d = info(device);
    if (!d) return {};
    const int channels = direction == Direction::Input ? d->maxInputChannels : d->maxOutputChannels;
    if (channels <= 0) return {};
    // Only the channel count comes from the device, limited to what 16 bits can hold.
    return {ConfigRange{static_cast<std::uint16_t>(std::min(channels, 65535))}};
  }

  std::expected<StreamConfig, std::string> default_config(DeviceHandle device,
                                                          Direction direction) override {
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* d = info(device);
    if (!d) return std::unexpected(std::string("no such audio device"));
    const int max_channels =
        direction == Direction::Input ? d->maxInputChannels : d->maxOutputChannels;
    if (max_channels <= 0) {
      return std::unexpected(std::string(direction == Direction::Input
                                             ? "the device has no input channels"
                                             : "the device has no output channels"));
    }
    StreamConfig config;
    config.format = SampleFormat::F32;
    config.sample_rate =
        static_cast<std::uint32_t>(std::lround(std::max(d->defaultSampleRate, 0.0)));
    // At most stereo: a device with 8 channels gets 2, one with a single channel keeps 1.
    config.channels = static_cast<std::uint16_t>(std::min(max_channels, 2));
    const PaStreamParameters params = parameters(device, direction, config.channels, *d);
    // The device's own defaults may not work with float samples or this channel count, so the
    // combination is tested. The null side marks a one-way stream; a refusal is returned as an
    // error with no other format tried.
    const PaError supported = direction == Direction::Input
                                  ? Pa_IsFormatSupported(&params, nullptr, config.sample_rate)
                                  : Pa_IsFormatSupported(nullptr, &params, config.sample_rate);
    if (supported != paFormatIsSupported) return std::unexpected(pa_text(supported));
    return config;
  }

  std::expected<std::unique_ptr<HostStream>, std::string> build_input_stream(
      DeviceHandle device, const StreamConfig& config, InputCallback data,
      ErrorCallback error) override {
    // Null when the callback was made for another sample type. Both it and the configured format
    // must be float, because the stream is opened with paFloat32 and the callback casts to it.
    auto* on_input = std::get_if<std::function<void(std::span<const float>)>>(&data);
    if (!on_input || config.format != SampleFormat::F32) {
      return std::unexpected(std::string("only 32-bit float streams are built"));
    }
    auto context = std::make_unique<StreamContext>();
    context->input = true;
    context->on_input = std::move(*on_input);
    return open(device, Direction::Input, config, std::move(context), std::move(error));
  }

  std::expected<std::unique_ptr<HostStream>, std::string> build_output_stream(
      DeviceHandle device, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) override {
    auto* on_output = std::get_if<std::function<void(std::span<float>)>>(&data);
    if (!on_output || config.format != SampleFormat::F32) {
      return std::unexpected(std::string("only 32-bit float streams are built"));
    }
    auto context = std::make_unique<StreamContext>();
    context->input = false;
    context->on_output = std::move(*on_output);
    return open(device, Direction::Output, config, std::move(context), std::move(error));
  }

 private:
  static const PaDeviceInfo* info(DeviceHandle device) {
    // Handles are 64 bits wide, and narrowing could turn a bad one into a real device: 4294967296
    // would become 0. Other unknown indexes get null from PortAudio itself, which callers treat as
    // no device.
    if (device.index > static_cast<std::uint64_t>(std::numeric_limits<PaDeviceIndex>::max()))
      return nullptr;
    return Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device.index));
  }

  static PaStreamParameters parameters(DeviceHandle device, Direction direction,
                                       std::uint16_t channels, const PaDeviceInfo& d) {
    PaStreamParameters params{};
    params.device = static_cast<PaDeviceIndex>(device.index);
    params.channelCount = channels;
    params.sampleFormat = paFloat32;  // interleaved
    params.suggestedLatency =
        direction == Direction::Input ? d.defaultLowInputLatency : d.defaultLowOutputLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    return params;
  }

  std::expected<std::unique_ptr<HostStream>, std::string> open(
      DeviceHandle device, Direction direction, const StreamConfig& config,
      std::unique_ptr<StreamContext> context, ErrorCallback error) {
    std::lock_guard lock(pa_mutex());
    if (!session_->usable()) return std::unexpected(session_->error());
    const PaDeviceInfo* d = info(device);
    if (!d) return std::unexpected(std::string("no such audio device"));
    // Zero channels become one. The value is stored in the context before the parameters are built
    // from it, so the callback's sample count matches the opened stream.
    context->channels = std::max<std::uint16_t>(config.channels, 1);
    context->on_error = std::move(error);
    const PaStreamParameters params = parameters(device, direction, context->channels, *d);
    PaStream* stream = nullptr;
    // With an unspecified buffer size the frame count may differ from call to call, so data
    // functions must go by the span's length. PortAudio keeps the raw context pointer while
    // ownership stays here, so a failed open still frees it.
    const PaError opened =
        Pa_OpenStream(&stream, direction == Direction::Input ? &params : nullptr,
                      direction == Direction::Output ? &params : nullptr, config.sample_rate,
                      paFramesPerBufferUnspecified, paNoFlag, stream_callback, context.get());
    if (opened != paNoError) return std::unexpected(pa_text(opened));
    // PortAudio accepts this callback only while the stream is stopped, so it is set before anyone
    // can start it.
    if (const PaError set = Pa_SetStreamFinishedCallback(stream, stream_finished);
        set != paNoError) {
      // Closed by hand because nothing owns the stream yet. Wrapping it first would not do: that
      // destructor locks the mutex already held here.
      Pa_CloseStream(stream);
      return std::unexpected(pa_text(set));
    }
    return std::unique_ptr<HostStream>(new PortAudioStream(session_, std::move(context), stream));
  }

  std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<AudioHost> make_portaudio_host() {
  return std::make_shared<PortAudioHost>();
}

// Each call of the factory makes a new host, but hosts alive at the same time share one PortAudio
// session.
AudioHostFactory default_audio_host_factory() {
  return [] { return make_portaudio_host(); };
}

}  // namespace vovere::media
