/*
 * Turns a captured frame of four bytes per pixel into a canvas of a preset size, keeping its
 * proportions and filling the rest with opaque black. fit_frame_into_canvas() checks the buffer,
 * derives the picture size, splits the source into one cell per output pixel and averages each
 * cell with a filter whose sums are wide enough. turn_frame() shares the buffer check and gives a
 * rotated copy with tightly packed rows. The remaining functions map camera names, system codes
 * and UTF-16 text to plain results. Nothing here keeps state between calls.
 */
#include "media/capture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vovere::media {

namespace {

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

// The checks shared by the fitter and the turn step; gives w x 4.
std::expected<std::uint64_t, CaptureError> check_source(std::size_t length, std::uint32_t w,
                                                        std::uint32_t h, std::size_t stride) {
  // A zero side must be ruled out first: the cell arithmetic later uses source - 1 and the scale
  // divides by the sides.
  if (w == 0 || h == 0)
    return std::unexpected(CaptureError::capture("screen capture returned an empty frame"));
  std::uint64_t packed = 0;
  if (mul_overflows(w, 4, packed) || packed > std::numeric_limits<std::size_t>::max())
    return std::unexpected(CaptureError::capture("screen capture width overflowed"));
  if (stride < packed)
    return std::unexpected(CaptureError::capture("screen capture stride " + num(stride) +
                                                 " is smaller than packed row " + num(packed)));
  // The last row must also be a full stride long. A 2 x 2 frame with stride 12 has packed rows of
  // 8 bytes and needs 24 bytes, although its last pixel ends at byte 20.
  std::uint64_t need = 0;
  if (mul_overflows(stride, h, need) || need > std::numeric_limits<std::size_t>::max())
    return std::unexpected(CaptureError::capture("screen capture buffer overflowed"));
  if (length < need)
    return std::unexpected(CaptureError::capture("screen capture buffer too short: got " +
                                                 num(length) + ", need " + num(need)));
  return packed;
}

// Gives a side of at least 1 when limit is not zero, and at most limit, so a very thin source
// still yields a line: 1 * 0.32 rounds to 0 and becomes 1. Values too large for 64 bits are caught
// before the cast, whose result would be undefined.
std::uint32_t scaled_side(std::uint32_t side, double scale, std::uint32_t limit) {
  const double r = std::round(static_cast<double>(side) * scale);
  std::uint64_t v = 0;
  if (std::isnan(r) || r <= 0)
    v = 0;
  else if (r >= 18446744073709551615.0)
    v = std::numeric_limits<std::uint64_t>::max();
  else
    v = static_cast<std::uint64_t>(r);
  if (v == 0) v = 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, limit));
}

// Source ranges [start, end) of each output cell along one axis.
struct Span {
  std::uint32_t start;
  std::uint32_t end;
};
// Cell j starts at j * source / cells and ends where cell j + 1 starts, but is never empty.
// Shrinking 10 to 4 gives [0,2) [2,5) [5,7) [7,10); enlarging 2 to 4 gives [0,1) [0,1) [1,2)
// [1,2), so source pixels are repeated. The products are formed in 64 bits because two 32-bit
// sides can overflow.
std::vector<Span> cell_spans(std::uint32_t source, std::uint32_t cells) {
  std::vector<Span> out(cells);
  for (std::uint32_t j = 0; j < cells; ++j) {
    const std::uint64_t start =
        std::min<std::uint64_t>(source - 1, static_cast<std::uint64_t>(j) * source / cells);
    const std::uint64_t e = static_cast<std::uint64_t>(j + 1) * source / cells;
    const std::uint64_t end = e > start ? std::min<std::uint64_t>(e, source) : start + 1;
    out[j] = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
  }
  return out;
}

// The general filter, which also handles enlarging and very large cells. It adds up a cell's rows
// in sums, one set of four channels per output column, then divides by the cell's pixel count. Sum
// must hold 255 times the largest count plus half a count, which the caller ensures by its choice
// of type.
template <typename Sum>
void box_filter(const std::uint8_t* src, std::size_t stride, std::uint32_t h, bool bottom_up,
                const std::vector<Span>& cols, const std::vector<Span>& rows, std::uint8_t* canvas,
                std::uint32_t tw, std::uint32_t x0, std::uint32_t y0) {
  const std::size_t sw = cols.size();
  std::vector<Sum> sums(sw * 4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::fill(sums.begin(), sums.end(), Sum{0});
    const auto [r0, r1] = rows[i];
    for (std::uint32_t r = r0; r < r1; ++r) {
      const std::uint32_t at = bottom_up ? h - 1 - r : r;
      const std::uint8_t* line = src + static_cast<std::size_t>(at) * stride;
      Sum* cell = sums.data();
      for (std::size_t j = 0; j < sw; ++j, cell += 4) {
        const std::uint8_t* p = line + static_cast<std::size_t>(cols[j].start) * 4;
        const std::uint8_t* stop = line + static_cast<std::size_t>(cols[j].end) * 4;
        Sum b = 0, g = 0, r_ = 0, a = 0;
        for (; p < stop; p += 4) {
          b += p[0];
          g += p[1];
          r_ += p[2];
          a += p[3];
        }
        cell[0] += b;
        cell[1] += g;
        cell[2] += r_;
        cell[3] += a;
      }
    }
    std::uint8_t* out = canvas + (static_cast<std::size_t>(y0 + i) * tw + x0) * 4;
    const Sum row_count = r1 - r0;
    for (std::size_t j = 0; j < sw; ++j) {
      const Sum count = row_count * (cols[j].end - cols[j].start);
      // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3,
      // where plain division gives 2.
      for (int c = 0; c < 4; ++c)
        out[j * 4 + c] = static_cast<std::uint8_t>((sums[j * 4 + c] + count / 2) / count);
    }
  }
}

