/*
 * Captures the primary output's rectangle over an X connection of its own and fits it into a
 * canvas. Opening settles two choices for the capture's lifetime: shared memory or XGetImage for
 * reading, and damage events or timed polling with a hash for noticing change. next_frame decides
 * whether a grab is due, and grab_and_fit reads, compares and scales. Protocol errors are caught
 * by a trap around the requests, while a lost connection sets a flag that has to be checked after
 * Xlib calls, since they return even then.
 */
#include "media/linux/x11_screen.hpp"

// Before Xlib, whose macros (None, Bool, Success) would reach into the logging headers.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <cstring>
#include <mutex>
#include <set>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

#include "core/log.hpp"

namespace vovere::media {

namespace {

const std::shared_ptr<spdlog::logger>& clog() {
  static const auto logger = log::get("vovere_media::capture");
  return logger;
}

// Errors of the capture's own requests, caught while a trap is set; the window thread's
// handler comes back afterwards.
int g_trapped_error = 0;
// Xlib's default handler ends the process on a protocol error; this one records the code and lets
// the capture carry on.
int trap_handler(Display*, XErrorEvent* event) {
  g_trapped_error = event->error_code;
  return 0;
}
// The handler belongs to the whole process, so a trap is kept to a small scope. Errors arrive
// asynchronously: a request without a reply needs sync() before its result is known, while after
// one that waits for its reply error() is enough.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy) {
    g_trapped_error = 0;
    old_ = XSetErrorHandler(trap_handler);
  }
  ~ErrorTrap() { XSetErrorHandler(old_); }
  // Waits for the server's answers to what was sent, then gives the first error.
  int sync() {
    XSync(dpy_, False);
    return g_trapped_error;
  }
  int error() const { return g_trapped_error; }

 private:
  Display* dpy_;
  XErrorHandler old_;
};

// A lost connection marks its flag and returns, so Xlib does not end the process.
void on_io_error(Display*, void* flag) {
  *static_cast<bool*>(flag) = true;
}

// Xlib's default I/O error handler exits before the connection's exit handler runs. The
// process-wide one set here returns for the capture's own connections and hands every other
// connection (the window's) to the handler it replaced.
std::mutex g_io_mutex;
// Guarded by g_io_mutex, as is the replaced handler below.
std::set<Display*> g_capture_displays;
XIOErrorHandler g_previous_io_handler = nullptr;
int io_handler(Display* dpy) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_io_mutex);
    if (g_capture_displays.contains(dpy)) return 0;
    previous = g_previous_io_handler;
  }
  // Called after the lock is released, because the replaced handler may end the process or take
  // its time.
  return previous != nullptr ? previous(dpy) : 0;
}

// Opens a connection whose loss sets dead_flag. The flag has to stay at its address until
// close_display, since Xlib keeps the pointer. An empty name selects the display from the DISPLAY
// environment variable.
Display* open_display(const std::string& name, bool* dead_flag) {
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy == nullptr) return nullptr;
  XSetIOErrorExitHandler(dpy, on_io_error, dead_flag);
  std::lock_guard lock(g_io_mutex);
  g_capture_displays.insert(dpy);
  // Installed once per process. A second installation would save io_handler as its own
  // predecessor, and a loss on another connection would then recurse without end.
  static const bool installed = [] {
    g_previous_io_handler = XSetIOErrorHandler(io_handler);
    return true;
  }();
  (void)installed;
  return dpy;
}

void close_display(Display* dpy) {
  // Closed while still registered: closing talks to the server and can itself hit a lost
  // connection, which the handler must recognise as the capture's.
  XCloseDisplay(dpy);
  std::lock_guard lock(g_io_mutex);
  g_capture_displays.erase(dpy);
}

// Looks for a rectangle in three steps: the output marked primary, then the first connected output
// that shows something, then the whole root window. The last also serves when RandR is absent or
// gives no resources.
ScreenRect primary_rect(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  ScreenRect root_rect{0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy))),
                       static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)))};
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) return root_rect;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (res == nullptr) return root_rect;
  std::optional<ScreenRect> found;
  auto crtc_rect = [&](RROutput output, bool need_connected) -> std::optional<ScreenRect> {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
    if (info == nullptr) return std::nullopt;
    std::optional<ScreenRect> out;
    // An output without a CRTC is switched off and has no position on the screen.
    if (info->crtc != 0 && (!need_connected || info->connection == RR_Connected)) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
        if (crtc->width > 0 && crtc->height > 0)
          out = ScreenRect{crtc->x, crtc->y, crtc->width, crtc->height};
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
    return out;
  };
  if (const RROutput primary = XRRGetOutputPrimary(dpy, root); primary != 0)
    found = crtc_rect(primary, false);
  for (int i = 0; !found && i < res->noutput; ++i) found = crtc_rect(res->outputs[i], true);
  XRRFreeScreenResources(res);
  return found ? *found : root_rect;
}

