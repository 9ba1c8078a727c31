// Profile metadata, connect, search and send-file, and the "not sent" answers of actions
// whose only effect is a command.
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_support.hpp"
#include "support/log_capture.hpp"

namespace vovere::gui::testing {
namespace {

namespace fs = std::filesystem;

// Runs actions on a fresh Cmd and checks them from three sides: the returned result, the text
// shown to the user and the commands posted for the node. Accepted input must post its command,
// while refused input must post none. The later tests steer the command queue itself: Cmd's first
// argument sets how many commands it takes, further ones wait in a backlog, and dropping
// commands_rx plays a stopped node. The send-file cases use real files made by their fixture.
TEST(ProfileAction, StoresTheParsedMapOrGivesTheUsage) {
  std::string thirty_three;
  for (int i = 0; i < 33; ++i) thirty_three += (i ? "," : "") + ("k" + std::to_string(i)) + "=v";
  struct Case {
    std::string text;
    std::optional<hub_rules::ProfileMetadata> stored;
  };
  // A repeated key keeps the last value, and a pair splits at its first =, so a=b=c stores b=c
  // under a. A trailing comma leaves an empty pair, which refuses the whole text. The last text
  // holds 33 keys, one more than the parser takes.
  const Case cases[] = {
      {"city=Oslo, lang = en", hub_rules::ProfileMetadata{{"city", "Oslo"}, {"lang", "en"}}},
      {"a=1,a=2", hub_rules::ProfileMetadata{{"a", "2"}}},
      {"a=b=c", hub_rules::ProfileMetadata{{"a", "b=c"}}},
      {"a=1,", std::nullopt},
      {"hello", std::nullopt},
      {thirty_three, std::nullopt},
  };
  for (const auto& c : cases) {
    Cmd f;
    const auto result = set_profile_metadata(*f.state, c.text);
    if (c.stored) {
      EXPECT_EQ(result, ActionResult::Accepted) << c.text;
      EXPECT_EQ(f.status(), "Profile metadata updated");
      EXPECT_EQ(f.last_notice(), "Profile metadata updated");
      EXPECT_EQ(f.node->identity_record(f.local())->metadata, c.stored);
      const auto published = f.commands_of<SupervisorCommand::PublishEvent>();
      ASSERT_EQ(published.size(), 1u);
      // A profile belongs to the identity and not to a hub, so the event goes out without one.
      EXPECT_FALSE(published[0].hub);
    } else {
      EXPECT_EQ(result, ActionResult::Refused) << c.text;
      EXPECT_EQ(f.status(), "Usage: /setprofile key=value[,key=value]");
      // The Cmd is new for this case, so a record here could only have come from the refused text.
      EXPECT_FALSE(f.node->identity_record(f.local()));
      EXPECT_TRUE(f.commands().empty());
    }
  }
}

TEST(ConnectAction, NumericAddressesOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;
  };
  // Without brackets the end of an IPv6 address cannot be told from a port, so 2001:db8::1:4000 is
  // refused. Host names are refused too, not looked up.
  const Case cases[] = {
      {"192.0.2.7:4000", "192.0.2.7:4000"},
      {"[2001:db8::1]:4000", "[2001:db8::1]:4000"},
      {"[2001:0db8:0::1]:4000", "[2001:db8::1]:4000"},
      {"example:4000", std::nullopt},
      {"192.0.2.7", std::nullopt},
      {"2001:db8::1:4000", std::nullopt},
  };
  for (const auto& c : cases) {
    Cmd f;
    const auto result = connect_to_address(*f.state, c.text);
    const auto posted = f.commands_of<SupervisorCommand::ConnectToAddress>();
    if (c.shown) {
      EXPECT_EQ(result, ActionResult::Accepted) << c.text;
      // Shows the parsed address in its short form: 2001:0db8:0::1 comes back as 2001:db8::1.
      EXPECT_EQ(f.last_notice(), "Connecting to " + *c.shown + "...");
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].addr.to_string(), *c.shown);
      EXPECT_FALSE(posted[0].peer);
      EXPECT_EQ(posted[0].flag, supervisor::command::kUserConnectFlag);
    } else {
      EXPECT_EQ(result, ActionResult::Refused) << c.text;
      EXPECT_EQ(f.status(), "Invalid address: invalid socket address syntax");
      EXPECT_TRUE(posted.empty());
    }
  }
}

