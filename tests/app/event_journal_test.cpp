/*
 * Puts signed events through the event journal's append, read and delete functions, using real
 * files in a temporary directory. Events go in as batches, the file is then cut, copied or
 * extended by hand, and the events read back show how much survived. The layout these tests rely
 * on is a four-byte length, lowest byte first, followed by that many bytes of record. Reading
 * reports damage by returning fewer events, not by an error, so the checks compare whole lists of
 * events.
 */
#include "app/event_journal.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "events/event_envelope.hpp"
#include "support/signed_event.hpp"
#include "support/temp_dir.hpp"

namespace vovere::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The hub decides the type: with one the event is a ChannelCreate, without one an
// IdentityAnnounce. The time is also the first body byte, cut to eight bits, so times 1 and 2 give
// different bodies but 1 and 257 would share one.
events::EventEnvelope make_event(const crypto::Ed25519KeyPair& author, std::optional<core::Id32> hub,
                               std::uint64_t time) {
  return vovere::testing::signed_event(
      author, hub, hub ? events::EventType::ChannelCreate : events::EventType::IdentityAnnounce,
      {static_cast<std::uint8_t>(time), 1, 2, 3}, {}, time);
}

// Members are initialised in the order they are declared, so dir and key must stay above journal,
// which is built from both.
struct Fixture {
  TempDir dir;
  core::Id32 key = crypto::random_array<32>();
  crypto::Ed25519KeyPair author = crypto::Ed25519KeyPair::from_seed(crypto::random_array<32>());
  core::Id32 hub = crypto::random_array<32>();
  EventJournal journal{dir.path / "events", key};
  fs::path path() const { return event_journal_path(dir.path / "events", hub); }
};

TEST(EventJournal, NamesFiles) {
  core::Id32 hub;
  // Bytes 0 to 31 show that each byte becomes two lower-case hex digits with a leading zero: 10
  // must appear as 0a.
  for (int i = 0; i < 32; ++i) hub[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(event_journal_path("ev", hub).filename(),
            "hub-000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f.log");
  EXPECT_EQ(event_journal_path("ev", std::nullopt).filename(), "global.log");
}

TEST(EventJournal, AppendsAndReadsBackInOrder) {
  Fixture f;
  // An empty batch counts as success but must not create even the directory.
  ASSERT_TRUE(append_event_journal(f.journal, f.hub, {}));
  EXPECT_FALSE(fs::exists(f.dir.path / "events"));

  std::vector<events::EventEnvelope> events = {make_event(f.author, f.hub, 1),
                                             make_event(f.author, f.hub, 2)};
  // Two calls instead of one batch, so the second has to extend the file and not replace it.
  ASSERT_TRUE(append_event_journal(f.journal, f.hub, {events[0]}));
  ASSERT_TRUE(append_event_journal(f.journal, f.hub, {events[1]}));
  EXPECT_EQ(read_event_journal(f.journal, f.hub), events);

  // Another key, or another hub's label, reads nothing.
  EventJournal foreign(f.dir.path / "events", crypto::random_array<32>());
  EXPECT_TRUE(read_event_journal(foreign, f.hub).empty());
  // The bytes and the key are unchanged here and only the hub asked for differs, so a record is
  // tied to the hub it was written for.
  fs::copy_file(f.path(), event_journal_path(f.dir.path / "events", std::nullopt));
  EXPECT_TRUE(read_event_journal(f.journal, std::nullopt).empty());
}

TEST(EventJournal, MissingEmptyAndTinyFilesReadEmpty) {
  Fixture f;
  EXPECT_TRUE(read_event_journal(f.journal, f.hub).empty());
  fs::create_directories(f.dir.path / "events");
  // Sizes 0 to 3 are all too short to hold the four-byte length, so no record can even begin.
  for (int size = 0; size <= 3; ++size) {
    std::ofstream(f.path(), std::ios::binary) << std::string(static_cast<std::size_t>(size), '\x01');
    EXPECT_TRUE(read_event_journal(f.journal, f.hub).empty()) << size;
  }
}

TEST(EventJournal, OversizedLengthStopsReading) {
  Fixture f;
  auto e1 = make_event(f.author, f.hub, 1);
  ASSERT_TRUE(append_event_journal(f.journal, f.hub, {e1}));
  {
    // The inner block closes the stream, which flushes these bytes before the journal is read.
    std::ofstream out(f.path(), std::ios::binary | std::ios::app);
    const std::uint32_t len = kJournalRecordLimit + 1;
    // Shifts of 0, 8, 16 and 24 write the length lowest byte first.
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(len >> (8 * i)));
    out << std::string(64, 'x');
  }
  EXPECT_EQ(read_event_journal(f.journal, f.hub), std::vector<events::EventEnvelope>{e1});
}

