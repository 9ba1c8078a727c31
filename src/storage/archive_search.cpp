#include "storage/archive_search.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.hpp"
#include "storage/search_terms.hpp"

namespace vovere::storage {

namespace {

constexpr std::string_view kSearchContext = "failed to search channel archive";

struct Hit {
  core::Id32 message_id{};
  core::Id32 hub_id{};
  core::Id32 channel_id{};
  std::uint64_t timestamp = 0;
};

struct IdHash {
  std::size_t operator()(const core::Id32& id) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id[i];
    return h;
  }
};

using Hits = std::unordered_map<core::Id32, Hit, IdHash>;

StorageResult<Hits> term_hits(Database& db, const ArchiveSearchScope& scope,
                              const core::Id32& term_hash) {
  std::string_view filter;
  if (std::holds_alternative<ArchiveSearchScope::Channel>(scope.value)) {
    filter = " AND t.hub_id = ?2 AND t.channel_id = ?3";
  } else if (std::holds_alternative<ArchiveSearchScope::Hub>(scope.value)) {
    filter = " AND t.hub_id = ?2";
  }
  VOVERE_TRY(auto statement,
             db.prepare(fmt::format("SELECT m.id, m.hub_id, m.channel_id, m.timestamp FROM "
                                    "channel_archive_terms t JOIN channel_archive_messages m ON "
                                    "m.id = t.message_id WHERE t.term_hash = ?1{} ORDER BY "
                                    "m.timestamp DESC, m.id DESC",
                                    filter)));
  VOVERE_TRY_VOID(statement.bind_blob(1, term_hash));
  if (const auto* channel = std::get_if<ArchiveSearchScope::Channel>(&scope.value)) {
    VOVERE_TRY_VOID(statement.bind_blob(2, channel->hub_id));
    VOVERE_TRY_VOID(statement.bind_blob(3, channel->channel_id));
  } else if (const auto* hub = std::get_if<ArchiveSearchScope::Hub>(&scope.value)) {
    VOVERE_TRY_VOID(statement.bind_blob(2, hub->hub_id));
  }
  Hits hits;
  for (;;) {
    VOVERE_TRY(bool row, statement.step());
    if (!row) return hits;
    auto hit = [&]() -> StorageResult<Hit> {
      Hit out;
      VOVERE_TRY(out.message_id,
                 read_id_column(statement, 0, "invalid channel archive message id"));
      VOVERE_TRY(out.hub_id, read_id_column(statement, 1, "invalid channel archive hub id"));
      VOVERE_TRY(out.channel_id,
                 read_id_column(statement, 2, "invalid channel archive channel id"));
      VOVERE_TRY(out.timestamp, statement.column_u64(3));
      return out;
    }();
    if (!hit) {
      log::get("vovere_storage::db")
          ->warn("skipping unreadable archived channel message in search {}",
                 log::kv("error", hit.error().text()));
      continue;
    }
    hits.emplace(hit->message_id, *hit);
  }
}

}  // namespace

ContextResult<std::vector<ArchiveSearchResult>> search_channel_archive(
    const NameSource& names, const StorageKey& key, Database& db, const ArchiveSearchScope& scope,
    std::string_view query, std::uint32_t limit) {
  const auto terms = tokenize_search_terms(query);
  std::vector<ArchiveSearchResult> results;
  if (terms.empty()) return results;

  Hits candidates;
  bool first = true;
  for (const auto& term : terms) {
    auto hits = term_hits(db, scope, archive_term_hash(key, term));
    if (!hits) return std::unexpected(with_context(std::string(kSearchContext), hits.error()));
    if (first) {
      candidates = std::move(*hits);
      first = false;
    } else {
      std::erase_if(candidates, [&](const auto& entry) { return !hits->contains(entry.first); });
    }
    if (candidates.empty()) return results;
  }

  std::vector<Hit> ordered;
  ordered.reserve(candidates.size());
  for (auto& [id, hit] : candidates) ordered.push_back(hit);
  std::sort(ordered.begin(), ordered.end(), [](const Hit& a, const Hit& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.message_id < b.message_id;
  });
  // Rows that cannot be read are passed over; the next candidates fill their places.
  auto warn = log::get("vovere_storage::db");
  for (const auto& hit : ordered) {
    if (results.size() >= limit) break;
    auto row = load_archived_message(db, hit.message_id);
    if (!row) {
      warn->warn("skipping unreadable archived channel message in search {} {}",
                 log::kv("message", core::to_hex(hit.message_id)),
                 log::kv("error", row.error().text()));
      continue;
    }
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
    result.hub_name = names.hub_name(hit.hub_id);
    result.channel_name = names.channel_name(hit.hub_id, hit.channel_id);
    result.message_id = hit.message_id;
    result.hub_id = hit.hub_id;
    result.channel_id = hit.channel_id;
    result.timestamp = hit.timestamp;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace vovere::storage
