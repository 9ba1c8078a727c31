/*
 * Captures the primary display through DXGI desktop duplication and fits each frame into a canvas
 * of the requested size. ScreenCapture::open finds the output, creates a device on its adapter and
 * starts the duplication. After that, next_frame gives back the previous frame, acquires a new
 * one, turns it upright if the display is rotated, and scales it. Pixels are reached either by
 * mapping the desktop image directly or by copying it into a CPU-readable texture; system_memory_
 * picks the path for both acquiring and releasing. pixels_ points into that mapping and is valid
 * only until release_frame.
 */
#ifdef _WIN32
#include "media/win/desktop_duplication.hpp"

#include <string>

#include "media/win/win_log.hpp"

namespace vovere::media::win {

namespace {

// Nulls the caller's pointer as well, so a second release of the same member, such as from a
// destructor, does nothing.
template <typename T>
void release(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

std::string kind_text(ScreenIoKind kind) {
  return std::string(screen_io_text(kind));
}

// Output 0 of one adapter as an IDXGIOutput1.
bool output_of(IDXGIAdapter1* adapter, PrimaryOutput& out) {
  IDXGIOutput* output = nullptr;
  if (FAILED(adapter->EnumOutputs(0, &output)) || output == nullptr) return false;
  DXGI_OUTPUT_DESC desc{};
  IDXGIOutput1* output1 = nullptr;
  // The interface is queried only once the description has been read, so a false result leaves no
  // output1 reference behind.
  const bool ok =
      SUCCEEDED(output->GetDesc(&desc)) &&
      SUCCEEDED(output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1)));
  output->Release();
  if (!ok) return false;
  out.desc = desc;
  out.output = output1;
  return true;
}

}  // namespace

ScreenIoKind screen_io_kind(HRESULT hr) {
  return screen_io_kind_of_hresult(static_cast<std::uint32_t>(hr));
}

// The references move without AddRef, so the source must be nulled; otherwise both destructors
// would release the same objects.
PrimaryOutput::PrimaryOutput(PrimaryOutput&& other) noexcept
    : desc(other.desc), output(other.output), adapter(other.adapter) {
  other.output = nullptr;
  other.adapter = nullptr;
}

PrimaryOutput::~PrimaryOutput() {
  release(output);
  release(adapter);
}

std::expected<PrimaryOutput, ScreenIoKind> find_primary_output() {
  IDXGIFactory1* factory = nullptr;
  const HRESULT hr =
      CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return std::unexpected(screen_io_kind(hr));
  PrimaryOutput out;
  bool found = false;
  // Looks at the first two adapters at most and takes the first with a usable output 0. If adapter
  // 0 drives no display and adapter 1 does, adapter 1 wins.
  for (UINT index = 0; index < 2 && !found; ++index) {
    IDXGIAdapter1* adapter = nullptr;
    if (FAILED(factory->EnumAdapters1(index, &adapter)) || adapter == nullptr) break;
    if (output_of(adapter, out)) {
      // The adapter's reference passes to out here; an adapter that is not chosen is released at
      // once.
      out.adapter = adapter;
      found = true;
    } else {
      adapter->Release();
    }
  }
  factory->Release();
  if (!found) return std::unexpected(ScreenIoKind::NotFound);
  return out;
}

// Desktop coordinates are signed: left -1920 and right 0 give a width of 1920. An inverted
// rectangle gives 0 instead of wrapping to a huge unsigned value.
std::pair<std::uint32_t, std::uint32_t> desktop_size(const PrimaryOutput& output) {
  const RECT& r = output.desc.DesktopCoordinates;
  return {static_cast<std::uint32_t>(std::max<LONG>(r.right - r.left, 0)),
          static_cast<std::uint32_t>(std::max<LONG>(r.bottom - r.top, 0))};
}

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> ScreenCapture::open(
    std::uint32_t target_width, std::uint32_t target_height) {
  auto output = find_primary_output();
  if (!output)
    return std::unexpected(
        CaptureError::device("Failed to get primary display: " + kind_text(output.error())));
  std::unique_ptr<ScreenCapture> cap(new ScreenCapture());
  auto start_failed = [](ScreenIoKind kind) {
    return std::unexpected(
        CaptureError::device("Failed to start screen capture: " + kind_text(kind)));
  };
  // Direct3D requires the UNKNOWN driver type when an adapter is named, and the duplication needs
  // a device on the adapter that owns the output.
  HRESULT hr = D3D11CreateDevice(output->adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                 D3D11_SDK_VERSION, &cap->device_, nullptr, &cap->context_);
  if (FAILED(hr)) return start_failed(ScreenIoKind::Other);
  hr = output->output->DuplicateOutput(cap->device_, &cap->duplication_);
  if (FAILED(hr)) {
    release(cap->context_);
    release(cap->device_);
    return start_failed(screen_io_kind(hr));
  }
  DXGI_OUTDUPL_DESC dd{};
  cap->duplication_->GetDesc(&dd);
  cap->system_memory_ = dd.DesktopImageInSystemMemory != FALSE;
  cap->mode_width_ = dd.ModeDesc.Width;
  cap->mode_height_ = dd.ModeDesc.Height;
  // The duplicated image arrives unrotated, so the display's rotation is kept for next_frame to
  // apply.
  cap->turn_ = frame_turn_for_display_rotation(static_cast<std::uint32_t>(dd.Rotation));
  cap->preset_ = VideoSizePreset::custom(target_width, target_height);
  (void)cap->acquire_desktop_frame();
  log_line(LogLevel::Info, "screen capture started");
  return cap;
}

