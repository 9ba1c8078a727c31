/*
 * Runs archive search against a temporary database. The fixture stores six messages through
 * persist_archived_message, and the tests then query search_channel_archive and compare the first
 * byte of each returned message id, so an expected list checks both the matches and their order,
 * newest first. Fixed names stand in for the hub and channel lookups. Later tests edit, delete or
 * damage stored rows first, some through the archive's own functions and some through plain SQL,
 * and then search again.
 */
#include "storage/archive_search.hpp"

#include <map>

#include <gtest/gtest.h>

#include "storage/archive_updates.hpp"
#include "storage/search_terms.hpp"
#include "storage_fixture.hpp"

namespace vovere::storage {
namespace {

using testing::id_of;

// Knows one hub and one of its channels, so a single search can return results with names and
// results without.
class HubNames : public NameSource {
 public:
  std::optional<std::string> hub_name(const core::Id32& hub) const override {
    if (hub == id_of(0x10)) return "Home";
    return std::nullopt;
  }
  std::optional<std::string> channel_name(const core::Id32& hub,
                                          const core::Id32& channel) const override {
    // Both ids have to match. Message 3 sits in another hub under this same channel id 0x20, and a
    // check of the channel alone would name it "general".
    if (hub == id_of(0x10) && channel == id_of(0x20)) return "general";
    return std::nullopt;
  }
};

class SearchTest : public testing::TempDatabase {
 protected:
  const core::Id32 hub_ = id_of(0x10);
  const core::Id32 general_ = id_of(0x20);
  const core::Id32 random_ = id_of(0x21);
  const core::Id32 other_hub_ = id_of(0x11);
  HubNames names_;

  // The small id becomes the first byte of the message id, which is what search() reports back. A
  // failed ASSERT here ends this helper but not the test that called it.
  void put(std::uint8_t id, const core::Id32& hub, const core::Id32& channel, std::uint64_t ts,
           std::string_view text) {
    auto done = persist_archived_message(db(), key_, id_of(id), hub, channel, id_of(0x30), "Alice",
                                         ts, text, false, false, {}, {});
    ASSERT_TRUE(done.has_value()) << done.error().full_text();
  }

  // Returns the first id bytes in result order. A failed search is recorded as a test failure and
  // then treated as an empty list, so the loop never reads a missing value.
  std::vector<std::uint8_t> search(const ArchiveSearchScope& scope, std::string_view query,
                                   std::uint32_t limit = 50) {
    auto results = search_channel_archive(names_, key_, db(), scope, query, limit);
    EXPECT_TRUE(results.has_value()) << results.error().full_text();
    std::vector<std::uint8_t> out;
    for (const auto& r : results.value_or(std::vector<ArchiveSearchResult>{})) {
      out.push_back(r.message_id[0]);
    }
    return out;
  }

