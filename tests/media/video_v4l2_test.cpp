// The V4L2 camera through a scripted camera: listing, opening, the newest-buffer read and
// release.
#include <fstream>

#include <gtest/gtest.h>

#include "media/linux/v4l2_camera.hpp"
#include "media/video_devices.hpp"
#include "support/temp_dir.hpp"
#include "video_v4l2_fake.hpp"

namespace vovere::media {
namespace {

namespace fs = std::filesystem;
using testing::FakeNode;
using testing::FakeV4l2;

// A /dev with files standing for the nodes and links as udev makes them.
struct Dev {
  vovere::testing::TempDir dir;
  FakeV4l2 io;
  // A node needs both halves: the file is what a directory listing finds, and the entry in `io`
  // answers once it is opened.
  void node(const std::string& name, FakeNode spec) {
    std::ofstream(dir.path / name).put('\0');
    io.nodes[name] = std::move(spec);
  }
  void link(const std::string& kind, const std::string& name, const std::string& target) {
    fs::create_directories(dir.path / "v4l" / kind);
    // The target is relative to the link's own directory, so two steps up from v4l/by-id lead back
    // to the root of this /dev.
    fs::create_symlink("../../" + target, dir.path / "v4l" / kind / name);
  }
  std::string path(const std::string& rel) const { return (dir.path / rel).string(); }
};

TEST(V4l2Camera, ListsCaptureNodesInNumberOrderWithLinksAndNames) {
  Dev dev;
  // Made first and expected last: the order is by number, whereas by text "video10" would come
  // before "video2".
  dev.node("video10", {"Late Cam"});
  dev.node("video0", {"Front Cam"});
  dev.node("video1", {"Front Cam", V4L2_CAP_META_CAPTURE});  // its metadata node
  dev.node("video2", {""});
  // Has the default capture capability, so only its file name keeps it off the list.
  dev.node("vbi0", {"not video"});
  dev.link("by-id", "usb-Front_Cam-video-index0", "video0");
  dev.link("by-id", "usb-Front_Cam-video-index1", "video1");
  dev.link("by-path", "pci-0000:00:14.0-usb-0:1:1.0-video-index0", "video0");
  dev.link("by-path", "pci-0000:00:14.0-usb-0:2:1.0-video-index0", "video2");
  auto cameras = enumerate_v4l2_cameras(dev.io, dev.dir.path);
  ASSERT_TRUE(cameras) << cameras.error().display();
  // The by-id link is preferred to by-path, as video0 has both. The by-path link serves video2,
  // and video10 has no link and keeps its plain path. An empty card name becomes "Unknown Camera".
  const std::vector<CameraDevice> expected{
      {"Front Cam", dev.path("v4l/by-id/usb-Front_Cam-video-index0")},
      {"Unknown Camera", dev.path("v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0")},
      {"Late Cam", dev.path("video10")},
  };
  EXPECT_EQ(*cameras, expected);
  // Every node opened for the listing is closed again.
  EXPECT_EQ(dev.io.opened, dev.io.closed);
  // The first camera listed is the default, and its link serves as its id.
  EXPECT_EQ(camera_infos(*cameras)[0], (CameraInfo{expected[0].symbolic_link, "Front Cam", true}));
  EXPECT_FALSE(camera_infos(*cameras)[1].is_default);
}

TEST(V4l2Camera, ListingFailuresHaveTheirTexts) {
  // A readable directory without a usable camera and a directory that cannot be read are different
  // errors; only the second carries the system's text.
  struct Case {
    const char* name;
    bool make_dev;
    bool only_metadata;
    std::string text;
  } cases[] = {
      {"no node at all", true, false, "No camera/screen device found"},
      {"only a metadata node", true, true, "No camera/screen device found"},
      {"no /dev to read", false, false,
       "Camera device error: Failed to enumerate camera devices: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dev dev;
    if (c.only_metadata) dev.node("video0", {"Meta", V4L2_CAP_META_CAPTURE});
    const auto root = c.make_dev ? dev.dir.path : dev.dir.path / "missing";
    auto cameras = enumerate_v4l2_cameras(dev.io, root);
    ASSERT_FALSE(cameras);
    EXPECT_EQ(cameras.error().display(), c.text);
  }
}

TEST(V4l2Camera, OpensTheChosenCamera) {
  struct Case {
    const char* name;
    // "LINK" stands for the by-id path, which lies in a temporary directory and is known only once
    // `dev` exists; it is replaced below.
    std::optional<std::string> choice;
    std::string opened;  // friendly name, or the error text
    bool fails;
  } cases[] = {
      {"the first without a choice", std::nullopt, "Front Cam", false},
      {"by link", "LINK", "Back Cam", false},
      {"by name", "Back Cam", "Back Cam", false},
      {"a camera that is gone", "Side Cam",
       "Camera device error: Requested camera 'Side Cam' is unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dev dev;
    dev.node("video0", {"Front Cam"});
    dev.node("video2", {"Back Cam"});
    dev.link("by-id", "usb-Back-video-index0", "video2");
    auto choice = c.choice;
    if (choice == "LINK") choice = dev.path("v4l/by-id/usb-Back-video-index0");
    auto cam = CameraCapture::open(dev.io, choice, dev.dir.path);
    if (c.fails) {
      ASSERT_FALSE(cam);
      EXPECT_EQ(cam.error().display(), c.opened);
      // The choice is looked up by listing, which opens nodes, so even a camera that is not found
      // must leave none of them open.
      EXPECT_EQ(dev.io.opened, dev.io.closed);
      continue;
    }
    ASSERT_TRUE(cam) << cam.error().display();
    EXPECT_EQ((*cam)->friendly_name(), c.opened);
    EXPECT_TRUE(dev.io.camera().streaming);
    // Opening hands all four buffers to the driver before returning; without a queued buffer the
    // camera would have nowhere to put its first picture.
    EXPECT_EQ(dev.io.camera().queued.size(), 4u);
  }
}

TEST(V4l2Camera, OpenFailuresReleaseWhatWasMade) {
  struct Case {
    const char* name;
    FakeNode node;
    std::string text;
  } cases[] = {
      {"the node does not open",
       {"Cam", V4L2_CAP_VIDEO_CAPTURE, 320, 240, 0, EACCES},
       "Camera device error: Failed to activate camera device: Permission denied"},
      {"the format is refused",
       {"Cam", V4L2_CAP_VIDEO_CAPTURE, 320, 240, 0, 0, EINVAL},
       "Camera device error: Failed to configure camera output format: Invalid argument"},
      {"no buffers",
       {"Cam", V4L2_CAP_VIDEO_CAPTURE, 320, 240, 0, 0, 0, ENOMEM},
       "Camera device error: Failed to create camera source reader: Cannot allocate memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dev dev;
    dev.node("video0", c.node);
    if (c.node.open_errno != 0) {
      // The listing itself skips a node it cannot open.
      auto cam = CameraCapture::open(dev.io, std::nullopt, dev.dir.path);
      ASSERT_FALSE(cam);
      EXPECT_EQ(cam.error().display(), "No camera/screen device found");
      continue;
    }
    // These nodes pass the listing and fail only later, when a descriptor is already held and has
    // to be given back.
    auto cam = CameraCapture::open(dev.io, std::nullopt, dev.dir.path);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().display(), c.text);
    EXPECT_EQ(dev.io.opened, dev.io.closed);
    // Neither failure gets as far as mapping, so both numbers are 0 and a stray unmap would show.
    EXPECT_EQ(dev.io.mapped, dev.io.unmapped);
  }
}

struct Px {
  std::uint8_t b, g, r, a;
  bool operator==(const Px&) const = default;
};
Px pixel(const Canvas& c, std::uint32_t x, std::uint32_t y) {
  // The row length is fixed at 320 because the canvas has that width whatever size the camera
  // delivers.
  const auto* p = c.data() + (y * 320 + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(V4l2Camera, AcceptsTheSizeTheDriverSets) {
  struct Case {
    std::uint32_t w, h, bytes_per_line;
    // 1280 x 720 scaled to a width of 320 is 180 rows high, and the 60 left over are split into 30
    // above and 30 below. The 4:3 sizes fill the canvas. The last case has lines of 1984 bytes for
    // 1920 of pixels, so rows must be found by the driver's line length.
    std::uint32_t band;  // black rows above and below
  } cases[] = {{320, 240, 0, 0}, {640, 480, 0, 0}, {1280, 720, 0, 30}, {640, 480, 640 * 3 + 64, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Dev dev;
    dev.node("video0", {"Cam", V4L2_CAP_VIDEO_CAPTURE, c.w, c.h, c.bytes_per_line});
    auto cam = CameraCapture::open(dev.io, std::nullopt, dev.dir.path);
    ASSERT_TRUE(cam) << cam.error().display();
    EXPECT_EQ((*cam)->frame_width(), c.w);
    ASSERT_TRUE(dev.io.fill(10, 20, 30));
    auto frame = (*cam)->next_frame();
    // Two layers: the outer one fails on a device error, the inner one is empty when no picture is
    // ready.
    ASSERT_TRUE(frame && *frame);
    const auto& canvas = **frame;
    ASSERT_EQ(canvas.size(), 320u * 240 * 4);
    // The camera sends three bytes a pixel, so the opaque alpha is added in conversion, in the
    // black bands as well.
    const Px picture{10, 20, 30, 255}, black{0, 0, 0, 255};
    EXPECT_EQ(pixel(canvas, 160, 120), picture);
    EXPECT_EQ(pixel(canvas, 0, c.band), picture);
    // With a band of 30 the picture covers rows 30 to 209, and rows 29 and 210 are the nearest
    // black ones.
    EXPECT_EQ(pixel(canvas, 319, 239 - c.band), picture);
    if (c.band > 0) {
      EXPECT_EQ(pixel(canvas, 0, c.band - 1), black);
      EXPECT_EQ(pixel(canvas, 319, 240 - c.band), black);
    }
  }
}

TEST(V4l2Camera, GivesTheNewestBufferAndQueuesTheOthersAgain) {
  Dev dev;
  dev.node("video0", {"Cam"});
  auto cam = CameraCapture::open(dev.io, std::nullopt, dev.dir.path);
  ASSERT_TRUE(cam);
  // Nothing yet: no frame, without waiting.
  auto none = (*cam)->next_frame();
  ASSERT_TRUE(none);
  // An empty queue answers EAGAIN, which means "not yet" and must not be reported as a failure.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(dev.io.fill(1, 1, 1));
  ASSERT_TRUE(dev.io.fill(2, 2, 2));
  ASSERT_TRUE(dev.io.fill(3, 3, 3));
  // Three of the four buffers are filled and wait to be read, so the camera has one left.
  EXPECT_EQ(dev.io.camera().queued.size(), 1u);
  auto frame = (*cam)->next_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(pixel(**frame, 5, 5), (Px{3, 3, 3, 255}));
  // One read drains everything: the two older pictures are skipped and the newest is copied out,
  // so its buffer can go back too. If any were kept, the camera would run out of buffers after a
  // few reads.
  EXPECT_EQ(dev.io.camera().queued.size(), 4u);
  EXPECT_TRUE(dev.io.camera().done.empty());
  // Paused, the device is not touched.
  ASSERT_TRUE(dev.io.fill(4, 4, 4));
  (*cam)->pause();
  // The filled buffer stays in the driver's queue while paused, which is why colour 4 appears
  // after resuming.
  EXPECT_FALSE(*(*cam)->next_frame());
  (*cam)->resume();
  EXPECT_EQ(pixel(**(*cam)->next_frame(), 0, 0), (Px{4, 4, 4, 255}));
}

TEST(V4l2Camera, AnUnpluggedCameraFailsAndIsReleasedWhenDropped) {
  Dev dev;
  dev.node("video0", {"Cam"});
  auto cam = CameraCapture::open(dev.io, std::nullopt, dev.dir.path);
  ASSERT_TRUE(cam);
  // Set only after opening, so the camera is streaming when the device disappears.
  dev.io.dqbuf_errno = ENODEV;
  auto frame = (*cam)->next_frame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display(),
            "Frame capture failed: Failed to read camera frame: No such device");
  // The arrow reaches the pointer held in the result, so this destroys the capture itself. Its
  // release has to run to the end although the device now reports errors: streaming off, four
  // buffers unmapped, descriptor closed.
  cam->reset();
  EXPECT_TRUE(dev.io.streamed_off);
  EXPECT_EQ(dev.io.mapped, 4);
  EXPECT_EQ(dev.io.unmapped, 4);
  EXPECT_EQ(dev.io.opened, dev.io.closed);
}

}  // namespace
}  // namespace vovere::media