// Teardown runs from the inside out: the mapping, the acquired frame, the duplication, then the
// context and device beneath them.
ScreenCapture::~ScreenCapture() {
  release_frame();
  if (duplication_ != nullptr) (void)duplication_->ReleaseFrame();
  release(duplication_);
  release(context_);
  release(device_);
}

// Ends only the CPU mapping; the duplication's own frame is given back separately, and after this.
// A non-null staging_ is always a mapped surface, because acquire_desktop_frame releases it when
// Map fails.
void ScreenCapture::release_frame() {
  if (system_memory_) {
    if (mapped_desktop_ && duplication_ != nullptr) (void)duplication_->UnMapDesktopSurface();
    mapped_desktop_ = false;
  } else if (staging_ != nullptr) {
    (void)staging_->Unmap();
    release(staging_);
  }
  pixels_ = nullptr;
  length_ = 0;
}

// The previous frame must have been given back first, or AcquireNextFrame fails. The timeout of 0
// means no waiting: an unchanged desktop comes back as an error code, which next_frame sorts out.
std::expected<void, ScreenIoKind> ScreenCapture::acquire_desktop_frame() {
  pixels_ = nullptr;
  DXGI_OUTDUPL_FRAME_INFO info{};
  IDXGIResource* resource = nullptr;
  HRESULT hr = duplication_->AcquireNextFrame(0, &info, &resource);
  if (FAILED(hr)) return std::unexpected(screen_io_kind(hr));
  if (system_memory_) {
    DXGI_MAPPED_RECT mapped{};
    hr = duplication_->MapDesktopSurface(&mapped);
    release(resource);
    if (FAILED(hr)) return std::unexpected(screen_io_kind(hr));
    mapped_desktop_ = true;
    pixels_ = mapped.pBits;
    pitch_ = static_cast<std::uint32_t>(mapped.Pitch);
    frame_width_ = mode_width_;
    frame_height_ = mode_height_;
  } else {
    ID3D11Texture2D* acquired = nullptr;
    hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&acquired));
    release(resource);
    if (FAILED(hr)) return std::unexpected(screen_io_kind(hr));
    D3D11_TEXTURE2D_DESC desc{};
    acquired->GetDesc(&desc);
    // The acquired texture cannot be read by the CPU, so a copy with the same size and format is
    // made. Staging textures allow no bind flags, hence the cleared fields.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    hr = device_->CreateTexture2D(&desc, nullptr, &staging);
    if (FAILED(hr)) {
      release(acquired);
      return std::unexpected(screen_io_kind(hr));
    }
    staging->SetEvictionPriority(0xC8000000u);
    hr = staging->QueryInterface(__uuidof(IDXGISurface), reinterpret_cast<void**>(&staging_));
    if (SUCCEEDED(hr)) context_->CopyResource(staging, acquired);
    release(acquired);
    // staging_ holds its own reference to the same texture, so dropping this one keeps the copy
    // alive.
    release(staging);
    if (FAILED(hr)) return std::unexpected(screen_io_kind(hr));
    DXGI_MAPPED_RECT mapped{};
    hr = staging_->Map(&mapped, DXGI_MAP_READ);
    if (FAILED(hr)) {
      release(staging_);
      return std::unexpected(screen_io_kind(hr));
    }
    pixels_ = mapped.pBits;
    pitch_ = static_cast<std::uint32_t>(mapped.Pitch);
    frame_width_ = desc.Width;
    frame_height_ = desc.Height;
  }
  // The mapping covers the acquired image's own rows, not the desktop rectangle's.
  length_ = static_cast<std::size_t>(pitch_) * frame_height_;
  return {};
}

// An empty optional means there is nothing new to show and is no failure. While paused, the frame
// already held is left untouched.
FrameResult ScreenCapture::next_frame() {
  if (paused_) return std::optional<Canvas>{};
  release_frame();
  (void)duplication_->ReleaseFrame();
  auto acquired = acquire_desktop_frame();
  if (!acquired) {
    if (screen_io_means_no_frame(acquired.error())) return std::optional<Canvas>{};
    return std::unexpected(
        CaptureError::capture("screen capture failed: " + kind_text(acquired.error())));
  }
  if (pixels_ == nullptr) return std::optional<Canvas>{};
  const std::span<const std::uint8_t> pixels(pixels_, length_);
  // Dividing the length by the rows gives the pitch back; the floor of 1 avoids a division by
  // zero.
  const std::uint32_t h = std::max<std::uint32_t>(frame_height_, 1);
  const std::size_t stride = length_ / h;
  if (turn_ != FrameTurn::None) {
    // Turning comes before fitting because a quarter turn swaps the sides: 1920 x 1080 becomes
    // 1080 x 1920, and the fit must see the upright shape. The turned picture is tightly packed,
    // so its stride is width x 4.
    auto upright = turn_frame(pixels, frame_width_, frame_height_, stride, turn_);
    if (!upright) return std::unexpected(upright.error());
    auto fitted = fit_frame_into_canvas(upright->pixels, upright->width, upright->height,
                                        static_cast<std::size_t>(upright->width) * 4, preset_);
    if (!fitted) return std::unexpected(fitted.error());
    return std::optional<Canvas>(std::move(*fitted));
  }
  auto fitted = fit_frame_into_canvas(pixels, frame_width_, frame_height_, stride, preset_);
  if (!fitted) return std::unexpected(fitted.error());
  return std::optional<Canvas>(std::move(*fitted));
}

}  // namespace vovere::media::win
#endif