// Four bytes spread into four 16-bit lanes.
inline std::uint64_t spread(const std::uint8_t* p) {
  // Leaves room above each byte so that four channels can be added at once: 0x44332211 becomes
  // 0x0000443300002211, then 0x0044003300220011. memcpy is used since the address need not be
  // aligned for a 32-bit load.
  std::uint32_t x;
  std::memcpy(&x, p, 4);
  std::uint64_t v = x;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  return v;
}

// The cells of a picture that is not enlarged on either axis partition the source: each source
// pixel is read once, summed in 16-bit lanes (a cell holds at most 257 pixels here).
void box_filter_shrink(const std::uint8_t* src, std::size_t stride, std::uint32_t h, bool bottom_up,
                       bool opaque, const std::vector<Span>& cols, const std::vector<Span>& rows,
                       std::uint8_t* canvas, std::uint32_t tw, std::uint32_t x0, std::uint32_t y0) {
  struct Cell {
    std::size_t offset;  // bytes into a row
    std::uint32_t width;
  };
  std::vector<Cell> cells(cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j)
    cells[j] = {static_cast<std::size_t>(cols[j].start) * 4, cols[j].end - cols[j].start};
  std::vector<const std::uint8_t*> lines;
  const int lanes = opaque ? 3 : 4;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [r0, r1] = rows[i];
    lines.clear();
    for (std::uint32_t r = r0; r < r1; ++r)
      lines.push_back(src + static_cast<std::size_t>(bottom_up ? h - 1 - r : r) * stride);
    std::uint8_t* out = canvas + (static_cast<std::size_t>(y0 + i) * tw + x0) * 4;
    const std::uint32_t row_count = r1 - r0;
    for (const auto& cell : cells) {
      // One 16-bit lane per channel. 257 pixels of 255 add up to 65535, the most a lane holds; one
      // more could carry into the next channel.
      std::uint64_t acc = 0;
      for (const std::uint8_t* line : lines) {
        const std::uint8_t* p = line + cell.offset;
        acc += spread(p);
        for (std::uint32_t k = 1; k < cell.width; ++k) acc += spread(p + 4 * k);
      }
      const std::uint32_t count = row_count * cell.width;
      // A power of two divides by shifting, with the same rounding: count 4 gives shift 2, and a
      // sum of 10 gives (10 + 2) >> 2 = 3. Half the count is added after the lane has been taken
      // out of acc, so it cannot spill into a neighbour.
      if ((count & (count - 1)) == 0) {
        const int shift = std::countr_zero(count);
        for (int c = 0; c < lanes; ++c)
          out[c] = static_cast<std::uint8_t>((((acc >> (16 * c)) & 0xFFFF) + count / 2) >> shift);
      } else {
        for (int c = 0; c < lanes; ++c)
          out[c] = static_cast<std::uint8_t>((((acc >> (16 * c)) & 0xFFFF) + count / 2) / count);
      }
      if (opaque) out[3] = 255;
      out += 4;
    }
  }
}

// Black opaque pixels around the picture's rectangle; the rectangle itself is left to the
// filter.
void paint_border(Canvas& canvas, std::uint32_t tw, std::uint32_t th, std::uint32_t x0,
                  std::uint32_t y0, std::uint32_t sw, std::uint32_t sh) {
  // The canvas starts as zeros, so black needs only the alpha byte set.
  auto paint = [&](std::size_t from, std::size_t pixels) {
    for (std::size_t k = 0; k < pixels; ++k) canvas[(from + k) * 4 + 3] = 255;
  };
  for (std::uint32_t y = 0; y < th; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * tw;
    if (y < y0 || y >= y0 + sh) {
      paint(row, tw);
    } else {
      paint(row, x0);
      paint(row + x0 + sw, tw - x0 - sw);
    }
  }
}

}  // namespace

