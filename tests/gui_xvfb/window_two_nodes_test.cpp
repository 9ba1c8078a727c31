// Two copies of the program, each with its own home and display, in a loopback-only network
// namespace: A listens on a fixed port, B starts with A as its bootstrap peer. Both see each
// other; B's "Msg" opens the conversation with Ann and "hi" arrives at A. A hub made at A
// is joined by B through the copied invite link and carries a channel conversation. A direct
// call carries a screen share. A message that reaches A's idle window is on its screen in the
// frame that shows it.
#include "window_two_nodes.hpp"

namespace vovere::testing {
namespace {

TEST_F(WindowTwoNodes, BothSeeEachOtherAndADirectMessageArrives) {
  start("win", 41000, {});
  if (HasFatalFailure() || IsSkipped()) return;
  ProgramCopy& a = *a_;
  ProgramCopy& b = *b_;
  // The count in green.
  auto online = [](ProgramCopy& p, const std::string& other) {
    return wait_online(
        p, other, [](const auto& f) { return f.find("1 online", "label")->colour == 0x57F287u; });
  };
  if (!online(a, "Ben")) {
    dump("A", a);
    FAIL() << "A:\n" << a.log_text() << "\nB:\n" << b.log_text();
  }
  auto seen_at_b = online(b, "Ann");
  ASSERT_TRUE(seen_at_b) << b.log_text();
  const auto* msg = msg_button(*seen_at_b);
  ASSERT_NE(msg, nullptr);
  b.click_at(msg->rect.cx(), msg->rect.cy());
  auto conversation = b.wait_for_text("Message Ann");
  ASSERT_TRUE(conversation);
  const gui::ui::ProbeWidget* field = nullptr;
  for (const auto& w : conversation->widgets) {
    if (w.id.starts_with("##dm_input_")) field = &w;
  }
  ASSERT_NE(field, nullptr);
  b.click_at(field->rect.cx(), field->rect.cy());
  b.type("hi");
  b.key("Return");
  ASSERT_TRUE(b.wait_for_text("hi", 120s)) << b.log_text();
  // At A: open the conversation with Ben; the message shows with its id.
  auto at_a = a.probe();
  ASSERT_TRUE(at_a);
  const auto* msg_a = msg_button(*at_a);
  ASSERT_NE(msg_a, nullptr);
  a.click_at(msg_a->rect.cx(), msg_a->rect.cy());
  auto shown = a.wait_probe(
      [](const auto& f) {
        bool id = false;
        for (const auto& w : f.widgets)
          id = id || (w.kind == "label" && w.text.size() == 7 && w.text[0] == '#');
        return f.find("hi", "label") != nullptr && id;
      },
      120s);
  ASSERT_TRUE(shown) << a.log_text();
  (void)a.screenshot("two-nodes-a");

  // A sits idle with the conversation open: its frames still come every 100 ms, but none is
  // submitted to the screen again (the probe counts the frames shown). Escape leaves the
  // composer first: its blinking cursor is a change on the screen.
  a.key("Escape");
  std::optional<gui::ui::ProbeFrame> quiet;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !quiet && std::chrono::steady_clock::now() < until;) {
    const auto before = a.probe();
    std::this_thread::sleep_for(1500ms);
    const auto after = a.probe();
    if (before && after && after->shown_frames == before->shown_frames) quiet = after;
  }
  ASSERT_TRUE(quiet) << "A's window kept drawing while idle";
  const auto idle_picture = a.screenshot("two-nodes-a-idle");
  ASSERT_TRUE(idle_picture);
  // A message from B then is on the screen in the first frame that shows it.
  b.click_at(field->rect.cx(), field->rect.cy());
  b.type("second");
  b.key("Return");
  auto arrived =
      a.wait_probe([](const auto& f) { return f.find("second", "label") != nullptr; }, 120s);
  ASSERT_TRUE(arrived) << a.log_text();
  EXPECT_GT(arrived->shown_frames, quiet->shown_frames);
  const auto with_message = a.screenshot("two-nodes-a-arrived");
  ASSERT_TRUE(with_message);
  const gui::ui::ProbeRect r = arrived->find("second", "label")->rect;
  int changed = 0;
  for (int y = static_cast<int>(r.y0); y < static_cast<int>(r.y1); ++y)
    for (int x = static_cast<int>(r.x0); x < static_cast<int>(r.x1); ++x)
      changed += with_message->at(x, y) == idle_picture->at(x, y) ? 0 : 1;
  EXPECT_GT(changed, 20) << "the message's place on the screen did not change";