TEST(SearchAction, ScopesNeedTheirSelectionAndABlankQueryClearsResults) {
  Cmd f;
  // A stale result, to see that even a refused blank search empties the list.
  f.state->search_results.push_back({});
  f.state->search_query = "   ";
  EXPECT_EQ(search_archive(*f.state), ActionResult::Refused);
  EXPECT_EQ(f.state->search_summary, "Enter a search query");
  EXPECT_TRUE(f.state->search_results.empty());
  const std::pair<std::uint8_t, std::string> refusals[] = {
      {0, "Select a channel to search the current channel"},
      {1, "Select a hub to search the current hub"},
  };
  f.state->search_query = " plans ";
  for (const auto& [scope, summary] : refusals) {
    f.state->search_scope = scope;
    EXPECT_EQ(search_archive(*f.state), ActionResult::Refused);
    EXPECT_EQ(f.state->search_summary, summary);
  }
  EXPECT_TRUE(f.commands().empty());
  EXPECT_EQ(f.status(), "Ready");
  // A value outside the known scopes searches everything, which needs no selection.
  f.state->search_scope = 7;
  EXPECT_EQ(search_archive(*f.state), ActionResult::Accepted);
  EXPECT_TRUE(f.state->search_running);
  EXPECT_EQ(f.state->search_summary, "Searching local archive...");
  const auto hub = f.make_hub("Team");
  f.state->search_scope = 0;
  EXPECT_EQ(search_archive(*f.state), ActionResult::Accepted);
  f.state->search_scope = 1;
  EXPECT_EQ(search_archive(*f.state), ActionResult::Accepted);  // posted while one runs
  // The blank and the unselected searches posted nothing, so the three here are everything,
  // channel and hub, in that order.
  const auto posted = f.commands_of<SupervisorCommand::SearchChannelArchive>();
  ASSERT_EQ(posted.size(), 3u);
  for (const auto& p : posted) {
    EXPECT_EQ(p.query, "plans");
    EXPECT_EQ(p.limit, 50u);
  }
  EXPECT_TRUE(std::holds_alternative<storage::ArchiveSearchScope::All>(posted[0].scope.value));
  const auto* channel = std::get_if<storage::ArchiveSearchScope::Channel>(&posted[1].scope.value);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->hub_id, hub);
  EXPECT_EQ(channel->channel_id, f.selected_channel_id());
  EXPECT_EQ(std::get<storage::ArchiveSearchScope::Hub>(posted[2].scope.value).hub_id, hub);
}

TEST(NotSent, ActionsWhoseOnlyEffectIsACommandSayWhenItWasNotTaken) {
  // Must exist as a regular file on the machine running the test, or /sendfile would stop at its
  // file check and not try to post.
  const char* regular = "/etc/hostname";
  struct Case {
    std::string line;
    std::string what;
    bool summary = false;
  };
  const Case cases[] = {
      {"/connect 192.0.2.7:4000", "Connect"},
      {"/join abcd-efgh", "Join"},
      {"/join 192.0.2.9:7|" + std::string(64, 'a') + "|00", "Join"},
      {"/search plans", "Search", true},
      {"/presence away", "Presence"},
      {std::string("/sendfile ") + regular, "File"},
  };
  for (const auto& c : cases) {
    for (const bool busy : {false, true}) {
      SCOPED_TRACE(c.line + (busy ? " busy" : " stopped"));
      Cmd f(1);
      f.make_hub("Team");
      f.state->search_scope = 2;
      if (busy) {
        // The queue holds one command; the rest go to the backlog until it reaches its limit,
        // after which a post is not taken. Nothing reads the queue meanwhile, so no room opens up
        // again.
        while (f.state->backlog_size() < GuiState::kBacklogLimit)
          (void)f.state->post(SupervisorCommand::LoadDirectMessages{});
      } else {
        f.commands_rx.reset();  // the node has stopped
      }
      f.state->status_text = "Ready";
      const std::size_t notices = f.notice_count();
      EXPECT_EQ(f.run(c.line), ActionResult::Refused);
      const std::string text =
          c.what + (busy ? " not sent: the node is busy" : " not sent: the node has stopped");
      EXPECT_EQ(c.summary ? f.state->search_summary : f.status(), text);
      // A notice such as "Connecting to ..." may appear only once the command is taken.
      EXPECT_EQ(f.notice_count(), notices);
      if (c.summary) {
        EXPECT_FALSE(f.state->search_running);
      }
    }
  }
}

// Commands waiting in the backlog neither hide a stopped node nor count as dropped.
TEST(NotSent, AStoppedNodeRefusesAtOnceWhileCommandsWaitInTheBacklog) {
  Cmd f(1);
  ASSERT_EQ(f.state->post(SupervisorCommand::LoadDirectMessages{}), PostOutcome::Sent);
  ASSERT_EQ(f.state->post(SupervisorCommand::LoadDirectCalls{}), PostOutcome::Queued);
  // One command sits in the queue and one in the backlog, which still has room. Going by that room
  // alone, a post would answer Queued for a node that can no longer read it.
  f.commands_rx.reset();  // the node has stopped
  f.state->status_text = "Ready";
  const std::size_t notices = f.notice_count();
  EXPECT_EQ(f.run("/connect 192.0.2.7:4000"), ActionResult::Refused);
  EXPECT_EQ(f.status(), "Connect not sent: the node has stopped");
  EXPECT_EQ(f.notice_count(), notices);
  EXPECT_EQ(f.state->post(SupervisorCommand::ListHubs{}), PostOutcome::NotTaken);
}

