/*
 * Captures camera frames through Media Foundation and hands out the newest one as a canvas when
 * polled. Opening starts COM and Media Foundation, activates one listed camera, builds an
 * asynchronous source reader with RGB32 output and issues the first read. After that the callback
 * keeps the chain going: a completed read stores its sample and requests the next, until a stop,
 * an error or the end of the stream. Callback and poller share one mutex-guarded slot, so a slow
 * poller loses older samples instead of queueing them. Teardown must flush the reader before the
 * objects are released and Media Foundation is stopped.
 */
#ifdef _WIN32
#include "media/win/mf_camera.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include "media/win/win_log.hpp"

namespace vovere::media::win {

namespace {

constexpr DWORD kFirstVideoStream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);

// Clears the pointer after releasing it, so a second call on the same variable does nothing.
template <typename T>
void release(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// Owns one reference.
template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  // A copy would hold the same pointer without a reference of its own and release it twice.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { release(p); }
  // Drops the held reference before exposing the slot, so reusing the holder for another output
  // parameter does not leak the first object.
  T** out() {
    release(p);
    return &p;
  }
  T* operator->() const { return p; }
  // Gives the reference to the caller; the destructor then finds null and releases nothing.
  T* detach() {
    T* q = p;
    p = nullptr;
    return q;
  }
};

CaptureError device(std::string_view what, HRESULT hr) {
  return CaptureError::device(std::string(what) + hresult_text(hr));
}

// A string attribute as UTF-8, or nothing when it is missing.
std::optional<std::string> string_attribute(IMFActivate* activate, const GUID& key) {
  WCHAR* text = nullptr;
  UINT32 length = 0;
  if (FAILED(activate->GetAllocatedString(key, &text, &length)) || text == nullptr)
    return std::nullopt;
  // The length excludes the terminating null. The text is copied here because the system's buffer
  // is freed on the next line.
  std::u16string wide(reinterpret_cast<const char16_t*>(text), length);
  CoTaskMemFree(text);
  return utf16_to_utf8(wide);
}

struct ListedCamera {
  CameraDevice device;
  IMFActivate* activate = nullptr;  // one reference
};

// On success the caller owns one reference per entry and must pass the list to release_all; an
// empty list is reported as no_device instead.
std::expected<std::vector<ListedCamera>, CaptureError> list_activations() {
  Com<IMFAttributes> attrs;
  HRESULT hr = MFCreateAttributes(attrs.out(), 2);
  if (FAILED(hr))
    return std::unexpected(device("Failed to create device-enumeration attributes: ", hr));
  if (attrs.p == nullptr)
    return std::unexpected(
        CaptureError::device("Media Foundation did not create enumeration attributes"));
  hr = attrs->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                      MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  if (FAILED(hr))
    return std::unexpected(device("Failed to configure camera device enumeration: ", hr));
  (void)attrs->SetUINT32(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_MAX_BUFFERS, 1);
  IMFActivate** devices = nullptr;
  UINT32 count = 0;
  hr = MFEnumDeviceSources(attrs.p, &devices, &count);
  if (FAILED(hr)) return std::unexpected(device("Failed to enumerate camera devices: ", hr));
  std::vector<ListedCamera> out;
  for (UINT32 i = 0; i < count; ++i) {
    IMFActivate* activate = devices[i];
    if (activate == nullptr) continue;
    ListedCamera cam;
    cam.device.friendly_name =
        string_attribute(activate, MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME).value_or("Unknown Camera");
    // The friendly name stands in for a missing link, so the field is filled even for a device
    // that reports neither: both then read "Unknown Camera".
    cam.device.symbolic_link =
        string_attribute(activate, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK)
            .value_or(cam.device.friendly_name);
    cam.activate = activate;  // the array's reference moves here
    out.push_back(std::move(cam));
  }
  // Frees only the array; the activation references now live in the list.
  CoTaskMemFree(devices);
  if (out.empty()) return std::unexpected(CaptureError::no_device());
  return out;
}

void release_all(std::vector<ListedCamera>& cameras) {
  for (auto& c : cameras) release(c.activate);
}

}  // namespace

std::string hresult_text(HRESULT hr) {
  WCHAR* buffer = nullptr;
  // With the allocate flag the function writes a new buffer's address through the cast pointer,
  // and that buffer has to go back through LocalFree.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(buffer), n));
    LocalFree(buffer);
    // System messages usually end in a line break, which would split the log line. For example,
    // 0x80004005 becomes "Unspecified error (0x80004005)", while a code without text becomes
    // "HRESULT 0x80004005".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  char code[32];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return text.empty() ? std::string("HRESULT ") + code : text + " (" + code + ")";
}

