// The relayed-payload and attachment handlers' checks with a real Node.
#include <asio.hpp>
#include <gtest/gtest.h>

#include "crypto/channel_ratchet.hpp"
#include "crypto/identity.hpp"
#include "net/relay/blob_download.hpp"
#include "peer/relayed_payload.hpp"
#include "relays/blob.hpp"
#include "storage/archive.hpp"
#include "storage/blob_store.hpp"
#include "storage/db.hpp"
#include "storage/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/relay_deps_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::relays {
namespace {

// Runs the relay and attachment handlers against a real node kept in a temporary directory, after
// two groups of checks on plain functions. Handlers run to their end on a private io_context, and
// the tests then look at what is left behind: events, supervisor commands, messages on registered
// links, log lines, files and the shared supervisor state. Time is a variable that a test moves by
// hand before it calls the download tick. For downloads the node also stands in for the sending
// peer: its own link receives the chunk requests, and a second store supplies the answers.
constexpr std::uint64_t kNow = 1'700'000'000'000;

core::Id32 id(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// The seed is one repeated byte, so the same byte gives the same identity again and another byte
// gives another peer.
crypto::IdentityKeys keys_from(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

// The parse result is dereferenced unchecked, so pass literals that are known to parse.
core::SocketAddr addr(std::string_view text) { return *core::SocketAddr::parse(text); }

TEST(RelayedHolePunch, AtMostTheFirstEightAddressesAreDialledAndUnusableOnesSkipped) {
  std::vector<core::SocketAddr> many;
  for (int i = 0; i < 1000; ++i) many.push_back(addr("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":7000"));
  EXPECT_EQ(hole_punch_dial_targets(many, {}, {}).size(), 8u);

  const auto own = addr("192.0.2.1:7000");
  const auto listen = addr("0.0.0.0:7000");
  struct Case {
    const char* address;
    bool dialled;
  };
  // The refused ones are unspecified, multicast or broadcast addresses, port 0, and the node's own
  // address. The last two rows show that sharing the listen port does no harm and that IPv6 is
  // accepted.
  const Case cases[] = {
      {"0.0.0.0:7000", false},       {"[::]:7000", false},         {"224.0.0.1:7000", false},
      {"[ff02::1]:7000", false},     {"255.255.255.255:7000", false}, {"10.0.0.1:0", false},
      {"192.0.2.1:7000", false},     {"10.0.0.9:7000", true},       {"[2001:db8::1]:7000", true},
  };
  for (const auto& c : cases) {
    auto got = hole_punch_dial_targets({addr(c.address)}, own, listen);
    EXPECT_EQ(got.size(), c.dialled ? 1u : 0u) << c.address;
  }
  // Skipped ones still count against the eight.
  std::vector<core::SocketAddr> padded(8, addr("0.0.0.0:1"));
  // This ninth address is usable by itself. An empty result therefore shows that the list is cut
  // to eight before the unusable ones are taken out.
  padded.push_back(addr("10.0.0.9:7000"));
  EXPECT_TRUE(hole_punch_dial_targets(padded, own, listen).empty());
}

TEST(RelayedChannelMessage, OnlyTheAuthorsSignatureMakesAMessageCount) {
  const auto author = keys_from(4);
  net::PeerMessage::ChannelMessage m;
  m.sender = author.peer_id();
  m.message_id = id(1);
  m.hub_id = id(2);
  m.channel_id = id(3);
  m.counter = 5;
  m.ciphertext = core::Bytes{1, 2, 3};
  // Sign after all the fields are filled in: the signature covers the sender, the three ids, the
  // counter and the ciphertext, so a later change to one of them makes it invalid.
  const auto signature = author.signing_key.sign(crypto::channel_message_signing_bytes(
      m.sender, m.message_id, m.hub_id, m.channel_id, m.counter, m.ciphertext));
  m.signature.assign(signature.begin(), signature.end());
  EXPECT_TRUE(peer::channel_message_signature_valid(m));

  auto forged = m;
  forged.ciphertext = core::Bytes{9};
  EXPECT_FALSE(peer::channel_message_signature_valid(forged));
  // The check is given nothing but the message, so it has to judge the signature by the sender
  // named in it. Naming peer 5 over a signature made by peer 4 must fail.
  auto other_author = m;
  other_author.sender = keys_from(5).peer_id();
  EXPECT_FALSE(peer::channel_message_signature_valid(other_author));
  auto short_signature = m;
  // A signature of the wrong length has to give false like any other bad signature.
  short_signature.signature.resize(10);
  EXPECT_FALSE(peer::channel_message_signature_valid(short_signature));
}

// Holds the node, the handlers' dependencies and the receiving ends of their channels. The
// members' order matters: the io_context and the directory are built first and so outlive the node
// and the channels that use them.
class RelayHandlers : public ::testing::Test {
 protected:
  RelayHandlers() {
    // The clock lambda reads the member `now` at the time of the call, so a test that changes
    // `now` changes what the handlers see from then on.
    auto parts = test::make_relay_deps(io, node, dir.path, [this] { return now; }, 16);
    deps = std::move(parts.deps);
    events_rx = std::move(parts.events);
    commands_rx = std::move(parts.commands);
  }
  // Runs one handler until the io_context has no work left, so its effects can be checked as soon
  // as this returns. A task that waits for something the test does later would block here. An
  // exception leaving the task is discarded by `detached`, so tests have to judge by the effects.
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run();
    // Once run() has returned for lack of work the context counts as stopped; without the restart
    // the next run() would return at once and its handler would not execute.
    io.restart();
  }

  asio::io_context io;
  testing::TempDir dir;
  // The node's own clock stays at kNow; changing `now` moves just the clock given to the handlers.
  std::shared_ptr<app::Node> node = std::make_shared<app::Node>(dir.path, keys_from(1), [] { return kNow; });
  // Optional because the receivers come out of make_relay_deps, in the constructor's body.
  std::optional<ChannelReceiver<NodeEvent>> events_rx;
  std::optional<ChannelReceiver<SupervisorCommand>> commands_rx;
  RelayDeps deps;
  // In milliseconds, so 15'000 added to it is fifteen seconds.
  std::uint64_t now = kNow;
};

// The recipient is this very node, so the drop is due to the way the message came and not to a
// wrong address. It must leave one warning and no event.
TEST_F(RelayHandlers, ADirectMessageForThisNodeThroughARelayIsDropped) {
  testing::LogCapture logs("vovere::supervisor");
  net::PeerMessage::DirectMessage dm;
  dm.recipient = node->identity_id();
  run(peer::handle_relayed_payload(deps, 9, id(0xA0), id(0xB0), dm));
  int warned = 0;
  // The comparison adds 1 for a matching line and 0 for another, so the sum counts the warnings.
  // The other log checks below count in the same way.
  for (const auto& line : logs.lines()) warned += line.find("dropping a DM that came through a relay") != std::string::npos;
  EXPECT_EQ(warned, 1);
  EXPECT_FALSE(events_rx->try_receive().has_value());
}

TEST_F(RelayHandlers, HolePunchInfoDialsOnlyForTheVirtualPeerAndAtMostEight) {
  net::PeerMessage::HolePunchInfo info;
  info.peer = id(0xB0);
  for (int i = 0; i < 1000; ++i) info.addresses.push_back(addr("10.1.0." + std::to_string(i % 250 + 1) + ":7000"));
  // The info names peer 0xB0 but arrives from 0xB1. A peer may offer addresses for itself alone,
  // so no dial may follow; the same info from 0xB0 is then accepted.
  run(peer::handle_relayed_payload(deps, 9, id(0xA0), id(0xB1), info));
  EXPECT_FALSE(commands_rx->try_receive().has_value());
  run(peer::handle_relayed_payload(deps, 9, id(0xA0), id(0xB0), info));
  int dials = 0;
  while (auto command = commands_rx->try_receive()) {
    EXPECT_TRUE(command->is<SupervisorCommand::ConnectToAddress>());
    ++dials;
  }
  EXPECT_EQ(dials, 8);
}

// Follows the candidate table that lies behind the dials: what it stores, how it ranks the
// addresses, how often it tries them and when it makes no entry at all.
TEST_F(RelayHandlers, RelayedHolePunchInfoWalksTheHolePunchTable) {
  const PeerId far = id(0xB0);
  const auto own = addr("192.0.2.1:7000");
  deps.advertised = own;
  auto [link_tx, link_rx] = make_channel<net::PeerMessage>(io.get_executor(), 4);
  struct Case {
    const char* name;
    std::vector<const char*> offered;
    int infos;  // sent one after another
    bool linked;
    int dials;  // over all infos
    // The table's own count, which can be higher than the dials: a turn that falls on the node's
    // own address is counted but sends no command.
    std::uint32_t attempts;
    std::vector<std::uint32_t> priorities;
  };
  // Priorities fall in steps of 10 to 10 for the last address kept, so three give 30, 20, 10. They
  // are set after filtering: three offered with one usable gives just 10. In the walk, three
  // addresses with five tries each make 15 dials in five infos, and the sixth adds one, hence 16.
  const std::vector<Case> cases = {
      {"each address once, the first preferred", {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}, 1, false, 3, 3, {30, 20, 10}},
      {"unusable ones are left out", {"0.0.0.0:1", "10.0.0.1:1", "10.0.0.2:0"}, 1, false, 1, 1, {10}},
      // Five tries per candidate: the sixth info still takes one address.
      {"the walk goes on over infos", {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}, 6, false, 16, 16, {30, 20, 10}},
      {"the own address counts but is not dialled", {"192.0.2.1:7000", "10.0.0.2:2"}, 1, false, 1, 2, {20, 10}},
      {"a direct link ends it", {"10.0.0.1:1"}, 1, true, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one state. Without clearing the peer's table entry and link, the attempts of
    // one case would count in the next, and a link left behind would stop the dialling.
    deps.shared->with([&](SupervisorShared& s) {
      s.relay.forwarding.hole_punch.remove_peer(far);
      s.connections.erase(far);
      if (c.linked) s.connections[far] = ConnectionEntry{1, link_tx};
    });
    net::PeerMessage::HolePunchInfo info;
    info.circuit_id = 77;
    info.peer = far;
    for (const char* a : c.offered) info.addresses.push_back(addr(a));
    for (int i = 0; i < c.infos; ++i)
      run(peer::handle_relayed_payload(deps, 77, id(0xA0), far, info));
    int dials = 0;
    while (auto command = commands_rx->try_receive()) {
      const auto* connect = command->get_if<SupervisorCommand::ConnectToAddress>();
      // Stops the test before a command of another kind is dereferenced.
      ASSERT_NE(connect, nullptr);
      EXPECT_EQ(connect->peer, std::optional<PeerId>(far));
      EXPECT_NE(connect->addr, own);
      ++dials;
    }
    EXPECT_EQ(dials, c.dials);
    deps.shared->with([&](SupervisorShared& s) {
      // Entries are found by the pair of this node and the far peer, in that order.
      auto* entry = s.relay.forwarding.hole_punch.get(node->identity_id(), far);
      if (c.linked) {
        EXPECT_EQ(entry, nullptr);
        // Leaves the lambda, not the test. With a direct link there is no entry whose fields could
        // be checked.
        return;
      }
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->circuit_id, 77u);
      EXPECT_EQ(entry->started_ms, kNow);
      EXPECT_EQ(entry->attempts, c.attempts);
      EXPECT_EQ(entry->state, net::relay::HolePunchState::RemoteKnown);
      std::vector<std::uint32_t> priorities;
      for (const auto& r : entry->remote_candidates) priorities.push_back(r.priority);
      EXPECT_EQ(priorities, c.priorities);
      // The node's own candidates were gathered once, the advertised address among them.
      EXPECT_TRUE(std::any_of(entry->local_candidates.begin(), entry->local_candidates.end(),
                              [&](const auto& l) { return l.addr == own; }));
    });
  }
}

// Breaks one thing at a time in a valid manifest and expects the text for that fault. Where a
// change breaks two rules, the expected text also fixes which check comes first.
TEST_F(RelayHandlers, ManifestChecksNameTheFailingField) {
  auto hub = node->create_hub("files");
  ASSERT_TRUE(hub);
  const PeerId me = node->identity_id();
  // Builds a new manifest on each call, so a change made for one case can't reach the next.
  auto good = [&] {
    net::BlobManifest m;
    m.blob_id = id(7);
    // One byte more than a chunk of 262'144, so the size calls for exactly two chunks and agrees
    // with the two hashes.
    m.size = 262'145;
    m.chunk_count = 2;
    m.chunk_hashes = {id(1), id(2)};
    m.merkle_root = net::compute_merkle_root(m.chunk_hashes);
    m.sender = me;
    m.hub_id = *hub;
    m.channel_id = id(3);
    return m;
  };
  EXPECT_EQ(check_incoming_manifest(*node, good(), me), std::nullopt);
  struct Case {
    const char* name;
    std::function<void(net::BlobManifest&)> change;
    // The peer that delivers the manifest, which may differ from the sender written in it.
    PeerId from;
    std::string_view text;
  };
  // The limit is 104'857'600 bytes; one more gives the size text although the count of 2 is then
  // wrong too, so size is checked before count. 600'000 bytes need three chunks, as two hold
  // 524'288. In the non-member case the manifest still names this node as sender, so membership is
  // checked before the sender match.
  const std::vector<Case> cases = {
      {"no hub", [](auto& m) { m.hub_id.reset(); }, me, net::kManifestWithoutHub},
      {"no channel", [](auto& m) { m.channel_id.reset(); }, me, net::kManifestWithoutHub},
      {"too large", [](auto& m) { m.size = 104'857'601; }, me, net::kManifestTooLarge},
      {"count above hashes", [](auto& m) { m.chunk_count = 3; }, me, net::kManifestChunkCount},
      {"count below size", [](auto& m) { m.size = 600'000; }, me, net::kManifestChunkCount},
      {"root", [](auto& m) { m.merkle_root = id(9); }, me, net::kManifestMerkleRoot},
      {"non-member", [](auto&) {}, id(0xEE), kManifestSenderNotMember},
      {"spoofed sender", [&](auto& m) { m.sender = id(0xEE); }, me, kManifestSenderMismatch},
  };
  for (const auto& c : cases) {
    auto m = good();
    c.change(m);
    EXPECT_EQ(check_incoming_manifest(*node, m, c.from), std::optional<std::string_view>(c.text)) << c.name;
  }
}

TEST_F(RelayHandlers, ChunksAreServedOnlyToActiveMembersOfTheManifestsHub) {
  auto hub = node->create_hub("files");
  ASSERT_TRUE(hub);
  const PeerId me = node->identity_id();
  // A one-chunk blob in the store.
  const core::Bytes bytes(1000, 5);
  const auto file = dir.path / "a.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // The attachment's time is in seconds, unlike the handlers' clock, hence the division.
  auto prepared = storage::prepare_attachment(node->blob_store(), me, *hub, id(3), file, kNow / 1000);
  ASSERT_TRUE(prepared);
  const auto manifest = prepared->manifest;
  EXPECT_EQ(manifest.merkle_root, net::compute_merkle_root(manifest.chunk_hashes));
  // A request carries just a blob id and an index. The hub to check membership against and the
  // hash of the chunk come from the manifest, so it has to be entered first.
  deps.shared->with([&](SupervisorShared& s) { s.relay.blob_manifests[manifest.blob_id] = manifest; });

  auto outsider_link = make_channel<net::PeerMessage>(io.get_executor(), 64);
  auto own_link = make_channel<net::PeerMessage>(io.get_executor(), 64);
  deps.shared->with([&](SupervisorShared& s) {
    // The outsider gets a working link as well, so its silence can't be explained by a missing
    // connection.
    s.register_connection(id(0xEE), 1, outsider_link.first);
    s.register_connection(me, 2, own_link.first);
  });
  const net::BlobMessage request = net::BlobMessage::ChunkRequest{manifest.blob_id, 0};
  run(handle_blob_message(deps, id(0xEE), request));
  EXPECT_FALSE(outsider_link.second.try_receive().has_value());
  // The node created the hub and is a member of it, so the same request is now answered over its
  // own link.
  run(handle_blob_message(deps, me, request));
  auto answer = own_link.second.try_receive();
  ASSERT_TRUE(answer.has_value());
  const auto* blob = answer->get_if<net::PeerMessage::Blob>();
  ASSERT_NE(blob, nullptr);
  const auto* chunk = std::get_if<net::BlobMessage::Chunk>(&blob->message.value);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->data, bytes);
}


// Replaces a file's content. The ASSERT ends this helper alone, not the calling test. With no
// bytes the write is skipped, as data() may then be null, but the open has already left an empty
// file.
void write_file(const std::filesystem::path& path, const core::Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The term i * 7 repeats every 256 bytes, which divides the chunk size, so alone it would make all
// full chunks equal. i / 251 shifts them: byte 0 is 0, byte 262'144 is 20. A longer file starts
// with the same bytes as a shorter one, so tests that download several share full chunks in the
// node's store.
core::Bytes patterned(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// Adds the remote side of a download. The node is its own peer here: as the hub's creator it
// passes the member and sender checks, and what the handlers send to it can be read from
// `link_rx`.
class Downloads : public RelayHandlers {
 protected:
  Downloads() {
    hub = *node->create_hub("files");
    me = node->identity_id();
    auto [tx, rx] = make_channel<net::PeerMessage>(io.get_executor(), 64);
    // Has to come before the first manifest, as chunk requests go out over this link.
    deps.shared->with([&](SupervisorShared& s) { s.register_connection(me, 1, tx); });
    link_rx.emplace(std::move(rx));
  }
  // The serving side's store, with the file's chunks.
  net::BlobManifest serve(const core::Bytes& bytes, const std::filesystem::path& store_dir) {
    auto store = storage::open_blob_store(store_dir);
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(store);
    write_file(store_dir / "upload.bin", bytes);
    auto prepared = storage::prepare_attachment(*store, me, hub, id(3), store_dir / "upload.bin", kNow / 1000);
    EXPECT_TRUE(prepared);
    // `answer_requests` reads from the store served last, so finish one download before serving
    // the next file.
    server_root = store->root;
    return prepared->manifest;
  }
  // Answers chunk requests from the server's store until none is left; `drop` loses one.
  std::size_t answer_requests(std::optional<std::uint32_t> drop = std::nullopt) {
    std::size_t answered = 0;
    while (true) {
      std::vector<net::BlobMessage::ChunkRequest> requests;
      // Empties the link before anything is answered; messages that are not chunk requests are
      // thrown away.
      while (auto m = link_rx->try_receive()) {
        if (const auto* blob = m->get_if<net::PeerMessage::Blob>()) {
          if (const auto* r = std::get_if<net::BlobMessage::ChunkRequest>(&blob->message.value)) requests.push_back(*r);
        }
      }
      if (requests.empty()) return answered;
      for (const auto& r : requests) {
        if (drop && *drop == r.chunk_index) {
          // Loses the first request alone. When the same chunk is asked for again during this
          // call, it is answered.
          drop.reset();
          continue;
        }
        // The downloader's own record of the manifest turns the index into the hash under which
        // the server's store keeps the chunk.
        auto manifest = deps.shared->with([&](SupervisorShared& s) { return s.relay.blob_manifests.at(r.blob_id); });
        auto bytes = storage::blob_store_get(server_root, manifest.chunk_hashes[r.chunk_index]);
        run(handle_blob_message(deps, me, net::BlobMessage::Chunk{r.blob_id, r.chunk_index, std::move(**bytes)}));
        ++answered;
      }
    }
  }
  std::vector<NodeEvent> all_events() {
    std::vector<NodeEvent> out;
    while (auto e = events_rx->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Empties the event queue and keeps just the finished downloads. A second call sees only what
  // came since; use `all_events` where other events or their order matter.
  std::vector<NodeEvent::AttachmentDownloaded> downloaded() {
    std::vector<NodeEvent::AttachmentDownloaded> out;
    while (auto e = events_rx->try_receive()) {
      if (const auto* d = std::get_if<NodeEvent::AttachmentDownloaded>(&e->value)) out.push_back(*d);
    }
    return out;
  }
  // The file saved for a download: 8 hex digits of its blob id, "_", the file name.
  core::Bytes saved(const NodeEvent::AttachmentDownloaded& done) {
    return saved(done.blob_id.substr(0, 8) + "_" + done.file_name);
  }
  // A file that can't be opened gives the same empty result as an empty file.
  core::Bytes saved(const std::string& name) {
    std::FILE* f = std::fopen((dir.path / "downloads" / name).c_str(), "rb");
    core::Bytes out;
    if (!f) return out;
    std::uint8_t buffer[65'536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
  }

  HubId hub{};
  PeerId me{};
  // Kept apart from the node's directory, or the downloader would find the chunks in its own store
  // and ask for nothing.
  testing::TempDir server_dir;
  std::filesystem::path server_root;
  std::optional<ChannelReceiver<net::PeerMessage>> link_rx;
};

TEST_F(Downloads, FilesOfEverySizeCompleteThroughTheWindow) {
  // An empty file, one short chunk, a full chunk plus one byte, and 41 chunks with a last one of 3
  // bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{262'145}, std::size_t{40 * 262'144 + 3}}) {
    testing::TempDir store_dir;
    const auto bytes = patterned(size);
    const auto manifest = serve(bytes, store_dir.path);
    run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
    answer_requests();
    auto done = downloaded();
    ASSERT_EQ(done.size(), 1u) << size;
    EXPECT_EQ(done[0].size, size);
    EXPECT_EQ(saved(done[0]), bytes) << size;
    EXPECT_EQ(deps.shared->with([](SupervisorShared& s) { return s.relay.downloads.open_count(); }), 0u);
  }
}

TEST_F(Downloads, ALostChunkIsAskedAgainAfterFifteenSeconds) {
  const auto bytes = patterned(20 * 262'144);
  const auto manifest = serve(bytes, server_dir.path);
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  // Chunk 3 is lost once while the other 19 arrive, so the download stays open with one gap.
  answer_requests(3);
  EXPECT_TRUE(downloaded().empty());
  // Move the clock first: the tick compares against it, and without the step the request would not
  // be old enough to repeat.
  now += 15'000;
  run(blob_download_tick(deps));
  answer_requests();
  auto done = downloaded();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(saved(done[0]), bytes);
}

TEST_F(Downloads, ASilentServerEndsTheDownloadAndALaterManifestStartsAgain) {
  const auto manifest = serve(patterned(3 * 262'144), server_dir.path);
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  // Throws the requests away unanswered, which is the silent server.
  while (link_rx->try_receive()) {}
  now += 120'000;
  run(blob_download_tick(deps));
  EXPECT_EQ(deps.shared->with([](SupervisorShared& s) { return s.relay.downloads.open_count(); }), 0u);
  // The same manifest opens a new download, so one that was given up must not block its blob id.
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  answer_requests();
  EXPECT_EQ(downloaded().size(), 1u);
}

TEST_F(Downloads, ChunksAlreadyInTheStoreCompleteWithoutARequest) {
  const auto bytes = patterned(3 * 262'144);
  const auto manifest = serve(bytes, dir.path);  // the downloader's own store
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  EXPECT_FALSE(link_rx->try_receive().has_value());
  EXPECT_EQ(downloaded().size(), 1u);
}

TEST_F(Downloads, AWrongBlobIdCompletesTheTransferButSavesNothing) {
  testing::LogCapture logs("vovere::supervisor");
  auto manifest = serve(patterned(1000), server_dir.path);
  // The chunk hashes and the Merkle root still fit, so the manifest is accepted and the chunk
  // passes. The mismatch shows when the whole file is compared with its blob id.
  manifest.blob_id = id(0x42);
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  answer_requests();
  EXPECT_TRUE(downloaded().empty());
  int warned = 0;
  for (const auto& line : logs.lines()) warned += line.find("assembled blob failed integrity check") != std::string::npos;
  EXPECT_EQ(warned, 1);
  // The folder may be missing or empty. The exists() test comes first because is_empty() throws
  // for a missing path.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "downloads") && !std::filesystem::is_empty(dir.path / "downloads"));
}

// Every chunk was received, but one is gone from the store when the file is put together.
TEST_F(Downloads, AChunkGoneFromTheStoreAtAssemblyEndsTheDownloadWithNothingSaved) {
  testing::LogCapture logs("vovere::supervisor");
  const auto bytes = patterned(20 * 262'144 + 1);
  const auto manifest = serve(bytes, server_dir.path);
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  // 20 full chunks and one byte make 21 chunks, so index 20 is the last. Holding it back keeps
  // assembly from starting until the store has been altered.
  answer_requests(20);  // the last chunk is held back
  ASSERT_TRUE(downloaded().empty());
  std::filesystem::remove(storage::blob_store_path(node->blob_store().root, manifest.chunk_hashes[12]));
  now += 15'000;
  run(blob_download_tick(deps));
  // Just the held chunk is asked for again: chunk 12 counts as received, so its loss is noticed at
  // assembly and not before.
  EXPECT_EQ(answer_requests(), 1u);
  EXPECT_TRUE(downloaded().empty());
  int warned = 0;
  for (const auto& line : logs.lines()) warned += line.find("failed to assemble completed blob") != std::string::npos;
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(deps.shared->with([](SupervisorShared& s) { return s.relay.downloads.open_count(); }), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "downloads") && !std::filesystem::is_empty(dir.path / "downloads"));
}

// Every chunk passed its check on arrival; one changed in the store before the file is put
// together fails the whole file. Either way nothing is left half written.
TEST_F(Downloads, AChunkChangedInTheStoreAfterItsCheckFailsTheWholeFile) {
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<std::uint32_t> damaged;  // the chunk changed (same length) in the store
  };
  // The sizes differ by a byte so that every case has a last chunk and a blob id of its own. With
  // equal sizes the last chunk would be in the store from the case before, and no request would be
  // left to hold back.
  const Case cases[] = {
      {"untouched", 5 * 262'144 + 9, std::nullopt},
      {"first chunk changed", 5 * 262'144 + 10, 0},
      {"a later chunk changed", 5 * 262'144 + 11, 4},
  };
  const auto blob_root = node->blob_store().root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs("vovere::supervisor");
    testing::TempDir store_dir;
    const auto bytes = patterned(c.size);
    const auto manifest = serve(bytes, store_dir.path);
    run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
    answer_requests(manifest.chunk_count - 1);  // the last chunk is held back
    if (c.damaged) {
      // One bit flipped in the middle leaves the length as it was, so a look at the size can't
      // find the damage; it takes a hash of the content.
      const auto path = storage::blob_store_path(blob_root, manifest.chunk_hashes[*c.damaged]);
      auto chunk = storage::read_whole_file(path);
      ASSERT_TRUE(chunk && !chunk->empty());
      (*chunk)[chunk->size() / 2] ^= 0x01;
      write_file(path, *chunk);
    }
    now += 15'000;
    run(blob_download_tick(deps));
    EXPECT_EQ(answer_requests(), 1u);
    auto done = downloaded();
    int warned = 0;
    for (const auto& line : logs.lines()) warned += line.find("assembled blob failed integrity check") != std::string::npos;
    if (c.damaged) {
      EXPECT_TRUE(done.empty());
      EXPECT_EQ(warned, 1);
    } else {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(saved(done[0]), bytes);
      EXPECT_EQ(warned, 0);
    }
    EXPECT_EQ(deps.shared->with([](SupervisorShared& s) { return s.relay.downloads.open_count(); }), 0u);
    // Only the fan-out folders of the chunks are in the store's root: no scratch file.
    for (const auto& entry : std::filesystem::directory_iterator(blob_root))
      EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
  // Counted over all three cases: the untouched file is the only one that may have been saved.
  std::size_t files = 0;
  if (std::filesystem::exists(dir.path / "downloads"))
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path / "downloads")) ++files;
  EXPECT_EQ(files, 1u);
}

// Chunks received for an open download are served to other members; one that the store holds
// at another length (as a crash can leave a received chunk, which is kept unflushed) is not.
TEST_F(Downloads, AReceivedChunkHeldAtAnotherLengthIsNotServed) {
  struct Case {
    const char* name;
    std::optional<std::size_t> kept;  // the length the store holds the chunk at
  };
  const Case cases[] = {
      {"whole", std::nullopt},
      {"empty", 0},
      {"short", 1000},
      {"long", 262'145},
  };
  const auto bytes = patterned(3 * 262'144);
  const auto manifest = serve(bytes, server_dir.path);
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  // Chunks 0 and 2 are received. The open download is what lets chunk 0 be served from a file that
  // is not complete yet.
  answer_requests(1);  // chunk 1 is lost: the download stays open
  const auto path = storage::blob_store_path(node->blob_store().root, manifest.chunk_hashes[0]);
  const auto whole = storage::read_whole_file(path);
  ASSERT_TRUE(whole);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Bytes held = *whole;
    // Cuts the chunk to 0 or 1000 bytes, or adds one filler byte to reach 262'145. What remains of
    // the content is right, so length is what sets these cases apart.
    if (c.kept) held.resize(*c.kept, 0x5a);
    write_file(path, held);
    run(handle_blob_message(deps, me, net::BlobMessage::ChunkRequest{manifest.blob_id, 0}));
    std::optional<core::Bytes> served;
    // Reads the whole link and keeps chunk messages alone, so requests made by the open download
    // are not taken for an answer.
    while (auto m = link_rx->try_receive()) {
      if (const auto* blob = m->get_if<net::PeerMessage::Blob>()) {
        if (const auto* chunk = std::get_if<net::BlobMessage::Chunk>(&blob->message.value)) served = chunk->data;
      }
    }
    if (c.kept) {
      EXPECT_FALSE(served.has_value());
    } else {
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(*served, *whole);
    }
  }
}

TEST_F(Downloads, ASavedFileIsArchivedRecordedAndReportedInThatOrder) {
  const auto bytes = patterned(262'145);
  const auto manifest = serve(bytes, server_dir.path);
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  answer_requests();
  // Takes the full queue, since the position of the two events is part of the check.
  const auto got = all_events();
  ASSERT_EQ(got.size(), 2u);
  const auto* transfer = std::get_if<NodeEvent::FileTransfer>(&got[0].value);
  const auto* done = std::get_if<NodeEvent::AttachmentDownloaded>(&got[1].value);
  ASSERT_NE(transfer, nullptr);
  ASSERT_NE(done, nullptr);
  // The label is the sender id's first four bytes, written as eight hex digits.
  const std::string label = core::to_hex(core::ByteView(me.data(), 4));
  EXPECT_EQ(done->sender_label, label);
  EXPECT_EQ(done->file_name, manifest.file_name);
  EXPECT_EQ(done->blob_id, core::to_hex(manifest.blob_id));
  EXPECT_EQ(done->hub, std::optional<HubId>(hub));
  EXPECT_EQ(done->channel, std::optional<ChannelId>(id(3)));
  // One id ties the transfer event, the download event and the archive row together.
  EXPECT_EQ(transfer->transfer_id, done->message_id);
  EXPECT_FALSE(transfer->details.outgoing);
  EXPECT_EQ(transfer->details.blob_id, manifest.blob_id);
  EXPECT_EQ(transfer->details.sender, me);
  EXPECT_EQ(transfer->details.size, bytes.size());
  EXPECT_EQ(std::filesystem::path(transfer->details.path).parent_path(), dir.path / "downloads");
  EXPECT_EQ(saved(std::filesystem::path(transfer->details.path).filename().string()), bytes);

  // Opens the database by its path, so the row is read from storage and not from the node's
  // memory.
  auto db = storage::open_database(deps.database_path);
  ASSERT_TRUE(db);
  // The outer value tells whether the query worked, the inner one whether a row was found.
  auto row = storage::load_archived_message(*db, done->message_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->sender, me);
  EXPECT_EQ((*row)->sender_label, label);
  EXPECT_EQ((*row)->hub_id, hub);
}

// More chunks than the link's queue of 64 holds (the largest file, 400 chunks, is measured
// in bench/).
TEST_F(Downloads, AFileOfMoreChunksThanTheQueueHoldsCompletes) {
  const auto bytes = patterned(68 * 262'144 + 1);
  const auto manifest = serve(bytes, server_dir.path);
  // 68 full chunks and one byte. Asking for all 69 at once would not fit in the link's queue of
  // 64, so the requests have to be spread out as chunks come in.
  ASSERT_EQ(manifest.chunk_count, 69u);
  run(handle_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  EXPECT_EQ(answer_requests(), 69u) << "no request asked twice, none lost";
  auto done = downloaded();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(saved(done[0]) == bytes);
}

// Sends the same message through the direct and the relayed handler and compares the log lines, as
// the two differ in wording and in what they drop without a word.
TEST_F(Downloads, TheRelayedTwinHasItsOwnTextsAndSilentDrops) {
  const auto manifest = serve(patterned(2 * 262'144), server_dir.path);
  struct Case {
    const char* name;
    net::BlobMessage message;
    const char* direct;
    const char* relayed;  // empty: nothing logged
  };
  // As long as a real chunk but with other content, so it is refused for its hash and not for its
  // length.
  core::Bytes altered(262'144, 1);
  const Case cases[] = {
      {"altered chunk", net::BlobMessage::Chunk{manifest.blob_id, 0, altered}, "rejecting invalid blob chunk",
       "rejecting invalid relayed blob chunk"},
      {"chunk for no download", net::BlobMessage::Chunk{id(0x77), 0, altered}, "received chunk for unknown transfer",
       ""},
      {"request for an unknown blob", net::BlobMessage::ChunkRequest{id(0x77), 0}, "chunk requested for unknown blob",
       ""},
      {"request out of range", net::BlobMessage::ChunkRequest{manifest.blob_id, 2}, "chunk request out of range", ""},
  };
  // Opens the download that the altered chunk refers to and makes the blob known. With two chunks,
  // indexes 0 and 1 exist and 2 is the first one out of range.
  run(handle_relayed_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  while (link_rx->try_receive()) {}
  for (const auto& c : cases) {
    for (const bool relayed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (relayed ? " relayed" : " direct"));
      // A new capture for each message, opened after the manifest was handled, so the lines belong
      // to this message alone.
      testing::LogCapture logs("vovere::supervisor");
      run(relayed ? handle_relayed_blob_message(deps, me, c.message) : handle_blob_message(deps, me, c.message));
      const auto lines = logs.lines();
      const std::string expected = relayed ? c.relayed : c.direct;
      if (expected.empty()) {
        // The text after << is evaluated only if the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(lines.empty()) << lines.front();
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
      }
    }
  }
}

TEST_F(Downloads, ARelayedDownloadLogsItsOwnCompletionText) {
  testing::LogCapture logs("vovere::supervisor");
  const auto bytes = patterned(1000);
  const auto manifest = serve(bytes, server_dir.path);
  run(handle_relayed_blob_message(deps, me, net::BlobMessage::Manifest{manifest}));
  // Answers by hand because `answer_requests` feeds the direct handler, while here the chunk has
  // to go through the relayed one as well.
  while (auto m = link_rx->try_receive()) {
    const auto* blob = m->get_if<net::PeerMessage::Blob>();
    ASSERT_NE(blob, nullptr);
    const auto* r = std::get_if<net::BlobMessage::ChunkRequest>(&blob->message.value);
    ASSERT_NE(r, nullptr);
    auto chunk = storage::blob_store_get(server_root, manifest.chunk_hashes[r->chunk_index]);
    run(handle_relayed_blob_message(deps, me, net::BlobMessage::Chunk{r->blob_id, r->chunk_index, std::move(**chunk)}));
  }
  EXPECT_EQ(downloaded().size(), 1u);
  int complete = 0, direct = 0;
  for (const auto& line : logs.lines()) {
    complete += line.find("relayed attachment download complete") != std::string::npos;
    // Counts the direct handler's manifest text, which must not appear for a download that came
    // through a relay.
    direct += line.find("received blob manifest") != std::string::npos;
  }
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(direct, 0);
}

}  // namespace
}  // namespace vovere::relays
