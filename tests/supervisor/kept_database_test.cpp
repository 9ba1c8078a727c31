#include "supervisor/kept_database.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "supervisor/fixture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::supervisor {
namespace {

// A TEMP table lives only on the connection that made it: it shows which connection a step got.
std::string make_marker(storage::Database& db) {
  auto made = db.execute("CREATE TEMP TABLE marker(x)");
  return made ? "made" : made.error().text();
}

std::string marker_seen(storage::Database& db) {
  auto st = db.prepare("SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'");
  if (!st) return st.error().text();
  auto row = st->step();
  if (!row || !*row) return "no row";
  auto n = st->column_i64(0);
  return n && *n == 1 ? "seen" : "not seen";
}

TEST(KeptDatabase, StepsShareOneConnectionUntilClosedAndALeftTransactionIsRolledBack) {
  testing::TempDir dir;
  const auto path = dir.path / "vovere.db";
  KeptDatabase kept(path);
  EXPECT_EQ(kept.run(make_marker).value(), "made");
  EXPECT_EQ(kept.run(marker_seen).value(), "seen");
  // Without the kept connection each step opens its own.
  EXPECT_EQ(run_database_step(nullptr, path, marker_seen).value(), "not seen");

  // A step that fails inside its transaction leaves no write lock behind.
  auto left_open = kept.run([](storage::Database& db) -> std::string {
    (void)db.execute("BEGIN IMMEDIATE");
    (void)db.execute("CREATE TABLE IF NOT EXISTS held(x)");
    return "failed";
  });
  EXPECT_EQ(left_open.value(), "failed");
  auto other = storage::open_database(path);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->execute("CREATE TABLE written(x)")) << "the kept connection still holds the lock";

  kept.close();
  EXPECT_EQ(kept.run(marker_seen).value(), "not seen");
  EXPECT_EQ(run_database_step(&kept, path, marker_seen).value(), "not seen");
}

TEST(KeptDatabase, AFailedOpenIsReportedAndTriedAgain) {
  testing::TempDir dir;
  const auto path = dir.path / "later" / "vovere.db";
  KeptDatabase kept(path);
  auto failed = kept.run(marker_seen);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  std::filesystem::create_directories(path.parent_path());
  EXPECT_EQ(kept.run(make_marker).value(), "made");
  EXPECT_EQ(kept.run(marker_seen).value(), "seen");
}

// Steps queued from different threads run in the order they were queued, also behind a slow
// first step, and the results are awaited later; close runs what was queued before it on the
// kept connection.
TEST(KeptDatabase, QueuedStepsRunInQueueOrderBehindASlowOneAndBeforeTheClose) {
  testing::TempDir dir;
  const auto path = dir.path / "vovere.db";
  KeptDatabase kept(path);
  ASSERT_EQ(kept.run(make_marker).value(), "made");
  asio::io_context io;
  std::promise<void> slow;
  auto gate = slow.get_future().share();
  std::vector<KeptDatabase::Queued> queued;
  queued.push_back(kept.queue(io.get_executor(), [gate](storage::Database& db) {
    gate.wait();
    return marker_seen(db);
  }));
  std::mutex order_mutex;
  std::vector<int> order;
  constexpr int kSteps = 6;
  for (int i = 0; i < kSteps; ++i) {
    // Each from a thread of its own, one after the other.
    std::thread([&, i] {
      queued.push_back(kept.queue(io.get_executor(), [&, i](storage::Database& db) {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
        return marker_seen(db);
      }));
    }).join();
  }
  slow.set_value();
  std::vector<std::string> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& q : queued) results.push_back((co_await q.result()).value());
      },
      asio::detached);
  ASSERT_TRUE(test::run_until(io, [&] { return results.size() == queued.size(); }));
  for (const auto& r : results) EXPECT_EQ(r, "seen");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // Queued before the close: still the kept connection, finished when close returns.
  std::atomic<bool> ran{false};
  auto last = kept.queue(io.get_executor(), [&](storage::Database& db) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = true;
    return marker_seen(db);
  });
  kept.close();
  EXPECT_TRUE(ran) << "close returned before the queued step ran";
  std::string after;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { after = (co_await last.result()).value(); }, asio::detached);
  ASSERT_TRUE(test::run_until(io, [&] { return !after.empty(); }));
  EXPECT_EQ(after, "seen");
}

// Steps that wait together are committed together: each inside the group's transaction, a
// failed one's own transaction undone alone, and none reported before the commit.
TEST(KeptDatabase, StepsWaitingTogetherShareOneCommitAndAFailedOneIsUndoneAlone) {
  testing::TempDir dir;
  const auto path = dir.path / "vovere.db";
  KeptDatabase kept(path);
  ASSERT_EQ(kept.run([](storage::Database& db) {
                  auto made = db.execute("CREATE TABLE rows(x INTEGER)");
                  return made ? std::string() : made.error().text();
                })
                .value(),
            "");
  asio::io_context io;
  std::promise<void> slow;
  std::promise<void> started;
  auto gate = slow.get_future().share();
  std::vector<KeptDatabase::Queued> queued;
  queued.push_back(kept.queue(io.get_executor(), [gate, &started](storage::Database&) {
    started.set_value();
    gate.wait();
    return std::string("first");
  }));
  // The steps below queue up while the first one holds the worker.
  started.get_future().wait();
  struct Case {
    int row;
    bool fails;
  };
  const Case cases[] = {{1, false}, {2, true}, {3, false}, {4, false}};
  for (const auto& c : cases) {
    queued.push_back(kept.queue(io.get_executor(), [c](storage::Database& db) -> std::string {
      // Each writes in a transaction of its own, as the archive steps do.
      auto transaction = storage::Transaction::begin_immediate(db);
      if (!transaction) return transaction.error().text();
      auto written = db.execute("INSERT INTO rows VALUES (" + std::to_string(c.row) + ")");
      if (!written) return written.error().text();
      if (c.fails) return "failed";
      if (!transaction->commit()) return "commit";
      // Still inside the group's transaction: nothing of it is on disk yet.
      return db.in_autocommit() ? "alone" : "grouped";
    }));
  }
  slow.set_value();
  std::vector<std::string> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& q : queued) results.push_back((co_await q.result()).value());
      },
      asio::detached);
  ASSERT_TRUE(test::run_until(io, [&] { return results.size() == queued.size(); }));
  EXPECT_EQ(results,
            (std::vector<std::string>{"first", "grouped", "failed", "grouped", "grouped"}));
  // What a reader on another connection sees once the results are in.
  auto other = storage::open_database(path);
  ASSERT_TRUE(other);
  auto rows = other->prepare("SELECT group_concat(x) FROM (SELECT x FROM rows ORDER BY x)");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->column_text(0).value_or(""), "1,3,4");
  // A step alone still runs on its own.
  EXPECT_EQ(kept.run([](storage::Database& db) {
                  return std::string(db.in_autocommit() ? "alone" : "in");
                })
                .value(),
            "alone");
}

}  // namespace
}  // namespace vovere::supervisor