std::expected<MediaFoundationStart, CaptureError> start_media_foundation() {
  MediaFoundationStart start;
  // S_FALSE means COM was already initialized on this thread, yet the call still counts and needs
  // its own CoUninitialize. RPC_E_CHANGED_MODE means the thread already uses another apartment
  // model: COM is usable, but this call added nothing to undo.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (com == S_OK || com == S_FALSE)
    start.uninitialize_com = true;
  else if (com != RPC_E_CHANGED_MODE)
    return std::unexpected(device("Failed to initialize COM: ", com));
  const HRESULT mf = MFStartup(0x20070, 0);
  if (FAILED(mf)) {
    // The caller gets no start record on failure, so the COM initialization has to be undone here.
    if (start.uninitialize_com) CoUninitialize();
    return std::unexpected(device("Failed to start Media Foundation: ", mf));
  }
  start.shutdown_media_foundation = true;
  return start;
}

void stop_media_foundation(const MediaFoundationStart& start) {
  if (start.shutdown_media_foundation) (void)MFShutdown();
  if (start.uninitialize_com) CoUninitialize();
}

std::expected<std::vector<CameraDevice>, CaptureError> enumerate_cameras() {
  auto listed = list_activations();
  if (!listed) return std::unexpected(listed.error());
  std::vector<CameraDevice> out;
  for (auto& c : *listed) out.push_back(c.device);
  release_all(*listed);
  return out;
}

std::expected<std::vector<CameraDevice>, CaptureError> list_camera_devices() {
  auto start = start_media_foundation();
  if (!start) return std::unexpected(start.error());
  auto cameras = enumerate_cameras();
  stop_media_foundation(*start);
  return cameras;
}

// Keeps the newest sample (or the first read error) and asks for the next one.
class ReaderCallback final : public IMFSourceReaderCallback {
 public:
  // A manual-reset event that starts unsignalled: if OnFlush fires before the wait begins, the
  // signal stays set and the wait returns at once.
  ReaderCallback() : flushed_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ReaderCallback() {
    release(sample_);
    if (flushed_ != nullptr) CloseHandle(flushed_);
  }

  // The reader needs the callback at creation, so its pointer can only be handed over afterwards,
  // and before the first ReadSample, or the chain would end after one sample. No reference is
  // taken, since the reader may hold one on this object and the two would keep each other alive.
  void attach(IMFSourceReader* reader) { reader_ = reader; }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFSourceReaderCallback)) {
      *out = static_cast<IMFSourceReaderCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because the members are gone once the object deletes itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP OnReadSample(HRESULT status, DWORD, DWORD flags, LONGLONG,
                            IMFSample* sample) override {
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      if (FAILED(status)) {
        // The first error sticks and no further read is requested, so the poller sees the original
        // cause.
        if (!error_) error_ = hresult_text(status);
      } else {
        // A stream tick marks a gap in the stream and brings no picture. It leaves the stored
        // sample alone but still lets the next read go out, unlike the end of the stream.
        const bool skip =
            (flags & (MF_SOURCE_READERF_ENDOFSTREAM | MF_SOURCE_READERF_STREAMTICK)) != 0;
        if (sample != nullptr && !skip) {
          release(sample_);
          sample_ = sample;
          // The caller's reference is only good for the duration of this call, so keeping the
          // sample needs one more.
          sample_->AddRef();
        }
        again = !stopping_ && (flags & MF_SOURCE_READERF_ENDOFSTREAM) == 0;
      }
    }
    // The request is made after the lock is dropped: the failure path below takes the same mutex,
    // which is not recursive.
    if (again && reader_ != nullptr) {
      const HRESULT hr =
          reader_->ReadSample(kFirstVideoStream, 0, nullptr, nullptr, nullptr, nullptr);
      if (FAILED(hr)) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = hresult_text(hr);
      }
    }
    return S_OK;
  }
  STDMETHODIMP OnFlush(DWORD) override {
    SetEvent(flushed_);
    return S_OK;
  }
  STDMETHODIMP OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }

  // The newest sample (with its reference) or the kept error.
  std::expected<IMFSample*, std::string> take() {
    std::lock_guard lock(mutex_);
    // The error is not cleared, so later calls fail too, even if a sample is still stored.
    if (error_) return std::unexpected(*error_);
    // The slot's reference moves to the caller. Null means nothing arrived since the last call.
    IMFSample* s = sample_;
    sample_ = nullptr;
    return s;
  }
  // No more requests; the pending one is flushed and waited for.
  void stop_and_flush() {
    {
      std::lock_guard lock(mutex_);
      // Set before the flush, so that a read completing meanwhile does not issue another request.
      stopping_ = true;
    }
    // An asynchronous flush reports its end through OnFlush. The wait is limited to 5000 ms so
    // that a stuck driver cannot hang the teardown forever, and it is skipped when the flush could
    // not start.
    if (reader_ != nullptr && SUCCEEDED(reader_->Flush(kFirstVideoStream)))
      WaitForSingleObject(flushed_, 5000);
    reader_ = nullptr;
  }

 private:
  // Starts at one for the creator's reference; atomic because Media Foundation may count from its
  // own threads.
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  IMFSourceReader* reader_ = nullptr;  // not owned
  IMFSample* sample_ = nullptr;
  std::optional<std::string> error_;
  bool stopping_ = false;
  HANDLE flushed_ = nullptr;
};

