/*
 * Tests how channel messages are written to the archive and read back: single rows, pages, the
 * context around one message, the JSON lists of reactions and receipts, and batches. The fixture
 * fixes one hub, channel and sender; put writes through persist_archived_message and page reads
 * through load_archive_page. Items come back oldest first, and the oldest entry of one page is the
 * bound for the next, older one. Several tests change stored rows with plain SQL to see how the
 * readers treat them. The batch tests compare batch writes with single writes and run them inside
 * a transaction opened by the caller.
 */
#include "storage/archive.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/archive_batch.hpp"
#include "storage/archive_search.hpp"
#include "storage_fixture.hpp"

namespace vovere::storage {
namespace {

using testing::id_of;

// Starts empty, so the labels stored with the messages show through until a test adds a peer to
// the map.
class Names : public NameSource {
 public:
  std::map<core::Id32, std::string> peers;
  std::optional<std::string> peer_display_name(const core::Id32& peer) const override {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
};

class ArchiveTest : public testing::TempDatabase {
 protected:
  const core::Id32 hub_ = id_of(0x10);
  const core::Id32 channel_ = id_of(0x20);
  const core::Id32 sender_ = id_of(0x30);
  Names names_;

  // A null channel means the fixture's channel_. Writing an id that is already stored replaces
  // that message, which the term test relies on.
  void put(const core::Id32& id, std::uint64_t ts, std::string_view text = "hello",
           const core::Id32* channel = nullptr) {
    auto done = persist_archived_message(db(), key_, id, hub_, channel ? *channel : channel_,
                                         sender_, "Alice", ts, text, false, false, {}, {});
    ASSERT_TRUE(done.has_value()) << done.error().full_text();
  }

  // Keeps the order of the items, so comparing the result also checks the sorting.
  std::vector<std::uint8_t> first_bytes(const std::vector<ChannelHistoryItem>& items) {
    std::vector<std::uint8_t> out;
    for (const auto& item : items) out.push_back(item.message_id[0]);
    return out;
  }

