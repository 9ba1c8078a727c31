/*
 * Tests a set of independent helper routines: parsing bootstrap addresses, picking request files,
 * answering hub and event lookups, finding missing blob chunks, filtering relays and summarising
 * conversations. Several are step functions that the caller repeats until they return nothing,
 * with the position kept in an iterator or index owned by the caller. Tests that need hubs or
 * events use a node from the fixture, and those that need files work in a temporary directory.
 */
#include "supervisor/small_routines.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/node_fixture.hpp"
#include "storage/history_direct_messages.hpp"
#include "support/log_capture.hpp"

namespace vovere::supervisor {
namespace {

using app::testing::filled;
using app::testing::keys_from;
using vovere::testing::TempDir;

// The text must be valid: the parse result is dereferenced without a check.
core::SocketAddr addr(std::string_view text) { return *core::SocketAddr::parse(text); }

TEST(ParseBootstrapPeers, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> expected;
  };
  // Commas, semicolons and whitespace, including Unicode spaces such as U+3000 and U+00A0, all
  // separate, and runs of them produce no empty pieces. A list without any address is a success
  // with an empty result, not an error.
  const Case cases[] = {
      {"comma, blank and semicolon", "10.0.0.1:4000, [::1]:4001;10.0.0.2:4002",
       {"10.0.0.1:4000", "[::1]:4001", "10.0.0.2:4002"}},
      {"Unicode spaces and tabs", "10.0.0.1:1\u3000\t10.0.0.2:2\u00A010.0.0.3:3\u2028",
       {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}},
      {"repeats kept", "10.0.0.1:1,10.0.0.1:1", {"10.0.0.1:1", "10.0.0.1:1"}},
      {"only separators", " ,;\n, ", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_bootstrap_peers(c.text);
    ASSERT_TRUE(parsed) << parsed.error().full_text();
    std::vector<core::SocketAddr> expected;
    for (auto a : c.expected) expected.push_back(addr(a));
    EXPECT_EQ(*parsed, expected);
  }
}

// One bad piece rejects the whole list, even when valid addresses come before it. The error names
// the first bad piece: host.example:80 is reported and also-bad is not. 70000 exceeds the largest
// port, 65535, and ::1:5 lacks the brackets that set an IPv6 address apart from its port.
TEST(ParseBootstrapPeers, TheFirstBadPieceFailsTheList) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1:1, 10.0.0.2", "10.0.0.2"},
      {"::1:5;10.0.0.1:1", "::1:5"},
      {"10.0.0.1:1 host.example:80 also-bad", "host.example:80"},
      {"10.0.0.1:70000", "10.0.0.1:70000"},
  };
  for (const auto& [text, piece] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_bootstrap_peers(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, "invalid bootstrap peer address '" + piece + "'");
    EXPECT_FALSE(parsed.error().cause.empty());
  }
}

// The match is on the path's extension and is case-sensitive. A file named ".request" counts as a
// stem without an extension, and "x.y.request" has the extension after its last dot.
TEST(NextRequestFile, PicksOnlyTheExactExtension) {
  TempDir dir;
  for (const char* name : {"a.request", "x.y.request", ".request", "b.REQUEST", "c.request.tmp",
                           "request", "d.requests"})
    std::ofstream(dir.path / name) << "x";
  // The directory is found like a file: next_request_file looks at the name and not at the entry's
  // type, so the caller has to cope with a directory.
  std::filesystem::create_directory(dir.path / "sub.request");

  // The calls share this iterator and each continues where the last one stopped. Directory order
  // is unspecified, so the names are collected in a set.
  std::filesystem::directory_iterator entries(dir.path);
  std::set<std::string> found;
  while (auto path = next_request_file(entries)) found.insert(path->filename().string());
  EXPECT_EQ(found, (std::set<std::string>{"a.request", "sub.request", "x.y.request"}));
  // A finished iterator may be passed again and yields nothing.
  EXPECT_FALSE(next_request_file(entries));
}

class NodeRoutines : public app::testing::NodeTest {};

TEST_F(NodeRoutines, FrontierExchangeForHeldHubsOnly) {
  auto hub = node->create_hub("Garden");
  ASSERT_TRUE(hub) << hub.error();
  auto channel = node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel) << channel.error();

  // The node does not hold hub 0x42. It is skipped without an error or an empty message, so two
  // ids give one message.
  const std::vector<HubId> ids{filled(0x42), *hub};
  const auto messages = frontier_exchange_step(ids, *node);
  ASSERT_EQ(messages.size(), 1u);
  const auto* frontier = messages[0].get_if<net::PeerMessage::FrontierExchange>();
  ASSERT_NE(frontier, nullptr);
  EXPECT_EQ(frontier->hub_id, *hub);
  // The channel was created after the hub, so its event is the hub's single tip.
  EXPECT_EQ(frontier->tips, std::vector{channel->second.id()});

  // The hub sets of an ingest outcome serve as well.
  const core::KeyedSet<HubId> set{*hub, filled(0x43)};
  EXPECT_EQ(frontier_exchange_step(set, *node), messages);
}

TEST_F(NodeRoutines, RequestedEventsInRequestOrderUnknownSkipped) {
  auto hub = node->create_hub("Garden");
  ASSERT_TRUE(hub);
  auto channel = node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel);
  auto identity = node->announce_identity("alice", std::nullopt);
  ASSERT_TRUE(identity) << identity.error();

  // The channel event was created before the identity, yet the identity is asked for first. The
  // result therefore shows that request order wins over creation order.
  const std::vector<events::EventId> ids{identity->id(), events::EventId{filled(0x42)},
                                         channel->second.id()};
  EXPECT_EQ(requested_event_lookup_step(ids, *node),
            (std::vector<events::EventEnvelope>{*identity, channel->second}));

  // An unusable hubs area skips hub events; identity events are still served.
  app::NodeTestAccess::poison_hubs(*node);
  // Comes last because the node can no longer serve hub events from here on.
  EXPECT_EQ(requested_event_lookup_step(ids, *node), std::vector<events::EventEnvelope>{*identity});
}