std::expected<std::unique_ptr<CameraCapture>, CaptureError> CameraCapture::open(
    const std::optional<std::string>& name) {
  auto start = start_media_foundation();
  if (!start) return std::unexpected(start.error());
  std::unique_ptr<CameraCapture> cam(new CameraCapture());
  cam->start_ = *start;  // undone by the destructor from here on

  auto listed = list_activations();
  if (!listed) return std::unexpected(listed.error());
  std::vector<CameraDevice> devices;
  for (const auto& c : *listed) devices.push_back(c.device);
  // The result is an index, valid for the listing as well because both vectors have the same
  // order.
  auto chosen = choose_camera(devices, name);
  if (!chosen) {
    release_all(*listed);
    return std::unexpected(chosen.error());
  }
  IMFActivate* activate = (*listed)[*chosen].activate;
  cam->name_ = (*listed)[*chosen].device.friendly_name;
  HRESULT hr = activate->ActivateObject(IID_PPV_ARGS(&cam->source_));
  // Releases the activation objects on success and failure alike; the activated source has its own
  // reference.
  release_all(*listed);
  if (FAILED(hr)) return std::unexpected(device("Failed to activate camera device: ", hr));

  Com<IMFAttributes> attrs;
  hr = MFCreateAttributes(attrs.out(), 3);
  if (FAILED(hr)) return std::unexpected(device("Failed to create source-reader attributes: ", hr));
  if (attrs.p == nullptr)
    return std::unexpected(
        CaptureError::device("Media Foundation did not create reader attributes"));
  (void)attrs->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  (void)attrs->SetUINT32(MF_LOW_LATENCY, 1);
  // Asynchronous: samples arrive on Media Foundation's thread, never blocking this one.
  cam->callback_ = new ReaderCallback();
  (void)attrs->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, cam->callback_);
  hr = MFCreateSourceReaderFromMediaSource(cam->source_, attrs.p, &cam->reader_);
  if (FAILED(hr)) return std::unexpected(device("Failed to create camera source reader: ", hr));
  cam->callback_->attach(cam->reader_);

  // Builds an RGB32 video type, with or without the 320x240 size, and returns it with one
  // reference for the caller. The error texts are parameters so that the preferred and fallback
  // attempts can be told apart.
  auto make_type = [](bool with_size, std::string_view create, std::string_view major,
                      std::string_view rgb) -> std::expected<IMFMediaType*, CaptureError> {
    Com<IMFMediaType> type;
    HRESULT r = MFCreateMediaType(type.out());
    if (FAILED(r)) return std::unexpected(device(create, r));
    r = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (FAILED(r)) return std::unexpected(device(major, r));
    r = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    if (FAILED(r)) return std::unexpected(device(rgb, r));
    if (with_size) (void)MFSetAttributeSize(type.p, MF_MT_FRAME_SIZE, 320, 240);
    return type.detach();
  };
  {
    auto preferred = make_type(
        true, "Failed to create preferred camera media type: ",
        "Failed to configure camera major media type: ", "Failed to request RGB32 camera frames: ");
    if (!preferred) return std::unexpected(preferred.error());
    Com<IMFMediaType> type;
    *type.out() = *preferred;
    hr = cam->reader_->SetCurrentMediaType(kFirstVideoStream, nullptr, type.p);
  }
  // The camera may refuse 320x240, so the second attempt leaves the size open and asks for RGB32
  // alone.
  if (FAILED(hr)) {
    auto fallback = make_type(false, "Failed to create fallback camera media type: ",
                              "Failed to configure fallback camera major media type: ",
                              "Failed to request fallback RGB32 camera frames: ");
    if (!fallback) return std::unexpected(fallback.error());
    Com<IMFMediaType> type;
    *type.out() = *fallback;
    hr = cam->reader_->SetCurrentMediaType(kFirstVideoStream, nullptr, type.p);
    if (FAILED(hr))
      return std::unexpected(device("Failed to configure camera output format: ", hr));
  }
  {
    // Reads back what was really negotiated, since the fallback leaves the size to the reader. If
    // no usable size is reported, the 320x240 defaults stay.
    Com<IMFMediaType> current;
    hr = cam->reader_->GetCurrentMediaType(kFirstVideoStream, current.out());
    if (FAILED(hr)) return std::unexpected(device("Failed to read active camera media type: ", hr));
    UINT32 w = 0, h = 0;
    if (SUCCEEDED(MFGetAttributeSize(current.p, MF_MT_FRAME_SIZE, &w, &h)) && w != 0 && h != 0) {
      cam->width_ = w;
      cam->height_ = h;
    }
    UINT32 raw_stride = 0;
    if (SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &raw_stride))) {
      // The attribute is stored unsigned but holds a signed value: 0xFFFFFB00 reads as -1280,
      // giving bottom-up rows of 1280 bytes.
      const auto stride = static_cast<INT32>(raw_stride);
      // A negative stride: the buffer starts with the bottom row.
      cam->bottom_up_ = stride < 0;
      cam->stride_ = static_cast<std::uint32_t>(std::abs(stride));
    } else {
      cam->stride_ = cam->width_ * 4;
    }
  }
  // Starts the chain; later reads are requested from OnReadSample.
  hr = cam->reader_->ReadSample(kFirstVideoStream, 0, nullptr, nullptr, nullptr, nullptr);
  if (FAILED(hr)) return std::unexpected(device("Failed to create camera source reader: ", hr));
  log_line(LogLevel::Info, "camera opened: " + cam->name_);
  return cam;
}

