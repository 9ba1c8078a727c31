// Two copies of the program and the test rendezvous service in a loopback-only namespace: both
// add the service in the Relays tab and test it; B joins A's hub through the invite code's
// mailbox there; A runs the hub from Hub Settings (a role granted, a ban and its lifting), B's
// Delete Channel is refused by the hub's rules, and A's pinned message is found again by Jump.
#include "window_two_nodes.hpp"

namespace vovere::testing {
namespace {

bool inside(const gui::ui::ProbeRect& outer, const gui::ui::ProbeRect& inner) {
  return inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 &&
         inner.y1 <= outer.y1;
}

// The widget with text (or id) `label` inside the window titled `window`.
const gui::ui::ProbeWidget* in_window(const gui::ui::ProbeFrame& f, const std::string& window,
                                      const std::string& label) {
  const auto* area = f.area(window);
  if (area == nullptr) return nullptr;
  for (const auto& w : f.widgets) {
    if ((w.text == label || w.id == label) && inside(area->rect, w.rect)) return &w;
  }
  return nullptr;
}

// Clicks `label` in the window `window` once it shows there and has stayed still.
bool click_in(ProgramCopy& p, const std::string& window, const std::string& label) {
  if (!p.wait_probe([&](const auto& f) { return in_window(f, window, label) != nullptr; }, 30s))
    return false;
  std::optional<gui::ui::ProbeRect> last;
  for (int i = 0; i < 20; ++i) {
    auto f = p.probe();
    const auto* w = f ? in_window(*f, window, label) : nullptr;
    if (w != nullptr && last && *last == w->rect) {
      p.click_at(w->rect.cx(), w->rect.cy());
      return true;
    }
    if (w != nullptr) last = w->rect;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// "Reachable in N ms" after `prefix`, with N digits only.
bool reachable_text(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  constexpr std::string_view head = "Reachable in ";
  if (!text.starts_with(head) || !text.ends_with(" ms")) return false;
  const std::string_view digits = text.substr(head.size(), text.size() - head.size() - 3);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// The project's rendezvous service inside the lab's namespace, on loopback; its port comes
// from its first line.
class RendezvousService {
 public:
  RendezvousService(const std::string& ns, const fs::path& dir) : log_(dir / "rendezvous.log") {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    process_.emplace(std::vector<std::string>{ip, "netns", "exec", ns, RENDEZVOUS_FIXTURE_PATH,
                                              "--bind", "127.0.0.1", "--port", "0"},
                     env, log_);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      std::ifstream in(log_);
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with("listening on ")) port_ = line.substr(13);
      }
      if (!port_.empty()) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~RendezvousService() { process_->stop(); }
  const std::string& port() const { return port_; }
  std::string output() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path log_;
  std::optional<Process> process_;
  std::string port_;
};

// Both add the service in the Relays tab; its Test reports it reachable in the endpoint's box
// and on the tab's message line.
void add_and_test_relay(ProgramCopy& p, const std::string& who, const std::string& url) {
  ASSERT_TRUE(p.click_until("User Settings", [](const auto& f) { return f.area("Settings"); }));
  ASSERT_TRUE(click_in(p, "Settings", "Relays"));
  ASSERT_TRUE(p.wait_probe([](const auto& f) { return f.find_id("new-relay-url"); }));
  ASSERT_TRUE(p.fill("new-relay-url", url));
  ASSERT_TRUE(p.fill("new-relay-label", "Test rendezvous"));
  const std::string test_id = "test:" + url + "#0";
  ASSERT_TRUE(click_in(p, "Settings", "Add"));
  auto added = p.wait_probe([&](const auto& f) { return f.find_id(test_id) != nullptr; });
  if (!added) dump(who.c_str(), p);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status_line, "Saved relay endpoint");
  ASSERT_TRUE(click_in(p, "Settings", test_id));
  const std::string line_prefix = url + ": ";
  auto reached = p.wait_probe(
      [&](const auto& f) {
        bool in_box = false;
        bool on_line = false;
        for (const auto& w : f.widgets) {
          in_box = in_box || reachable_text(w.text, "");
          on_line = on_line || reachable_text(w.text, line_prefix);
        }
        return in_box && on_line;
      },
      60s);
  if (!reached) dump(who.c_str(), p);
  ASSERT_TRUE(reached);
  (void)p.screenshot("admin-relays-" + who);
  ASSERT_TRUE(close_window(p, "Settings"));
}

TEST_F(WindowTwoNodes, AHubJoinedByCodeThroughTheRendezvousIsRunFromItsSettings) {
  start("adm", 44000, {"VOVERE_RELAY_DISABLED=1"});
  if (HasFatalFailure() || IsSkipped()) return;
  ProgramCopy& a = *a_;
  ProgramCopy& b = *b_;
  RendezvousService rendezvous(lab_->name("adm"), dir_.path);
  ASSERT_FALSE(rendezvous.port().empty()) << rendezvous.output();
  const std::string url = "http://127.0.0.1:" + rendezvous.port();
  ASSERT_TRUE(reaches_running(a)) << a.log_text();
  ASSERT_TRUE(reaches_running(b)) << b.log_text();

  add_and_test_relay(a, "a", url);
  if (HasFatalFailure()) return;
  add_and_test_relay(b, "b", url);
  if (HasFatalFailure()) return;

  // A: the hub, then an invite from Hub Settings; its code goes through A's clipboard.
  auto hub = create_hub(a, "Team");
  ASSERT_TRUE(hub) << a.log_text();
  ASSERT_TRUE(a.click_until("# general", [](const auto& f) { return f.find_id("##composer"); }));
  ASSERT_TRUE(a.click_until("Hub Settings", [](const auto& f) { return f.area("Hub Settings"); }));
  ASSERT_TRUE(click_in(a, "Hub Settings", "Create Invite"));
  auto invite = a.wait_probe([](const auto& f) { return f.find("Copy Code"); }, 60s);
  if (!invite) dump("A", a);
  ASSERT_TRUE(invite) << a.log_text();
  ASSERT_TRUE(click_in(a, "Invite", "Copy Code"));
  std::string code;
  for (int attempt = 0; attempt < 20 && code.size() != 9; ++attempt) {
    code = a.clipboard();
    if (code.size() != 9) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_EQ(code[4], '-') << code;
  (void)a.screenshot("admin-invite-a");
  ASSERT_TRUE(close_window(a, "Invite"));

  // B: the code into Join with a Code; the join goes through the mailbox at the service.
  ASSERT_TRUE(
      b.click_until("Join with a Code", [](const auto& f) { return f.find_id("join-code"); }));
  ASSERT_TRUE(b.paste("join-code", code));
  ASSERT_TRUE(b.click("Join", "button"));
  auto joined = b.wait_for_text("  Team (2)", 240s);
  if (!joined) dump("B", b);
  ASSERT_TRUE(joined) << "B:\n"
                      << b.log_text() << "\nA:\n"
                      << a.log_text() << "\nrendezvous:\n"
                      << rendezvous.output();
  ASSERT_TRUE(b.click_until("  Team (2)", [](const auto& f) { return f.find("# general"); }));
  ASSERT_TRUE(b.click_until("# general", [](const auto& f) { return f.find_id("##composer"); }));

  // A: "mods" as moderator, granted to Ben's row.
  auto ben_row = a.wait_probe(
      [](const auto& f) {
        for (const auto& w : f.widgets) {
          if (w.id.starts_with("grant:")) {
            const std::string member = w.id.substr(6);
            if (f.find("Ben [" + member.substr(0, 8) + "]", "label") != nullptr) return true;
          }
        }
        return false;
      },
      120s);
  if (!ben_row) dump("A", a);
  ASSERT_TRUE(ben_row) << a.log_text();
  std::string ben;
  for (const auto& w : ben_row->widgets) {
    if (w.id.starts_with("grant:") &&
        ben_row->find("Ben [" + w.id.substr(6, 8) + "]", "label") != nullptr)
      ben = w.id.substr(6);
  }
  ASSERT_EQ(ben.size(), 64u) << ben;
  ASSERT_TRUE(a.fill("role-name", "mods"));
  ASSERT_TRUE(a.fill("role-spec", "moderator"));
  ASSERT_TRUE(click_in(a, "Hub Settings", "Create Role"));
  auto role = a.wait_probe([](const auto& f) { return f.status_line == "Created role 'mods'"; });
  if (!role) dump("A", a);
  ASSERT_TRUE(role);
  ASSERT_TRUE(a.fill("role:" + ben, "mods"));
  ASSERT_TRUE(click_in(a, "Hub Settings", "grant:" + ben));
  auto granted = a.wait_probe([](const auto& f) { return f.status_line == "Granted 'mods'"; });
  if (!granted) dump("A", a);
  ASSERT_TRUE(granted);
  (void)a.screenshot("admin-granted-a");
  ASSERT_TRUE(close_window(a, "Hub Settings"));
  // The role reaches B: its Hub Settings list it with the moderator mask.
  ASSERT_TRUE(b.click_until("Hub Settings", [](const auto& f) { return f.area("Hub Settings"); }));
  auto role_at_b = b.wait_probe(
      [](const auto& f) {
        return f.find("Members: 2 | Roles: 2 | Invites: 1", "label") != nullptr &&
               f.find("mods", "label") != nullptr && f.find("0xd00e7", "field") != nullptr;
      },
      60s);
  if (!role_at_b) dump("B", b);
  ASSERT_TRUE(role_at_b);
  ASSERT_TRUE(close_window(b, "Hub Settings"));

  // B, a moderator now, still may not delete the channel: the hub's rules refuse it at B and
  // the channel stays at both.
  ASSERT_TRUE(
      b.click_until("Channel Settings", [](const auto& f) { return f.area("Channel Settings"); }));
  ASSERT_TRUE(click_in(b, "Channel Settings", "Delete Channel"));
  auto refused = b.wait_probe([](const auto& f) {
    return f.status_line.starts_with("Delete failed: ") &&
           f.status_line.find("MANAGE_CHANNELS required to delete a channel") != std::string::npos;
  });
  if (!refused) dump("B", b);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->find("# general"));
  EXPECT_NE(refused->area("Channel Settings"), nullptr);
  (void)b.screenshot("admin-delete-refused-b");
  ASSERT_TRUE(close_window(b, "Channel Settings"));
  EXPECT_TRUE(b.wait_for_text("# general", 5s));
  EXPECT_TRUE(a.wait_for_text("# general", 5s));

  // A posts and pins a message; Jump in Channel Settings brings it back highlighted.
  ASSERT_TRUE(a.fill("##composer", "pin me"));
  a.key("Return");
  const auto row_menu = [](const gui::ui::ProbeFrame& f) -> const gui::ui::ProbeWidget* {
    const auto* text = f.find("pin me", "label");
    if (text == nullptr) return nullptr;
    for (const auto& w : f.widgets) {
      if (w.id == "##menu_button" && w.rect.y0 <= text->rect.cy() && text->rect.cy() <= w.rect.y1)
        return &w;
    }
    return nullptr;
  };
  auto posted = a.wait_probe([&](const auto& f) { return row_menu(f) != nullptr; }, 60s);
  if (!posted) dump("A", a);
  ASSERT_TRUE(posted);
  // The row still grows ("seen by Ben"): its menu is clicked where it has stayed.
  bool menu_open = false;
  for (int attempt = 0; attempt < 3 && !menu_open; ++attempt) {
    std::optional<gui::ui::ProbeRect> last;
    for (int i = 0; i < 20; ++i) {
      auto f = a.probe();
      const auto* menu = f ? row_menu(*f) : nullptr;
      if (menu != nullptr && last && *last == menu->rect) break;
      last = menu != nullptr ? std::optional(menu->rect) : std::nullopt;
      std::this_thread::sleep_for(250ms);
    }
    if (!last) continue;
    a.click_at(last->cx(), last->cy());
    menu_open =
        a.wait_probe([](const auto& f) { return f.find("Pin", "button"); }, 10s).has_value();
  }
  if (!menu_open) dump("A", a);
  ASSERT_TRUE(menu_open);
  ASSERT_TRUE(a.click("Pin", "button"));
  auto pinned = a.wait_probe([](const auto& f) {
    return f.status_line.starts_with("Pinned ") && f.find("PINNED", "label") != nullptr;
  });
  if (!pinned) dump("A", a);
  ASSERT_TRUE(pinned);
  // Before Jump the row has no highlight: no area in the probe, no fill left of the text.
  const auto highlight = [](const gui::ui::ProbeFrame& f) -> const gui::ui::ProbeArea* {
    for (const auto& area : f.areas) {
      if (area.kind == "highlight") return &area;
    }
    return nullptr;
  };
  constexpr Pixel kHighlight{43, 45, 49};
  {
    EXPECT_EQ(highlight(*pinned), nullptr);
    const auto* text = pinned->find("pin me", "label");
    ASSERT_NE(text, nullptr);
    auto before = a.screenshot("admin-pinned-a");
    ASSERT_TRUE(before);
    EXPECT_NE(before->at(static_cast<int>(text->rect.x0) - 2, static_cast<int>(text->rect.y0) - 2),
              kHighlight);
  }
  // Jump: the row is highlighted for two seconds once the list has reached it. A screenshot
  // counts when the probe shows the highlight in the same place before it and a moment after
  // it (the probe file trails the frames by up to 100 ms); else Jump again.
  bool lit_seen = false;
  bool lit_shot = false;
  for (int jump = 0; jump < 3 && !lit_shot; ++jump) {
    ASSERT_TRUE(a.click_until("Channel Settings",
                              [](const auto& f) { return f.area("Channel Settings"); }));
    auto pin_row = a.wait_probe([](const auto& f) { return id_prefixed(f, "jump:") != nullptr; });
    if (!pin_row) dump("A", a);
    ASSERT_TRUE(pin_row);
    ASSERT_TRUE(click_in(a, "Channel Settings", id_prefixed(*pin_row, "jump:")->id));
    auto lit = a.wait_probe(
        [&](const auto& f) {
          return highlight(f) != nullptr && f.area("Channel Settings") == nullptr &&
                 f.find("pin me", "label") != nullptr;
        },
        30s);
    if (!lit) continue;
    lit_seen = true;
    const gui::ui::ProbeArea area = *highlight(*lit);
    EXPECT_EQ(area.fill, 0x2B2D31u);
    const auto* text = lit->find("pin me", "label");
    EXPECT_TRUE(inside(area.rect, text->rect));
    auto shot = a.screenshot("admin-jump-a");
    std::this_thread::sleep_for(300ms);
    auto after = a.probe();
    const auto* still = after ? highlight(*after) : nullptr;
    if (!shot || still == nullptr || still->rect != area.rect) continue;
    EXPECT_EQ(shot->at(static_cast<int>(area.rect.x0) + 3, static_cast<int>(area.rect.cy())),
              kHighlight);
    lit_shot = true;
  }
  EXPECT_TRUE(lit_seen);
  EXPECT_TRUE(lit_shot);

  // A bans Ben with a reason: the ban row names him by his short id and the reason; Unban
  // lifts it.
  ASSERT_TRUE(a.click_until("Hub Settings", [](const auto& f) { return f.area("Hub Settings"); }));
  ASSERT_TRUE(a.fill("reason:" + ben, "spam"));
  ASSERT_TRUE(click_in(a, "Hub Settings", "ban:" + ben));
  const std::string ban_label = "Ben [" + ben.substr(0, 8) + "] (spam)";
  auto banned = a.wait_probe([&](const auto& f) {
    return f.find(ban_label, "label") != nullptr && f.find_id("unban:" + ben) != nullptr;
  });
  if (!banned) dump("A", a);
  ASSERT_TRUE(banned);
  (void)a.screenshot("admin-banned-a");
  ASSERT_TRUE(click_in(a, "Hub Settings", "unban:" + ben));
  auto unbanned = a.wait_probe([&](const auto& f) {
    return f.find_id("unban:" + ben) == nullptr && f.find("Bans", "label") != nullptr;
  });
  if (!unbanned) dump("A", a);
  ASSERT_TRUE(unbanned);
  (void)a.screenshot("admin-unbanned-a");
  EXPECT_EQ(a.close(), 0) << a.output();
  EXPECT_EQ(b.close(), 0) << b.output();
}

}  // namespace
}  // namespace vovere::testing
