/*
 * Checks blob downloads without any network: a helper builds a file with its chunks and manifest,
 * and the tests play the peer, the store and the clock. Manifests are first tested for shape. A
 * download then hands out chunk requests through a window, is told what arrived or was lost, and
 * finally assembles the file from a reader. Times are plain millisecond arguments, so resends and
 * idle limits are stepped through without waiting. The last test covers the collection that limits
 * how many downloads are open and queues others.
 */
#include <map>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "net/relay/blob_download.hpp"

namespace vovere::net {
namespace {

core::Id32 sha(core::ByteView b) { return crypto::sha256(b); }

// A parent node is the hash of its two children's 64 bytes in left-to-right order, so swapping
// them gives another root.
core::Id32 sha_pair(const core::Id32& a, const core::Id32& b) {
  core::Bytes both(a.begin(), a.end());
  both.insert(both.end(), b.begin(), b.end());
  return sha(both);
}

// A file of n bytes, its chunks and a well-formed manifest.
struct File {
  core::Bytes bytes;
  std::vector<core::Bytes> chunks;
  BlobManifest manifest;

  // Builds a manifest that passes the shape check, from which tests then spoil single fields. A
  // size of 0 yields no chunks, and a remainder makes a short last chunk: two full chunks plus 10
  // bytes give three chunks.
  explicit File(std::size_t n) : bytes(n) {
    // The i / 251 term keeps the contents from repeating every 256 bytes, as i * 7 alone would.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    for (std::size_t off = 0; off < n; off += kBlobChunkBytes) {
      const auto end = std::min<std::size_t>(n, off + kBlobChunkBytes);
      chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.begin() + static_cast<std::ptrdiff_t>(end));
      manifest.chunk_hashes.push_back(sha(chunks.back()));
    }
    manifest.blob_id = sha(bytes);
    manifest.file_name = "notes.txt";
    manifest.size = n;
    manifest.chunk_count = static_cast<std::uint32_t>(chunks.size());
    manifest.merkle_root = compute_merkle_root(manifest.chunk_hashes);
    manifest.hub_id = core::Id32{1};
    manifest.channel_id = core::Id32{2};
  }
};

const core::Id32 kPeer{9};

TEST(MerkleRoot, PairsLevelByLevelWithTheOddOneMovingUp) {
  std::vector<core::Id32> h;
  for (std::uint8_t i = 0; i < 5; ++i) h.push_back(sha(core::Bytes{i}));
  EXPECT_EQ(compute_merkle_root({}), core::Id32{});
  EXPECT_EQ(compute_merkle_root({h[0]}), h[0]);
  EXPECT_EQ(compute_merkle_root({h[0], h[1], h[2]}), sha_pair(sha_pair(h[0], h[1]), h[2]));
  // Five leaves become two pairs and the odd one, then one node and the odd one, then the root.
  // The odd hash moves up unchanged; it is not paired with itself.
  EXPECT_EQ(compute_merkle_root(h), sha_pair(sha_pair(sha_pair(h[0], h[1]), sha_pair(h[2], h[3])), h[4]));
}