TEST(Backlog, CommandsItDeliversLaterAreNotCountedAsDropped) {
  vovere::testing::LogCapture logs("vovere::supervisor");
  Cmd f(2);
  std::vector<PostOutcome> outcomes;
  for (int i = 0; i < 6; ++i) outcomes.push_back(f.state->post(SupervisorCommand::ListHubs{}));
  EXPECT_EQ(outcomes, (std::vector<PostOutcome>{PostOutcome::Sent, PostOutcome::Sent,
                                                PostOutcome::Queued, PostOutcome::Queued,
                                                PostOutcome::Queued, PostOutcome::Queued}));
  std::size_t delivered = 0;
  // Each turn reads the queue and then refills it from the backlog, two at a time: 2, 4, then 6
  // delivered after three turns. The limit of four turns ends the loop if delivery stalls.
  for (int turn = 0; turn < 4 && delivered < 6; ++turn) {
    delivered += f.new_command_names().size();
    f.state->flush_backlog();
  }
  delivered += f.new_command_names().size();
  EXPECT_EQ(delivered, 6u);
  EXPECT_EQ(f.state->backlog_size(), 0u);
  EXPECT_EQ(f.state->command_tx.dropped(), 0u);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.find("command not queued"), std::string::npos);
}

class SendFile : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = f.make_hub("Team");
    root = f.dir.path / "files";
    fs::create_directories(root / "folder");
    std::ofstream(root / "note.txt") << "hello";
    fs::create_symlink(root / "note.txt", root / "link.txt");
    // The target is not made, so following this link fails as for a missing file.
    fs::create_symlink(root / "gone.txt", root / "dangling.txt");
    // Opening a pipe for reading waits for a writer, so the action has to look at the file type
    // first.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    std::ofstream(root / "big.bin").close();
    // One byte over 100 * 1024 * 1024, while limit.bin is exactly at it and must pass.
    fs::resize_file(root / "big.bin", 104'857'601);  // sparse: no space used
    std::ofstream(root / "limit.bin").close();
    fs::resize_file(root / "limit.bin", 104'857'600);
    f.clear_commands();
  }
  Cmd f;
  core::HubId hub{};
  fs::path root;
};

TEST_F(SendFile, OnlyARegularFileWithinTheLimitIsSent) {
  struct Case {
    std::string path;
    std::string status;
  };
  const std::string r = root.string();
  // Links are followed for type and size but keep their own name in the status. /dev/zero reports
  // no size and has no end, so a size check alone would let it through.
  const Case cases[] = {
      {r + "/note.txt", "Sending 'note.txt'"},
      {r + "/link.txt", "Sending 'link.txt'"},
      {r + "/limit.bin", "Sending 'limit.bin'"},
      {r + "/folder", "Path is not a file"},
      {r + "/folder/..", "Path is not a file"},
      {r + "/pipe", "Path is not a file"},
      {"/dev/zero", "Path is not a file"},
      {r + "/dangling.txt", "File error: No such file or directory"},
      {r + "/missing.txt", "File error: No such file or directory"},
      {r + "/big.bin", "File is larger than the 104857600-byte limit"},
  };
  for (const auto& c : cases) {
    f.clear_commands();
    const auto result = send_file(*f.state, c.path);
    EXPECT_EQ(f.status(), c.status) << c.path;
    const auto posted = f.commands_of<SupervisorCommand::SendAttachment>();
    if (c.status.starts_with("Sending")) {
      EXPECT_EQ(result, ActionResult::Accepted);
      ASSERT_EQ(posted.size(), 1u);
      // The path is posted as given, with links left unresolved.
      EXPECT_EQ(posted[0].path, c.path);
      EXPECT_EQ(posted[0].hub, hub);
      EXPECT_EQ(posted[0].channel, f.selected_channel_id());
    } else {
      EXPECT_EQ(result, ActionResult::Refused) << c.path;
      EXPECT_TRUE(posted.empty()) << c.path;
    }
  }
  f.state->selected_channel.reset();
  // The same file was sent above, so only the missing channel can refuse it.
  EXPECT_EQ(send_file(*f.state, r + "/note.txt"), ActionResult::Refused);
  EXPECT_EQ(f.status(), "Select a hub and channel first");
}

}  // namespace
}  // namespace vovere::gui::testing
