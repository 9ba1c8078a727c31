// The tools of the settings and diagnostics views between two copies of the program: the
// Peers and DAG tabs, a support bundle saved through the real zenity dialog, the desktop
// integration through the real xdg-mime, and a microphone choice that outlives a restart.
#include <algorithm>

#include "window_two_nodes.hpp"

namespace vovere::testing {
namespace {

const gui::ui::ProbeWidget* label_where(const gui::ui::ProbeFrame& f,
                                        const std::function<bool(const std::string&)>& test) {
  for (const auto& w : f.widgets) {
    if (w.kind == "label" && test(w.text)) return &w;
  }
  return nullptr;
}

// Opens User Settings on tab `index` (its id "settings-tab-N"), until `shown` holds.
bool settings_tab(ProgramCopy& p, int index,
                  const std::function<bool(const gui::ui::ProbeFrame&)>& shown) {
  const std::string tab = "settings-tab-" + std::to_string(index);
  if (!p.probe() || !p.probe()->find_id(tab)) {
    if (!p.click_until("User Settings", [&](const auto& f) { return f.find_id(tab); }))
      return false;
  }
  return p.click_until(tab, shown);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// The visible windows of the real zenity on `display`, waited for (bounded).
std::string zenity_window(const std::string& display) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    const auto ids =
        lines_of(run_tool({"xdotool", "search", "--onlyvisible", "--class", "zenity"}, display));
    if (!ids.empty()) return ids.back();
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sees B in the Peers tab on a direct route and the hub it made in the DAG tab with its
// events; "Export Support Bundle" goes through the real zenity, where a path is typed into
// the save dialog: the report lands there whole, with nothing else left in its folder.
TEST_F(WindowTwoNodes, DiagnosticsShowThePeerAndTheHubAndABundleIsSavedThroughZenity) {
  if (!tool_exists("zenity")) {
    if (in_ci()) FAIL() << "missing: zenity";
    GTEST_SKIP() << "missing: zenity";
  }
  start("diag", 45000, {"VOVERE_RELAY_DISABLED=1"});
  if (HasFatalFailure() || IsSkipped()) return;
  ProgramCopy& a = *a_;
  ProgramCopy& b = *b_;
  ASSERT_TRUE(wait_online(a, "Ben")) << a.log_text();
  ASSERT_TRUE(wait_online(b, "Ann")) << b.log_text();
  ASSERT_TRUE(reaches_running(a)) << a.log_text();

  // User Settings → Diagnostics → "Open Diagnostics Panel"; its Peers tab lists Ben.
  ASSERT_TRUE(settings_tab(a, 7, [](const auto& f) { return f.find("Open Diagnostics Panel"); }));
  ASSERT_TRUE(a.click_until("Open Diagnostics Panel",
                            [](const auto& f) { return f.find_id("diag-tab-Peers"); }));
  ASSERT_TRUE(close_window(a, "Settings"));
  auto peers = a.click_until("diag-tab-Peers", [](const auto& f) {
    return f.find("Connected Peers (1)", "label") != nullptr;
  });
  if (!peers) dump("A", a);
  ASSERT_TRUE(peers);
  auto direct = a.wait_probe(
      [](const auto& f) {
        return label_where(f, [](const std::string& t) {
                 return t == "Ben  [direct/quic | online]" || t == "Ben  [direct/tcp | online]";
               }) != nullptr;
      },
      120s);
  if (!direct) dump("A", a);
  ASSERT_TRUE(direct) << a.log_text();
  (void)a.screenshot("tools-peers-a");

  // A's hub shows in the DAG tab with its events, newest first.
  auto hub = create_hub(a, "Team");
  ASSERT_TRUE(hub) << a.log_text();
  const auto dag_shown = [](const gui::ui::ProbeFrame& f) {
    return label_where(f,
                       [](const std::string& t) {
                         return t.starts_with("Hub ") && t.ends_with(" events");
                       }) != nullptr &&
           f.find("Recent events:", "label") != nullptr &&
           label_where(f, [](const std::string& t) {
             return t.find("type=HubCreate") != std::string::npos;
           }) != nullptr;
  };
  auto dag = a.click_until("diag-tab-DAG", dag_shown) ? a.wait_probe(dag_shown) : std::nullopt;
  if (!dag) dump("A", a);
  ASSERT_TRUE(dag);
  {
    const std::string heading = label_where(*dag, [](const std::string& t) {
                                  return t.starts_with("Hub ") && t.ends_with(" events");
                                })->text;
    // "Hub <8 hex> — N events" with at least the hub's creation and its first channel.
    const std::size_t dash = heading.find(" \xE2\x80\x94 ");
    ASSERT_EQ(dash, 12u) << heading;
    const int events = std::stoi(heading.substr(dash + 5));
    EXPECT_GE(events, 2) << heading;
  }
  // Newest first: the channel's event above the hub's.
  const auto* created = label_where(
      *dag, [](const std::string& t) { return t.find("type=HubCreate") != std::string::npos; });
  const auto* channel = label_where(
      *dag, [](const std::string& t) { return t.find("type=ChannelCreate") != std::string::npos; });
  ASSERT_NE(channel, nullptr) << "the first channel's event is not listed";
  EXPECT_LT(channel->rect.y0, created->rect.y0);
  (void)a.screenshot("tools-dag-a");

  // The export: the real zenity opens on A's display; a path in the test's folder is typed.
  const fs::path folder = dir_.path / "export";
  fs::create_directories(folder);
  const fs::path target = folder / "bundle.txt";
  ASSERT_TRUE(settings_tab(a, 7, [](const auto& f) { return f.find("Export Support Bundle"); }));
  ASSERT_TRUE(a.click("Export Support Bundle"));
  const std::string dialog = zenity_window(a.display());
  ASSERT_FALSE(dialog.empty()) << a.output();
  (void)a.screenshot("tools-zenity-a");
  run_tool({"xdotool", "windowfocus", "--sync", dialog}, a.display());
  a.key("ctrl+a");
  a.type(target.string());
  a.key("Return");
  const std::string exported = "Exported diagnostics to " + target.string();
  auto done = a.wait_probe([&](const auto& f) { return f.status_line == exported; }, 60s);
  if (!done) dump("A", a);
  ASSERT_TRUE(done) << a.output();
  const std::string report = read_text(target);
  EXPECT_TRUE(report.starts_with("VOVERE diagnostics\n")) << report.substr(0, 200);
  // The report is A's: its short id (the sidebar's "ID: "), its listen address, the hub, Ben.
  const auto* own_id =
      label_where(*done, [](const std::string& t) { return t.starts_with("ID: "); });
  ASSERT_NE(own_id, nullptr);
  const auto lines = lines_of(report);
  for (const std::string& want : {"Peer: " + own_id->text.substr(4), "Listen: 127.0.0.1:" + port_,
                                  std::string("Hubs: 1"), std::string("Peers: 1")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << report;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"bundle.txt"});
  (void)a.screenshot("tools-exported-a");
  EXPECT_EQ(a.close(), 0) << a.output();
  EXPECT_EQ(b.close(), 0) << b.output();
}

// ALSA test devices for a program whose home is `home`: two capture PCMs reading silent raw
// files and a playback PCM writing one, each a plug over a file PCM over null, and the default
// an asym of the first capture PCM and the playback PCM.
void write_alsa_devices(const fs::path& home) {
  fs::create_directories(home);
  const auto capture = [&](const std::string& name) {
    const fs::path infile = home / (name + ".raw");
    std::ofstream(infile, std::ios::binary) << std::string(48000 * 2, '\0');
    return "pcm." + name + "_source {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n" +
           "  infile \"" + infile.string() + "\"\n  format \"raw\"\n}\npcm." + name +
           " {\n  type plug\n  slave {\n    pcm \"" + name +
           "_source\"\n    format S16_LE\n    rate 48000\n    channels 1\n  }\n}\n";
  };
  std::ofstream rc(home / ".asoundrc");
  rc << capture("vovere_mic_a") << capture("vovere_mic_b")
     << "pcm.vovere_speaker_sink {\n  type file\n  slave.pcm \"null\"\n  file \""
     << (home / "speaker.raw").string()
     << "\"\n  format \"raw\"\n}\npcm.vovere_speaker {\n  type plug\n  slave {\n    pcm "
        "\"vovere_speaker_sink\"\n    format S16_LE\n    rate 48000\n    channels 1\n  }\n}\n"
     << "pcm.!default {\n  type asym\n  capture.pcm \"vovere_mic_a\"\n  playback.pcm "
        "\"vovere_speaker\"\n}\n";
}

// The three rows of the Desktop tab ("Protocol", "Menu entry", "Uninstall") read `values`.
bool desktop_rows(const gui::ui::ProbeFrame& f, const std::vector<std::string>& values) {
  static const std::vector<std::string> keys = {"Protocol", "Menu entry", "Uninstall"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto* key = f.find(keys[i], "label");
    if (key == nullptr) return false;
    // The value sits on the key's line, right of it.
    const auto* value = label_where(f, [&](const std::string& t) { return t == values[i]; });
    bool on_line = false;
    for (const auto& w : f.widgets) {
      on_line = on_line || (w.kind == "label" && w.text == values[i] && w.rect.x0 > key->rect.x1 &&
                            w.rect.cy() > key->rect.y0 && w.rect.cy() < key->rect.y1);
    }
    if (value == nullptr || !on_line) return false;
  }
  return true;
}

// The Desktop tab installs the integration through the real xdg-mime in the program's own
// home (its rows then read present, and the entries are there) and removes it again (its rows
// read missing). A microphone picked after "Refresh devices" among ALSA test devices is still
// the chosen one after the program is closed and started again in the same home.
TEST_F(WindowTwoNodes, TheDesktopTabInstallsAndRemovesAndAPickedMicrophoneOutlivesARestart) {
  if (!tool_exists("xdg-mime")) {
    if (in_ci()) FAIL() << "missing: xdg-mime";
    GTEST_SKIP() << "missing: xdg-mime";
  }
  write_alsa_devices(dir_.path / "a" / "home");
  write_alsa_devices(dir_.path / "b" / "home");
  start("desk", 46000, {"VOVERE_RELAY_DISABLED=1"});
  if (HasFatalFailure() || IsSkipped()) return;
  ProgramCopy& a = *a_;
  ASSERT_TRUE(reaches_running(a)) << a.log_text();

  // Desktop: the menu entry is missing until Install.
  ASSERT_TRUE(settings_tab(a, 5, [](const auto& f) { return f.find("Desktop Setup"); }));
  auto before = a.wait_probe([](const auto& f) {
    const auto* menu = f.find("Menu entry", "label");
    return menu != nullptr && f.find("Missing", "label") != nullptr &&
           f.find("Checking...", "label") == nullptr;
  });
  if (!before) dump("A", a);
  ASSERT_TRUE(before);
  const fs::path applications = a.home() / ".local/share/applications";
  ASSERT_TRUE(a.click("Install", "button"));
  auto installed = a.wait_probe(
      [](const auto& f) {
        return f.find("Installed desktop integration", "label") != nullptr &&
               desktop_rows(f, {"Registered", "Present", "Registered"});
      },
      60s);
  if (!installed) dump("A", a);
  ASSERT_TRUE(installed) << a.log_text();
  // The entries start this copy, and xdg-mime made the handler the scheme's default.
  const std::string exe = (a.dir() / "vovere").string();
  for (const char* entry : {"vovere.desktop", "vovere-url-handler.desktop"}) {
    const std::string text = read_text(applications / entry);
    EXPECT_NE(text.find("\nExec=\"" + exe + "\""), std::string::npos) << entry << ":\n" << text;
  }
  const auto defaults = lines_of(read_text(a.home() / ".config/mimeapps.list"));
  EXPECT_NE(std::find(defaults.begin(), defaults.end(),
                      "x-scheme-handler/vovere=vovere-url-handler.desktop"),
            defaults.end());
  (void)a.screenshot("tools-desktop-installed-a");

  ASSERT_TRUE(a.click("Uninstall", "button"));
  auto removed = a.wait_probe(
      [](const auto& f) {
        return f.find("Removed desktop integration", "label") != nullptr &&
               desktop_rows(f, {"Not registered", "Missing", "Not registered"});
      },
      60s);
  if (!removed) dump("A", a);
  ASSERT_TRUE(removed) << a.log_text();
  EXPECT_FALSE(fs::exists(applications / "vovere.desktop"));
  EXPECT_FALSE(fs::exists(applications / "vovere-url-handler.desktop"));
  (void)a.screenshot("tools-desktop-removed-a");

  // Devices: Refresh, then the second test microphone from the list.
  ASSERT_TRUE(settings_tab(a, 3, [](const auto& f) { return f.find_id("refresh-devices"); }));
  // The listing runs on its worker: the button reads "Refreshing devices..." until it is in.
  ASSERT_TRUE(a.click_until("refresh-devices", [](const auto& f) {
    const auto* refresh = f.find_id("refresh-devices");
    return refresh != nullptr && !refresh->enabled && refresh->text == "Refreshing devices...";
  }));
  auto refreshed = a.wait_probe(
      [](const auto& f) {
        const auto* refresh = f.find_id("refresh-devices");
        return refresh != nullptr && refresh->enabled && refresh->text == "Refresh devices";
      },
      60s);
  ASSERT_TRUE(refreshed);
  const std::string entry = "##microphone:=vovere_mic_b";
  auto listed = a.click_until("##microphone", [&](const auto& f) { return f.find_id(entry); });
  if (!listed) dump("A", a);
  ASSERT_TRUE(listed) << a.log_text();
  (void)a.screenshot("tools-microphones-a");
  const auto chosen = [](const gui::ui::ProbeFrame& f) {
    const auto* combo = f.find_id("##microphone");
    return combo != nullptr && combo->text == "vovere_mic_b";
  };
  ASSERT_TRUE(a.click_until(entry, chosen));

  // Closed and started again in the same home, unlocked by the password.
  ASSERT_EQ(a.close(), 0) << a.output();
  a.start({"VOVERE_LISTEN=127.0.0.1:" + port_, "VOVERE_RELAY_DISABLED=1",
           "VOVERE_IDENTITY_PASSWORD=pw"});
  ASSERT_TRUE(reaches_running(a)) << a.output() << a.log_text();
  ASSERT_TRUE(settings_tab(a, 3, [](const auto& f) { return f.find_id("##microphone"); }));
  auto kept = a.wait_probe(chosen, 60s);
  if (!kept) dump("A", a);
  ASSERT_TRUE(kept);
  (void)a.screenshot("tools-microphone-kept-a");
  EXPECT_EQ(a.close(), 0) << a.output();
  EXPECT_EQ(b_->close(), 0) << b_->output();
}

}  // namespace
}  // namespace vovere::testing
