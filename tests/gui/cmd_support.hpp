#pragma once
// The commands' fixture: a running state over a real node (state_support.hpp), lines run
// through the interpreter, and a second node made a hub member by the owner's invite and the
// member's acceptance, exchanged with ingest_events.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/node.hpp"
#include "gui/commands/actions.hpp"
#include "gui/frame_host.hpp"
#include "state_support.hpp"

namespace vovere::gui::testing {

class Cmd : public StateFixture {
 public:
  using StateFixture::StateFixture;

  ActionResult run(std::string_view line, FrameHost* window = nullptr) {
    return run_slash_command(*state, line, window);
  }
  std::string status() const { return state->status_text; }
  std::string last_notice() const {
    return state->activity_log.empty() ? std::string() : state->activity_log.back().text;
  }
  // The activity texts added since `from` entries.
  std::vector<std::string> notices_since(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < state->activity_log.size(); ++i)
      out.push_back(state->activity_log[i].text);
    return out;
  }
  std::size_t notice_count() const { return state->activity_log.size(); }

  // A hub made with /createhub; it and its "general" channel are selected.
  core::HubId make_hub(std::string_view name) {
    EXPECT_EQ(run("/createhub " + std::string(name)), ActionResult::Accepted) << status();
    EXPECT_TRUE(state->selected_hub_entry());
    return state->selected_hub_entry() ? state->selected_hub_entry()->hub_id : core::HubId{};
  }
  ChannelId selected_channel_id() const {
    const auto* c = state->selected_channel_entry();
    return c ? c->channel_id : ChannelId{};
  }
  void select_hub(const core::HubId& hub) {
    state->refresh_hub_lists();
    for (std::size_t i = 0; i < state->hub_list.size(); ++i)
      if (state->hub_list[i].hub_id == hub) {
        state->selected_hub = i;
        state->selected_channel =
            state->hub_list[i].channels.empty() ? std::nullopt : std::optional<std::size_t>(0);
      }
  }
  // The events posted with PublishEvent since the last clear, as kinds.
  std::vector<events::EventType> published_kinds() {
    std::vector<events::EventType> out;
    for (const auto& p : commands_of<SupervisorCommand::PublishEvent>())
      out.push_back(p.event.event_type);
    return out;
  }
};

inline std::vector<events::EventEnvelope> hub_events(app::Node& node, const core::HubId& hub) {
  auto ordered = node.with_hub_ledger(hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> out;
    for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
    return out;
  });
  return ordered ? *ordered : std::vector<events::EventEnvelope>{};
}

// Everything `from` holds of the hub, applied at `to`.
inline void sync_hub(app::Node& from, app::Node& to, const core::HubId& hub, const PeerId& owner) {
  if (!to.hub_exists(hub)) to.ensure_placeholder_hub(hub, owner);
  (void)to.ingest_events(hub_events(from, hub));
}

// The member joins the owner's hub: the owner's invite and its acceptance for the member,
// received by the member's node.
inline void join_as_member(Cmd& owner, Cmd& member, const core::HubId& hub,
                           std::uint8_t invite_byte = 0x77) {
  const core::Id32 invite = filled(invite_byte);
  ASSERT_TRUE(owner.node->create_invite(hub, invite, std::nullopt, std::nullopt));
  auto accepted = owner.node->accept_invite(hub, invite, member.local());
  ASSERT_TRUE(accepted) << accepted.error();
  sync_hub(*owner.node, *member.node, hub, owner.local());
  ASSERT_TRUE(member.node->is_member(hub, member.local()));
  ASSERT_EQ(hub_events(*member.node, hub).size(), hub_events(*owner.node, hub).size());
  owner.state->refresh_hub_lists();
  member.select_hub(hub);
}

// A window that records the close request.
class RecordingHost final : public FrameHost {
 public:
  void request_repaint_after(std::uint32_t) override {}
  void restore_and_focus() override {}
  void request_close() override { ++closes; }
  int closes = 0;
};

}  // namespace vovere::gui::testing
