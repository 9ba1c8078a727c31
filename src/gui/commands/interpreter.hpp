#pragma once
// The slash commands typed in the composer: one fixed table of names, aliases, argument rules,
// usage texts and actions, and the line reader in front of it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/commands/action_result.hpp"

namespace vovere::gui {

class GuiState;
class FrameHost;

enum class ArgRule : std::uint8_t {
  None,        // any argument is ignored
  Text,        // required, passed whole
  Optional,    // with or without
  TwoWords,    // split at the first space, both trimmed and non-empty
  ThreeWords,  // split at the first two spaces, all trimmed and non-empty
  PrefixText,  // first part as typed, trimmed rest non-empty
  PeerReason,  // first part non-empty, the trimmed rest or no reason
};

// What an argument rule gives the action.
struct CommandArgs {
  std::optional<std::string> argument;  // trimmed; absent when missing or empty
  std::string first;
  std::string second;
  std::string third;
  std::optional<std::string> reason;
  bool operator==(const CommandArgs&) const = default;
};

struct SlashContext {
  GuiState& state;
  FrameHost* window;  // none without a window
};

using CommandAction = ActionResult (*)(SlashContext& context, const CommandArgs& args);

struct CommandRow {
  std::string_view name;
  std::span<const std::string_view> aliases;
  ArgRule rule;
  std::string_view usage;  // empty for commands without one
  CommandAction action;
};

// The table, in the help text's order.
std::span<const CommandRow> command_table();

// A line read against the table.
struct SlashLine {
  std::string word;                     // lower-cased command word
  std::optional<std::string> argument;  // trimmed, absent when missing or empty
  const CommandRow* row = nullptr;      // none: unknown command
  std::optional<CommandArgs> args;      // none: the row's rule is not met
};
SlashLine read_slash_line(std::string_view line);

// Runs one typed line (trimmed, beginning with "/"). `window` closes on "/quit".
ActionResult run_slash_command(GuiState& state, std::string_view line, FrameHost* window = nullptr);

inline constexpr std::string_view kHelpText =
    "Commands: /whoami, /setname <name>, /setprofile <k=v[,k=v...]>, /identities, "
    "/revokeidentity, /createhub <name>, /createchannel <name>, /voicechannel <name>, "
    "/renamechannel <name>, /topic <text>, /deletechannel, /connect <addr>, /join <code>, "
    "/invite, /peers, /dm [peer], /call [peer], /hangup, /sendfile <path>, /presence "
    "<online|idle|dnd|offline> [text], /invites, /revokeinvite <invite>, /leavehub, /roles, "
    "/rolecreate <name> <preset>, /roleupdate <role> <preset>, /roledelete <role>, /grantrole "
    "<peer> <role>, /revokerole <peer> <role>, /overwrites, /overwrite <role> <allow> <deny>, "
    "/members, /bans, /ban <peer> [reason], /kick <peer>, /unban <peer>, /pins, /pin <id>, "
    "/unpin <id>, /retention [off|days:<n>[,messages:<n>]|messages:<n>], /search <query>, "
    "/edit <id> <text>, /delete <id>, /react <id> <emoji>, /unreact <id> <emoji>, /diag, "
    "/status, /quit";

}  // namespace vovere::gui
