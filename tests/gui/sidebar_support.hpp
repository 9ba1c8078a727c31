#pragma once
// The GUI state over a real node with the window's real screens in headless frames, and a
// media port with the real remote streams and a recording texture host.
#include <memory>
#include <string>
#include <vector>

#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "gui/window/texture_host.hpp"
#include "media/remote_video.hpp"
#include "window_harness.hpp"

namespace vovere::gui::testing {

// The recording port, with the remote camera and screen streams of the media library.
class TilePort : public RecordingMediaPort {
 public:
  TilePort()
      : released(),
        video([](const PeerId&) { return std::optional<std::string>(); },
              [this](media::TextureHandle t) { released.push_back(t); }) {}

  media::RemoteVideo* remote_video() override { return &video; }
  void set_voice_switches(bool muted, bool deafened) override {
    switches.emplace_back(muted, deafened);
  }
  std::optional<std::string> start_camera(const std::optional<VoiceTarget>&,
                                          const std::optional<std::string>& name) override {
    calls.push_back("start_camera");
    camera_name = name;
    camera = true;
    return std::nullopt;
  }
  std::optional<std::string> start_screen_share(const std::optional<VoiceTarget>&) override {
    calls.push_back("start_screen_share");
    screen = true;
    return std::nullopt;
  }

  // Before the streams: their destruction releases into it.
  std::vector<media::TextureHandle> released;
  media::RemoteVideo video;
  std::vector<std::pair<bool, bool>> switches;
  std::optional<std::string> camera_name;
};

// A running state drawn by the window's screens, one headless frame at a time.
class ScreenFixture : public StateFixture {
 public:
  explicit ScreenFixture(std::size_t command_capacity = 256) : StateFixture(command_capacity) {
    state->media = port;
    ui::ui().textures = &textures;
    harness.set_draw([this] {
      screens->panels(*state);
      screens->dialogs(*state);
    });
  }
  ~ScreenFixture() { ui::ui().textures = nullptr; }

  const ui::ProbeFrame& frame() { return harness.frame(); }
  bool click(std::string_view label, std::string_view kind = {}) {
    return harness.click(label, kind);
  }

  std::shared_ptr<TilePort> port = std::make_shared<TilePort>();
  RecordingTextureHost textures;
  vovere::testing::WindowHarness harness;
  std::unique_ptr<Screens> screens = screens::make_window_screens();
};

inline HubListEntry hub_entry(std::string name, std::uint8_t id, std::uint64_t members,
                              std::vector<ChannelListEntry> channels = {}) {
  HubListEntry h;
  h.name = std::move(name);
  h.hub_id = filled(id);
  h.member_count = members;
  h.channels = std::move(channels);
  return h;
}

inline ChannelListEntry channel_entry(std::string name, std::uint8_t id, bool voice = false,
                                      std::uint32_t unread = 0) {
  ChannelListEntry c;
  c.name = std::move(name);
  c.channel_id = filled(id);
  c.kind = voice ? 1 : 0;
  c.unread = unread;
  return c;
}

inline PeerListEntry peer_entry(std::string name, std::uint8_t id) {
  PeerListEntry p;
  p.display_name = std::move(name);
  p.peer_id = filled(id);
  return p;
}

inline CachedMessage dm(std::uint64_t time, std::string text) {
  CachedMessage m;
  m.time = time;
  m.text = std::move(text);
  m.author = "x";
  return m;
}

}  // namespace vovere::gui::testing