  void SetUp() override {
    // The base set-up has to run before the first put, which uses its db() and key_.
    TempDatabase::SetUp();
    // The times are chosen for the order checks: messages 1 and 6 share time 100, the others
    // differ. Message 3 has the channel id of general_ but belongs to other_hub_, so it must stay
    // out of hub and channel searches on hub_.
    put(1, hub_, general_, 100, "The quick brown fox");
    put(2, hub_, random_, 200, "A quick brown dog");
    put(3, other_hub_, general_, 300, "quick thinking, brown paper");
    put(4, hub_, general_, 400, "Café au lait à Zürich");
    put(5, hub_, general_, 500, "東京 ２０２４ meeting");
    put(6, hub_, general_, 100, "fox news");
  }
};

TEST_F(SearchTest, ScopesAndTermsCombine) {
  const ArchiveSearchScope all{ArchiveSearchScope::All{}};
  const ArchiveSearchScope home{ArchiveSearchScope::Hub{hub_}};
  const ArchiveSearchScope general{ArchiveSearchScope::Channel{hub_, general_}};
  struct Case {
    const ArchiveSearchScope* scope;
    std::string_view query;
    std::vector<std::uint8_t> ids;
  };
  // A message must hold all the words of a query: "quick zebra" finds nothing although three
  // messages have "quick". Words match whole, so "qui" is no match, while case is ignored even for
  // É and Ü. A query of short common words and punctuation gives an empty result, not an error.
  // Full-width digits match themselves but not ASCII "2024".
  const Case cases[] = {
      {&all, "quick brown", {3, 2, 1}},
      {&home, "quick brown", {2, 1}},
      {&general, "quick brown", {1}},
      {&all, "QUICK", {3, 2, 1}},
      {&all, "quick zebra", {}},
      {&all, "the a of !!", {}},
      {&all, "qui", {}},
      {&all, "fox", {1, 6}},  // equal times by id
      {&all, "café ZÜRICH", {4}},
      {&all, "CAFÉ", {4}},
      {&all, "東京", {5}},
      {&all, "２０２４", {5}},
      {&all, "2024", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(*c.scope, c.query), c.ids) << c.query;
}

// Messages 3, 2 and 1 contain "brown", at times 300, 200 and 100. A limit of 2 therefore drops
// message 1, the oldest, and a limit of 0 is a successful search with no results.
TEST_F(SearchTest, LimitKeepsTheNewest) {
  const ArchiveSearchScope all{ArchiveSearchScope::All{}};
  EXPECT_EQ(search(all, "brown", 2), (std::vector<std::uint8_t>{3, 2}));
  EXPECT_EQ(search(all, "brown", 0), (std::vector<std::uint8_t>{}));
}

TEST_F(SearchTest, ResultsCarryNamesWhereKnown) {
  auto results =
      search_channel_archive(names_, key_, db(), {ArchiveSearchScope::All{}}, "quick", 10);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);
  // Newest first puts message 3 at index 0. Its hub is unknown to HubNames, so the names stay
  // empty while the text is still returned.
  const auto& other = (*results)[0];
  EXPECT_EQ(other.text, "quick thinking, brown paper");
  EXPECT_FALSE(other.hub_name.has_value());
  EXPECT_FALSE(other.channel_name.has_value());
  // Index 2 is message 1, the oldest of the three, whose hub and channel both have names.
  const auto& in_general = (*results)[2];
  EXPECT_EQ(in_general.hub_name, "Home");
  EXPECT_EQ(in_general.channel_name, "general");
  EXPECT_EQ(in_general.sender_label, "Alice");
  EXPECT_EQ(in_general.timestamp, 100u);
}

// Reads the stored values back raw and looks for the words in them. The words come from
// tokenize_search_terms, so they are compared in the form the index works with.
TEST_F(SearchTest, NoWordIsStoredInTheClear) {
  // UNION ALL keeps duplicates, so equal hashes from different messages still count as separate
  // rows below.
  auto statement = db().prepare(
      "SELECT content FROM channel_archive_messages UNION ALL SELECT term_hash FROM "
      "channel_archive_terms UNION ALL SELECT sender_label FROM channel_archive_messages");
  ASSERT_TRUE(statement.has_value());
  std::vector<std::string> words;
  for (std::string_view text : {"quick brown fox", "café zürich 東京"}) {
    for (auto& term : tokenize_search_terms(text)) words.push_back(term);
  }
  int rows = 0;
  while (statement->step().value()) {
    ++rows;
    std::string raw;
    if (auto blob = statement->column_blob(0)) {
      raw.assign(blob->begin(), blob->end());
    } else {
      raw = statement->column_text(0).value();
    }
    for (const auto& word : words) EXPECT_EQ(raw.find(word), std::string::npos) << word;
  }
  // Six messages give six contents and six sender labels, 12 rows. More than 12 proves that term
  // rows were scanned as well.
  EXPECT_GT(rows, 12);
  // The stored hash is the keyed hash of the term.
  auto hashed = db().prepare("SELECT COUNT(*) FROM channel_archive_terms WHERE term_hash = ?1");
  ASSERT_TRUE(hashed->bind_blob(1, archive_term_hash(key_, "fox")).has_value());
  ASSERT_TRUE(hashed->step().value());
  // "fox" occurs in messages 1 and 6. The same term under the same key gives the same hash in
  // both, which is what lets a lookup by equality find them.
  EXPECT_EQ(hashed->column_i64(0).value(), 2);
}

// An edit replaces the indexed words: message 1 stops matching "fox" and starts matching "turtle".
// Deletion removes the words of message 6, and the search for "deleted" shows that the placeholder
// text of a deleted message is not indexed either.
TEST_F(SearchTest, EditedAndDeletedMessages) {
  const ArchiveSearchScope all{ArchiveSearchScope::All{}};
  ASSERT_TRUE(archive_apply_edit(db(), key_, id_of(1), "slow green turtle").has_value());
  EXPECT_EQ(search(all, "fox"), (std::vector<std::uint8_t>{6}));
  EXPECT_EQ(search(all, "turtle"), (std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(archive_mark_deleted(db(), key_, id_of(6)).has_value());
  EXPECT_EQ(search(all, "fox"), (std::vector<std::uint8_t>{}));
  EXPECT_EQ(search(all, "deleted"), (std::vector<std::uint8_t>{}));
}

TEST_F(SearchTest, UnreadableRowsAreSkipped) {
  const ArchiveSearchScope all{ArchiveSearchScope::All{}};
  // Message 2 no longer opens; message 3 has a hub id of the wrong length.
  exec("UPDATE channel_archive_messages SET timestamp = 201 WHERE timestamp = 200");
  exec_with_blob("UPDATE channel_archive_messages SET hub_id = ?1 WHERE timestamp = 300",
                 core::Bytes(5, 0));
  // All three messages were stored with "brown". The damaged two drop out while the search itself
  // still succeeds, because search() also expects a value.
  EXPECT_EQ(search(all, "brown"), (std::vector<std::uint8_t>{1}));
}

TEST_F(SearchTest, RowsGoneFromTheArchiveAreNotFound) {
  const ArchiveSearchScope all{ArchiveSearchScope::All{}};
  // Removes the message row with plain SQL, and the statement does not name the terms table. The
  // search must return stored messages and neither fail nor report message 2.
  exec("DELETE FROM channel_archive_messages WHERE timestamp = 200");
  EXPECT_EQ(search(all, "quick brown"), (std::vector<std::uint8_t>{3, 1}));
}

// Many messages share one word and a few carry a rarer one; their ids differ only in the last
// byte. Each order of the words, and each scope, gives the same matches.
TEST_F(SearchTest, CommonAndRareTermsIntersectInAnyOrder) {
  // A hub of its own keeps these 60 messages apart from the six of the fixture.
  const core::Id32 hub = id_of(0x40);
  for (std::uint8_t n = 0; n < 60; ++n) {
    std::string text = "common chatter";
    // Hits n = 3, 23 and 43. These are odd, so no message has both "rare" and "even", and that
    // pair must give an empty result.
    if (n % 20 == 3) text += " rare";
    if (n % 2 == 0) text += " even";
    auto done =
        persist_archived_message(db(), key_, id_of(0x41, n), hub, n < 30 ? general_ : random_,
                                 id_of(0x30), "Bob", 1000 + n, text, false, false, {}, {});
    ASSERT_TRUE(done.has_value()) << done.error().full_text();
  }
  // Reports the last id byte, since the first is 0x41 for all of these messages. The limit of 100
  // is above the 60 stored, so nothing is cut off.
  auto last_bytes = [&](const ArchiveSearchScope& scope, std::string_view query) {
    auto results = search_channel_archive(names_, key_, db(), scope, query, 100);
    EXPECT_TRUE(results.has_value());
    std::vector<int> out;
    for (const auto& r : results.value_or(std::vector<ArchiveSearchResult>{})) {
      EXPECT_EQ(r.message_id[0], 0x41);
      out.push_back(r.message_id[31]);
    }
    return out;
  };
  const ArchiveSearchScope all{ArchiveSearchScope::All{}};
  const ArchiveSearchScope in_hub{ArchiveSearchScope::Hub{hub}};
  const ArchiveSearchScope second{ArchiveSearchScope::Channel{hub, random_}};
  struct Case {
    const ArchiveSearchScope* scope;
    std::string_view query;
    std::vector<int> last;
  };
  // The time is 1000 + n, so newest first means falling n: 43, 23, 3. A word found nowhere empties
  // the result even when it stands between two that match.
  const Case cases[] = {
      {&all, "common rare", {43, 23, 3}},
      {&all, "rare common", {43, 23, 3}},
      {&all, "rare chatter common", {43, 23, 3}},
      {&in_hub, "common rare", {43, 23, 3}},
      {&second, "rare common", {43}},
      {&all, "rare even", {}},
      {&second, "even rare", {}},
      {&all, "rare missing common", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(last_bytes(*c.scope, c.query), c.last) << c.query;
  std::vector<int> evens;
  // 58, 56, down to 0 makes 30 values, the same number the hub search must return.
  for (int n = 58; n >= 0; n -= 2) evens.push_back(n);
  EXPECT_EQ(last_bytes(all, "even common chatter"), evens);
  EXPECT_EQ(last_bytes(in_hub, "chatter even").size(), 30u);
}

}  // namespace
}  // namespace vovere::storage
