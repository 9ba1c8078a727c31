// Administrative commands: the window authors these hub events through the node, so the
// supervisor only logs them.
#include "core/log.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

namespace {

// Coroutine handlers that mostly turn one command into one info line on a common logger, with ids
// written as hex, and change no hub state. The exception is identity_keys_arrived, which logs
// nothing and hands control to a seam of the supervisor. install_admin_arms at the end is the way
// in: it registers each handler by its address, so the handler's third parameter is what ties it
// to a command.
auto slog() { return log::get("vovere::supervisor"); }

// Only an absent reason gets the fixed phrase. One that is present but empty is logged as empty,
// so the two can be told apart.
std::string reason_text(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string("no reason provided");
}

// Fits any command that has a hub and a target. Both parameters refer to the caller's data and the
// body starts only when awaited, so the caller must await it while the command is still alive.
template <typename T>
asio::awaitable<void> member_line(std::string_view text, const T& c) {
  slog()->info("{} {} {}", text, log::kv("hub", core::to_hex(c.hub)),
               log::kv("target", core::to_hex(c.target)));
  // Makes this function a coroutine. Without it the body would be an ordinary function that ends
  // with no awaitable to return.
  co_return;
}

// Kick and ban write their own lines because member_line has no place for a reason.
asio::awaitable<void> kick(Supervisor&, ArmContext&, SupervisorCommand::KickMember& c) {
  slog()->info("kicking member {} {} {}", log::kv("hub", core::to_hex(c.hub)),
               log::kv("target", core::to_hex(c.target)), log::kv("reason", reason_text(c.reason)));
  co_return;
}
asio::awaitable<void> ban(Supervisor&, ArmContext&, SupervisorCommand::BanMember& c) {
  slog()->info("banning member {} {} {}", log::kv("hub", core::to_hex(c.hub)),
               log::kv("target", core::to_hex(c.target)), log::kv("reason", reason_text(c.reason)));
  co_return;
}
asio::awaitable<void> unban(Supervisor&, ArmContext&, SupervisorCommand::UnbanMember& c) {
  // The co_await is what runs the shared routine; an awaitable that is merely created would log
  // nothing.
  co_await member_line("unbanning member", c);
}
asio::awaitable<void> mute(Supervisor&, ArmContext&, SupervisorCommand::MuteMember& c) {
  co_await member_line("muting member", c);
}
asio::awaitable<void> unmute(Supervisor&, ArmContext&, SupervisorCommand::UnmuteMember& c) {
  co_await member_line("unmuting member", c);
}
asio::awaitable<void> deafen(Supervisor&, ArmContext&, SupervisorCommand::DeafenMember& c) {
  co_await member_line("deafening member", c);
}
asio::awaitable<void> undeafen(Supervisor&, ArmContext&, SupervisorCommand::UndeafenMember& c) {
  co_await member_line("undeafening member", c);
}
asio::awaitable<void> create_hub(Supervisor&, ArmContext&, SupervisorCommand::CreateHub& c) {
  // A missing description is logged as empty text, so here, unlike with a reason, absent and empty
  // look the same.
  slog()->info("creating hub {} {}", log::kv("hub_name", c.hub_name),
               log::kv("description", c.description.value_or(std::string())));
  co_return;
}
asio::awaitable<void> create_channel(Supervisor&, ArmContext&, SupervisorCommand::CreateChannel& c) {
  slog()->info("creating channel {} {} {}", log::kv("hub", core::to_hex(c.hub)),
               log::kv("channel_name", c.channel_name),
               log::kv("channel_type", static_cast<unsigned>(c.channel_type)));
  co_return;
}
asio::awaitable<void> delete_channel(Supervisor&, ArmContext&, SupervisorCommand::DeleteChannel& c) {
  slog()->info("deleting channel {} {}", log::kv("hub", core::to_hex(c.hub)),
               log::kv("channel", core::to_hex(c.channel)));
  co_return;
}
asio::awaitable<void> rename_channel(Supervisor&, ArmContext&, SupervisorCommand::RenameChannel& c) {
  slog()->info("renaming channel {} {} {}", log::kv("hub", core::to_hex(c.hub)),
               log::kv("channel", core::to_hex(c.channel)), log::kv("new_name", c.new_name));
  co_return;
}
asio::awaitable<void> upsert_role(Supervisor&, ArmContext&, SupervisorCommand::UpsertRole& c) {
  // The line is the same for a new role and a changed one, since nothing here looks the role up.
  slog()->info("upserting role {} {} {} {}", log::kv("hub", core::to_hex(c.hub)),
               log::kv("role_name", c.role_name), log::kv("permissions", c.permissions),
               log::kv("position", c.position));
  co_return;
}
asio::awaitable<void> identity_keys_arrived(Supervisor& s, ArmContext&,
                                            SupervisorCommand::IdentityKeysArrived&) {
  // Events applied from here on post a new command.
  s.identity_release_taken();
  // The release is taken before this await because the await can suspend. Keys that arrive
  // meanwhile then post their own command instead of relying on this run, which may already have
  // passed them.
  co_await s.seams().identity_keys_arrived(s);
}

// The ids are read from the node when the command runs, and the list goes to the log only.
asio::awaitable<void> list_hubs(Supervisor& s, ArmContext&, SupervisorCommand::ListHubs&) {
  slog()->info("hub list {}", log::kv("hubs", hub_ids_text(*s.node())));
  co_return;
}
asio::awaitable<void> hub_stats(Supervisor&, ArmContext&, SupervisorCommand::HubStats& c) {
  slog()->info("hub stats requested {}", log::kv("hub", core::to_hex(c.hub)));
  co_return;
}

}  // namespace

// A new administrative command needs both a handler above and a line here. The handlers leave the
// context unused but take it so that they share one signature.
void install_admin_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &identity_keys_arrived);
  install(s, context, &kick);
  install(s, context, &ban);
  install(s, context, &unban);
  install(s, context, &mute);
  install(s, context, &unmute);
  install(s, context, &deafen);
  install(s, context, &undeafen);
  install(s, context, &create_hub);
  install(s, context, &create_channel);
  install(s, context, &delete_channel);
  install(s, context, &rename_channel);
  install(s, context, &upsert_role);
  install(s, context, &list_hubs);
  install(s, context, &hub_stats);
}

}  // namespace vovere::supervisor