TEST(ManifestShape, EachBrokenFieldIsRefused) {
  struct Case {
    const char* name;
    std::function<void(BlobManifest&)> spoil;
    std::optional<std::string_view> refusal;
  };
  // The oversized manifest also has a size that no longer fits its chunk count, so expecting the
  // size refusal fixes the order of the checks. The added chunk size makes three chunks necessary
  // where two are listed.
  const Case cases[] = {
      {"well formed", [](BlobManifest&) {}, std::nullopt},
      {"no hub", [](BlobManifest& m) { m.hub_id.reset(); }, kManifestWithoutHub},
      {"no channel", [](BlobManifest& m) { m.channel_id.reset(); }, kManifestWithoutHub},
      {"too large", [](BlobManifest& m) { m.size = kMaxAttachmentBytes + 1; }, kManifestTooLarge},
      {"count above hashes", [](BlobManifest& m) { m.chunk_count += 1; }, kManifestChunkCount},
      {"size of another count", [](BlobManifest& m) { m.size += kBlobChunkBytes; }, kManifestChunkCount},
      {"root", [](BlobManifest& m) { m.merkle_root[0] ^= 1; }, kManifestMerkleRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case keeps one spoiled field from leaking into the next. One byte over a
    // full chunk gives two chunks.
    File f(kBlobChunkBytes + 1);
    c.spoil(f.manifest);
    EXPECT_EQ(check_manifest_shape(f.manifest), c.refusal);
  }
  EXPECT_EQ(check_manifest_shape(File(0).manifest), std::nullopt);
  // An exact multiple of the chunk size must not add an empty last chunk.
  EXPECT_EQ(File(kBlobChunkBytes).manifest.chunk_count, 1u);
  EXPECT_EQ(File(kBlobChunkBytes).manifest.merkle_root, File(kBlobChunkBytes).manifest.chunk_hashes[0]);
}

TEST(BlobDownload, ChunkChecksInOrder) {
  File f(2 * kBlobChunkBytes + 10);
  BlobDownload d(f.manifest, kPeer, {}, 0);
  // Three chunks have indices 0 to 2, so 3 is the first one out of range. The index is judged
  // before the hash.
  EXPECT_EQ(d.check_chunk(3, f.chunks[0]).error(), "chunk index 3 out of range (count=3)");
  auto altered = f.chunks[1];
  altered[5] ^= 1;
  EXPECT_EQ(d.check_chunk(1, altered).error(), "chunk 1 failed hash verification");
  // Checking alone changes nothing; only mark_received makes a second copy a duplicate.
  ASSERT_TRUE(d.check_chunk(1, f.chunks[1]));
  d.mark_received(1, 1);
  EXPECT_EQ(d.check_chunk(1, f.chunks[1]).error(), "chunk 1 already received");
}

TEST(BlobDownload, WindowResendsAndAssembly) {
  File f(40 * kBlobChunkBytes);
  BlobDownload d(f.manifest, kPeer, {}, 1'000);
  auto first = d.due_requests(1'000);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.front(), 0u);
  EXPECT_EQ(first.back(), 15u);
  // The window of 16 is full, and nothing is old enough to be sent again.
  EXPECT_TRUE(d.due_requests(1'001).empty());

  // Each stored chunk lets one more request out (this one came at once: the resend time
  // keeps its floor).
  d.mark_received(0, 1'001);
  EXPECT_EQ(d.due_requests(2'000), (std::vector<std::uint32_t>{16}));
  // A chunk that could not be stored is asked again first.
  d.mark_lost(1);
  // Chunks 2 to 16 are still in flight, so there is one free slot; the lost chunk gets it ahead of
  // chunk 17, which was never requested.
  EXPECT_EQ(d.due_requests(2'000), (std::vector<std::uint32_t>{1}));

  // Unanswered for 15 s: sent again, three times at most, each request on its own clock.
  EXPECT_EQ(d.due_requests(16'000).size(), 14u);  // 2..15, sent at 1,000
  EXPECT_EQ(d.due_requests(17'000).size(), 2u);   // 1 and 16, sent at 2,000
  EXPECT_EQ(d.due_requests(31'000).size(), 14u);
  EXPECT_EQ(d.due_requests(32'000).size(), 2u);
  // This is the third and last resend for all 16 chunks, which is why nothing is due 15 s later.
  EXPECT_EQ(d.due_requests(47'000).size(), 16u);
  EXPECT_TRUE(d.due_requests(62'000).empty());
  // The idle time counts from the last arrival at 1'001, not from resends: 121'000 is 119'999 ms
  // later, and 121'001 reaches the full 120 s.
  EXPECT_FALSE(d.idle_expired(121'000));
  EXPECT_TRUE(d.idle_expired(121'001));

  // Everything arrives; assembly reads the store back and checks each chunk.
  std::map<core::Id32, core::Bytes> store;
  for (std::uint32_t i = 0; i < f.manifest.chunk_count; ++i) {
    store[f.manifest.chunk_hashes[i]] = f.chunks[i];
    d.mark_received(i, 130'000);
  }
  ASSERT_TRUE(d.complete());
  // A complete download does not expire, however long it waits to be assembled.
  EXPECT_FALSE(d.idle_expired(500'000));
  const auto reader = [&](const core::Id32& h) -> std::optional<core::Bytes> {
    auto it = store.find(h);
    if (it == store.end()) return std::nullopt;
    return it->second;
  };
  auto whole = d.assemble(reader);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, f.bytes);
  // The entry is still in the store but no longer matches its hash, and assembly reports it just
  // like an absent one.
  store[f.manifest.chunk_hashes[7]][0] ^= 1;
  EXPECT_EQ(d.assemble(reader).error(), "missing chunk 7");
}

// A peer that serves the requests in order over a link of `rate` bytes per second, and a
// download asking it through the window; each index's requests are counted.
struct SlowLink {
  explicit SlowLink(std::uint64_t bytes_per_second) : rate(bytes_per_second) {}
  std::uint64_t rate;
  double link_free_ms = 0;
  std::vector<std::pair<double, std::uint32_t>> on_the_way;  // arrival (ms), index

  // Requests queue up behind each other. At 100'000 bytes per second, two chunks of 100'000 bytes
  // asked for at time 0 would arrive at 1'000 and 2'000 ms. The index must be within the manifest,
  // since the offset is subtracted from an unsigned size.
  void request(std::uint32_t index, std::uint64_t now, const BlobManifest& m) {
    const double start = std::max(link_free_ms, static_cast<double>(now));
    const std::uint64_t offset = std::uint64_t{index} * kBlobChunkBytes;
    const double bytes = static_cast<double>(std::min(kBlobChunkBytes, m.size - offset));
    link_free_ms = start + bytes * 1000.0 / static_cast<double>(rate);
    on_the_way.emplace_back(link_free_ms, index);
  }
};

TEST(BlobDownload, OnASlowLinkNoChunkIsAskedForTwice) {
  const std::uint64_t rates[] = {4'000'000, 270'000, 100'000, 30'000};
  for (const auto rate : rates) {
    SCOPED_TRACE(rate);
    File f(20 * kBlobChunkBytes);
    BlobDownload d(f.manifest, kPeer, {}, 0);
    SlowLink link(rate);
    std::map<std::uint32_t, int> asked;
    // Time advances in steps of 100 ms, and the upper bound ends the loop if the download never
    // completes.
    for (std::uint64_t now = 0; !d.complete() && now < 1'000'000; now += 100) {
      // Arrivals are delivered before new requests are drawn, so a freed slot is used in the same
      // step.
      std::erase_if(link.on_the_way, [&](const auto& arrival) {
        if (arrival.first > static_cast<double>(now)) return false;
        if (d.check_chunk_index(arrival.second)) d.mark_received(arrival.second, now);
        return true;
      });
      for (const auto index : d.due_requests(now)) {
        ++asked[index];
        link.request(index, now, f.manifest);
      }
    }
    EXPECT_TRUE(d.complete());
    // A second request would mean that the resend time ran out while the chunk was still queued on
    // the link.
    for (const auto& [index, times] : asked) EXPECT_EQ(times, 1) << "chunk " << index;
    EXPECT_EQ(d.window(), 16u);
  }
}

TEST(BlobDownload, ChunksThatComeLateShrinkTheWindowAndOnTimeOnesWidenItAgain) {
  File f(40 * kBlobChunkBytes);
  BlobDownload d(f.manifest, kPeer, {}, 0);
  ASSERT_EQ(d.due_requests(0).size(), 16u);
  d.mark_received(0, 500);
  ASSERT_EQ(d.due_requests(500), (std::vector<std::uint32_t>{16}));
  // Nothing more comes: each round of resends halves the window, so fresh requests wait.
  EXPECT_EQ(d.due_requests(16'000).size(), 15u);  // 1..15, sent at 0
  // The window halves once per round, not once per late chunk: 15 resends take it from 16 to 8.
  EXPECT_EQ(d.window(), 8u);
  EXPECT_EQ(d.due_requests(32'000).size(), 16u);  // 1..16
  EXPECT_EQ(d.window(), 4u);
  for (std::uint32_t i = 1; i <= 13; ++i) d.mark_received(i, 32'000);
  EXPECT_EQ(d.window(), 4u) << "resent chunks came late";
  // Three in flight: one fresh request fills the window.
  EXPECT_EQ(d.due_requests(32'000), (std::vector<std::uint32_t>{17}));
  d.mark_received(14, 32'100);
  EXPECT_EQ(d.due_requests(32'100), (std::vector<std::uint32_t>{18}));
  // Both were answered on their first request, and each widens the window by one, from 4 to 6.
  for (std::uint32_t i : {17u, 18u}) d.mark_received(i, 32'200);
  EXPECT_EQ(d.window(), 6u) << "chunks on their first request";
}

TEST(BlobDownload, IncompleteAndEmptyFiles) {
  File empty(0);
  BlobDownload e(empty.manifest, kPeer, {}, 0);
  EXPECT_TRUE(e.complete());
  EXPECT_TRUE(e.due_requests(0).empty());
  // There is nothing to read, so even a reader that finds nothing yields an empty file.
  EXPECT_EQ(*e.assemble([](const core::Id32&) { return std::nullopt; }), core::Bytes{});

  File f(3);
  BlobDownload d(f.manifest, kPeer, {}, 0);
  EXPECT_EQ(d.assemble([](const core::Id32&) { return std::nullopt; }).error(),
            "download incomplete: 0/1 chunks received");
}

TEST(BlobDownloads, SixteenOpenTheRestWaitInOrder) {
  // Small limits stand in for the defaults, so five files are enough to reach each outcome.
  DownloadSettings s;
  s.max_open = 2;
  s.max_waiting = 2;
  BlobDownloads downloads(s);
  std::vector<File> files;
  // Sizes 1 to 5 give different contents and so different blob ids.
  for (std::size_t i = 1; i <= 5; ++i) files.emplace_back(i);
  EXPECT_EQ(downloads.offer(files[0].manifest, kPeer, 0), BlobDownloads::Offer::Started);
  EXPECT_EQ(downloads.offer(files[1].manifest, kPeer, 0), BlobDownloads::Offer::Started);
  EXPECT_EQ(downloads.offer(files[0].manifest, core::Id32{7}, 0), BlobDownloads::Offer::AlreadyOpen);
  // A repeated offer opens no second download but switches the existing one to the newer peer.
  EXPECT_EQ(downloads.find(files[0].manifest.blob_id)->source(), core::Id32{7});
  EXPECT_EQ(downloads.offer(files[2].manifest, kPeer, 0), BlobDownloads::Offer::Queued);
  EXPECT_EQ(downloads.offer(files[3].manifest, kPeer, 0), BlobDownloads::Offer::Queued);
  EXPECT_EQ(downloads.offer(files[4].manifest, kPeer, 0), BlobDownloads::Offer::Refused);

  EXPECT_EQ(downloads.remove(files[0].manifest.blob_id, 5), (std::vector<core::Id32>{files[2].manifest.blob_id}));
  // Idle ones are given up and the next waiting one opens.
  auto expiry = downloads.expire(120'000);
  // The second file has been idle since time 0, exactly 120 s. The third opened at 5 and has 5 ms
  // left, so it stays.
  EXPECT_EQ(expiry.dropped, (std::vector<core::Id32>{files[1].manifest.blob_id}));
  EXPECT_EQ(expiry.opened, (std::vector<core::Id32>{files[3].manifest.blob_id}));
  EXPECT_EQ(downloads.open_count(), 2u);
  EXPECT_EQ(downloads.waiting_count(), 0u);
}

}  // namespace
}  // namespace vovere::net
