#pragma once
// What a window shell runs each frame: the application object behind a small seam, so the
// shells, the stand-in and the tests drive the same object.
#include <filesystem>
#include <functional>
#include <memory>

#include "gui/frame_host.hpp"
#include "startup/launch.hpp"

namespace vovere::gui {

class FrameApp {
 public:
  // Dropping the object is the program's shutdown (the node stops, the profile is sealed).
  virtual ~FrameApp() = default;
  virtual void update(FrameHost& host, Screens& screens, bool focused) = 0;
  virtual bool running() const = 0;
  // The node has stopped (Ctrl-C, or a stop from inside): the window closes.
  virtual bool finished() const = 0;
  // The profile folder: where the window memory lives.
  virtual std::filesystem::path profile_dir() const = 0;
};

using FrameAppFactory = std::function<std::unique_ptr<FrameApp>(startup::AppObject)>;

// The GUI state's application object behind the seam; `options` says how a submission
// launches the node.
FrameAppFactory gui_app_factory(const startup::LaunchOptions& options,
                                startup::ShutdownOptions shutdown);

}  // namespace vovere::gui
