/*
 * Finds archived messages by word without opening any text until the very end. The query's words
 * become keyed hashes, matching_messages intersects the index rows that carry them, and the
 * surviving ids get their times and are sorted newest first. Only then are rows loaded and opened,
 * one by one, until the limit is reached. A database error while the index is read ends the search
 * with that error, while a single damaged row is logged and passed over.
 */
#include "storage/archive_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/keyed_hash.hpp"
#include "core/log.hpp"
#include "storage/search_terms.hpp"

namespace vovere::storage {

namespace {

constexpr std::string_view kSearchContext = "failed to search channel archive";

// Term counts above this are all treated as common; counting stops there.
constexpr std::int64_t kCountCap = 4096;
// A term is checked candidate by candidate when it has this many times more postings.
constexpr std::size_t kProbeFactor = 4;

// Message ids come from peers: the set hashes all 32 bytes under a random key.
using IdSet = core::KeyedSet<core::Id32>;

// Holds just what the ordering needs, so that sorting happens before any message is loaded or
// opened.
struct Candidate {
  core::Id32 message_id{};
  std::uint64_t timestamp = 0;
};

// The scope's filter on the index rows, with its parameters from ?2.
std::string_view scope_filter(const ArchiveSearchScope& scope) {
  // The numbering starts at ?2 because ?1 is the term hash in the queries built from this. Only
  // these fixed strings are formatted into SQL; the ids are bound. A change here needs the same
  // change in bind_scope.
  if (std::holds_alternative<ArchiveSearchScope::Channel>(scope.value)) {
    return " AND hub_id = ?2 AND channel_id = ?3";
  }
  if (std::holds_alternative<ArchiveSearchScope::Hub>(scope.value)) return " AND hub_id = ?2";
  return "";
}

// Mirrors scope_filter case by case: two ids for a channel, one for a hub and none for the whole
// archive, whose SQL has no parameter beyond ?1.
StorageResult<void> bind_scope(Statement& statement, const ArchiveSearchScope& scope) {
  if (const auto* channel = std::get_if<ArchiveSearchScope::Channel>(&scope.value)) {
    VOVERE_TRY_VOID(statement.bind_blob(2, channel->hub_id));
    VOVERE_TRY_VOID(statement.bind_blob(3, channel->channel_id));
  } else if (const auto* hub = std::get_if<ArchiveSearchScope::Hub>(&scope.value)) {
    VOVERE_TRY_VOID(statement.bind_blob(2, hub->hub_id));
  }
  return {};
}

// How many index rows of the scope carry the term, counted up to the cap.
StorageResult<std::int64_t> term_count(Database& db, const ArchiveSearchScope& scope,
                                       const core::Id32& term_hash) {
  // The limit sits in the inner query so that the scan itself stops at the cap; on the outer one
  // it would act on the single count row. A term with 100000 rows therefore reports 4096.
  VOVERE_TRY(auto statement,
             db.prepare(fmt::format("SELECT count(*) FROM (SELECT 1 FROM channel_archive_terms "
                                    "WHERE term_hash = ?1{} LIMIT {})",
                                    scope_filter(scope), kCountCap)));
  VOVERE_TRY_VOID(statement.bind_blob(1, term_hash));
  VOVERE_TRY_VOID(bind_scope(statement, scope));
  VOVERE_TRY(bool row, statement.step());
  // An aggregate without GROUP BY yields one row even when nothing matches, so a zero normally
  // comes from the column below.
  if (!row) return 0;
  return statement.column_i64(0);
}

// The ids of the scope's messages whose index rows carry the term, from the index alone.
StorageResult<IdSet> term_messages(Database& db, const ArchiveSearchScope& scope,
                                   const core::Id32& term_hash) {
  VOVERE_TRY(auto statement,
             db.prepare(fmt::format("SELECT message_id FROM channel_archive_terms WHERE "
                                    "term_hash = ?1{}",
                                    scope_filter(scope))));
  VOVERE_TRY_VOID(statement.bind_blob(1, term_hash));
  VOVERE_TRY_VOID(bind_scope(statement, scope));
  IdSet ids;
  for (;;) {
    VOVERE_TRY(bool row, statement.step());
    if (!row) return ids;
    // An id that does not decode costs only its own row, whereas a failing step ends the search.
    auto id = read_id_column(statement, 0, "invalid channel archive message id");
    if (!id) {
      log::get("vovere_storage::db")
          ->warn("skipping unreadable archived channel message in search {}",
                 log::kv("error", id.error().text()));
      continue;
    }
    ids.insert(*id);
  }
}

// Keeps the candidates whose index rows also carry the term, one primary-key lookup each.
StorageResult<void> keep_with_term(Database& db, IdSet& candidates, const core::Id32& term_hash) {
  // The scope needs no check here, because the candidates were already read through its filter.
  VOVERE_TRY(auto statement, db.prepare("SELECT 1 FROM channel_archive_terms WHERE message_id = "
                                        "?1 AND term_hash = ?2"));
  VOVERE_TRY_VOID(statement.bind_blob(2, term_hash));
  for (auto it = candidates.begin(); it != candidates.end();) {
    VOVERE_TRY_VOID(statement.bind_blob(1, *it));
    VOVERE_TRY(bool row, statement.step());
    // The reset comes before the next round, since a statement that has been stepped must be reset
    // before it takes a new binding. The term hash bound above the loop stays bound.
    VOVERE_TRY_VOID(statement.reset());
    // Erasing returns the next valid iterator, so the walk goes on without touching the removed
    // element.
    it = row ? std::next(it) : candidates.erase(it);
  }
  return {};
}

// The candidates' times from their message rows; a candidate without a row is dropped.
StorageResult<std::vector<Candidate>> with_times(Database& db, const IdSet& candidates) {
  VOVERE_TRY(auto statement,
             db.prepare("SELECT timestamp FROM channel_archive_messages WHERE id = ?1"));
  std::vector<Candidate> out;
  out.reserve(candidates.size());
  for (const auto& id : candidates) {
    VOVERE_TRY_VOID(statement.bind_blob(1, id));
    VOVERE_TRY(bool row, statement.step());
    if (row) {
      auto timestamp = statement.column_u64(0);
      if (timestamp) {
        out.push_back(Candidate{id, *timestamp});
      } else {
        log::get("vovere_storage::db")
            ->warn("skipping unreadable archived channel message in search {}",
                   log::kv("error", timestamp.error().text()));
      }
    }
    // Reached with or without a row, so that the next id can be bound.
    VOVERE_TRY_VOID(statement.reset());
  }
  return out;
}

// The scope's messages holding every term, with their times, unordered. The rarest term
// gives the candidates; each other term, rarest first, narrows them.
StorageResult<std::vector<Candidate>> matching_messages(Database& db,
                                                        const ArchiveSearchScope& scope,
                                                        std::vector<core::Id32> hashes) {
  // The list must not be empty, since its first entry supplies the candidates;
  // search_channel_archive returns early for a query without terms.
  std::vector<std::pair<std::int64_t, core::Id32>> counted;
  counted.reserve(hashes.size());
  for (const auto& hash : hashes) {
    VOVERE_TRY(std::int64_t count, term_count(db, scope, hash));
    // One term without rows empties the whole intersection, so the remaining terms are not even
    // counted.
    if (count == 0) return std::vector<Candidate>{};
    counted.emplace_back(count, hash);
  }
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  VOVERE_TRY(IdSet candidates, term_messages(db, scope, counted.front().second));
  for (std::size_t i = 1; i < counted.size() && !candidates.empty(); ++i) {
    const auto& [count, hash] = counted[i];
    // With 100 candidates and a count of 4096, 400 is below 4096 and each candidate is looked up.
    // With 300 candidates and a count of 1000, 1200 is not below 1000 and the term's ids are read
    // as a set. As counts stop at 4096, 1024 or more candidates always take the second way.
    if (candidates.size() * kProbeFactor < static_cast<std::size_t>(count)) {
      VOVERE_TRY_VOID(keep_with_term(db, candidates, hash));
    } else {
      VOVERE_TRY(IdSet hits, term_messages(db, scope, hash));
      std::erase_if(candidates, [&](const core::Id32& id) { return !hits.contains(id); });
    }
  }
  if (candidates.empty()) return std::vector<Candidate>{};
  return with_times(db, candidates);
}

}  // namespace

ContextResult<std::vector<ArchiveSearchResult>> search_channel_archive(
    const NameSource& names, const StorageKey& key, Database& db, const ArchiveSearchScope& scope,
    std::string_view query, std::uint32_t limit) {
  const auto terms = tokenize_search_terms(query);
  std::vector<ArchiveSearchResult> results;
  // A query that leaves no terms is a success with no results, not an error.
  if (terms.empty()) return results;

  std::vector<core::Id32> hashes;
  hashes.reserve(terms.size());
  for (const auto& term : terms) hashes.push_back(archive_term_hash(key, term));
  auto matched = matching_messages(db, scope, std::move(hashes));
  if (!matched) return std::unexpected(with_context(std::string(kSearchContext), matched.error()));
  std::vector<Candidate>& ordered = *matched;
  // The ids are distinct, so the tie-break gives one fixed order and the limit cuts equal times at
  // the same place on each run.
  std::sort(ordered.begin(), ordered.end(), [](const Candidate& a, const Candidate& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.message_id < b.message_id;
  });
  // Rows that cannot be read are passed over; the next candidates fill their places.
  auto warn = log::get("vovere_storage::db");
  for (const auto& hit : ordered) {
    // Tested before loading, so a limit of 0 opens nothing.
    if (results.size() >= limit) break;
    auto row = load_archived_message(db, hit.message_id);
    if (!row) {
      warn->warn("skipping unreadable archived channel message in search {} {}",
                 log::kv("message", core::to_hex(hit.message_id)),
                 log::kv("error", row.error().text()));
      continue;
    }
    // The row can disappear after its time was read, as this function opens no transaction around
    // the steps; it is then left out without a warning.
    if (!row->has_value()) continue;
    auto text = open_channel_message_content(key, **row);
    if (!text) {
      warn->warn("skipping archived channel message that does not open {} {}",
                 log::kv("message", core::to_hex(hit.message_id)),
                 log::kv("error", text.error().full_text()));
      continue;
    }
    ArchiveSearchResult result;
    result.sender_label = (*row)->sender_label;
    result.text = std::move(*text);
    // The names are looked up at search time and are not part of the stored row; the result can
    // also carry none.
    result.hub_name = names.hub_name((*row)->hub_id);
    result.channel_name = names.channel_name((*row)->hub_id, (*row)->channel_id);
    result.message_id = hit.message_id;
    result.hub_id = (*row)->hub_id;
    result.channel_id = (*row)->channel_id;
    result.timestamp = (*row)->timestamp;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace vovere::storage