TEST(BlobChunkWarning, NextMissingChunkAndUnreadableChunks) {
  TempDir dir;
  auto store = storage::open_blob_store(dir.path);
  ASSERT_TRUE(store);
  // Four chunks: 0 and 3 are stored, 1 is absent and 2 cannot be inspected.
  std::vector<core::Id32> hashes{filled(0x10), filled(0x20), filled(0x30), filled(0x40)};
  ASSERT_TRUE(storage::blob_store_put(store->root, hashes[0], core::Bytes(4, 1)));
  ASSERT_TRUE(storage::blob_store_put(store->root, hashes[3], core::Bytes(4, 1)));
  // The store cannot tell about chunk 2: its folder is a symbolic link to itself.
  const auto loop = storage::blob_store_path(store->root, hashes[2]).parent_path();
  // The link's target is its own name, so resolving it ends in an error instead of a plain "not
  // found". The folder must not exist yet, or creating the link would throw.
  std::filesystem::create_directory_symlink(loop.filename(), loop);

  struct Case {
    std::size_t from;
    std::optional<std::size_t> missing;
    bool warns;
  };
  // Starting at 0 finds chunk 1 absent, which is normal and logs nothing. Starting at 2 meets the
  // unreadable chunk, which is logged and also returned as missing. Starting at 3 finds a stored
  // chunk and reaches the end, and 9 lies past the end: both give no result.
  const Case cases[] = {{0, 1, false}, {2, 2, true}, {3, std::nullopt, false}, {9, std::nullopt, false}};
  const core::Id32 blob = filled(0xB1);
  for (bool relayed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "relayed " << relayed << " from " << c.from);
      // Created anew for each case, so the line count covers a single call.
      vovere::testing::LogCapture log("vovere::supervisor");
      const auto missing = relayed ? relayed_blob_chunk_warning(hashes, blob, *store, c.from)
                                   : blob_chunk_warning(hashes, blob, *store, c.from);
      EXPECT_EQ(missing, c.missing);
      const auto lines = log.lines();
      ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
      if (c.warns) {
        const std::string prefix = relayed ? "warning failed to inspect local relayed blob chunk"
                                           : "warning failed to inspect local blob chunk";
        // Compares the beginning only, because the text after "error=" comes from the system and
        // can vary.
        EXPECT_TRUE(lines[0].starts_with(prefix + " blob=" + core::to_hex(blob) + " chunk=2 error="))
            << lines[0];
      }
    }
  }
}

// Candidate 9 is the target itself, 2 is abusive, 5 is not connected and 3 already carries four
// routes, so all four are passed over. Relay 4, with three routes, is still offered, which puts
// the cut-off at four.
TEST(RelayCandidateFilterStep, Table) {
  const PeerId target = filled(9);
  const events::PeerIdSet connected{filled(1), filled(2), filled(3), filled(4), filled(9)};
  const events::PeerIdSet abusive{filled(2)};
  // Relay 3 carries four routes, relay 4 three.
  const std::vector<PeerId> routes{filled(3), filled(3), filled(4), filled(3), filled(4),
                                   filled(3), filled(4)};
  const RelayCandidateState state{connected, abusive, routes};
  const std::vector<PeerId> candidates{filled(9), filled(2), filled(5), filled(3), filled(1),
                                       filled(4)};
  // The step moves this index past the candidate it returns and past those it skips, so the next
  // call resumes there. At the end it equals the list's size.
  std::size_t next = 0;
  std::vector<PeerId> offered;
  while (auto c = relay_candidate_filter_step(candidates, next, target, state)) offered.push_back(*c);
  EXPECT_EQ(offered, (std::vector<PeerId>{filled(1), filled(4)}));
  EXPECT_EQ(next, candidates.size());
}

TEST(DmConversationSummaryStep, LastMessageGivesTimeAndPreview) {
  auto message = [](std::string text, std::uint64_t at) {
    storage::DirectMessageEvent m;
    m.text = std::move(text);
    m.timestamp = at;
    return m;
  };
  // Peer 3 tells the two fallbacks apart: its last message is empty, so the preview is the
  // placeholder, but the time is still that message's 30 and not 0. The step does not go back to
  // the earlier "hi".
  std::map<PeerId, std::vector<storage::DirectMessageEvent>> cache{
      {filled(1), {}},
      {filled(2), {message("hi", 10), message("later", 20)}},
      {filled(3), {message("hi", 10), message("", 30)}},
  };
  EXPECT_EQ(dm_conversation_summary_step(cache),
            (std::vector<ConversationSummary>{{filled(1), 0, "No messages yet"},
                                              {filled(2), 20, "later"},
                                              {filled(3), 30, "No messages yet"}}));
}

TEST(SumMapCounts, AddsEveryChannelsList) {
  // Adds up list lengths, not keys: 3 + 0 + 1 = 4.
  std::map<int, std::vector<int>> cache{{1, {1, 2, 3}}, {2, {}}, {3, {4}}};
  EXPECT_EQ(sum_map_counts(cache), 4u);
  EXPECT_EQ(sum_map_counts(std::map<int, std::vector<int>>{}), 0u);
}

}  // namespace
}  // namespace vovere::supervisor