  // before alone bounds the page by time; together with before_id it names an exact position among
  // messages of equal time. The check is an EXPECT because gtest's ASSERT macros cannot be used in
  // a function that returns a value, and the fallback page lets the test carry on after a failure.
  ArchivePage page(std::optional<std::uint64_t> before, std::uint32_t limit,
                   std::optional<core::Id32> before_id = std::nullopt) {
    auto result = load_archive_page(names_, key_, db(), hub_, channel_, before, limit, before_id);
    EXPECT_TRUE(result.has_value()) << result.error().full_text();
    return result.value_or(ArchivePage{});
  }
};

TEST_F(ArchiveTest, PersistAndLoadRoundTrip) {
  // The quotes inside the second emoji make the round trip depend on correct JSON escaping.
  std::vector<StoredChannelReaction> reactions = {{"👍", 2}, {"\"q\"", 1}};
  std::vector<StoredChannelReceipt> receipts = {{id_of(0x40), "Bob"}};
  ASSERT_TRUE(persist_archived_message(db(), key_, id_of(1), hub_, channel_, sender_, "Alice", 77,
                                       "hi there", true, false, reactions, receipts)
                  .has_value());
  auto row = load_archived_message(db(), id_of(1));
  // Two layers are checked: the outer one says whether the read worked, the inner one whether the
  // message exists.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->sender_label, "Alice");
  EXPECT_EQ((*row)->timestamp, 77u);
  EXPECT_TRUE((*row)->edited);
  EXPECT_EQ((*row)->reactions, reactions);
  EXPECT_EQ((*row)->receipts, receipts);
  // Loading a row does not open its content; that is a separate step which needs the key.
  EXPECT_EQ(open_channel_message_content(key_, **row).value(), "hi there");

  // An id that was never stored is a successful read with an empty inner value, not an error.
  auto absent = load_archived_message(db(), id_of(2));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(ArchiveTest, HistoryRowsCarryTheirSendersId) {
  const core::Id32 other = id_of(0x31);
  put(id_of(1), 10);
  ASSERT_TRUE(persist_archived_message(db(), key_, id_of(2), hub_, channel_, other, "Bob", 11, "yo",
                                       false, false, {}, {})
                  .has_value());
  // The items are oldest first, so time 10 is at index 0 and time 11 at index 1.
  const auto items = page(std::nullopt, 10).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].sender, sender_);
  EXPECT_EQ(items[1].sender, other);
}

TEST_F(ArchiveTest, JsonFormsAreCompactAndOrdered) {
  EXPECT_EQ(write_stored_reactions({}), "[]");
  EXPECT_EQ(write_stored_receipts({}), "[]");
  // No spaces, the emoji before the count, and entries in the given order. Quote, backslash and
  // newline are escaped, while é is written as it is.
  EXPECT_EQ(write_stored_reactions({{"a\"\\\n", 3}, {"é", 1}}),
            "[{\"emoji\":\"a\\\"\\\\\\n\",\"count\":3},{\"emoji\":\"é\",\"count\":1}]");
  core::Id32 peer{};
  peer[0] = 255;
  peer[1] = 1;
  // A peer id is written as an array of 32 numbers: here 255, 1 and then thirty zeros added by the
  // loop.
  std::string expected = "[{\"peer_id\":[255,1";
  for (int i = 2; i < 32; ++i) expected += ",0";
  expected += "],\"label\":\"Bob\"}]";
  EXPECT_EQ(write_stored_receipts({{peer, "Bob"}}), expected);
}

TEST_F(ArchiveTest, JsonReadersAcceptTheShapeAndRefuseOthers) {
  // The reader takes more than the writer produces: extra spaces, the keys in another order, and
  // an unknown key "x", which is ignored.
  auto lenient = read_stored_reactions(
      core::as_bytes(std::string_view(" [ {\"count\": 2, \"x\": 0, \"emoji\": \"y\"} ] ")));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(*lenient, (std::vector<StoredChannelReaction>{{"y", 2}}));
  // Covers a missing count, a wrong type, and counts that do not fit an unsigned 32-bit integer:
  // -1, 1.5 and 4294967296, one above the maximum. The last two are an object instead of an array
  // and an array that is never closed.
  const std::string_view bad_reactions[] = {
      "[{\"emoji\":\"y\"}]",
      "[{\"emoji\":1,\"count\":1}]",
      "[{\"emoji\":\"y\",\"count\":-1}]",
      "[{\"emoji\":\"y\",\"count\":4294967296}]",
      "[{\"emoji\":\"y\",\"count\":1.5}]",
      "{}",
      "[",
  };
  for (auto json : bad_reactions) {
    auto read = read_stored_reactions(core::as_bytes(json));
    ASSERT_FALSE(read.has_value()) << json;
    EXPECT_EQ(read.error().kind, StorageErrorKind::SerializationError);
  }
  auto malformed = read_stored_reactions(core::as_bytes(std::string_view("[\n{x")));
  EXPECT_NE(malformed.error().detail.find("line 2"), std::string::npos) << malformed.error().detail;
  // A peer id that is too short, one given as a string, and one that is absent.
  const std::string_view bad_receipts[] = {
      "[{\"peer_id\":[1,2],\"label\":\"b\"}]",
      "[{\"peer_id\":\"00\",\"label\":\"b\"}]",
      "[{\"label\":\"b\"}]",
  };
  for (auto json : bad_receipts) EXPECT_FALSE(read_stored_receipts(core::as_bytes(json))) << json;
  // This array has the full 32 entries, so the value 256, one more than a byte can hold, is the
  // sole reason to refuse it.
  std::string big = "[{\"peer_id\":[256";
  for (int i = 1; i < 32; ++i) big += ",0";
  big += "],\"label\":\"b\"}]";
  EXPECT_FALSE(read_stored_receipts(core::as_bytes(big)).has_value());
}

TEST_F(ArchiveTest, PagesCoverEveryMessageThatSharesAMillisecond) {
  // Five messages in one millisecond and two older ones.
  for (std::uint8_t i = 1; i <= 5; ++i) put(id_of(i), 500);
  // Ordered by time and then id, the channel now reads 7, 6, 1, 2, 3, 4, 5.
  put(id_of(6), 400);
  put(id_of(7), 300);

  // The newest three are 3, 4 and 5. This page ends in the middle of the shared millisecond, so
  // its oldest entry must carry the id as well as the time.
  auto first = page(std::nullopt, 3);
  EXPECT_EQ(first_bytes(first.items), (std::vector<std::uint8_t>{3, 4, 5}));
  EXPECT_TRUE(first.has_more);
  ASSERT_TRUE(first.oldest.has_value());
  EXPECT_EQ(first.oldest->id, id_of(3));

  // Continues from time 500 and id 3, which leaves 1 and 2 of that millisecond and then 6 at time
  // 400. With the time alone, 1 and 2 would be lost between the pages.
  auto second = page(first.oldest->timestamp, 3, first.oldest->id);
  EXPECT_EQ(first_bytes(second.items), (std::vector<std::uint8_t>{6, 1, 2}));
  EXPECT_TRUE(second.has_more);
  // Continues from message 6. Message 7 is the last one left, so the page is short and has_more is
  // false.
  auto third = page(second.oldest->timestamp, 3, second.oldest->id);
  EXPECT_EQ(first_bytes(third.items), (std::vector<std::uint8_t>{7}));
  EXPECT_FALSE(third.has_more);

  // A bound by time alone stops before that millisecond.
  EXPECT_EQ(first_bytes(page(500, 10).items), (std::vector<std::uint8_t>{7, 6}));
}

TEST_F(ArchiveTest, PageLimitsAndBounds) {
  // Checked before anything is stored: an empty channel has no more pages.
  EXPECT_FALSE(page(std::nullopt, 5).has_more);
  put(id_of(1), 10);
  put(id_of(2), 20);
  struct Case {
    std::optional<std::uint64_t> before;
    std::uint32_t limit;
    std::vector<std::uint8_t> items;
    bool has_more;
  };
  // The bound is exclusive: before 20 leaves message 1, and before 10 leaves nothing. A limit of 0
  // returns no items but still reports whether some exist. UINT64_MAX lies beyond SQLite's signed
  // 64-bit integers and must still act as a bound later than both messages. UINT32_MAX would wrap
  // to 0 if one were added to it in 32 bits.
  const Case cases[] = {
      {std::nullopt, 2, {1, 2}, false},
      {std::nullopt, 1, {2}, true},
      {std::nullopt, 0, {}, true},
      {20, 5, {1}, false},
      {10, 0, {}, false},
      {UINT64_MAX, 5, {1, 2}, false},
      {std::nullopt, UINT32_MAX, {1, 2}, false},
  };
  for (const auto& c : cases) {
    auto p = page(c.before, c.limit);
    EXPECT_EQ(first_bytes(p.items), c.items) << c.limit;
    EXPECT_EQ(p.has_more, c.has_more) << c.limit;
  }
}

TEST_F(ArchiveTest, BadRowsInThePageAreSkipped) {
  // The times 100 to 500 let the SQL below pick out a single row by its time.
  for (std::uint8_t i = 1; i <= 5; ++i) put(id_of(i), 100 * i);
  // Row 2: a sender of the wrong length. Row 3: its time changed, so it no longer opens.
  // Row 4: malformed reactions.
  exec_with_blob("UPDATE channel_archive_messages SET sender = ?1 WHERE timestamp = 200",
                 core::Bytes(31, 1));
  exec("UPDATE channel_archive_messages SET timestamp = 301 WHERE timestamp = 300");
  exec_with_blob("UPDATE channel_archive_messages SET reactions = ?1 WHERE timestamp = 400",
                 core::as_bytes(std::string_view("[{")));
  auto p = page(std::nullopt, 10);
  // Three rows, each unreadable for a different reason, cost only themselves: the page still
  // loads, with messages 1 and 5.
  EXPECT_EQ(first_bytes(p.items), (std::vector<std::uint8_t>{1, 5}));
  EXPECT_FALSE(p.has_more);
}

TEST_F(ArchiveTest, ContextAroundAnAnchorSharingItsMillisecond) {
  // With the two messages below, the channel reads 6, 1, 2, 3, 4, 5, 7 by time and then id. Anchor
  // 3 has neighbours on both sides within its own millisecond.
  for (std::uint8_t i = 1; i <= 5; ++i) put(id_of(i), 500);
  put(id_of(6), 400);
  put(id_of(7), 600);
  struct Case {
    std::uint8_t anchor;
    std::uint32_t older, newer;
    std::vector<std::uint8_t> items;
    bool has_older, has_newer;
  };
  // older and newer count neighbours and leave out the anchor, which is returned even when both
  // are 0. Anchor 3 with one on each side gives 2, 3, 4, and both flags are set because 1 and 5
  // remain. Anchor 6 is the oldest message, so has_older is false whatever was asked for.
  const Case cases[] = {
      {3, 10, 10, {6, 1, 2, 3, 4, 5, 7}, false, false},
      {3, 1, 1, {2, 3, 4}, true, true},
      {3, 0, 0, {3}, true, true},
      {6, 5, 2, {6, 1, 2}, false, true},
      {7, 1, 5, {5, 7}, true, false},
  };
  for (const auto& c : cases) {
    auto context =
        load_archive_context(names_, key_, db(), hub_, channel_, id_of(c.anchor), c.older, c.newer);
    ASSERT_TRUE(context.has_value());
    // The cast makes the anchor print as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(first_bytes(context->items), c.items) << int(c.anchor);
    EXPECT_EQ(context->has_older, c.has_older) << int(c.anchor);
    EXPECT_EQ(context->has_newer, c.has_newer) << int(c.anchor);
  }
  // An anchor that is not stored gives a successful, empty context with both flags off.
  auto missing = load_archive_context(names_, key_, db(), hub_, channel_, id_of(99), 5, 5);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->items.empty());
  EXPECT_FALSE(missing->has_older || missing->has_newer);
}

TEST_F(ArchiveTest, CurrentDisplayNamesReplaceStoredLabels) {
  ASSERT_TRUE(persist_archived_message(db(), key_, id_of(1), hub_, channel_, sender_, "Alice", 1,
                                       "x", false, false, {},
                                       {{id_of(0x41), "Bob"}, {id_of(0x42), "Carol"}})
                  .has_value());
  // The sender and reader 0x42 now have current names. Reader 0x41 has none, so the stored label
  // "Bob" is used for it.
  names_.peers[sender_] = "Alice Example";
  names_.peers[id_of(0x42)] = "Caroline";
  auto p = page(std::nullopt, 5);
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].sender_label, "Alice Example");
  EXPECT_EQ(p.items[0].reader_names, (std::vector<std::string>{"Bob", "Caroline"}));
  // The names are swapped in while the page is loaded; the stored row keeps the label it was
  // written with.
  EXPECT_EQ(load_archived_message(db(), id_of(1)).value()->sender_label, "Alice");
}