// Also cleans up after an open that failed halfway, hence the null checks. The flush comes first
// so that no callback uses the reader once it is released, and Media Foundation stops only after
// its objects are let go.
CameraCapture::~CameraCapture() {
  if (callback_ != nullptr) callback_->stop_and_flush();
  if (source_ != nullptr) (void)source_->Shutdown();
  release(reader_);
  release(source_);
  if (callback_ != nullptr) callback_->Release();
  stop_media_foundation(start_);
}

FrameResult CameraCapture::next_frame() {
  // Pausing only skips the pickup: the callback keeps replacing the stored sample, so the first
  // frame after resuming is a recent one.
  if (paused_) return std::optional<Canvas>{};
  auto taken = callback_->take();
  if (!taken)
    return std::unexpected(CaptureError::capture("Failed to read camera frame: " + taken.error()));
  Com<IMFSample> sample;
  *sample.out() = *taken;
  if (sample.p == nullptr) return std::optional<Canvas>{};

  Com<IMFMediaBuffer> buffer;
  // A sample may be spread over several buffers; this yields one block that can be read row by
  // row.
  HRESULT hr = sample->ConvertToContiguousBuffer(buffer.out());
  if (FAILED(hr) || buffer.p == nullptr)
    return std::unexpected(
        CaptureError::capture("Failed to flatten camera sample buffer: " + hresult_text(hr)));
  BYTE* data = nullptr;
  DWORD max_length = 0, length = 0;
  hr = buffer->Lock(&data, &max_length, &length);
  if (FAILED(hr))
    return std::unexpected(
        CaptureError::capture("Failed to lock camera sample buffer: " + hresult_text(hr)));
  // Two levels: an empty optional means the buffer held no data, an inner error means the fitting
  // failed. Both are judged only after the unlock.
  std::optional<std::expected<Canvas, CaptureError>> fitted;
  if (data != nullptr && length != 0) {
    const std::uint32_t w = std::max<std::uint32_t>(width_, 1),
                        h = std::max<std::uint32_t>(height_, 1);
    // The row length is at least four bytes per pixel: with a width of 320, a reported stride of 0
    // is raised to 1280.
    fitted = fit_frame_into_canvas(std::span<const std::uint8_t>(data, length), w, h,
                                   std::max<std::size_t>(stride_, static_cast<std::size_t>(w) * 4),
                                   VideoSizePreset{}, bottom_up_);
  }
  hr = buffer->Unlock();
  if (fitted && !*fitted) return std::unexpected(fitted->error());
  if (FAILED(hr))
    return std::unexpected(
        CaptureError::capture("Failed to unlock camera sample buffer: " + hresult_text(hr)));
  if (!fitted) return std::optional<Canvas>{};
  return std::optional<Canvas>(std::move(**fitted));
}

}  // namespace vovere::media::win
#endif