// Mixes in each byte by XOR and a multiplication modulo 2^64, so the order of the bytes matters.
// Equal hashes are taken as an unchanged picture.
std::uint64_t hash_bytes(const std::uint8_t* data, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

}  // namespace

// Lives on the heap behind state_, which keeps the address of dead fixed for the exit handler. A
// null shm_image means reading with XGetImage, and a damage of 0 means timed polling.
struct ScreenCapture::State {
  Display* dpy = nullptr;
  bool dead = false;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  XShmSegmentInfo shm{};
  XImage* shm_image = nullptr;
  bool shm_attached = false;
  Damage damage = 0;
  int damage_event = 0;
  bool dirty = true;  // the first poll grabs
  std::optional<std::uint64_t> last_hash;
  std::optional<std::chrono::steady_clock::time_point> last_grab;
  std::chrono::milliseconds poll_interval{125};
  Canvas scratch;
};

std::expected<ScreenRect, ScreenIoKind> find_primary_output(const std::string& display) {
  bool dead = false;
  Display* dpy = open_display(display, &dead);
  if (dpy == nullptr) return std::unexpected(ScreenIoKind::NotFound);
  const auto rect = primary_rect(dpy);
  close_display(dpy);
  // Looked at last, since the loss can come with any of the requests above and makes the rectangle
  // meaningless.
  if (dead) return std::unexpected(ScreenIoKind::ConnectionAborted);
  return rect;
}

ScreenCapture::ScreenCapture() : state_(std::make_unique<State>()) {}

