// Channel archive: inserting sealed rows with their blind index terms against plain rows of
// the same size, and the latency of two-term searches over 100,000 archived messages.
//
// Both sides of the insert run write batches inside one transaction each (the sealed side
// through the batch write), so that the numbers compare the work per row rather than the
// disk's flush rate.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "crypto/random.hpp"
#include "storage/archive.hpp"
#include "storage/archive_batch.hpp"
#include "storage/archive_search.hpp"

namespace vovere::storage {
namespace {

const int kMessages = bench::smoke_or(100000, 10000);  // 10,000 in the smoke run

std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::mt19937 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int length = 3 + static_cast<int>(rng() % 7);
    for (int j = 0; j < length; ++j) w.push_back(letters[rng() % letters.size()]);
    words.push_back(w);
  }
  return words;
}

// Messages of 6 to 16 words, word ranks drawn with a skew toward the common ones.
std::vector<std::string> message_texts(int count) {
  static const auto words = vocabulary();
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string text;
    const int n = 6 + static_cast<int>(rng() % 11);
    for (int j = 0; j < n; ++j) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      const auto rank = static_cast<std::size_t>(u * u * static_cast<double>(words.size()));
      if (!text.empty()) text.push_back(' ');
      text += words[std::min(rank, words.size() - 1)];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

core::Id32 id_for(int i, std::uint8_t tag) {
  core::Id32 id{};
  id[0] = tag;
  for (int b = 0; b < 4; ++b) id[28 + b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
  return id;
}

struct BenchDb {
  std::filesystem::path dir;
  std::optional<Database> db;

  explicit BenchDb(const std::string& name) {
    dir = std::filesystem::temp_directory_path() /
          ("vovere-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db.emplace(open_database(dir / "vovere.db").value());
  }
  ~BenchDb() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

const StorageKey kKey = [] {
  StorageKey key;
  key.fill(0x5a);
  return key;
}();

void fill_archive(Database& db, const std::vector<std::string>& texts, int from = 0,
                  int to = kMessages) {
  std::vector<ArchivedMessage> batch;
  batch.reserve(static_cast<std::size_t>(to - from));
  for (int i = from; i < to; ++i) {
    batch.push_back(ArchivedMessage{id_for(i, 1),
                                    id_for(i % 4, 2),
                                    id_for(i % 16, 3),
                                    id_for(i % 50, 4),
                                    "Sender",
                                    1700000000000ULL + static_cast<std::uint64_t>(i),
                                    texts[i],
                                    false,
                                    false,
                                    {},
                                    {}});
  }
  // One transaction for the whole batch.
  if (!persist_archived_messages(db, kKey, batch)) std::abort();
}

constexpr const char* kPlainInsert =
    "INSERT OR REPLACE INTO channel_archive_messages (id, hub_id, channel_id, sender, "
    "sender_label, content, timestamp, edited, deleted, reactions, receipts) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// One plain row through a given statement: the sealed text's length of random bytes, no
// index terms.
void bind_and_run_plain(Statement& insert, const std::vector<core::Bytes>& contents, int i) {
  bool ok = insert.reset() && insert.bind_blob(1, id_for(i, 1)) &&
            insert.bind_blob(2, id_for(i % 4, 2)) && insert.bind_blob(3, id_for(i % 16, 3)) &&
            insert.bind_blob(4, id_for(i % 50, 4)) && insert.bind_text(5, "Sender") &&
            insert.bind_blob(6, contents[i]) &&
            insert.bind_u64(7, 1700000000000ULL + static_cast<std::uint64_t>(i)) &&
            insert.bind_bool(8, false) && insert.bind_bool(9, false) &&
            insert.bind_blob(10, core::as_bytes(std::string_view("[]"))) &&
            insert.bind_blob(11, core::as_bytes(std::string_view("[]"))) && insert.run();
  if (!ok) std::abort();
}

// One plain row with its statement prepared for it.
void fill_plain_row(Database& db, const std::vector<core::Bytes>& contents, int i) {
  auto insert = db.prepare(kPlainInsert);
  if (!insert) std::abort();
  bind_and_run_plain(*insert, contents, i);
}

// The same rows in one transaction; `reuse` keeps one prepared statement for all of them, as
// a program writing plain rows would.
void fill_plain(Database& db, const std::vector<core::Bytes>& contents, int from, int to,
                bool reuse) {
  (void)db.execute("BEGIN");
  if (reuse) {
    auto insert = db.prepare(kPlainInsert);
    if (!insert) std::abort();
    for (int i = from; i < to; ++i) bind_and_run_plain(*insert, contents, i);
  } else {
    for (int i = from; i < to; ++i) fill_plain_row(db, contents, i);
  }
  (void)db.execute("COMMIT");
}

// The archive that the insert run filled, kept for the search run.
std::unique_ptr<BenchDb> filled_archive;

// Sealed messages with their terms into one archive and plain rows of the same size into
// another, in turns of one batch each, so that both sides see the same machine.
void BM_ArchiveInsertSealedAgainstPlain(benchmark::State& state) {
  log::get("vovere_storage::db")->set_level(spdlog::level::warn);
  constexpr int kBatch = 10000;
  const auto texts = message_texts(kMessages);
  std::vector<core::Bytes> contents;
  contents.reserve(texts.size());
  for (const auto& text : texts) {
    core::Bytes content(text.size() + 40);
    crypto::random_bytes(content);
    contents.push_back(std::move(content));
  }
  double sealed_s = 0, plain_s = 0, per_row_s = 0;
  for (auto _ : state) {
    auto sealed = std::make_unique<BenchDb>("sealed");
    BenchDb plain("plain");
    BenchDb per_row("plain-per-row");
    for (int from = 0; from < kMessages; from += kBatch) {
      const int to = std::min(kMessages, from + kBatch);
      auto start = std::chrono::steady_clock::now();
      fill_archive(*sealed->db, texts, from, to);
      auto mid = std::chrono::steady_clock::now();
      fill_plain(*plain.db, contents, from, to, true);
      auto end = std::chrono::steady_clock::now();
      fill_plain(*per_row.db, contents, from, to, false);
      auto last = std::chrono::steady_clock::now();
      sealed_s += std::chrono::duration<double>(mid - start).count();
      plain_s += std::chrono::duration<double>(end - mid).count();
      per_row_s += std::chrono::duration<double>(last - end).count();
    }
    filled_archive = std::move(sealed);
  }
  const double rows = static_cast<double>(kMessages) * static_cast<double>(state.iterations());
  state.counters["sealed/s"] = rows / sealed_s;
  // The floor: plain rows through one reused prepared statement.
  state.counters["plain/s"] = rows / plain_s;
  state.counters["sealed_vs_plain"] = plain_s / sealed_s;
  // For comparison only: plain rows that prepare their statement again for every row.
  state.counters["plain_per_row_prepare/s"] = rows / per_row_s;
  state.counters["sealed_vs_per_row_prepare"] = per_row_s / sealed_s;
}
BENCHMARK(BM_ArchiveInsertSealedAgainstPlain)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The way the node writes: each message its own transaction, flushed at commit; sealed
// messages with their terms against plain rows, in turns.
void BM_ArchiveInsertEachCommittedSealedAgainstPlain(benchmark::State& state) {
  log::get("vovere_storage::db")->set_level(spdlog::level::warn);
  constexpr int kCount = 1000, kBatch = 100;
  const auto texts = message_texts(kCount);
  std::vector<core::Bytes> contents;
  contents.reserve(texts.size());
  for (const auto& text : texts) {
    core::Bytes content(text.size() + 40);
    crypto::random_bytes(content);
    contents.push_back(std::move(content));
  }
  double sealed_s = 0, plain_s = 0;
  for (auto _ : state) {
    BenchDb sealed("sealed-each");
    BenchDb plain("plain-each");
    auto insert = plain.db->prepare(kPlainInsert);
    if (!insert) std::abort();
    for (int from = 0; from < kCount; from += kBatch) {
      auto start = std::chrono::steady_clock::now();
      for (int i = from; i < from + kBatch; ++i) {
        auto done = persist_archived_message(*sealed.db, kKey, id_for(i, 1), id_for(i % 4, 2),
                                             id_for(i % 16, 3), id_for(i % 50, 4), "Sender",
                                             1700000000000ULL + static_cast<std::uint64_t>(i),
                                             texts[i], false, false, {}, {});
        if (!done) std::abort();
      }
      auto mid = std::chrono::steady_clock::now();
      for (int i = from; i < from + kBatch; ++i) bind_and_run_plain(*insert, contents, i);
      auto end = std::chrono::steady_clock::now();
      sealed_s += std::chrono::duration<double>(mid - start).count();
      plain_s += std::chrono::duration<double>(end - mid).count();
    }
  }
  const double rows = static_cast<double>(kCount) * static_cast<double>(state.iterations());
  state.counters["sealed/s"] = rows / sealed_s;
  state.counters["plain/s"] = rows / plain_s;
  state.counters["sealed_vs_plain"] = plain_s / sealed_s;
}
BENCHMARK(BM_ArchiveInsertEachCommittedSealedAgainstPlain)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_ArchiveSearchTwoTerms(benchmark::State& state) {
  log::get("vovere_storage::db")->set_level(spdlog::level::warn);
  if (!filled_archive) {
    filled_archive = std::make_unique<BenchDb>("search");
    fill_archive(*filled_archive->db, message_texts(kMessages));
  }
  Database& db = *filled_archive->db;
  // A running node checkpoints as it goes; move the fill's pages from the log into the file.
  if (!db.execute("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
  // Word pairs from the common, middle and rare ranks.
  const auto words = vocabulary();
  std::mt19937 rng(3);
  std::vector<std::string> queries;
  for (int i = 0; i < 200; ++i) {
    const std::size_t a = rng() % 600, b = rng() % 1500;
    queries.push_back(words[a] + " " + words[b]);
  }
  NameSource names;
  std::vector<double> micros;
  std::size_t next = 0, found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = search_channel_archive(names, kKey, db, {ArchiveSearchScope::All{}},
                                          queries[next++ % queries.size()], 50);
    const auto end = std::chrono::steady_clock::now();
    if (!results) std::abort();
    found += results->size();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["results/query"] =
      static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(1, micros.size()));
}
BENCHMARK(BM_ArchiveSearchTwoTerms)->Unit(benchmark::kMicrosecond)->Iterations(400);

}  // namespace
}  // namespace vovere::storage