// An identity event whose signed encoding is `size` bytes.
events::EventEnvelope event_of_size(const crypto::Ed25519KeyPair& author, std::size_t size) {
  events::EventEnvelope e = make_event(author, std::nullopt, 9);
  const auto signed_size = [](const events::EventEnvelope& x) {
    return x.canonical_bytes().size() + 65;
  };
  // Growing the body by the shortfall can overshoot if a longer body also needs a longer encoding
  // around it. The loop then drops bytes until the size fits.
  e.body.resize(e.body.size() + size - signed_size(e));
  while (signed_size(e) > size) e.body.pop_back();
  // Resizing made the old hash and signature stale. The hash has to be renewed before signing.
  e.body_hash = events::body_hash_of(e.body);
  return vovere::testing::sign(std::move(e), author);
}

TEST(EventJournal, RecordAtTheLimitIsKeptAndABatchOverItWritesNothing) {
  Fixture f;
  auto e1 = make_event(f.author, std::nullopt, 1);
  ASSERT_TRUE(append_event_journal(f.journal, std::nullopt, {e1}));
  const auto path = event_journal_path(f.dir.path / "events", std::nullopt);
  // The file holds one small record here, so this is also the length of one such record, prefix
  // included.
  const auto size_before = fs::file_size(path);

  // The first event of the batch is small and valid, the second one byte too long. The unchanged
  // file size below shows that the first was not written either.
  auto over = append_event_journal(f.journal, std::nullopt,
                                   {make_event(f.author, std::nullopt, 2),
                                    event_of_size(f.author, events::kMaxSignedEventBytes + 1)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "seal event: record of 4194305 bytes exceeds the limit of 4194304 bytes");
  EXPECT_EQ(fs::file_size(path), size_before);

  const auto largest = event_of_size(f.author, events::kMaxSignedEventBytes);
  auto e3 = make_event(f.author, std::nullopt, 3);
  // The largest record sits between two small ones, so reading e3 back proves the reader gets past
  // it.
  ASSERT_TRUE(append_event_journal(f.journal, std::nullopt, {largest}));
  ASSERT_TRUE(append_event_journal(f.journal, std::nullopt, {e3}));
  // e3's record is as long as e1's; the largest one fills the limit.
  EXPECT_EQ(fs::file_size(path), 2 * size_before + 4 + kJournalRecordLimit);
  EXPECT_EQ(read_event_journal(f.journal, std::nullopt),
            (std::vector<events::EventEnvelope>{e1, largest, e3}));
}

TEST(EventJournal, TornLastRecordAtEveryOffsetKeepsWholeRecordsAndLaterAppends) {
  Fixture base;
  auto e1 = make_event(base.author, base.hub, 1);
  auto e2 = make_event(base.author, base.hub, 2);
  auto e3 = make_event(base.author, base.hub, 3);
  ASSERT_TRUE(append_event_journal(base.journal, base.hub, {e1}));
  const auto first_size = fs::file_size(base.path());
  ASSERT_TRUE(append_event_journal(base.journal, base.hub, {e2}));
  std::ifstream in(base.path(), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The cuts run from one byte of e2's record to one byte short of all of it. With first_size + 3
  // the length itself is torn, with first_size + 4 it is whole but nothing follows.
  for (std::size_t cut = first_size + 1; cut < full.size(); ++cut) {
    // A fresh journal handle, as after a restart.
    EventJournal journal(base.dir.path / "events", base.key);
    // Truncating also removes the e3 that the previous round appended.
    std::ofstream(base.path(), std::ios::binary | std::ios::trunc) << full.substr(0, cut);
    ASSERT_EQ(read_event_journal(journal, base.hub), std::vector<events::EventEnvelope>{e1}) << cut;
    // The append has to get rid of the torn bytes first. If e3 were written after them, the reader
    // would take e3's bytes for the rest of e2.
    ASSERT_TRUE(append_event_journal(journal, base.hub, {e3}));
    ASSERT_EQ(read_event_journal(journal, base.hub), (std::vector<events::EventEnvelope>{e1, e3}))
        << cut;
  }
}

TEST(EventJournal, DeleteRemovesTheFile) {
  Fixture f;
  ASSERT_TRUE(append_event_journal(f.journal, f.hub, {make_event(f.author, f.hub, 1)}));
  delete_event_journal(f.dir.path / "events", f.hub);
  EXPECT_FALSE(fs::exists(f.path()));
  delete_event_journal(f.dir.path / "events", f.hub);  // missing: ignored
}

}  // namespace
}  // namespace vovere::app
