// Attachments on a direct link: a scripted member serves (or withholds) the chunks of a file
// it offers to the handler of a real supervisor, whose clock the test can move ahead.

#include <atomic>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "net/relay/blob_download.hpp"
#include "relays/blob.hpp"
#include "storage/blob_store.hpp"
#include "storage/file_io.hpp"
#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using M = net::PeerMessage;
using B = net::BlobMessage;

core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// The i / 509 term keeps chunks apart. With i * 11 alone the bytes would repeat every 256, and as
// 262144 is a multiple of 256 all full chunks would be equal and share one hash. With it, chunk 0
// starts with byte 0 and chunk 1 with 262144 / 509 = 515, which is 3 as a byte.
core::Bytes patterned(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 11 + i / 509);
  return out;
}

// A file that cannot be read comes back empty, so comparing it with the expected non-empty bytes
// fails the test without a separate check.
core::Bytes read_file(const std::filesystem::path& path) {
  auto bytes = storage::read_whole_file(path);
  return bytes ? std::move(*bytes) : core::Bytes();
}

void write_file(const std::filesystem::path& path, const core::Bytes& bytes) {
  // A failed ASSERT in a helper leaves the helper and not the test that called it.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Milliseconds since the epoch. The node's clock adds `ahead` to this; callers of
// prepare_attachment divide it by 1000 to pass seconds.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The node's hub has a text channel; the scripted peer is a member of it.
struct AttachmentLink : ::testing::Test {
  // The log capture is shared between tests, so it is cleared first: a line left by an earlier
  // test would satisfy logged(). The peer joins the hub through the invite before it identifies
  // itself on the link.
  AttachmentLink() {
    LogCapture::get().clear();
    auto n = node.node.supervisor->node();
    hub = *n->create_hub("files");
    channel = n->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    EXPECT_TRUE(n->create_invite(hub, filled(0x51), std::nullopt, std::nullopt));
    EXPECT_TRUE(n->accept_invite(hub, filled(0x51), peer.id()));
    EXPECT_TRUE(identify(peer, node));
  }

  // Members are destroyed after this body, so the node still exists while both links are closed.
  ~AttachmentLink() override {
    stranger.hang_up(node.node);
    peer.hang_up(node.node);
  }

  // The file's manifest as the peer offers it, its chunks kept in the peer's own store.
  net::BlobManifest offer_of(const core::Bytes& bytes, const std::string& name = "upload.bin") {
    // Preparing the file puts its chunks into the store under `server`, where serve() later finds
    // them by hash. On failure the test is already marked failed and an empty manifest is
    // returned.
    auto store = storage::open_blob_store(server.path);
    EXPECT_TRUE(store);
    write_file(server.path / name, bytes);
    auto prepared = storage::prepare_attachment(*store, peer.id(), hub, channel, server.path / name, wall_ms() / 1000);
    EXPECT_TRUE(prepared);
    return prepared ? prepared->manifest : net::BlobManifest{};
  }
  void send_manifest(const net::BlobManifest& manifest) {
    ASSERT_TRUE(peer.send(node.node, M::Blob{B{B::Manifest{manifest}}}));
  }

  // Rebuilt from everything the peer has received, in order of arrival. `answered` is an index
  // into this list, so whoever clears peer.received must also set `answered` back to 0.
  std::vector<B::ChunkRequest> requests_seen() const {
    std::vector<B::ChunkRequest> out;
    for (const auto& m : peer.received)
      if (const auto* blob = m.get_if<M::Blob>())
        if (const auto* r = std::get_if<B::ChunkRequest>(&blob->message.value)) out.push_back(*r);
    return out;
  }
  // Keeps the node's window events.
  void collect() {
    for (auto& e : node.drain_events()) events.push_back(std::move(e));
  }
  // Draining hands over new events, so they are gathered in `events` first. Repeated calls
  // therefore still report a download seen earlier, until a test clears `events`.
  std::vector<supervisor::NodeEvent::AttachmentDownloaded> downloaded() {
    collect();
    std::vector<supervisor::NodeEvent::AttachmentDownloaded> out;
    for (const auto& e : events)
      if (const auto* d = e.get_if<supervisor::NodeEvent::AttachmentDownloaded>()) out.push_back(*d);
    return out;
  }
  // Answers each chunk request not answered before as it arrives, except the first request
  // for `withhold`, until `done` holds or nothing comes for `quiet`.
  void serve(const net::BlobManifest& manifest, const std::function<bool()>& done,
             std::optional<std::uint32_t> withhold = std::nullopt, std::chrono::milliseconds quiet = 3s) {
    for (;;) {
      peer.read_until(node.node, [&] { return requests_seen().size() > answered || done(); }, quiet);
      const auto requests = requests_seen();
      // Taken before the loop below, which raises `answered` to the number of requests and would
      // make every round look quiet.
      const bool quiet_spell = requests.size() == answered;
      for (; answered < requests.size(); ++answered) {
        const auto& r = requests[answered];
        // The withheld request still counts as looked at, so it is not answered later from this
        // list. The reset lets a repeated request for the same chunk through within the same call.
        if (withhold && *withhold == r.chunk_index) {
          withhold.reset();
          continue;
        }
        auto chunk = storage::blob_store_get(storage::open_blob_store(server.path)->root,
                                             manifest.chunk_hashes[r.chunk_index]);
        ASSERT_TRUE(chunk && *chunk);
        ASSERT_TRUE(peer.send(node.node, M::Blob{B{B::Chunk{r.blob_id, r.chunk_index, std::move(**chunk)}}}));
      }
      // `done` is tested again here because the answers just sent may have completed the file.
      // Without the quiet check a withheld chunk would keep the loop going for ever.
      if (done() || peer.closed || quiet_spell) return;
    }
  }
  std::size_t open_downloads() {
    return node.shared([](SupervisorShared& s) { return s.relay.downloads.open_count(); });
  }
  // Runs the node's io context for up to 5 s, so the line may still be on its way when this is
  // called.
  bool logged(std::string_view text) {
    return run_until(node.node.io, [&] { return LogCapture::get().count(text) > 0; }, 5s);
  }
  std::filesystem::path downloads() const { return node.dir.path / "downloads"; }

  // Declared before `node`, whose clock reads it: members are built in this order and destroyed in
  // reverse, so the value outlives the clock.
  std::atomic<std::uint64_t> ahead{0};
  HandlerNode node{{}, [this] { return wall_ms() + ahead.load(); }};
  ScriptedPeer peer;
  ScriptedPeer stranger;
  vovere::testing::TempDir server;
  core::HubId hub{};
  core::Id32 channel{};
  std::vector<supervisor::NodeEvent> events;
  // Chunk requests of peer.received looked at by serve.
  std::size_t answered = 0;
};

TEST_F(AttachmentLink, ADroppedChunkIsAskedAgainAfterItsTimeAndTheFileCompletes) {
  // Twenty full chunks and a last one of 9 bytes make 21.
  const auto bytes = patterned(20 * 262'144 + 9);
  const auto manifest = offer_of(bytes);
  send_manifest(manifest);
  serve(manifest, [&] { return !downloaded().empty(); }, 3u);
  EXPECT_TRUE(downloaded().empty()) << "chunk 3 is missing";
  // All 21 chunks were asked for once, the withheld one included, so the request went out and just
  // the answer is missing.
  EXPECT_EQ(requests_seen().size(), manifest.chunk_count);
  // The unanswered request is sent again once 15 s have passed (the supervisor's tick).
  ahead += 15'001;
  // `withhold` is empty this time, so the repeated request for chunk 3 gets its answer.
  serve(manifest, [&] { return !downloaded().empty(); }, std::nullopt, 5s);
  const auto done = downloaded();
  ASSERT_EQ(done.size(), 1u);
  // The saved name is the first eight characters of the blob id, an underscore and the offered
  // name.
  EXPECT_EQ(read_file(downloads() / (done[0].blob_id.substr(0, 8) + "_upload.bin")), bytes);
  const auto requests = requests_seen();
  // 21 first requests and one repeat make 22, which shows that the chunks already delivered were
  // not asked for again.
  EXPECT_EQ(requests.size(), manifest.chunk_count + 1);
  EXPECT_EQ(requests.back().chunk_index, 3u);
}

TEST_F(AttachmentLink, ASilentServerEndsTheDownloadAfterTheTimeOut) {
  const auto manifest = offer_of(patterned(40 * 262'144));
  send_manifest(manifest);
  // No chunk is ever served here. Of the 40 chunks 16 are requested, and the other 24 wait for
  // room in the window.
  peer.read_until(node.node, [&] { return requests_seen().size() >= 16; });
  EXPECT_EQ(requests_seen().size(), 16u) << "a window of 16 requests";
  EXPECT_EQ(open_downloads(), 1u);
  // Just past 120 s. Moving the clock is not enough by itself: logged() below runs the node so
  // that it can notice the time.
  ahead += 120'001;
  EXPECT_TRUE(logged("blob download timed out"));
  EXPECT_EQ(open_downloads(), 0u);
  EXPECT_TRUE(downloaded().empty());
  EXPECT_TRUE(node.shared([](SupervisorShared& s) { return s.relay.blob_manifests.empty(); }))
      << "the manifest goes with its download";
}

TEST_F(AttachmentLink, ManifestsAreKeptOnlyWhileTheirDownloadsAreOpenOrWaiting) {
  const auto good = offer_of(patterned(40 * 262'144));
  for (std::uint32_t i = 0; i < 1000; ++i) {
    auto m = good;
    m.blob_id = filled(0);
    // The counter fills the first four bytes of the id, giving 1000 distinct ids over the same
    // chunks. The node therefore sees 1000 different downloads.
    std::memcpy(m.blob_id.data(), &i, sizeof i);
    send_manifest(m);
  }
  // The link handles its frames in order: the pong comes after every manifest.
  ASSERT_TRUE(peer.send(node.node, M::Ping{3}));
  peer.read_until(node.node, [&] { return peer.count(M(M::Pong{3}).tag()) > 0; }, 30s);
  // Without the pong some manifests might still be unhandled, and the counts below would be read
  // too early.
  ASSERT_GT(peer.count(M(M::Pong{3}).tag()), 0u);
  node.shared([](SupervisorShared& s) {
    EXPECT_LE(s.relay.blob_manifests.size(), 256u);
    // A manifest kept for no download, or a download without its manifest, would make the two
    // sides differ.
    EXPECT_EQ(s.relay.blob_manifests.size(), s.relay.downloads.open_count() + s.relay.downloads.waiting_count());
  });
}

TEST_F(AttachmentLink, ACompletedDownloadLeavesNoManifestBehind) {
  const auto bytes = patterned(3 * 262'144);
  const auto manifest = offer_of(bytes);
  send_manifest(manifest);
  serve(manifest, [&] { return !downloaded().empty(); });
  ASSERT_EQ(downloaded().size(), 1u);
  EXPECT_TRUE(node.shared([](SupervisorShared& s) { return s.relay.blob_manifests.empty(); }));
}

TEST_F(AttachmentLink, ASecondManifestForADownloadInProgressAsksNothingMore) {
  const auto bytes = patterned(30 * 262'144);
  const auto manifest = offer_of(bytes);
  send_manifest(manifest);
  peer.read_until(node.node, [&] { return requests_seen().size() >= 16; });
  send_manifest(manifest);
  // Waits up to 1 s for a seventeenth request, which must not come.
  peer.read_until(node.node, [&] { return requests_seen().size() > 16; }, 1s);
  EXPECT_EQ(requests_seen().size(), 16u);
  EXPECT_EQ(open_downloads(), 1u);
  // `answered` is still 0, so the 16 requests already received are answered first, and those
  // answers bring on the remaining 14.
  serve(manifest, [&] { return !downloaded().empty(); });
  ASSERT_EQ(downloaded().size(), 1u);
  EXPECT_EQ(requests_seen().size(), manifest.chunk_count);
}

TEST_F(AttachmentLink, AFileWhoseChunksAreInTheStoreCompletesWithoutARequest) {
  const auto bytes = patterned(3 * 262'144 + 1);
  // The chunks are in the node's own store already.
  const auto file = node.dir.path / "kept.bin";
  write_file(file, bytes);
  // Preparing the file against the node's own store is what puts the four chunks there. The
  // manifest still names the peer as sender, since it is the peer that offers it.
  auto prepared = storage::prepare_attachment(node.node.supervisor->node()->blob_store(), peer.id(), hub, channel,
                                              file, wall_ms() / 1000);
  ASSERT_TRUE(prepared);
  send_manifest(prepared->manifest);
  ASSERT_TRUE(run_until(node.node.io, [&] { return !downloaded().empty(); }, 5s));
  // The condition never holds, so this listens for the full 300 ms and would pick up a late
  // request.
  peer.read_until(node.node, [] { return false; }, 300ms);
  EXPECT_TRUE(requests_seen().empty());
  EXPECT_EQ(read_file(downloads() / (downloaded()[0].blob_id.substr(0, 8) + "_kept.bin")), bytes);
}

TEST_F(AttachmentLink, ChunksAreServedToAMemberAndNotToAStranger) {
  const auto bytes = patterned(1000);
  const auto file = node.dir.path / "shared.bin";
  write_file(file, bytes);
  auto& n = *node.node.supervisor->node();
  auto prepared = storage::prepare_attachment(n.blob_store(), n.identity_id(), hub, channel, file, wall_ms() / 1000);
  ASSERT_TRUE(prepared);
  const auto manifest = prepared->manifest;
  // Entered by hand, as no manifest arrived over a link for this file; the node looks like one
  // that already knows it.
  node.shared([&](SupervisorShared& s) { s.relay.blob_manifests.insert_or_assign(manifest.blob_id, manifest); });

  // The stranger identifies itself but has accepted no invite to the hub, which is the difference
  // from `peer` that this test relies on.
  ASSERT_TRUE(identify(stranger, node));
  const auto chunks_at = [](const ScriptedPeer& p) {
    std::vector<B::Chunk> out;
    for (const auto& m : p.received)
      if (const auto* blob = m.get_if<M::Blob>())
        if (const auto* c = std::get_if<B::Chunk>(&blob->message.value)) out.push_back(*c);
    return out;
  };
  const M request = M::Blob{B{B::ChunkRequest{manifest.blob_id, 0}}};
  ASSERT_TRUE(stranger.send(node.node, request));
  EXPECT_TRUE(logged("ignoring blob request from a non-member"));
  // Keeps reading after the log line, so that a chunk sent in spite of the refusal would be seen.
  stranger.read_until(node.node, [] { return false; }, 300ms);
  EXPECT_TRUE(chunks_at(stranger).empty());

  // The very same request now comes from a member, so the earlier refusal was about who asked and
  // not about the request.
  ASSERT_TRUE(peer.send(node.node, request));
  peer.read_until(node.node, [&] { return !chunks_at(peer).empty(); });
  const auto got = chunks_at(peer);
  ASSERT_EQ(got.size(), 1u);
  // 1000 bytes fit in one chunk, so the chunk's data is the whole file.
  EXPECT_EQ(got[0].data, bytes);
}

TEST_F(AttachmentLink, AWrongBlobIdCompletesTheTransferButSavesNothing) {
  auto manifest = offer_of(patterned(2 * 262'144));
  // The chunk hashes and the Merkle root are left as they were, so the manifest is accepted and
  // both chunks arrive. The mismatch shows up once the file is assembled.
  manifest.blob_id = filled(0x42);
  send_manifest(manifest);
  // `done` never holds, so serving ends after 1 s without a new request.
  serve(manifest, [] { return false; }, std::nullopt, 1s);
  EXPECT_TRUE(logged("assembled blob failed integrity check"));
  EXPECT_EQ(requests_seen().size(), 2u);
  EXPECT_EQ(open_downloads(), 0u);
  EXPECT_TRUE(downloaded().empty());
  // The folder may not exist at all if nothing was ever saved, and both outcomes are fine.
  EXPECT_TRUE(!std::filesystem::exists(downloads()) || std::filesystem::is_empty(downloads()));
}

TEST_F(AttachmentLink, TheSavedNameStaysInTheDownloadsFolderAndNeverReplacesAFile) {
  struct Case {
    const char* name;
    std::string file_name;
    bool taken;  // a file of the plain name is there already
  };
  const Case cases[] = {{"climbing name", "../../escape.bin", false},
                        {"name of a file already there", "notes.txt", true}};
  std::uint8_t salt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The received messages and `answered` are reset together, or serve() would skip the first
    // requests of the second case.
    peer.received.clear();
    answered = 0;
    events.clear();
    auto bytes = patterned(500);
    // The first byte is 1 in the first case and 2 in the second. With equal contents the second
    // file could complete from chunks the node stored during the first.
    bytes[0] = ++salt;
    auto manifest = offer_of(bytes);
    // Renamed after the offer is prepared, so the peer's own copy is still written as upload.bin
    // and the odd name reaches the node through the manifest alone.
    manifest.file_name = c.file_name;
    // Four bytes in hex are the eight characters of the usual prefix, so this is the path the file
    // would get if nothing stood in its way.
    const auto plain = downloads() / (core::to_hex(core::ByteView(manifest.blob_id.data(), 4)) + "_" + c.file_name);
    if (c.taken) {
      std::filesystem::create_directories(downloads());
      write_file(plain, core::Bytes{'o', 'l', 'd'});
    }
    send_manifest(manifest);
    serve(manifest, [&] { return !downloaded().empty(); });
    ASSERT_EQ(downloaded().size(), 1u);
    collect();
    std::filesystem::path saved;
    // The path is taken from the last transfer event, because the name chosen for a taken file is
    // not known beforehand.
    for (const auto& e : events)
      if (const auto* t = e.get_if<supervisor::NodeEvent::FileTransfer>()) saved = t->details.path;
    EXPECT_EQ(saved.parent_path(), downloads());
    EXPECT_EQ(read_file(saved), bytes);
    if (c.taken) {
      EXPECT_NE(saved, plain);
      EXPECT_EQ(read_file(plain), (core::Bytes{'o', 'l', 'd'}));
    }
  }
  // From the downloads folder one step up is the node's directory and two steps its parent, so
  // both are searched for the escaped file.
  EXPECT_FALSE(std::filesystem::exists(node.dir.path / "escape.bin"));
  EXPECT_FALSE(std::filesystem::exists(node.dir.path.parent_path() / "escape.bin"));
}

// The link reads on while chunks are written, so a second copy of a chunk can arrive while the
// first is still being stored: the file must still complete, be saved and be reported once.
TEST_F(AttachmentLink, ChunksThatArriveTwiceAtOnceCompleteTheFileOnce) {
  const auto bytes = patterned(20 * 262'144 + 5);
  const auto manifest = offer_of(bytes);
  send_manifest(manifest);
  const auto root = storage::open_blob_store(server.path)->root;
  for (;;) {
    peer.read_until(node.node, [&] { return requests_seen().size() > answered; }, 2s);
    const auto requests = requests_seen();
    if (requests.size() == answered || peer.closed) break;
    for (; answered < requests.size(); ++answered) {
      const auto& r = requests[answered];
      auto chunk = storage::blob_store_get(root, manifest.chunk_hashes[r.chunk_index]);
      ASSERT_TRUE(chunk && *chunk);
      // Both copies are sent back to back, and the chunk is copied rather than moved because it is
      // needed twice.
      for (int copy = 0; copy < 2; ++copy)
        ASSERT_TRUE(peer.send(node.node, M::Blob{B{B::Chunk{r.blob_id, r.chunk_index, **chunk}}}));
    }
  }
  ASSERT_TRUE(run_until(node.node.io, [&] { return !downloaded().empty(); }, 10s));
  // Gives leftover duplicates time to be handled, so that a second save or report would show in
  // the counts below.
  peer.read_until(node.node, [] { return false; }, 500ms);
  const auto done = downloaded();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(requests_seen().size(), manifest.chunk_count) << "no chunk asked for twice";
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(downloads())) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u) << "saved once";
  EXPECT_EQ(read_file(saved[0]), bytes);
  EXPECT_EQ(open_downloads(), 0u);
}

TEST_F(AttachmentLink, AManifestThatFailsACheckIsDroppedWithItsReasonAndNothingIsAsked) {
  // One byte over a full chunk, so the good manifest has two chunks and two hashes. A count of 3
  // then disagrees with the hashes.
  const auto good = offer_of(patterned(262'145));
  struct Case {
    const char* name;
    std::function<void(net::BlobManifest&)> change;
    std::string_view reason;
  };
  // Each case spoils one field of a manifest that is otherwise good, so the logged reason can be
  // tied to that field. The size 104857601 is one byte over 100 MiB.
  const std::vector<Case> cases = {
      {"no channel", [](auto& m) { m.channel_id.reset(); }, net::kManifestWithoutHub},
      {"too large", [](auto& m) { m.size = 104'857'601; }, net::kManifestTooLarge},
      {"count above hashes", [](auto& m) { m.chunk_count = 3; }, net::kManifestChunkCount},
      {"root", [](auto& m) { m.merkle_root = filled(9); }, net::kManifestMerkleRoot},
      {"a 300-byte file name", [](auto& m) { m.file_name = std::string(300, 'n'); }, net::kManifestFileName},
      {"another sender", [](auto& m) { m.sender = filled(0xEE); }, relays::kManifestSenderMismatch},
      {"a hub the peer is not in", [](auto& m) { m.hub_id = filled(0x77); },
       relays::kManifestSenderNotMember},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    // Repeated refusals of one kind are warned once an interval: each case starts afresh.
    node.shared([&](SupervisorShared& s) { s.admission.warnings.forget(peer.id()); });
    auto m = good;
    c.change(m);
    send_manifest(m);
    EXPECT_TRUE(logged(c.reason));
    EXPECT_GE(LogCapture::get().count("dropping blob manifest"), 1u);
  }
  // One wait after the loop covers all cases, since a request caused by any of them would still be
  // among the received messages.
  peer.read_until(node.node, [] { return false; }, 300ms);
  EXPECT_TRUE(requests_seen().empty());
  EXPECT_EQ(open_downloads(), 0u);
}

}  // namespace
}  // namespace vovere::peer
