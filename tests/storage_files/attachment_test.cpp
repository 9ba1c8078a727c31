/*
 * Works on real temporary folders to check how attachment names are cleaned, how files are split
 * into chunks with a Merkle root, and how downloads reach the disk. Preparing a file puts its
 * chunks in the blob store under their hashes and describes them in a manifest. On the receiving
 * side the manifest gives the blob id and the sender's file name, from which a cleaned and unused
 * name under downloads is made. Downloads in pieces gather in a scratch file in the store until
 * they are kept or dropped.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "storage/attachment_name.hpp"
#include "storage/blob_store.hpp"
#include "support/temp_dir.hpp"

namespace vovere::storage {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Fills the file with one repeated character; size 0 still creates an empty file.
void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
  std::ofstream out(p, std::ios::binary);
  std::string data(size, fill);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Joins two tree nodes by hashing the 64 bytes of a followed by b, so the order of the arguments
// matters.
core::Id32 cat_hash(const core::Id32& a, const core::Id32& b) {
  crypto::Sha256 h;
  h.update(a).update(b);
  return h.finish();
}

TEST(SafeAttachmentName, HostileNames) {
  // Only the part after the last slash or backslash counts, control characters are dropped, and
  // characters Windows forbids become underscores. Windows device names get a leading underscore
  // even with an extension, but COM0 is not treated as one. Trailing dots and spaces go, and a
  // name with nothing left becomes "attachment".
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\windows\\system.ini", "system.ini"},
      {"..", "attachment"},
      {".", "attachment"},
      {"", "attachment"},
      {"dir/", "attachment"},
      {"C:evil.exe", "C_evil.exe"},
      {"a\x01" "b\x7f" "c.txt", "abc.txt"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1", "_com1"},
      {"COM0", "COM0"},
      {"trailing. . ", "trailing"},
      {"what?<>|*\".txt", "what______.txt"},
      {"line\nbreak", "linebreak"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(safe_attachment_name(input), expected) << input;
  }
}

TEST(BlobStore, PathsAndRoundTrip) {
  TempDir dir;
  auto store = open_blob_store(dir.path).value();
  core::Id32 hash{};
  hash[0] = 0xab;
  hash[1] = 0xcd;
  const auto path = blob_store_path(store.root, hash);
  EXPECT_EQ(path.parent_path().filename(), "ab");
  // A 32-byte hash is 64 hex digits: the first two name the folder and the other 62 the file.
  EXPECT_EQ(path.filename().string().size(), 62u);
  EXPECT_TRUE(path.filename().string().starts_with("cd"));

  // A hash that is not stored is a successful read with no value, not an error.
  EXPECT_EQ(blob_store_get(store.root, hash).value(), std::nullopt);
  EXPECT_FALSE(blob_store_contains(store.root, hash));
  const core::Bytes data = {1, 2, 3};
  ASSERT_TRUE(blob_store_put(store.root, hash, data));
  EXPECT_TRUE(blob_store_contains(store.root, hash));
  EXPECT_EQ(blob_store_get(store.root, hash).value(), data);
}

TEST(PrepareAttachment, ChunksAndMerkleRoot) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // A chunk is 262,144 bytes. The sizes sit on both sides of that limit, and the last one leaves a
  // final chunk five bytes short.
  const Case cases[] = {{0, 0}, {1, 1}, {262'144, 1}, {262'145, 2}, {3 * 262'144 - 5, 3}};
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_blob_store(dir.path).value();
    const auto file = dir.path / "input.bin";
    write_file(file, c.size);
    core::Id32 sender{}, hub{}, channel{};
    sender.fill(7);
    auto prepared = prepare_attachment(store, sender, hub, channel, file, 1234);
    ASSERT_TRUE(prepared) << c.size;
    const auto& m = prepared->manifest;
    EXPECT_EQ(m.chunk_count, c.chunks);
    // In the three-chunk case the first two chunks hold the same bytes and so share a hash; the
    // list must still name it twice, or the chunk count and the order would be lost.
    EXPECT_EQ(m.chunk_hashes.size(), c.chunks);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.file_name, "input.bin");
    EXPECT_EQ(m.created_at, 1234u);
    EXPECT_EQ(m.sender, sender);
    EXPECT_EQ(m.blob_id, crypto::sha256(prepared->bytes));
    for (const auto& h : m.chunk_hashes) EXPECT_TRUE(blob_store_contains(store.root, h));
    // The root of an empty file is all zeros, since there is no chunk to hash.
    core::Id32 expected_root{};
    // A single chunk's hash is the root as it stands, with no further hashing.
    if (c.chunks == 1) expected_root = m.chunk_hashes[0];
    if (c.chunks == 2) expected_root = cat_hash(m.chunk_hashes[0], m.chunk_hashes[1]);
    if (c.chunks == 3) {
      // The third hash has no partner, so it moves up a level unchanged and is joined with the
      // node over the first two.
      expected_root = cat_hash(cat_hash(m.chunk_hashes[0], m.chunk_hashes[1]), m.chunk_hashes[2]);
    }
    EXPECT_EQ(m.merkle_root, expected_root) << c.size;
  }
}

TEST(PrepareAttachment, SizeLimitAndMissingFile) {
  TempDir dir;
  auto store = open_blob_store(dir.path).value();
  const auto big = dir.path / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking to the limit and writing one byte gives a file of 104,857,601 bytes, one over,
    // without writing all the bytes before it. The block closes the stream so that the byte is on
    // disk before the file is read.
    out.seekp(104'857'600);
    out.put('x');
  }
  auto refused = prepare_attachment(store, {}, {}, {}, big, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "attachment exceeds 104857600 bytes");

  auto missing = prepare_attachment(store, {}, {}, {}, dir.path / "nope.bin", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to read attachment '" + (dir.path / "nope.bin").string() + "'");
}

TEST(SaveDownloadedAttachment, StaysInsideDownloadsAndNeverOverwrites) {
  TempDir dir;
  net::BlobManifest manifest;
  manifest.blob_id.fill(0);
  // The saved name starts with the first four bytes of the blob id in hex, here dead0000.
  manifest.blob_id[0] = 0xde;
  manifest.blob_id[1] = 0xad;
  manifest.file_name = "../../outside/notes.txt";
  const core::Bytes first = {'a'}, second = {'b'};

  auto p1 = save_downloaded_attachment(dir.path, manifest, first).value();
  // The same manifest gives the same name, which is now taken, so a number goes in before the
  // extension. Reading the first file at the end shows that its content was not replaced.
  auto p2 = save_downloaded_attachment(dir.path, manifest, second).value();
  EXPECT_EQ(p1, dir.path / "downloads" / "dead0000_notes.txt");
  EXPECT_EQ(p2, dir.path / "downloads" / "dead0000_notes (1).txt");
  EXPECT_FALSE(fs::exists(dir.path / "outside"));
  std::ifstream in(p1, std::ios::binary);
  EXPECT_EQ(in.get(), 'a');
}

// A download written piece by piece is put where save_downloaded_attachment would put it,
// beside what is there and never over it, once kept; dropped, it leaves nothing behind.
TEST(DownloadFile, KeptFilesTakeTheNextFreeNameAndDroppedOnesLeaveNothing) {
  TempDir dir;
  const BlobStore store{dir.path / "blobs"};  // not made yet: a first download makes it
  net::BlobManifest manifest;
  manifest.blob_id.fill(0);
  manifest.blob_id[0] = 0xbe;
  manifest.blob_id[1] = 0xef;
  manifest.file_name = "../notes.txt";
  const auto folder = dir.path / "downloads";
  struct Case {
    std::vector<std::string> pieces;
    bool keep;
    const char* name;  // where it lands, when kept
  };
  // The cases share one folder and depend on their order. The dropped download uses up no number,
  // so the third case gets (1), and the empty piece and the empty list show that zero bytes are
  // allowed.
  const Case cases[] = {
      {{"ab", "", "cd"}, true, "beef0000_notes.txt"},
      {{"e"}, false, nullptr},
      {{}, true, "beef0000_notes (1).txt"},
      {{"fgh", "ij"}, true, "beef0000_notes (2).txt"},
  };
  for (const auto& c : cases) {
    std::string whole;
    {
      // The download object must end before the store is checked, because a dropped one cleans up
      // its scratch file only when it goes out of scope.
      auto file = DownloadFile::begin(store);
      ASSERT_TRUE(file);
      for (const auto& piece : c.pieces) {
        ASSERT_TRUE(file->append(core::as_bytes(piece)));
        whole += piece;
      }
      if (c.keep) {
        auto kept = file->keep(dir.path, manifest);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, folder / c.name);
      }
    }
    // The store exists by now because begin made it. It must be empty after a kept download too,
    // which shows the scratch file was moved or removed.
    for (const auto& entry : fs::directory_iterator(store.root)) ADD_FAILURE() << "left in the store: " << entry.path();
    if (c.keep) {
      std::ifstream in(folder / c.name, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), whole) << c.name;
    }
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  // Three of the four cases are kept; a further file would mean the dropped one left something in
  // the folder.
  EXPECT_EQ(files, 3u);
}

// What a crash left of downloads goes; chunks and other files of the store stay.
TEST(DownloadFile, LeftoversOfCutShortDownloadsAreRemoved) {
  TempDir dir;
  const BlobStore store{dir.path / "blobs"};
  EXPECT_EQ(DownloadFile::remove_leftovers(store), 0u);  // no store yet
  {
    // The object removes its own scratch file at the end of this block, so a copy made while it is
    // alive stands for what a crash leaves.
    auto open = DownloadFile::begin(store);
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->append(core::as_bytes(std::string("abc"))));
    // A crash: the object's end never comes, its scratch file stays.
    for (const auto& entry : fs::directory_iterator(store.root))
      fs::copy_file(entry.path(), store.root / "download.99-7.tmp");
  }
  struct Case {
    const char* name;
    bool removed;
  };
  // A leftover has to start with "download." and end with ".tmp". The third name has the wrong
  // ending and the fourth the wrong start, so each half of the pattern is tested alone.
  const Case cases[] = {
      {"download.99-7.tmp", true},  {"download.4242-0.tmp", true}, {"download.tmp.keep", false},
      {"downloads.1-1.tmp", false}, {"notes.txt", false},
  };
  for (const auto& c : cases)
    if (!fs::exists(store.root / c.name)) std::ofstream(store.root / c.name) << "x";
  ASSERT_TRUE(blob_store_put(store.root, core::Id32{}, core::as_bytes(std::string("chunk"))));
  // Two are removed: the copied scratch file and the one made by the loop. A third would mean the
  // object above had not cleaned up after itself.
  EXPECT_EQ(DownloadFile::remove_leftovers(store), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(store.root / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(blob_store_path(store.root, core::Id32{})));
}

}  // namespace
}  // namespace vovere::storage
