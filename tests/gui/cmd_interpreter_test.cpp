// The slash-command interpreter: every name and alias reaches its action, the argument rules
// give their usage texts, and the inline commands answer with their texts.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_support.hpp"

namespace vovere::gui::testing {
namespace {

// One command line with the results to check. An unset field is skipped, so a row with just a line
// and a setup would check nothing. The rows use designated initializers, which must follow the
// order of declaration; moving a field here breaks rows that set several.
struct Row {
  std::string line;
  std::vector<std::string> setup = {};
  std::optional<std::string> status = {};
  std::optional<std::string> notice = {};   // among the notices the line added
  std::optional<std::string> command = {};  // among the commands the line posted
  std::function<bool(const GuiState&)> field = {};
};

// Runs one row in a new Cmd with its own hub, so rows cannot affect each other and may stand in
// any order.
void check(const Row& row) {
  SCOPED_TRACE(row.line);
  Cmd f;
  f.make_hub("Team");
  for (const auto& line : row.setup) f.run(line);
  // Commands are cleared and notices counted after the setup lines, so that what the setup
  // produced cannot satisfy the row.
  f.clear_commands();
  const std::size_t before = f.notice_count();
  // Replaces the status left by making the hub or by the setup; an expected status must therefore
  // come from the line itself.
  f.state->status_text = "Ready";
  f.run(row.line);
  if (row.status) {
    EXPECT_EQ(f.status(), *row.status);
  }
  if (row.notice) {
    // The notice may be any of those added, since a command can add several. On failure the
    // message shows the last one added, or "(none)".
    const auto added = f.notices_since(before);
    EXPECT_NE(std::find(added.begin(), added.end(), *row.notice), added.end())
        << (added.empty() ? std::string("(none)") : added.back());
  }
  if (row.command) {
    const auto names = f.new_command_names();
    EXPECT_NE(std::find(names.begin(), names.end(), *row.command), names.end());
  }
  if (row.field) {
    EXPECT_TRUE(row.field(*f.state));
  }
}

TEST(Interpreter, EveryNameAndAliasReachesItsAction) {
  const std::string team_notice_prefix;
  // Most rows pick the cheapest visible result that shows the right action was reached, often a
  // failed lookup such as "/pin zz". Command names ignore case but arguments keep theirs: "/SEARCH
  // AbC" searches for "AbC". Folding goes beyond ASCII, so "/ÉDIT" is reported as "/édit". A tab
  // does not end the name, and both "/" and "/ x" have an empty one. "/rolecreate mod admin extra"
  // fails because "admin extra" is read as one preset.
  const std::vector<Row> rows = {
      {.line = "/setname Ann", .status = "Display name updated to 'Ann'"},
      {.line = "/setprofile city=Oslo", .status = "Profile metadata updated"},
      {.line = "/identities", .notice = "No known identities"},
      {.line = "/identities", .setup = {"/setname Ann"}, .notice = "Known identities: 1"},
      {.line = "/revokeidentity",
       .status = "This revokes your identity for good. Type /revokeidentity confirm to go ahead."},
      {.line = "/createhub Other", .status = "Created Other"},
      {.line = "/newhub Other", .status = "Created Other"},
      {.line = "/createchannel dev", .notice = "Channel #dev created (text)"},
      {.line = "/newch dev", .notice = "Channel #dev created (text)"},
      {.line = "/voicechannel talk", .notice = "Channel #talk created (voice)"},
      {.line = "/vc talk", .notice = "Channel #talk created (voice)"},
      {.line = "/renamechannel main", .status = "Channel renamed to 'main'"},
      {.line = "/topic Plans", .status = "Channel topic updated"},
      {.line = "/deletechannel", .status = "Deleted channel 'general'"},
      {.line = "/connect 192.0.2.7:4000",
       .notice = "Connecting to 192.0.2.7:4000...",
       .command = "ConnectToAddress"},
      {.line = "/c 192.0.2.7:4000", .command = "ConnectToAddress"},
      {.line = "/join abcd-efgh",
       .status = "Looking for invite ABCD-EFGH...",
       .command = "JoinWithInviteCode"},
      {.line = "/j ABCDEFGH", .command = "JoinWithInviteCode"},
      {.line = "/JOIN AbC", .status = std::string(kLegacyShapeError)},
      {.line = "/invite",
       .notice = "Invite ready. Give the other person the code.",
       .command = "StartInviteSignaling"},
      {.line = "/inv", .field = [](const GuiState& s) { return s.invite_code.has_value(); }},
      {.line = "/peers", .notice = "No connected peers"},
      {.line = "/p", .notice = "No connected peers"},
      {.line = "/dm",
       .field = [](const GuiState& s) { return s.sidebar_tab == SidebarTab::Messages; }},
      {.line = "/dm ann", .status = "Peer not found"},
      {.line = "/call ann", .status = "Peer not found"},
      {.line = "/hangup", .status = "No active call"},
      {.line = "/sendfile /nonexistent/x.txt", .status = "File error: No such file or directory"},
      {.line = "/file /nonexistent/x.txt", .status = "File error: No such file or directory"},
      {.line = "/presence away", .status = "Presence set to Idle", .command = "SetPresence"},
      {.line = "/presence DND In a meeting",
       .status = "Presence set to DoNotDisturb (In a meeting)"},
      {.line = "/invites", .notice = "Current hub has no active invites"},
      {.line = "/revokeinvite 00", .status = "Invite not found in current hub"},
      {.line = "/leavehub",
       .status = "Leave failed: state error: permission denied: hub owner cannot leave without "
                 "ownership transfer"},
      {.line = "/roles", .notice = "Roles in hub: 1"},
      {.line = "/rolecreate mod moderator", .status = "Created role 'mod'"},
      {.line = "/rolecreate mod admin extra", .status = std::string(kUnknownPermissionSpec)},
      {.line = "/roleupdate everyone viewer", .status = "Updated 'everyone'"},
      {.line = "/roledelete nosuch", .status = "Role not found in current hub"},
      {.line = "/grantrole zz everyone", .status = "Member not found in current hub"},
      {.line = "/revokerole zz everyone", .status = "Member not found in current hub"},
      {.line = "/overwrites", .notice = "Channel #general has no permission overwrites"},
      {.line = "/overwrite everyone view send", .status = "Overwrite updated for 'everyone'"},
      {.line = "/members", .notice = "Members in hub: 1"},
      {.line = "/bans", .notice = "Current hub has no bans"},
      {.line = "/ban zz", .status = "Member not found in current hub"},
      {.line = "/kick zz", .status = "Member not found in current hub"},
      {.line = "/unban zz", .status = "Banned peer not found in current hub"},
      {.line = "/pins", .notice = "Channel #general has no pinned messages"},
      {.line = "/pin zz", .status = "Message not found in current channel"},
      {.line = "/unpin zz", .status = "Message not found in current channel"},
      {.line = "/retention", .notice = "Retention policy: off"},
      {.line = "/retention days:7", .status = "Retention set to days:7"},
      {.line = "/search hello",
       .command = "SearchChannelArchive",
       .field =
           [](const GuiState& s) { return s.show_search_window && s.search_query == "hello"; }},
      {.line = "/find hello", .command = "SearchChannelArchive"},
      {.line = "/SEARCH AbC", .field = [](const GuiState& s) { return s.search_query == "AbC"; }},
      {.line = "/edit zz new text", .status = "Message not found in current channel"},
      {.line = "/delete zz", .status = "Message not found in current channel"},
      {.line = "/react zz +1", .status = "Message not found in current channel"},
      {.line = "/unreact zz +1", .status = "Message not found in current channel"},
      {.line = "/diag", .field = [](const GuiState& s) { return s.show_diagnostics; }},
      {.line = "/diagnostics", .field = [](const GuiState& s) { return s.show_diagnostics; }},
      {.line = "/status", .notice = "Hubs: 1, Peers: 0, Channel messages cached: 0"},
      {.line = "/help", .notice = std::string(kHelpText)},
      {.line = "/?", .notice = std::string(kHelpText)},
      {.line = "/HELP", .notice = std::string(kHelpText)},
      {.line = "/Help me", .notice = std::string(kHelpText)},
      {.line = "/downloads",
       .field = [](const GuiState& s) { return s.sidebar_tab == SidebarTab::Downloads; }},
      {.line = "/whoami",
       .field =
           [](const GuiState& s) {
             // The text holds the short id, which is known only once the state exists, so it is
             // built here and not given as a fixed notice.
             return s.activity_log.back().text ==
                    "Identity " + s.own_short_id + " has not been announced yet";
           }},
      {.line = "/whoami",
       .setup = {"/setname Ann"},
       .field =
           [](const GuiState& s) {
             // The setup line is what gives the identity a record; without it the answer is the
             // "not been announced" text of the row above.
             return s.activity_log.back().text ==
                    "Identity " + s.own_short_id + " display=Ann devices=1 status=active";
           }},
      {.line = "/quit", .status = "There is no window to close"},
      {.line = "/", .status = "Unknown command: /"},
      {.line = "/ x", .status = "Unknown command: /"},
      {.line = "/hel", .status = "Unknown command: /hel"},
      {.line = "/he\tlp", .status = "Unknown command: /he\tlp"},
      {.line = "/ÉDIT x", .status = "Unknown command: /édit"},
  };
  for (const auto& row : rows) check(row);
}

// Each line has to stop at its argument rule: it is refused, shows exactly the usage text and
// posts nothing. A hub is made for each line so that a missing hub cannot be the reason for the
// refusal.
TEST(Interpreter, EachArgumentRuleGivesItsUsageText) {
  // Five commands appear twice to reach the same text in different ways. "/j    " shows that
  // spaces are no argument, "/presence sleeping" that an unknown status word counts as misuse, and
  // the doubled space in "/overwrite everyone  view send" leaves an argument empty. "/call" gets
  // its usage text because no peer is remembered yet.
  const std::pair<std::string, std::string> rows[] = {
      {"/setname", "Usage: /setname <display-name>"},
      {"/setprofile", "Usage: /setprofile key=value[,key=value]"},
      {"/createhub", "Usage: /createhub <name>"},
      {"/createchannel", "Usage: /createchannel <name>"},
      {"/voicechannel", "Usage: /voicechannel <name>"},
      {"/renamechannel", "Usage: /renamechannel <name>"},
      {"/topic", "Usage: /topic <text>"},
      {"/connect", "Usage: /connect <host:port>"},
      {"/join", "Usage: /join <invite_code_or_link>"},
      {"/j    ", "Usage: /join <invite_code_or_link>"},
      {"/call", "Usage: /call <peer>"},
      {"/sendfile", "Usage: /sendfile <path>"},
      {"/presence", "Usage: /presence <online|idle|dnd|offline> [text]"},
      {"/presence sleeping", "Usage: /presence <online|idle|dnd|offline> [text]"},
      {"/revokeinvite", "Usage: /revokeinvite <invite-id-prefix>"},
      {"/rolecreate", "Usage: /rolecreate <name> <preset>"},
      {"/rolecreate mod", "Usage: /rolecreate <name> <preset>"},
      {"/roleupdate everyone", "Usage: /roleupdate <role-id-prefix|name> <preset>"},
      {"/roledelete", "Usage: /roledelete <role-id-prefix|name>"},
      {"/grantrole 00", "Usage: /grantrole <peer-id-prefix> <role-id-prefix|name>"},
      {"/revokerole", "Usage: /revokerole <peer-id-prefix> <role-id-prefix|name>"},
      {"/overwrite everyone view", "Usage: /overwrite <role-id-prefix|name> <allow> <deny>"},
      {"/overwrite everyone  view send", "Usage: /overwrite <role-id-prefix|name> <allow> <deny>"},
      {"/ban", "Usage: /ban <peer-id-prefix> [reason]"},
      {"/kick", "Usage: /kick <peer-id-prefix>"},
      {"/unban", "Usage: /unban <peer-id-prefix>"},
      {"/pin", "Usage: /pin <message-id-prefix>"},
      {"/unpin", "Usage: /unpin <message-id-prefix>"},
      {"/search", "Usage: /search <query>"},
      {"/edit", "Usage: /edit <message-id-prefix> <new text>"},
      {"/edit 0a", "Usage: /edit <message-id-prefix> <new text>"},
      {"/delete", "Usage: /delete <message-id-prefix>"},
      {"/react 0a", "Usage: /react <message-id-prefix> <emoji>"},
      {"/unreact", "Usage: /unreact <message-id-prefix> <emoji>"},
  };
  std::set<std::string> seen;
  for (const auto& [line, usage] : rows) {
    Cmd f;
    f.make_hub("Team");
    f.clear_commands();
    EXPECT_EQ(f.run(line), ActionResult::Refused) << line;
    EXPECT_EQ(f.status(), usage) << line;
    EXPECT_TRUE(f.new_command_names().empty()) << line;
    seen.insert(usage);
  }
  // There are 34 lines and five repeat a text, which leaves 29 different ones.
  EXPECT_EQ(seen.size(), 29u);
  std::size_t with_usage = 0;
  // Counts the table rows that have a usage text. The same 29 here ties the list above to the
  // table: a new command with a usage text makes this fail until it gets a line of its own.
  for (const auto& row : command_table()) with_usage += !row.usage.empty();
  EXPECT_EQ(with_usage, 29u);
}

// Tests the parser alone, with no node or state behind it.
TEST(Interpreter, ArgumentRulesSplitAtSpacesOnly) {
  struct Case {
    std::string line;
    std::string first, second, third;
    std::optional<std::string> reason = {};
  };
  // The last argument takes the rest of the line: "view a b c" gives the second argument "view"
  // and the third "a b c". Rest text is trimmed at its ends but keeps inner spaces, as in "new
  // text". The prefix "0A" keeps its capital. A ban reason of nothing but spaces is absent, not
  // empty.
  const Case cases[] = {
      {"/rolecreate mod admin extra", "mod", "admin extra", ""},
      {"/overwrite mod view send,pin", "mod", "view", "send,pin"},
      {"/overwrite mod view a b c", "mod", "view", "a b c"},
      {"/ban 0a", "0a", "", "", std::nullopt},
      {"/ban 0a    ", "0a", "", "", std::nullopt},
      {"/ban 0a bad manners ", "0a", "", "", "bad manners"},
      {"/edit 0A  new  text ", "0A", "new  text", ""},
      {"/grantrole\tx", "", "", ""},
  };
  for (const auto& c : cases) {
    const SlashLine read = read_slash_line(c.line);
    // An empty first argument marks the case in which no command may be found: "/grantrole\tx" is
    // one unknown word.
    if (c.first.empty()) {
      EXPECT_FALSE(read.row) << c.line;  // a tab stays inside the word
      continue;
    }
    // Must be an ASSERT, because the lines below dereference args.
    ASSERT_TRUE(read.args) << c.line;
    EXPECT_EQ(read.args->first, c.first) << c.line;
    EXPECT_EQ(read.args->second, c.second) << c.line;
    EXPECT_EQ(read.args->third, c.third) << c.line;
    EXPECT_EQ(read.args->reason, c.reason) << c.line;
  }
  // Forty-nine commands and eleven aliases, and /quit beside them.
  std::size_t names = 0;
  // Each row counts once for its name and once for each alias: 50 rows with 11 aliases make 61.
  // The numbers are fixed so that adding a command or an alias fails here, a reminder to extend
  // the handwritten rows of the first test as well.
  for (const auto& row : command_table()) names += 1 + row.aliases.size();
  EXPECT_EQ(command_table().size(), 50u);
  EXPECT_EQ(names, 61u);
}

TEST(Interpreter, DmTwiceReturnsToHubsOrMessagesAndGoesOnFromElsewhere) {
  // Each entry is the starting tab, then the tab after the first /dm and after the second. From
  // Calls or Downloads the second /dm leads to Hubs and not back to where it started.
  const std::pair<SidebarTab, std::pair<SidebarTab, SidebarTab>> cases[] = {
      {SidebarTab::Hubs, {SidebarTab::Messages, SidebarTab::Hubs}},
      {SidebarTab::Messages, {SidebarTab::Hubs, SidebarTab::Messages}},
      {SidebarTab::Calls, {SidebarTab::Messages, SidebarTab::Hubs}},
      {SidebarTab::Downloads, {SidebarTab::Messages, SidebarTab::Hubs}},
  };
  for (const auto& [start, after] : cases) {
    Cmd f;
    f.state->sidebar_tab = start;
    f.state->focus_composer = false;
    f.run("/dm");
    EXPECT_EQ(f.state->sidebar_tab, after.first);
    // The focus goes to the composer just when /dm lands on Messages; the false set above makes
    // that visible.
    EXPECT_EQ(f.state->focus_composer, after.first == SidebarTab::Messages);
    f.run("/dm");
    EXPECT_EQ(f.state->sidebar_tab, after.second);
  }
}

// A name is matched exactly first and as a prefix second, and each step needs a single hit. An
// ambiguous or unknown name must leave the selected peer as it was.
TEST(Interpreter, PeersByNameNeedAnOnlyExactOrAnOnlyPrefixMatch) {
  Cmd f;
  const PeerId ann = filled(0x31), anna = filled(0x32), ann2 = filled(0x33);
  f.state->peer_list.push_back({"ann", ann});
  f.state->peer_list.push_back({"anna", anna});
  f.state->peer_list.push_back({"a-very-long-peer-name-\xc3\xa9\xc3\xa9", filled(0x34)});

  // "ann" is also a prefix of "anna", but the exact match wins, so this is not ambiguous.
  f.run("/dm ann");
  EXPECT_EQ(f.state->selected_direct_peer, ann);
  EXPECT_EQ(f.last_notice(), "DM with ann");
  f.run("/dm anna");
  EXPECT_EQ(f.state->selected_direct_peer, anna);
  // "an" is no exact name and starts two of them, so the selection stays on anna. "Ann" below
  // finds nobody, because peer names are compared with their case.
  f.run("/dm an");
  EXPECT_EQ(f.status(), "More than one peer matches 'an'; type more of the name");
  EXPECT_EQ(f.state->selected_direct_peer, anna);
  f.run("/dm Ann");
  EXPECT_EQ(f.status(), "Peer not found");

  f.run("/peers");
  // Takes the last three notices, one per peer. The list cuts a name after 16 characters, so the
  // long one ends at "peer"; the DM notice below cuts it after 8, giving "a-very-l".
  const auto rows = f.notices_since(f.notice_count() - 3);
  EXPECT_EQ(rows, (std::vector<std::string>{"  * ann", "  * anna", "  * a-very-long-peer"}));
  f.run("/dm a-very");
  EXPECT_EQ(f.last_notice(), "DM with a-very-l");

  // A second "ann": the exact name no longer picks one.
  f.state->peer_list.push_back({"ann", ann2});
  // Emptied first, so that the check below shows an ambiguous name selects nobody.
  f.state->selected_direct_peer.reset();
  f.run("/dm ann");
  EXPECT_EQ(f.status(), "More than one peer matches 'ann'; type more of the name");
  EXPECT_FALSE(f.state->selected_direct_peer);
  f.clear_commands();
  // Calling uses the same rule, and here a wrong guess would ring a stranger, so no JoinVoice may
  // be posted.
  f.run("/call ann");
  EXPECT_EQ(f.status(), "More than one peer matches 'ann'; type more of the name");
  EXPECT_TRUE(f.commands_of<SupervisorCommand::JoinVoice>().empty());
}

TEST(Interpreter, CallDialsTheNamedOrRememberedPeer) {
  Cmd f;
  const PeerId ann = filled(0x31), bob = filled(0x32);
  f.state->peer_list.push_back({"ann", ann});
  f.run("/call ann");
  ASSERT_TRUE(f.state->call_target);
  EXPECT_EQ(f.state->direct_call_peer, ann);
  f.run("/hangup");
  EXPECT_FALSE(f.state->call_target);
  // Cleared by hand so that the bare /call has to take its peer from the selected direct message.
  f.state->direct_call_peer.reset();
  f.state->selected_direct_peer = bob;
  f.run("/call");
  ASSERT_TRUE(f.state->call_target);
  EXPECT_EQ(f.state->direct_call_peer, bob);
}

TEST(Interpreter, QuitClosesTheWindowItRunsIn) {
  Cmd f;
  RecordingHost host;
  // The window is reached through the host passed with the line. The same command without a host
  // has nothing to close and is refused.
  EXPECT_EQ(f.run("/quit", &host), ActionResult::Accepted);
  EXPECT_EQ(host.closes, 1);
  EXPECT_EQ(f.run("/quit"), ActionResult::Refused);
  EXPECT_EQ(f.status(), "There is no window to close");
}

TEST(Interpreter, RevokeIdentityNeedsConfirmAndThenPublishes) {
  Cmd f;
  // Naming the identity gives the node a record for it, which the checks below dereference. The
  // clear that follows removes what this step posted, so the single event counted later is the
  // revocation.
  f.run("/setname Ann");
  f.clear_commands();
  EXPECT_EQ(f.run("/revokeidentity"), ActionResult::Refused);
  // The warning alone must change nothing: the record is still active and no command has gone out.
  EXPECT_FALSE(f.node->identity_record(f.local())->is_revoked());
  EXPECT_TRUE(f.commands().empty());
  EXPECT_EQ(f.run("/revokeidentity confirm"), ActionResult::Accepted);
  EXPECT_EQ(f.status(), "Local identity revoked");
  EXPECT_EQ(f.last_notice(), "Local identity revoked");
  EXPECT_TRUE(f.node->identity_record(f.local())->is_revoked());
  const auto published = f.commands_of<SupervisorCommand::PublishEvent>();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].event.event_type, events::EventType::IdentityRevoke);
  // The identity belongs to no hub, so its event is published without one.
  EXPECT_FALSE(published[0].hub);
  // The name and the device count stay in the record; just the status turns to "revoked".
  f.run("/whoami");
  EXPECT_EQ(f.last_notice(),
            "Identity " + f.state->own_short_id + " display=Ann devices=1 status=revoked");
}