std::uint32_t VideoSizePreset::width() const {
  switch (kind) {
    case Kind::Small:
      return 320;
    case Kind::Medium:
      return 640;
    case Kind::Hd:
      return 1280;
    case Kind::FullHd:
      return 1920;
    case Kind::Custom:
      return custom_width;
  }
  return 0;
}

std::uint32_t VideoSizePreset::height() const {
  switch (kind) {
    case Kind::Small:
      return 240;
    case Kind::Medium:
      return 480;
    case Kind::Hd:
      return 720;
    case Kind::FullHd:
      return 1080;
    case Kind::Custom:
      return custom_height;
  }
  return 0;
}

std::string CaptureError::display() const {
  switch (kind) {
    case Kind::NoDevice:
      return "No camera/screen device found";
    case Kind::Device:
      return "Camera device error: " + detail;
    case Kind::Capture:
      return "Frame capture failed: " + detail;
    case Kind::Encoding:
      return "Frame encoding error: " + detail;
  }
  return detail;
}

// Gives an index into cameras, the first one if no name is asked for. A name may be the symbolic
// link or the friendly name, and the first camera matching on either wins. With a name, an empty
// list gives the "unavailable" error, not the no-device one.
std::expected<std::size_t, CaptureError> choose_camera(const std::vector<CameraDevice>& cameras,
                                                       const std::optional<std::string>& name) {
  if (!name) {
    if (cameras.empty()) return std::unexpected(CaptureError::no_device());
    return std::size_t{0};
  }
  for (std::size_t i = 0; i < cameras.size(); ++i)
    if (cameras[i].symbolic_link == *name || cameras[i].friendly_name == *name) return i;
  return std::unexpected(CaptureError::device("Requested camera '" + *name + "' is unavailable"));
}

std::string_view screen_io_text(ScreenIoKind kind) {
  switch (kind) {
    case ScreenIoKind::InvalidData:
      return "invalid data";
    case ScreenIoKind::ConnectionRefused:
      return "connection refused";
    case ScreenIoKind::Interrupted:
      return "operation interrupted";
    case ScreenIoKind::ConnectionReset:
      return "connection reset";
    case ScreenIoKind::TimedOut:
      return "timed out";
    case ScreenIoKind::WouldBlock:
      return "operation would block";
    case ScreenIoKind::ConnectionAborted:
      return "connection aborted";
    case ScreenIoKind::PermissionDenied:
      return "permission denied";
    case ScreenIoKind::NotFound:
      return "entity not found";
    case ScreenIoKind::Other:
      return "other error";
  }
  return "other error";
}

ScreenIoKind screen_io_kind_of_hresult(std::uint32_t hresult) {
  switch (hresult) {
    case 0x887A0001u:
      return ScreenIoKind::InvalidData;
    case 0x887A0004u:
      return ScreenIoKind::ConnectionRefused;
    case 0x887A0022u:
      return ScreenIoKind::Interrupted;
    case 0x887A0026u:
      return ScreenIoKind::ConnectionReset;
    case 0x887A0027u:
      return ScreenIoKind::TimedOut;
    case 0x887A0028u:
      return ScreenIoKind::ConnectionAborted;
    case 0x80070005u:
      return ScreenIoKind::PermissionDenied;
    case 0x80072733u:
      return ScreenIoKind::WouldBlock;  // WSAEWOULDBLOCK (10035)
    default:
      return ScreenIoKind::Other;
  }
}

// Separates a wait that brought no new picture from a failure: 0x887A0027 maps to TimedOut and
// gives true, 0x887A0026 maps to ConnectionReset and gives false.
bool screen_io_means_no_frame(ScreenIoKind kind) {
  return kind == ScreenIoKind::TimedOut || kind == ScreenIoKind::WouldBlock;
}

FrameTurn frame_turn_for_display_rotation(std::uint32_t rotation) {
  switch (rotation) {
    case 2:
      return FrameTurn::Cw90;
    case 3:
      return FrameTurn::Cw180;
    case 4:
      return FrameTurn::Cw270;
    default:
      return FrameTurn::None;
  }
}

