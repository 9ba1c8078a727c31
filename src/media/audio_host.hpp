#pragma once
// The audio device layer as the engine sees it: a host with devices per direction, their
// names and default configurations, and streams whose callbacks run on threads of the layer.
// The real one is PortAudio (portaudio_host.hpp); tests script a fake one.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vovere::media {

// The layer's ten sample formats.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);

enum class Direction : std::uint8_t { Input, Output };

// A device of one host, valid while that host lives.
struct DeviceHandle {
  std::uint64_t index = 0;
  bool operator==(const DeviceHandle&) const = default;
};

struct StreamConfig {
  SampleFormat format = SampleFormat::F32;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// One supported configuration range; only its channel count is read.
struct ConfigRange {
  std::uint16_t channels = 0;
};

// A data callback of one sample type: input callbacks read, output callbacks fill completely.
using InputCallback = std::variant<std::function<void(std::span<const float>)>,
                                   std::function<void(std::span<const std::int16_t>)>,
                                   std::function<void(std::span<const std::uint16_t>)>>;
using OutputCallback = std::variant<std::function<void(std::span<float>)>,
                                    std::function<void(std::span<std::int16_t>)>,
                                    std::function<void(std::span<std::uint16_t>)>>;
using ErrorCallback = std::function<void(std::string)>;

// A built stream. Destroying it stops it; once the destructor has returned no callback of it
// runs any more.
class HostStream {
 public:
  virtual ~HostStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::optional<DeviceHandle> default_device(Direction direction) = 0;
  // The devices that support the direction, in a stable order.
  virtual std::expected<std::vector<DeviceHandle>, std::string> devices(Direction direction) = 0;
  virtual std::expected<std::string, std::string> device_name(DeviceHandle device) = 0;
  virtual std::vector<ConfigRange> config_ranges(DeviceHandle device, Direction direction) = 0;
  // Also an error when the device does not work in that direction.
  virtual std::expected<StreamConfig, std::string> default_config(DeviceHandle device,
                                                                  Direction direction) = 0;
  virtual std::expected<std::unique_ptr<HostStream>, std::string> build_input_stream(
      DeviceHandle device, const StreamConfig& config, InputCallback data, ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<HostStream>, std::string> build_output_stream(
      DeviceHandle device, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) = 0;
};

// Where hosts come from: the engine and the listing make one when they need it.
using AudioHostFactory = std::function<std::shared_ptr<AudioHost>()>;

}  // namespace vovere::media