bool ScreenCapture::uses_shm() const {
  return state_->shm_image != nullptr;
}
bool ScreenCapture::uses_damage() const {
  return state_->damage != 0;
}

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> ScreenCapture::open(
    std::uint32_t target_width, std::uint32_t target_height, const X11CaptureOptions& options) {
  std::unique_ptr<ScreenCapture> cap(new ScreenCapture());
  auto& s = *cap->state_;
  s.poll_interval = options.poll_interval;
  s.dpy = open_display(options.display, &s.dead);
  // From here on a failed step simply returns: the destructor releases whatever the state already
  // holds.
  if (s.dpy == nullptr)
    return std::unexpected(
        CaptureError::device(std::string("Failed to get primary display: ") +
                             std::string(screen_io_text(ScreenIoKind::NotFound))));
  auto start_failed = [](std::string_view why) {
    return std::unexpected(
        CaptureError::device("Failed to start screen capture: " + std::string(why)));
  };
  cap->rect_ = primary_rect(s.dpy);
  cap->preset_ = VideoSizePreset::custom(target_width, target_height);
  const int screen = DefaultScreen(s.dpy);
  s.root = DefaultRootWindow(s.dpy);
  s.visual = DefaultVisual(s.dpy, screen);
  s.depth = DefaultDepth(s.dpy, screen);
  if (s.visual->c_class != TrueColor || (s.depth != 24 && s.depth != 32))
    return start_failed("unsupported screen pixel format");
  // Four bytes per pixel with blue in the lowest eight bits, then green, then red; other layouts
  // are refused, as the later steps do no channel reordering.
  auto format_ok = [](const XImage* image) {
    return image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
           image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  };

  if (options.use_shm && XShmQueryExtension(s.dpy)) {
    s.shm_image = XShmCreateImage(s.dpy, s.visual, static_cast<unsigned>(s.depth), ZPixmap, nullptr,
                                  &s.shm, cap->rect_.width, cap->rect_.height);
    if (s.shm_image != nullptr && !format_ok(s.shm_image))
      return start_failed("unsupported screen pixel format");
    if (s.shm_image != nullptr) {
      // The size comes from the image's own row length, which may include padding. At 1920 x 1080
      // with 7680 bytes per row it is 8,294,400 bytes.
      const std::size_t bytes =
          static_cast<std::size_t>(s.shm_image->bytes_per_line) * s.shm_image->height;
      s.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      // shmat reports failure as the address -1, and a failed shmget is given the same mark, so
      // one comparison covers both.
      s.shm.shmaddr = s.shm.shmid < 0 ? reinterpret_cast<char*>(-1)
                                      : static_cast<char*>(shmat(s.shm.shmid, nullptr, 0));
      bool attached = false;
      if (s.shm.shmaddr != reinterpret_cast<char*>(-1)) {
        s.shm_image->data = s.shm.shmaddr;
        s.shm.readOnly = False;
        ErrorTrap trap(s.dpy);
        // A server that cannot reach the segment, such as one on another machine, refuses with a
        // late error, so the attach counts only after the round trip.
        attached = XShmAttach(s.dpy, &s.shm) && trap.sync() == 0;
      }
      // Marked for removal now, so the segment goes when both sides detach.
      if (s.shm.shmid >= 0) shmctl(s.shm.shmid, IPC_RMID, nullptr);
      if (attached) {
        s.shm_attached = true;
      } else {
        clog()->debug("MIT-SHM not usable, reading the screen with XGetImage");
        if (s.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(s.shm.shmaddr);
        // Cleared so that the destructor does not detach the segment a second time; the null image
        // below selects XGetImage.
        s.shm.shmaddr = nullptr;
        s.shm_image->data = nullptr;
        XDestroyImage(s.shm_image);
        s.shm_image = nullptr;
      }
    }
  }
  if (s.shm_image == nullptr) {
    // The format of what XGetImage gives, from a one-pixel read.
    ErrorTrap trap(s.dpy);
    XImage* probe = XGetImage(s.dpy, s.root, cap->rect_.x, cap->rect_.y, 1, 1, AllPlanes, ZPixmap);
    const bool ok = probe != nullptr && format_ok(probe);
    if (probe != nullptr) XDestroyImage(probe);
    if (!ok)
      return start_failed(probe == nullptr ? "the screen cannot be read"
                                           : "unsupported screen pixel format");
  }

  int damage_event = 0, damage_error = 0;
  if (options.use_damage && XDamageQueryExtension(s.dpy, &damage_event, &damage_error)) {
    ErrorTrap trap(s.dpy);
    // Reports only when the damaged region goes from empty to not empty, so no further event comes
    // until next_frame has subtracted the region.
    s.damage = XDamageCreate(s.dpy, s.root, XDamageReportNonEmpty);
    // Without a working damage object the capture falls back to polling.
    if (trap.sync() != 0) s.damage = 0;
    // The server assigns an extension's event numbers at run time, hence the base.
    s.damage_event = damage_event + XDamageNotify;
  }
  if (s.dead) return start_failed(screen_io_text(ScreenIoKind::ConnectionAborted));
  clog()->info("screen capture started {} {} {} {}", log::kv("width", cap->rect_.width),
               log::kv("height", cap->rect_.height), log::kv("shm", cap->uses_shm()),
               log::kv("damage", cap->uses_damage()));
  return cap;
}

ScreenCapture::~ScreenCapture() {
  auto& s = *state_;
  if (s.dpy != nullptr) {
    // On a lost connection no more requests are sent; only the local side is released.
    if (!s.dead) {
      if (s.shm_attached) XShmDetach(s.dpy, &s.shm);
      if (s.damage != 0) XDamageDestroy(s.dpy, s.damage);
      XSync(s.dpy, False);
    }
    close_display(s.dpy);
  }
  if (s.shm_image != nullptr) {
    // The pixels belong to the shared segment, not to the image, so the pointer is cleared here
    // and the segment is detached separately below.
    s.shm_image->data = nullptr;
    XDestroyImage(s.shm_image);
  }
  if (s.shm.shmaddr != nullptr && s.shm.shmaddr != reinterpret_cast<char*>(-1))
    shmdt(s.shm.shmaddr);
}

// Reads the screen into shared memory without comparing or fitting. False also when the capture
// does not use shared memory. The request waits for its reply, so the trap needs no sync().
bool ScreenCapture::grab_only() {
  auto& s = *state_;
  if (s.dead || s.shm_image == nullptr) return false;
  ErrorTrap trap(s.dpy);
  return XShmGetImage(s.dpy, s.root, s.shm_image, rect_.x, rect_.y, AllPlanes) && trap.error() == 0;
}

std::expected<std::optional<Canvas>, CaptureError> ScreenCapture::grab_and_fit() {
  auto& s = *state_;
  auto lost = [&] {
    return std::unexpected(CaptureError::capture(
        "screen capture failed: " + std::string(screen_io_text(ScreenIoKind::ConnectionAborted))));
  };
  // A rectangle that no longer lies on the screen (its size changed) ends the share.
  auto reset = [] {
    return std::unexpected(CaptureError::capture(
        "screen capture failed: " + std::string(screen_io_text(ScreenIoKind::ConnectionReset))));
  };
  // The picture to read; owned is set as well when XGetImage allocated it and it has to be
  // destroyed here.
  XImage* image = nullptr;
  XImage* owned = nullptr;
  {
    ErrorTrap trap(s.dpy);
    if (s.shm_image != nullptr) {
      if (XShmGetImage(s.dpy, s.root, s.shm_image, rect_.x, rect_.y, AllPlanes) &&
          trap.error() == 0)
        image = s.shm_image;
    } else {
      owned =
          XGetImage(s.dpy, s.root, rect_.x, rect_.y, rect_.width, rect_.height, AllPlanes, ZPixmap);
      if (trap.error() != 0 && owned != nullptr) {
        XDestroyImage(owned);
        owned = nullptr;
      }
      image = owned;
    }
  }
  // Tested before the null image, because a lost connection leaves no image either and would be
  // reported as a reset.
  if (s.dead) return lost();
  if (image == nullptr) return reset();

  auto* data = reinterpret_cast<std::uint8_t*>(image->data);
  const std::size_t stride = static_cast<std::size_t>(image->bytes_per_line);
  const std::size_t length = stride * static_cast<std::size_t>(image->height);
  std::optional<Canvas> result;
  bool unchanged = false;
  // Damage events already tell of a change, so the hash is worked out only when polling. The first
  // grab has no earlier hash and counts as changed.
  if (s.damage == 0) {
    const auto h = hash_bytes(data, length);
    unchanged = s.last_hash == h;
    s.last_hash = h;
  }
  std::expected<Canvas, CaptureError> fitted = Canvas{};
  if (!unchanged)
    // X leaves alpha undefined: the fitter takes it as 255.
    fitted = fit_frame_into_canvas(
        std::span(data, length), static_cast<std::uint32_t>(image->width),
        static_cast<std::uint32_t>(image->height), stride, preset_, false, true);
  // Freed only after the hash and the fit have read its pixels, and before all the returns.
  if (owned != nullptr) XDestroyImage(owned);
  if (unchanged) return std::optional<Canvas>{};
  if (!fitted) return std::unexpected(fitted.error());
  return std::optional<Canvas>(std::move(*fitted));
}

// Grabs regardless of pause, damage and poll interval. When polling, a picture equal to the last
// one still gives an empty result.
FrameResult ScreenCapture::grab_now() {
  if (state_->dead)
    return std::unexpected(CaptureError::capture(
        "screen capture failed: " + std::string(screen_io_text(ScreenIoKind::ConnectionAborted))));
  return grab_and_fit();
}

FrameResult ScreenCapture::next_frame() {
  if (paused_) return std::optional<Canvas>{};
  auto& s = *state_;
  const auto lost = CaptureError::capture(
      "screen capture failed: " + std::string(screen_io_text(ScreenIoKind::ConnectionAborted)));
  if (s.dead) return std::unexpected(lost);
  // Several events collapse into one dirty mark. Reading events can itself reveal a lost
  // connection, so the flag is tested on each round and once more afterwards.
  while (!s.dead && XPending(s.dpy) > 0) {
    XEvent event;
    XNextEvent(s.dpy, &event);
    if (s.damage != 0 && event.type == s.damage_event) s.dirty = true;
  }
  if (s.dead) return std::unexpected(lost);
  if (s.damage != 0) {
    if (!s.dirty) return std::optional<Canvas>{};
    s.dirty = false;
    // Clears the whole region before the grab, not after it. A change during the grab then raises
    // a new event and is picked up next time, instead of being wiped out unseen.
    XDamageSubtract(s.dpy, s.damage, None, None);
  } else {
    const auto now = std::chrono::steady_clock::now();
    // At the default 125 ms this allows at most 8 grabs a second; the first call has no earlier
    // time and grabs at once.
    if (s.last_grab && now - *s.last_grab < s.poll_interval) return std::optional<Canvas>{};
    s.last_grab = now;
  }
  return grab_and_fit();
}

}  // namespace vovere::media