// Has no error result: a surrogate without its partner becomes U+FFFD, and the rest of the text is
// still converted.
std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  // Picks the byte count by the size of the code point and spreads its bits six at a time: U+20AC
  // takes three bytes, E2 82 AC.
  auto put = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // low half is then skipped.
      put(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

// Copies each pixel to its turned place. The result has no row padding, whatever the source
// stride, and a quarter turn swaps width and height.
std::expected<TurnedFrame, CaptureError> turn_frame(std::span<const std::uint8_t> pixels,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::size_t stride, FrameTurn turn) {
  auto checked = check_source(pixels.size(), width, height, stride);
  if (!checked) return std::unexpected(checked.error());
  std::uint64_t total = 0;
  if (mul_overflows(*checked, height, total))
    return std::unexpected(CaptureError::capture("screen capture buffer overflowed"));
  const bool quarter = turn == FrameTurn::Cw90 || turn == FrameTurn::Cw270;
  TurnedFrame out;
  out.width = quarter ? height : width;
  out.height = quarter ? width : height;
  out.pixels.resize(static_cast<std::size_t>(total));
  const std::uint32_t ow = out.width;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* line = pixels.data() + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t ox = x, oy = y;
      switch (turn) {
        case FrameTurn::None:
          break;
        case FrameTurn::Cw90:
          // In a 3 x 2 source, pixel (0, 0) goes to (1, 0), the top right of the 2 x 3 result.
          ox = height - 1 - y, oy = x;
          break;
        case FrameTurn::Cw180:
          ox = width - 1 - x, oy = height - 1 - y;
          break;
        case FrameTurn::Cw270:
          ox = y, oy = width - 1 - x;
          break;
      }
      std::memcpy(out.pixels.data() + (static_cast<std::size_t>(oy) * ow + ox) * 4, line + x * 4u,
                  4);
    }
  }
  return out;
}

// Scales by the smaller of the two ratios, so the whole picture fits, and centres it. For 1920 x
// 1080 into 640 x 480 the ratios are 1/3 and 0.444, giving a 640 x 360 picture with y0 = 60 and
// cells of 3 x 3 pixels.
std::expected<Canvas, CaptureError> fit_frame_into_canvas(std::span<const std::uint8_t> pixels,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::size_t stride,
                                                          VideoSizePreset preset, bool bottom_up,
                                                          bool opaque) {
  auto checked = check_source(pixels.size(), width, height, stride);
  if (!checked) return std::unexpected(checked.error());
  const std::uint32_t tw = preset.width(), th = preset.height();
  std::uint64_t canvas_bytes = 0;
  if (mul_overflows(tw, th, canvas_bytes) || mul_overflows(canvas_bytes, 4, canvas_bytes) ||
      canvas_bytes > std::numeric_limits<std::size_t>::max())
    return std::unexpected(CaptureError::capture("screen capture buffer overflowed"));
  Canvas canvas(static_cast<std::size_t>(canvas_bytes), 0);
  // An empty preset gives an empty canvas, not an error, but only after the source has passed its
  // checks.
  if (tw == 0 || th == 0) return canvas;

  double scale = static_cast<double>(tw) / width;
  const double other = static_cast<double>(th) / height;
  if (other < scale || std::isnan(scale)) scale = other;
  const std::uint32_t sw = scaled_side(width, scale, tw);
  const std::uint32_t sh = scaled_side(height, scale, th);
  const auto cols = cell_spans(width, sw);
  const auto rows = cell_spans(height, sh);
  const std::uint32_t x0 = (tw - sw) / 2, y0 = (th - sh) / 2;
  paint_border(canvas, tw, th, x0, y0, sw, sh);

  // The widest cell decides whether 32-bit sums can hold it.
  std::uint64_t max_cols = 0, max_rows = 0;
  for (const auto& c : cols) max_cols = std::max<std::uint64_t>(max_cols, c.end - c.start);
  for (const auto& r : rows) max_rows = std::max<std::uint64_t>(max_rows, r.end - r.start);
  std::uint64_t cell = 0;
  const bool fits = !mul_overflows(max_cols, max_rows, cell);
  // Small cells without enlarging take the packed filter, whose lanes hold at most 257 pixels; it
  // sets the alpha itself.
  if (fits && cell <= 257 && sw <= width && sh <= height) {
    box_filter_shrink(pixels.data(), stride, height, bottom_up, opaque, cols, rows, canvas.data(),
                      tw, x0, y0);
    return canvas;
  }
  // Below 2^23 pixels a cell sums to at most 8388607 * 255 = 2139094785, and with half the count
  // added it still fits 32 bits. Larger cells need 64-bit sums.
  const bool narrow = fits && cell < (1u << 23);
  if (narrow)
    box_filter<std::uint32_t>(pixels.data(), stride, height, bottom_up, cols, rows, canvas.data(),
                              tw, x0, y0);
  else
    box_filter<std::uint64_t>(pixels.data(), stride, height, bottom_up, cols, rows, canvas.data(),
                              tw, x0, y0);
  // The general filter has averaged the source's alpha; for an opaque frame it is replaced inside
  // the picture, as the border already has 255.
  if (opaque)
    for (std::uint32_t y = 0; y < sh; ++y)
      for (std::uint32_t x = 0; x < sw; ++x)
        canvas[((static_cast<std::size_t>(y0 + y)) * tw + x0 + x) * 4 + 3] = 255;
  return canvas;
}

}  // namespace vovere::media