TEST(Interpreter, PresencePostsTheStatusAndItsText) {
  struct Case {
    std::string line;
    net::PresenceStatus status;
    std::optional<std::string> text;
    std::string shown;
  };
  // Several words lead to one status: "away" gives Idle, and both "DND" and "busy" give
  // DoNotDisturb. The rest of the line is the text, trimmed, so "busy  lunch " sends "lunch".
  // Spaces alone send no text, and the shown status then has no parentheses.
  const Case cases[] = {
      {"/presence away", net::PresenceStatus::Idle, std::nullopt, "Presence set to Idle"},
      {"/presence DND In a meeting", net::PresenceStatus::DoNotDisturb, "In a meeting",
       "Presence set to DoNotDisturb (In a meeting)"},
      {"/presence offline   ", net::PresenceStatus::Offline, std::nullopt,
       "Presence set to Offline"},
      {"/presence busy  lunch ", net::PresenceStatus::DoNotDisturb, "lunch",
       "Presence set to DoNotDisturb (lunch)"},
  };
  for (const auto& c : cases) {
    // No hub is made here, since presence does not depend on one.
    Cmd f;
    f.run(c.line);
    EXPECT_EQ(f.status(), c.shown);
    const auto posted = f.commands_of<SupervisorCommand::SetPresence>();
    ASSERT_EQ(posted.size(), 1u) << c.line;
    EXPECT_EQ(posted[0].status, c.status);
    EXPECT_EQ(posted[0].status_text, c.text);
  }
}

}  // namespace
}  // namespace vovere::gui::testing