  EXPECT_EQ(a.close(), 0) << a.output();
  EXPECT_EQ(b.close(), 0) << b.output();
}

// A makes a hub and an invite; the link goes through A's clipboard into B's Join; a message, a
// reaction and an edit travel between them, and B's edit of A's message is refused.
TEST_F(WindowTwoNodes, AHubJoinedThroughTheCopiedLinkCarriesMessagesReactionsAndEdits) {
  start("hub", 42000, {"VOVERE_RELAY_DISABLED=1"});
  if (HasFatalFailure() || IsSkipped()) return;
  ProgramCopy& a = *a_;
  ProgramCopy& b = *b_;
  const std::string& port = port_;
  ASSERT_TRUE(reaches_running(a)) << a.log_text();
  ASSERT_TRUE(reaches_running(b)) << b.log_text();

  // A: the hub, its channel, the invite.
  auto hub = create_hub(a, "Team");
  ASSERT_TRUE(hub) << a.log_text();
  // "+ channel" makes a voice channel, listed with its note.
  const auto* add_channel = id_prefixed(*hub, "add-channel-");
  ASSERT_NE(add_channel, nullptr);
  ASSERT_TRUE(a.click_until(add_channel->id,
                            [](const auto& f) { return f.find_id("create-channel-name"); }));
  ASSERT_TRUE(a.fill("create-channel-name", "Lounge"));
  auto lounge =
      a.click_until("Voice Channel", [](const auto& f) { return f.find("\xE2\x99\xAA Lounge"); });
  if (!lounge) dump("A", a);
  ASSERT_TRUE(lounge);
  ASSERT_TRUE(a.click_until("# general", [](const auto& f) { return f.find_id("##composer"); }));
  ASSERT_TRUE(a.wait_for_text("Create Invite"));
  auto invite = a.click_until(
      "Create Invite", [](const auto& f) { return f.find("Copy Link"); }, 20s);
  if (!invite) dump("A", a);
  ASSERT_TRUE(invite) << a.log_text();
  ASSERT_TRUE(a.click("Copy Link"));
  std::string link;
  for (int attempt = 0; attempt < 20 && !link.starts_with("vovere://invite/"); ++attempt) {
    link = a.clipboard();
    if (!link.starts_with("vovere://invite/")) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(link.starts_with("vovere://invite/")) << link;

  // B: the link into Join.
  ASSERT_TRUE(
      b.click_until("Join with a Code", [](const auto& f) { return f.find_id("join-code"); }));
  ASSERT_TRUE(b.paste("join-code", link));
  ASSERT_TRUE(b.click("Join", "button"));
  auto joined = b.wait_for_text("  Team (2)", 240s);
  if (!joined) dump("B", b);
  ASSERT_TRUE(joined) << "B:\n" << b.log_text() << "\nA:\n" << a.log_text();
  ASSERT_TRUE(b.click_until("  Team (2)", [](const auto& f) { return f.find("# general"); }));
  ASSERT_TRUE(b.click_until("# general", [](const auto& f) { return f.find_id("##composer"); }));

  // A's "hello" reaches B under A's name.
  ASSERT_TRUE(a.wait_for_text("  Team (2)", 120s));
  ASSERT_TRUE(a.fill("##composer", "hello"));
  a.key("Return");
  auto at_b = b.wait_probe(
      [](const auto& f) {
        return f.find("hello", "label") && f.find("Ann", "label") && f.find_id("##menu_button");
      },
      120s);
  if (!at_b) dump("B", b);
  ASSERT_TRUE(at_b) << b.log_text();

  // B's thumbs-up reaches A.
  ASSERT_TRUE(b.click_until("##menu_button", [](const auto& f) { return f.find_id("##react_0"); }));
  ASSERT_TRUE(b.click("##react_0"));
  auto reacted = a.wait_for_text("\xF0\x9F\x91\x8D 1", 120s);
  if (!reacted) dump("A", a);
  ASSERT_TRUE(reacted) << a.log_text();

  // B may not edit A's message: the menu keeps Edit, the click is refused.
  ASSERT_TRUE(b.click_until("##menu_button", [](const auto& f) { return f.find("Edit"); }));
  ASSERT_TRUE(b.click("Edit"));
  auto refused = b.wait_probe(
      [](const auto& f) { return f.status_line == "Only your own messages can be edited"; });
  if (!refused) dump("B", b);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find_id("##edit"), nullptr);

  // A's edit shows at B with "(edited)".
  ASSERT_TRUE(a.click_until("##menu_button", [](const auto& f) { return f.find("Edit"); }));
  ASSERT_TRUE(a.click_until("Edit", [](const auto& f) { return f.find_id("##edit"); }));
  ASSERT_TRUE(a.fill("##edit", "hello again"));
  a.key("Return");
  auto edited = b.wait_for_text("hello again (edited)", 120s);
  if (!edited) dump("B", b);
  ASSERT_TRUE(edited) << b.log_text();

  // B searches the local archive: one hit, which opens the channel at the message.
  ASSERT_TRUE(b.click_until("Search", [](const auto& f) { return f.find_id("search-query"); }));
  ASSERT_TRUE(b.fill("search-query", "hello"));
  b.key("Return");
  auto found = b.wait_probe(
      [](const auto& f) {
        return f.find("1 local results") != nullptr && id_prefixed(f, "hit-") != nullptr;
      },
      60s);
  if (!found) dump("B", b);
  ASSERT_TRUE(found);
  ASSERT_TRUE(b.click_until(id_prefixed(*found, "hit-")->id, [](const auto& f) {
    return f.find_id("search-query") == nullptr && f.find("hello again (edited)") != nullptr;
  }));

  // B's Connect by Address with A's listen address.
  ASSERT_TRUE(b.click_until("Connect by Address",
                            [](const auto& f) { return f.find_id("connect-address"); }));
  ASSERT_TRUE(b.fill("connect-address", "127.0.0.1:" + port));
  const std::string connecting = "Connecting to 127.0.0.1:" + port + "...";
  auto notice = b.click_until("Connect", [&](const auto& f) {
    for (const auto& w : f.widgets) {
      if (w.text.find(connecting) != std::string::npos) return true;
    }
    return false;
  });
  if (!notice) dump("B", b);
  EXPECT_TRUE(notice);
  (void)a.screenshot("hub-a");
  (void)b.screenshot("hub-b");
  EXPECT_EQ(a.close(), 0) << a.output();
  EXPECT_EQ(b.close(), 0) << b.output();
}

bool shows_state(const gui::ui::ProbeFrame& f, const std::string& state) {
  return f.find(state, "label") != nullptr;
}

bool lists_participant(const gui::ui::ProbeFrame& f, const std::string& name) {
  return f.find("  \xE2\x97\x8B " + name) != nullptr || f.find("  \xE2\x96\xB6 " + name) != nullptr;
}

// A direct call from the peer panel: ringing at B, answered, a screen share that B sees live,
// hung up by B; a second call that B declines.
TEST_F(WindowTwoNodes, ADirectCallCarriesAScreenShareAndASecondCallIsDeclined) {
  start("call", 43000, {"VOVERE_RELAY_DISABLED=1"});
  if (HasFatalFailure() || IsSkipped()) return;
  ProgramCopy& a = *a_;
  ProgramCopy& b = *b_;
  // With the peer's Call button.
  auto online = [](ProgramCopy& p, const std::string& other) {
    return wait_online(p, other,
                       [](const auto& f) { return id_prefixed(f, "##call_") != nullptr; });
  };
  auto at_a = online(a, "Ben");
  ASSERT_TRUE(at_a) << a.log_text();
  ASSERT_TRUE(online(b, "Ann")) << b.log_text();

  // A: the Calls tab lists Ben; his row opens the call view, whose Start Call dials.
  const std::string ben = id_prefixed(*at_a, "##call_")->id.substr(7);
  ASSERT_TRUE(a.click_until("tab-calls", [&](const auto& f) { return f.find_id("peer-" + ben); }));
  ASSERT_TRUE(a.click_until("peer-" + ben, [](const auto& f) { return f.find("Start Call"); }));
  ASSERT_TRUE(a.click_until("Start Call", [](const auto& f) { return shows_state(f, "dialing"); }))
      << a.log_text();
  auto ringing = b.wait_probe(
      [](const auto& f) { return shows_state(f, "ringing") && f.find("Answer"); }, 120s);
  if (!ringing) dump("B", b);
  ASSERT_TRUE(ringing) << b.log_text();
  ASSERT_TRUE(b.click_until("Answer", [](const auto& f) { return shows_state(f, "active"); }));
  auto active_a = a.wait_probe(
      [](const auto& f) { return shows_state(f, "active") && lists_participant(f, "Ben"); }, 120s);
  if (!active_a) dump("A", a);
  ASSERT_TRUE(active_a) << a.log_text();
  ASSERT_TRUE(b.wait_probe([](const auto& f) { return lists_participant(f, "Ann"); }, 60s));

  // A shares the screen; B sees one screen stream, live, with a picture.
  ASSERT_TRUE(a.click_until("call-share", [](const auto& f) { return f.find("Stop Share"); }));
  const auto screen_tile = [](const gui::ui::ProbeFrame& f) -> const gui::ui::ProbeWidget* {
    for (const auto& w : f.widgets) {
      if (w.kind == "video_tile" && w.id.starts_with("screen-share-")) return &w;
    }
    return nullptr;
  };
  auto shared = b.wait_probe(
      [&](const auto& f) {
        const auto* tile = screen_tile(f);
        return f.find("0 camera \xE2\x80\xA2 1 screen") != nullptr && tile != nullptr &&
               f.find_id(tile->id + "-picture") != nullptr;
      },
      120s);
  if (!shared) dump("B", b);
  ASSERT_TRUE(shared) << b.log_text();
  const auto* tile = screen_tile(*shared);
  const auto* picture = shared->find_id(tile->id + "-picture");
  auto shot = b.screenshot("call-b");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->at(static_cast<int>(tile->rect.x0), static_cast<int>(tile->rect.cy())),
            (Pixel{100, 200, 100}));
  EXPECT_NE(shot->at(static_cast<int>(picture->rect.cx()), static_cast<int>(picture->rect.cy())),
            (Pixel{56, 58, 64}));

  // B hangs up: both ended.
  ASSERT_TRUE(b.click_until("Hang Up", [](const auto& f) { return shows_state(f, "ended"); }));
  ASSERT_TRUE(a.wait_probe([](const auto& f) { return shows_state(f, "ended"); }, 60s));

  // A second call, declined at B.
  ASSERT_TRUE(a.click_until("Start Call", [](const auto& f) { return shows_state(f, "dialing"); }));
  ASSERT_TRUE(b.wait_probe([](const auto& f) { return f.find("Decline"); }, 120s));
  ASSERT_TRUE(b.click_until("Decline", [](const auto& f) { return shows_state(f, "ended"); }));
  auto ended = a.wait_probe(
      [](const auto& f) { return shows_state(f, "ended") && f.find("Start Call"); }, 60s);
  if (!ended) dump("A", a);
  ASSERT_TRUE(ended) << a.log_text();
  EXPECT_EQ(a.close(), 0) << a.output();
  EXPECT_EQ(b.close(), 0) << b.output();
}

}  // namespace
}  // namespace vovere::testing
