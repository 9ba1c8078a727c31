/*
 * Turns a typed slash line into one call of an action. read_slash_line cuts the line into a
 * lower-case word and an argument, finds the word's row in a constant table and lets the row's
 * rule split the argument; run_slash_command then refuses or calls the row's action. The rule is
 * the contract between the two halves: it settles which argument fields are filled, and the
 * actions rely on that. Some actions are written out here, others forward to functions from the
 * sibling headers.
 */
#include "gui/commands/interpreter.hpp"

#include <array>

#include <fmt/format.h>

#include "app/node.hpp"
#include "core/compact.hpp"
#include "gui/commands/action_support.hpp"
#include "gui/commands/actions.hpp"
#include "gui/commands/text_rules.hpp"
#include "gui/frame_host.hpp"

namespace vovere::gui {

using detail::refuse;

namespace {

constexpr std::string_view kRevokeConfirm =
    "This revokes your identity for good. Type /revokeidentity confirm to go ahead.";

// ---- argument rules ----

std::optional<CommandArgs> apply_rule(ArgRule rule, const std::optional<std::string>& argument) {
  // The whole argument is kept in args.argument under each rule, besides any split parts. None
  // does not reject surplus text, so "/peers abc" runs like "/peers". An empty result means the
  // argument does not fit the rule and the usage text is due.
  CommandArgs args;
  args.argument = argument;
  switch (rule) {
    case ArgRule::None:
    case ArgRule::Optional:
      return args;
    case ArgRule::Text:
      if (!argument) return std::nullopt;
      return args;
    // The remaining rules need an argument and split it at the first space, so they go on to the
    // second switch after those two shared steps.
    default:
      break;
  }
  if (!argument) return std::nullopt;
  const std::string_view text = *argument;
  const auto split = split_first(text, ' ');
  switch (rule) {
    // The second part is the whole rest, spaces included: "mods read send" gives "mods" and "read
    // send".
    case ArgRule::TwoWords: {
      if (!split) return std::nullopt;
      args.first = trim_unicode(split->first);
      args.second = trim_unicode(split->second);
      if (args.first.empty() || args.second.empty()) return std::nullopt;
      return args;
    }
    // The rest is split once more: "mods read send" gives "mods", "read" and "send", and further
    // words stay in the third part.
    case ArgRule::ThreeWords: {
      if (!split) return std::nullopt;
      const auto rest = split_first(split->second, ' ');
      if (!rest) return std::nullopt;
      args.first = trim_unicode(split->first);
      args.second = trim_unicode(rest->first);
      args.third = trim_unicode(rest->second);
      if (args.first.empty() || args.second.empty() || args.third.empty()) return std::nullopt;
      return args;
    }
    // first needs no trimming, because read_slash_line has trimmed the argument and it starts with
    // a non-blank. The text keeps its inner spaces: "ab12 new text" gives "ab12" and "new text".
    case ArgRule::PrefixText: {
      if (!split) return std::nullopt;
      args.first = split->first;
      args.second = trim_unicode(split->second);
      if (args.first.empty() || args.second.empty()) return std::nullopt;
      return args;
    }
    // The one splitting rule that accepts a single word. "ab12" gives first and no reason; "ab12
    // spam links" adds the reason "spam links". A blank reason stays unset rather than empty, so
    // ban_member leaves out the brackets.
    case ArgRule::PeerReason: {
      args.first = split ? split->first : text;
      if (args.first.empty()) return std::nullopt;
      if (split) {
        std::string reason(trim_unicode(split->second));
        if (!reason.empty()) args.reason = std::move(reason);
      }
      return args;
    }
    default:
      return std::nullopt;
  }
}

// ---- peer lookup for /dm and /call ----

struct PeerPick {
  // Empty when nothing was picked; ambiguous then tells several matches from none.
  std::optional<PeerId> peer;
  std::string name;
  bool ambiguous = false;
};

// An only exact name wins; else an only prefix match; several give no pick.
PeerPick pick_peer(const GuiState& state, std::string_view typed) {
  // An exact name also counts as a prefix match. With the peers "ann" and "anna", typing "ann"
  // picks the first by its exact name, while "an" is ambiguous. Two peers both named "ann" are
  // ambiguous as well. The comparison is case-sensitive.
  const PeerListEntry* exact = nullptr;
  const PeerListEntry* prefix = nullptr;
  std::size_t exact_count = 0;
  std::size_t prefix_count = 0;
  for (const auto& entry : state.peer_list) {
    if (!std::string_view(entry.display_name).starts_with(typed)) continue;
    if (prefix_count++ == 0) prefix = &entry;
    if (entry.display_name == typed && exact_count++ == 0) exact = &entry;
  }
  if (exact_count == 1) return {exact->peer_id, exact->display_name, false};
  if (prefix_count == 1) return {prefix->peer_id, prefix->display_name, false};
  return {std::nullopt, {}, prefix_count > 1};
}

// The picked peer, or none after the status text.
std::optional<PeerPick> pick_or_refuse(GuiState& state, std::string_view typed) {
  PeerPick pick = pick_peer(state, typed);
  if (pick.peer) return pick;
  state.status_text =
      pick.ambiguous ? fmt::format("More than one peer matches '{}'; type more of the name", typed)
                     : std::string("Peer not found");
  return std::nullopt;
}

// ---- inline commands ----

ActionResult whoami(SlashContext& c, const CommandArgs&) {
  auto& state = c.state;
  const std::string id = short_hex(state.local_peer_id());
  // A missing record is an answer and not a failure, so the action is accepted either way.
  if (auto record = state.node->identity_record(state.local_peer_id())) {
    state.push_system_message(fmt::format("Identity {} display={} devices={} status={}", id,
                                          record->display_name ? *record->display_name : "<unset>",
                                          record->devices.size(),
                                          record->is_revoked() ? "revoked" : "active"));
  } else {
    state.push_system_message(fmt::format("Identity {} has not been announced yet", id));
  }
  return ActionResult::Accepted;
}

ActionResult revoke_identity(SlashContext& c, const CommandArgs& args) {
  auto& state = c.state;
  // The row's rule is Optional so that a bare /revokeidentity gets here and is answered with the
  // warning; "confirm" is matched whatever its case.
  if (!args.argument || !equals_ascii_nocase(*args.argument, "confirm"))
    return refuse(state, std::string(kRevokeConfirm));
  // The event body is a single number, the current time in milliseconds, written as a varint.
  core::Bytes body;
  core::encode_varint_u64(body, detail::now_ms(state));
  auto event =
      state.node->author_identity_event(events::EventType::IdentityRevoke, std::move(body));
  if (!event) return refuse(state, fmt::format("Identity revocation failed: {}", event.error()));
  detail::publish(state, std::move(*event), std::nullopt);
  state.refresh_peer_name(state.local_peer_id());
  state.push_system_message("Local identity revoked");
  state.status_text = "Local identity revoked";
  return ActionResult::Accepted;
}

ActionResult peers(SlashContext& c, const CommandArgs&) {
  auto& state = c.state;
  if (state.peer_list.empty()) {
    state.push_system_message("No connected peers");
    return ActionResult::Accepted;
  }
  for (const auto& entry : state.peer_list)
    state.push_activity_notice(fmt::format("  * {}", cut_to_bytes(entry.display_name, 16)));
  return ActionResult::Accepted;
}

ActionResult direct_message(SlashContext& c, const CommandArgs& args) {
  auto& state = c.state;
  if (!args.argument) {
    // Without a name the command toggles the sidebar: Messages goes back to Hubs, and any other
    // tab goes to Messages with the composer focused.
    if (state.sidebar_tab == SidebarTab::Messages) {
      state.sidebar_tab = SidebarTab::Hubs;
    } else {
      state.sidebar_tab = SidebarTab::Messages;
      state.focus_composer = true;
    }
    return ActionResult::Accepted;
  }
  const auto pick = pick_or_refuse(state, *args.argument);
  if (!pick) return ActionResult::Refused;
  state.clear_unread_direct(*pick->peer);
  state.push_system_message(fmt::format("DM with {}", cut_to_bytes(pick->name, 8)));
  return ActionResult::Accepted;
}

ActionResult call(SlashContext& c, const CommandArgs& args) {
  auto& state = c.state;
  std::optional<PeerId> peer;
  if (args.argument) {
    const auto pick = pick_or_refuse(state, *args.argument);
    if (!pick) return ActionResult::Refused;
    peer = pick->peer;
  } else {
    // A bare /call falls back to direct_call_peer and then to selected_direct_peer. The row's rule
    // is Optional and cannot refuse, so the usage text is given here.
    peer = state.direct_call_peer ? state.direct_call_peer : state.selected_direct_peer;
    if (!peer) return refuse(state, "Usage: /call <peer>");
  }
  state.dial_peer(*peer);
  return ActionResult::Accepted;
}

ActionResult hangup(SlashContext& c, const CommandArgs&) {
  if (!c.state.call_target) return refuse(c.state, "No active call");
  c.state.leave_call();
  return ActionResult::Accepted;
}

ActionResult presence(SlashContext& c, const CommandArgs& args) {
  auto& state = c.state;
  // The row's Text rule has made sure there is an argument. "dnd in a meeting" gives the status
  // word "dnd" and the text "in a meeting"; with the status word alone the text stays unset.
  const std::string_view argument = *args.argument;
  const auto split = split_first(argument, ' ');
  const auto status = parse_presence_word(split ? split->first : argument);
  if (!status) return refuse(state, "Usage: /presence <online|idle|dnd|offline> [text]");
  std::optional<std::string> text;
  if (split) {
    std::string rest(trim_unicode(split->second));
    if (!rest.empty()) text = std::move(rest);
  }
  if (!detail::post_or_refuse(state, SupervisorCommand::SetPresence{text, *status}, "Presence"))
    return ActionResult::Refused;
  state.status_text = text ? fmt::format("Presence set to {} ({})", presence_name(*status), *text)
                           : fmt::format("Presence set to {}", presence_name(*status));
  return ActionResult::Accepted;
}

ActionResult leave_hub(SlashContext& c, const CommandArgs&) {
  auto& state = c.state;
  const auto* entry = state.selected_hub_entry();
  if (!entry) return refuse(state, std::string(detail::kSelectHubFirst));
  // Copied while the hub is still selected; the entry is not read again once the node has left the
  // hub.
  const core::HubId hub = entry->hub_id;
  auto left = state.node->leave_hub(hub, detail::now_ms(state));
  if (!left) return refuse(state, fmt::format("Leave failed: {}", left.error()));
  // Applied and stored: the leave is published even when the secrets save failed.
  detail::publish(state, std::move(left->event), hub);
  // Dropped before the rebuild, since the index belonged to the hub just left.
  state.selected_channel.reset();
  state.stop_typing();
  state.refresh_hub_lists();
  // A failed save of the secrets is added to the text but not turned into a refusal, because the
  // leave itself has taken effect.
  const std::string text =
      left->secrets_error ? fmt::format("Left current hub; saving the local secrets failed: {}",
                                        *left->secrets_error)
                          : std::string("Left current hub");
  state.push_system_message(text);
  state.status_text = text;
  return ActionResult::Accepted;
}

ActionResult overwrites(SlashContext& c, const CommandArgs&) {
  auto& state = c.state;
  const auto* hub = state.selected_hub_entry();
  const auto* channel = state.selected_channel_entry();
  if (!hub || !channel) return refuse(state, std::string(detail::kSelectChannelFirst));
  const std::string name = channel->name;
  const auto listed = state.node->list_permission_overwrites(hub->hub_id, channel->channel_id);
  if (listed.empty()) {
    state.push_system_message(fmt::format("Channel #{} has no permission overwrites", name));
    return ActionResult::Accepted;
  }
  state.push_system_message(fmt::format("Overwrites for #{}: {}", name, listed.size()));
  for (const auto& o : listed) {
    state.push_activity_notice(fmt::format("  * {} [{}] allow=0x{} deny=0x{}", o.role_label,
                                           short_hex(o.role_id), hex_mask(o.allow.bits()),
                                           hex_mask(o.deny.bits())));
  }
  return ActionResult::Accepted;
}

ActionResult search(SlashContext& c, const CommandArgs& args) {
  // search_archive takes its query and scope from the state, so the query is stored first and the
  // scope set there applies. The window opens even if the search is then refused, since that
  // refusal goes to search_summary and not to the status line.
  c.state.search_query = *args.argument;
  c.state.show_search_window = true;
  return search_archive(c.state);
}

ActionResult diagnostics(SlashContext& c, const CommandArgs&) {
  c.state.show_diagnostics = !c.state.show_diagnostics;
  return ActionResult::Accepted;
}

ActionResult status(SlashContext& c, const CommandArgs&) {
  auto& state = c.state;
  // The cache keeps a list of messages per key, so the total is the sum of the list sizes: lists
  // of 3 and 4 messages give 7.
  std::size_t cached = 0;
  for (const auto& [key, messages] : state.message_cache) cached += messages.size();
  state.push_system_message(fmt::format("Hubs: {}, Peers: {}, Channel messages cached: {}",
                                        state.hub_list.size(), state.peer_list.size(), cached));
  return ActionResult::Accepted;
}

ActionResult help(SlashContext& c, const CommandArgs&) {
  c.state.push_system_message(kHelpText);
  return ActionResult::Accepted;
}

ActionResult downloads(SlashContext& c, const CommandArgs&) {
  auto& tab = c.state.sidebar_tab;
  tab = tab == SidebarTab::Downloads ? SidebarTab::Hubs : SidebarTab::Downloads;
  return ActionResult::Accepted;
}

ActionResult quit(SlashContext& c, const CommandArgs&) {
  // A caller may pass a null window, and the command then refuses instead of closing anything.
  if (!c.window) return refuse(c.state, "There is no window to close");
  c.window->request_close();
  return ActionResult::Accepted;
}

ActionResult set_name(SlashContext& c, const CommandArgs& args) {
  // The outcome is read back from the status text. The prefix below has to match the one
  // set_display_name writes on failure, or a failed change would count as accepted.
  c.state.set_display_name(*args.argument);
  return c.state.status_text.starts_with("Identity update failed: ") ? ActionResult::Refused
                                                                     : ActionResult::Accepted;
}

// ---- the table ----

constexpr std::array<std::string_view, 1> kNewHub{"newhub"};
constexpr std::array<std::string_view, 1> kNewCh{"newch"};
constexpr std::array<std::string_view, 1> kVc{"vc"};
constexpr std::array<std::string_view, 1> kC{"c"};
constexpr std::array<std::string_view, 1> kJ{"j"};
constexpr std::array<std::string_view, 1> kInv{"inv"};
constexpr std::array<std::string_view, 1> kP{"p"};
constexpr std::array<std::string_view, 1> kFile{"file"};
constexpr std::array<std::string_view, 1> kFind{"find"};
constexpr std::array<std::string_view, 1> kDiagnostics{"diagnostics"};
constexpr std::array<std::string_view, 1> kQuestion{"?"};

// Wraps a body as a lambda without captures, so short forwards can stand in the table beside the
// named functions. Commas in a body have to sit inside parentheses, or the preprocessor takes them
// for separators of macro arguments. Bodies that do not read the argument cast a to void, which
// avoids an unused-parameter warning.
#define VOVERE_ACTION(body) [](SlashContext& c, const CommandArgs& a) -> ActionResult { body }

// A row's rule has to fit what its action reads: Text guarantees argument, TwoWords and PrefixText
// first and second, ThreeWords the third as well, PeerReason first but not reason. Under Optional
// the action has to test argument itself, as the retention row does. None and Optional do not
// fail, so their usage text may be empty. Names and aliases are lower case because the typed word
// is lowered before the comparison, and an earlier row wins over a later one with the same word.
const CommandRow kTable[] = {
    {"whoami", {}, ArgRule::None, "", whoami},
    {"setname", {}, ArgRule::Text, "Usage: /setname <display-name>", set_name},
    {"setprofile",
     {},
     ArgRule::Text,
     "Usage: /setprofile key=value[,key=value]",
     VOVERE_ACTION(return set_profile_metadata(c.state, *a.argument);)},
    {"identities", {}, ArgRule::None, "", VOVERE_ACTION((void)a; return list_identities(c.state);)},
    {"revokeidentity", {}, ArgRule::Optional, "", revoke_identity},
    {"createhub", kNewHub, ArgRule::Text, "Usage: /createhub <name>",
     VOVERE_ACTION(return create_hub(c.state, *a.argument);)},
    {"createchannel", kNewCh, ArgRule::Text, "Usage: /createchannel <name>",
     VOVERE_ACTION(return create_channel(c.state, *a.argument, false);)},
    {"voicechannel", kVc, ArgRule::Text, "Usage: /voicechannel <name>",
     VOVERE_ACTION(return create_channel(c.state, *a.argument, true);)},
    {"renamechannel",
     {},
     ArgRule::Text,
     "Usage: /renamechannel <name>",
     VOVERE_ACTION(return rename_channel(c.state, *a.argument);)},
    {"topic",
     {},
     ArgRule::Text,
     "Usage: /topic <text>",
     VOVERE_ACTION(return set_channel_topic(c.state, *a.argument);)},
    {"deletechannel",
     {},
     ArgRule::None,
     "",
     VOVERE_ACTION((void)a; return delete_channel(c.state);)},
    {"connect", kC, ArgRule::Text, "Usage: /connect <host:port>",
     VOVERE_ACTION(return connect_to_address(c.state, *a.argument);)},
    {"join", kJ, ArgRule::Text, "Usage: /join <invite_code_or_link>",
     VOVERE_ACTION(return join_with_code_or_link(c.state, *a.argument);)},
    {"invite", kInv, ArgRule::None, "", VOVERE_ACTION((void)a; return create_invite(c.state);)},
    {"peers", kP, ArgRule::None, "", peers},
    {"dm", {}, ArgRule::Optional, "", direct_message},
    {"call", {}, ArgRule::Optional, "Usage: /call <peer>", call},
    {"hangup", {}, ArgRule::None, "", hangup},
    {"sendfile", kFile, ArgRule::Text, "Usage: /sendfile <path>",
     VOVERE_ACTION(return send_file(c.state, *a.argument);)},
    {"presence", {}, ArgRule::Text, "Usage: /presence <online|idle|dnd|offline> [text]", presence},
    {"invites", {}, ArgRule::None, "", VOVERE_ACTION((void)a; return list_invites(c.state);)},
    {"revokeinvite",
     {},
     ArgRule::Text,
     "Usage: /revokeinvite <invite-id-prefix>",
     VOVERE_ACTION(return revoke_invite(c.state, *a.argument);)},
    {"leavehub", {}, ArgRule::None, "", leave_hub},
    {"roles", {}, ArgRule::None, "", VOVERE_ACTION((void)a; return list_roles(c.state);)},
    {"rolecreate",
     {},
     ArgRule::TwoWords,
     "Usage: /rolecreate <name> <preset>",
     VOVERE_ACTION(return create_role(c.state, a.first, a.second);)},
    {"roleupdate",
     {},
     ArgRule::TwoWords,
     "Usage: /roleupdate <role-id-prefix|name> <preset>",
     VOVERE_ACTION(return update_role(c.state, a.first, a.second);)},
    {"roledelete",
     {},
     ArgRule::Text,
     "Usage: /roledelete <role-id-prefix|name>",
     VOVERE_ACTION(return delete_role(c.state, *a.argument);)},
    {"grantrole",
     {},
     ArgRule::TwoWords,
     "Usage: /grantrole <peer-id-prefix> <role-id-prefix|name>",
     VOVERE_ACTION(return grant_role(c.state, a.first, a.second);)},
    {"revokerole",
     {},
     ArgRule::TwoWords,
     "Usage: /revokerole <peer-id-prefix> <role-id-prefix|name>",
     VOVERE_ACTION(return revoke_role(c.state, a.first, a.second);)},
    {"overwrites", {}, ArgRule::None, "", overwrites},
    {"overwrite",
     {},
     ArgRule::ThreeWords,
     "Usage: /overwrite <role-id-prefix|name> <allow> <deny>",
     VOVERE_ACTION(return set_permission_overwrite(c.state, a.first, a.second, a.third);)},
    {"members", {}, ArgRule::None, "", VOVERE_ACTION((void)a; return list_members(c.state);)},
    {"bans", {}, ArgRule::None, "", VOVERE_ACTION((void)a; return list_bans(c.state);)},
    {"ban",
     {},
     ArgRule::PeerReason,
     "Usage: /ban <peer-id-prefix> [reason]",
     VOVERE_ACTION(return ban_member(c.state, a.first, a.reason);)},
    {"kick",
     {},
     ArgRule::Text,
     "Usage: /kick <peer-id-prefix>",
     VOVERE_ACTION(return kick_member(c.state, *a.argument);)},
    {"unban",
     {},
     ArgRule::Text,
     "Usage: /unban <peer-id-prefix>",
     VOVERE_ACTION(return unban_member(c.state, *a.argument);)},
    {"pins", {}, ArgRule::None, "", VOVERE_ACTION((void)a; return list_pins(c.state);)},
    {"pin",
     {},
     ArgRule::Text,
     "Usage: /pin <message-id-prefix>",
     VOVERE_ACTION(return pin_by_prefix(c.state, *a.argument);)},
    {"unpin",
     {},
     ArgRule::Text,
     "Usage: /unpin <message-id-prefix>",
     VOVERE_ACTION(return unpin_by_prefix(c.state, *a.argument);)},
    {"retention",
     {},
     ArgRule::Optional,
     "",
     VOVERE_ACTION(return a.argument ? set_retention(c.state, *a.argument)
                                     : show_retention(c.state);)},
    {"search", kFind, ArgRule::Text, "Usage: /search <query>", search},
    {"edit",
     {},
     ArgRule::PrefixText,
     "Usage: /edit <message-id-prefix> <new text>",
     VOVERE_ACTION(return edit_by_prefix(c.state, a.first, a.second);)},
    {"delete",
     {},
     ArgRule::Text,
     "Usage: /delete <message-id-prefix>",
     VOVERE_ACTION(return delete_by_prefix(c.state, *a.argument);)},
    {"react",
     {},
     ArgRule::PrefixText,
     "Usage: /react <message-id-prefix> <emoji>",
     VOVERE_ACTION(return react_by_prefix(c.state, a.first, a.second);)},
    {"unreact",
     {},
     ArgRule::PrefixText,
     "Usage: /unreact <message-id-prefix> <emoji>",
     VOVERE_ACTION(return unreact_by_prefix(c.state, a.first, a.second);)},
    {"diag", kDiagnostics, ArgRule::None, "", diagnostics},
    {"status", {}, ArgRule::None, "", status},
    {"help", kQuestion, ArgRule::None, "", help},
    {"downloads", {}, ArgRule::None, "", downloads},
    {"quit", {}, ArgRule::None, "", quit},
};

#undef VOVERE_ACTION

// Compares exactly, so the word has to be lowered already. The result points into the constant
// table and stays valid while the program runs; null means no row matched.
const CommandRow* find_row(std::string_view word) {
  for (const auto& row : kTable) {
    if (row.name == word) return &row;
    for (const auto alias : row.aliases)
      if (alias == word) return &row;
  }
  return nullptr;
}

}  // namespace

// Gives read access to the rows the interpreter itself runs, so a list built from them agrees with
// what is accepted.
std::span<const CommandRow> command_table() {
  return kTable;
}

// Reads a line without running it or touching the state. "/BAN ab12 spam" gives the word "ban",
// the argument "ab12 spam", first "ab12" and the reason "spam". A single leading slash is dropped
// and may be absent. args is empty both for an unknown word and for an argument that does not fit,
// so row has to be looked at first.
SlashLine read_slash_line(std::string_view line) {
  if (line.starts_with('/')) line.remove_prefix(1);
  SlashLine out;
  const auto split = split_first(line, ' ');
  out.word = unicode_lower(split ? split->first : line);
  if (split) {
    // Trailing blanks leave no argument: "/topic " reads like "/topic" and fails the Text rule.
    std::string argument(trim_unicode(split->second));
    if (!argument.empty()) out.argument = std::move(argument);
  }
  out.row = find_row(out.word);
  if (out.row) out.args = apply_rule(out.row->rule, out.argument);
  return out;
}

ActionResult run_slash_command(GuiState& state, std::string_view line, FrameHost* window) {
  const SlashLine read = read_slash_line(line);
  // The row is tested before args, because both are empty for an unknown word and the usage text
  // is read through the row.
  if (!read.row) return refuse(state, fmt::format("Unknown command: /{}", read.word));
  if (!read.args) return refuse(state, std::string(read.row->usage));
  SlashContext context{state, window};
  return read.row->action(context, *read.args);
}

}  // namespace vovere::gui