TEST_F(ArchiveTest, PersistRebuildsTermsAndDeletedHasNone) {
  auto term_count = [&]() {
    auto statement = db().prepare("SELECT COUNT(*) FROM channel_archive_terms");
    EXPECT_TRUE(statement->step().value());
    return statement->column_i64(0).value();
  };
  put(id_of(1), 1, "alpha beta gamma");
  EXPECT_EQ(term_count(), 3);
  // The same id is written again. The count falls to 1 instead of rising to 4, so the old terms
  // are removed before the new one counts.
  put(id_of(1), 1, "delta");
  EXPECT_EQ(term_count(), 1);
  // Written with the deleted flag set: the text has two words, yet no term may remain.
  ASSERT_TRUE(persist_archived_message(db(), key_, id_of(1), hub_, channel_, sender_, "A", 1,
                                       "delta epsilon", false, true, {}, {})
                  .has_value());
  EXPECT_EQ(term_count(), 0);
  // Words can also leave nothing to index, and such a message is still stored without error.
  put(id_of(2), 1, "the a , x");
  EXPECT_EQ(term_count(), 0);
}

// A batch leaves the same rows and terms as the same messages written one by one, in order.
TEST_F(ArchiveTest, ABatchWritesWhatSingleWritesWrite) {
  struct Case {
    const char* name;
    std::vector<ArchivedMessage> messages;
  };
  // The time follows from the id, so a repeated id in a case differs in its text or deleted flag
  // but not in its time.
  auto message = [&](std::uint8_t id, std::string_view text, bool deleted = false,
                     std::uint8_t channel = 0x20) {
    return ArchivedMessage{id_of(id), hub_,  id_of(channel), sender_, "Alice", 1000u + id,
                           text,      false, deleted,        {},      {}};
  };
  const std::vector<Case> cases = {
      {"distinct messages in two channels",
       {message(1, "alpha beta"), message(2, "beta gamma", false, 0x21), message(3, "alpha")}},
      {"an id given twice keeps its last text",
       {message(1, "alpha beta"), message(2, "gamma"), message(1, "delta")}},
      {"a deleted message has no terms", {message(1, "alpha beta", true), message(2, "beta")}},
      {"a message deleted by its second entry", {message(1, "alpha"), message(1, "alpha", true)}},
      {"no terms at all", {message(1, "a , x")}},
      {"nothing", {}},
  };
  // Describes both tables as sorted text, so the order of the writes does not matter. Message
  // contents are compared after opening them with the key, not as stored bytes.
  auto snapshot = [&] {
    std::vector<std::string> out;
    auto terms = db().prepare(
        "SELECT hex(message_id), hex(hub_id), hex(channel_id), hex(term_hash) FROM "
        "channel_archive_terms ORDER BY 1, 4");
    while (terms->step().value()) {
      out.push_back(terms->column_text(0).value() + terms->column_text(1).value() +
                    terms->column_text(2).value() + terms->column_text(3).value());
    }
    auto rows = db().prepare("SELECT id FROM channel_archive_messages ORDER BY id");
    while (rows->step().value()) {
      const auto id = read_id_column(*rows, 0, "id").value();
      const auto row = load_archived_message(db(), id).value().value();
      out.push_back(core::to_hex(id) + (row.deleted ? " deleted " : " ") +
                    open_channel_message_content(key_, row).value());
    }
    return out;
  };
  auto clear = [&] {
    ASSERT_TRUE(db().execute("DELETE FROM channel_archive_terms"));
    ASSERT_TRUE(db().execute("DELETE FROM channel_archive_messages"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    for (const auto& m : c.messages) {
      ASSERT_TRUE(persist_archived_message(db(), key_, m.message_id, m.hub_id, m.channel_id,
                                           m.sender, m.sender_label, m.timestamp, m.text, m.edited,
                                           m.deleted, m.reactions, m.receipts));
    }
    const auto one_by_one = snapshot();
    // The batch has to start from the same empty tables as the single writes, or leftovers could
    // hide a row it failed to write.
    clear();
    auto done = persist_archived_messages(db(), key_, c.messages);
    ASSERT_TRUE(done.has_value()) << done.error().full_text();
    EXPECT_EQ(snapshot(), one_by_one);
  }
}

// A batch that rewrites many existing index pages inside the caller's own transaction keeps
// more original pages in its savepoint than fit in memory, so the savepoint's journal moves to
// a file part way through. The batch must still write, commit and roll back whole, and a batch
// that fails inside must leave the caller's transaction as it was.
TEST_F(ArchiveTest, ALargeBatchInsideTheCallersTransaction) {
  // Two batches of this size are used: the first fills the tables and the second is written into
  // them in three different ways.
  constexpr int kPerBatch = 1500;
  std::vector<std::string> texts;
  for (int i = 0; i < 2 * kPerBatch; ++i) {
    std::string text;
    // Eight different words per message from a pool of 997, for example "w269" for i = 1 and w =
    // 2. Both batches draw on the same pool, so the second one adds terms among those of the
    // first. The "only" word added below is unique to its message and lets a search find exactly
    // that one.
    for (int w = 0; w < 8; ++w) text += fmt::format("w{} ", (i * 7 + w * 131) % 997);
    texts.push_back(text + fmt::format("only{}", i));
  }
  auto batch = [&](int from) {
    std::vector<ArchivedMessage> out;
    for (int i = from; i < from + kPerBatch; ++i) {
      core::Id32 id = id_of(0x40);
      // Spreads i over the last two id bytes, high byte first: 1510 becomes 5 and 230. One byte
      // could not tell 3000 messages apart.
      id[30] = static_cast<std::uint8_t>(i >> 8);
      id[31] = static_cast<std::uint8_t>(i);
      out.push_back(ArchivedMessage{id,
                                    hub_,
                                    id_of(0x20, static_cast<std::uint8_t>(i % 8)),
                                    sender_,
                                    "Alice",
                                    1000u + static_cast<std::uint64_t>(i),
                                    texts[static_cast<std::size_t>(i)],
                                    false,
                                    false,
                                    {},
                                    {}});
    }
    return out;
  };
  auto count = [&](const char* table) {
    auto statement = db().prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
    EXPECT_TRUE(statement->step().value());
    return statement->column_i64(0).value();
  };
  // True when the unique word of message i finds one result and its text comes back unchanged,
  // which tests the index and the stored content together.
  auto found = [&](int i) {
    auto results = search_channel_archive(names_, key_, db(), {ArchiveSearchScope::All{}},
                                          fmt::format("only{}", i), 10);
    EXPECT_TRUE(results.has_value()) << results.error().full_text();
    return results && results->size() == 1 && results->front().text == texts[i];
  };
  const auto first = batch(0);
  ASSERT_TRUE(persist_archived_messages(db(), key_, first).has_value());
  // These counts are the state that the two rounds without a lasting write must return to.
  const auto rows = count("channel_archive_messages");
  const auto terms = count("channel_archive_terms");
  const auto second = batch(kPerBatch);

  enum class End { RolledBack, Committed, FailsInsideThenCommitted };
  // The committed round comes last because it is the one that leaves the second batch behind. The
  // other two need a database that still holds just the first batch.
  for (const End end : {End::RolledBack, End::FailsInsideThenCommitted, End::Committed}) {
    SCOPED_TRACE(static_cast<int>(end));
    exec("BEGIN");
    if (end == End::FailsInsideThenCommitted) {
      // A term row of the last message is refused once the rows and part of the terms are in.
      exec(
          fmt::format("CREATE TEMP TRIGGER refuse BEFORE INSERT ON channel_archive_terms WHEN "
                      "NEW.message_id = X'{}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                      core::to_hex(second.back().message_id)));
      // RAISE(ABORT) undoes the refused statement but leaves the transaction open, so the batch
      // has to take back its earlier rows itself. The COMMIT that follows would otherwise make a
      // partial batch permanent.
      EXPECT_FALSE(persist_archived_messages(db(), key_, second).has_value());
      // The trigger must go before the next round, which writes the same last message and has to
      // succeed.
      exec("DROP TRIGGER refuse");
      exec("COMMIT");
    } else {
      auto done = persist_archived_messages(db(), key_, second);
      ASSERT_TRUE(done.has_value()) << done.error().full_text();
      exec(end == End::Committed ? "COMMIT" : "ROLLBACK");
    }
    const bool written = end == End::Committed;
    // Both batches have equally many messages with nine different words each, so a full second
    // write doubles both counts.
    EXPECT_EQ(count("channel_archive_messages"), written ? 2 * rows : rows);
    EXPECT_EQ(count("channel_archive_terms"), written ? 2 * terms : terms);
    EXPECT_TRUE(found(10));
    EXPECT_TRUE(found(kPerBatch - 1));
    // Message 1510 is near the start of the second batch and 2999 is its last, the one the trigger
    // refuses. Finding either after a rollback or a failure would mean that part of the batch had
    // stayed.
    EXPECT_EQ(found(kPerBatch + 10), written);
    EXPECT_EQ(found(2 * kPerBatch - 1), written);
    // SQLite answers with the single row "ok" when it finds no damage in the tables and indexes.
    auto check = db().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value());
    EXPECT_EQ(check->column_text(0).value(), "ok");
  }
}

}  // namespace
}  // namespace vovere::storage
