/*
 * Tests the supervisor's command loop: ordering, periodic work, shutdown and what survives a
 * restart. Most cases replace the command arms with recorders before spawn_run, then compare what
 * ran with what was posted. Since node.io turns only when the test runs it, commands posted
 * beforehand wait in the channel in a known order. The loop ends when the shutdown watch turns
 * true or loses its sender. After that the supervisor object still exists, so its shared state can
 * be inspected.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "net/tcp_dialer.hpp"
#include "storage/store_forward.hpp"

namespace vovere::supervisor::test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Steady = std::chrono::steady_clock;

// Arms that record the tags they ran, in order.
struct ArmRecord {
  // Guards commands while arms append. Tests that walk the vector directly do so when node.io is
  // not being run, so no arm can be appending then.
  std::mutex mutex;
  std::vector<SupervisorCommand> commands;

  std::size_t count_of(std::uint8_t tag) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(),
                                                  [&](const auto& c) { return c.tag() == tag; }));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return commands.size();
  }
};

// Covers every tag from 0 to kVariantCount - 1, so no built-in arm runs afterwards. A test that
// wants special behaviour for one tag must install that arm after this call, or it would be
// overwritten.
void record_every_arm(Supervisor& supervisor, std::shared_ptr<ArmRecord> record) {
  for (std::uint8_t tag = 0; tag < SupervisorCommand::kVariantCount; ++tag) {
    supervisor.install_arm(
        tag, [record](Supervisor&, SupervisorCommand& command) -> asio::awaitable<void> {
          std::lock_guard lock(record->mutex);
          // The command is moved into the record, leaving the caller's copy emptied. Nothing is
          // awaited while the lock is held, so the coroutine cannot suspend with the mutex taken.
          record->commands.push_back(std::move(command));
          co_return;
        });
  }
}

// Suspends only the calling coroutine. An arm that awaits this keeps the command loop busy while
// timers and sockets on the same context go on working.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(net::use_tuple);
}

TEST(Loop, ANodeWithoutHubsPostsNothingAndShutsDownInOrder) {
  TempDir dir;
  auto& logs = LogCapture::get();
  logs.clear();
  NodeUnderTest node;
  auto config = loopback_config(dir.path);
  // With a 10 ms tick, the 100 ms run below spans about ten ticks, enough for periodic work to
  // post a command if it wrongly did so without hubs.
  config.settings.tick = 10ms;
  ASSERT_TRUE(node.start(std::move(config)));
  auto record = std::make_shared<ArmRecord>();
  record_every_arm(*node.supervisor, record);
  node.spawn_run();
  ASSERT_TRUE(run_until(node.io, [&] { return logs.count("supervisor running") == 1; }));
  node.io.run_for(100ms);
  EXPECT_EQ(record->size(), 0u);
  // False does not stop the loop.
  node.shutdown.send(false);
  node.io.run_for(50ms);
  EXPECT_FALSE(node.finished);
  ASSERT_TRUE(node.stop());
  EXPECT_EQ(logs.count("supervisor shutting down"), 1u);
  // An idle node writes no outbox.
  EXPECT_FALSE(fs::exists(dir.path / "outbox.bin"));
}

TEST(Loop, AShutdownSenderThatGoesAwayStopsTheLoop) {
  TempDir dir;
  NodeUnderTest node;
  auto config = loopback_config(dir.path);
  auto own_shutdown = std::make_unique<WatchSender<bool>>(false);
  ASSERT_TRUE(node.start(std::move(config)));
  // Replace the fixture's watch by one this test drops.
  node.supervisor.reset();
  // The first config was moved into start, so a second one is built. It names the same directory,
  // which is why the earlier supervisor is released first.
  config = loopback_config(dir.path);
  config.shutdown = own_shutdown->subscribe(node.io.get_executor());
  auto made = run_task(node.io, Supervisor::create(node.io.get_executor(), std::move(config)));
  ASSERT_TRUE(made);
  node.supervisor = std::move(*made);
  node.spawn_run();
  node.io.run_for(50ms);
  EXPECT_FALSE(node.finished);
  // The last value sent is still false, so the loop can only be stopping because the sender is
  // gone.
  own_shutdown.reset();
  EXPECT_TRUE(run_until(
      node.io, [&] { return node.finished; }, 3s));
}

TEST(Loop, EveryCommandOfManyProducersRunsOnceInEachProducersOrder) {
  TempDir dir;
  NodeUnderTest node;
  auto config = loopback_config(dir.path);
  // A very short tick makes periodic work compete with the flood of commands throughout the run.
  config.settings.tick = 1ms;
  ASSERT_TRUE(node.start(std::move(config)));
  auto record = std::make_shared<ArmRecord>();
  record_every_arm(*node.supervisor, record);
  node.spawn_run();
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 10'000;
  const CommandSender sender = node.supervisor->command_sender();
  // Packs the producer into the first byte of sender and its running number into time, so the
  // check at the end can tell whose command it is and where it belongs.
  auto command = [](int producer, int seq) {
    SupervisorCommand::StoreDirectMessage m;
    m.sender = core::Id32{static_cast<std::uint8_t>(producer)};
    m.time = static_cast<std::uint64_t>(seq);
    return SupervisorCommand(std::move(m));
  };
  // Half the producers are coroutines that wait for room, half are threads that retry.
  for (int p = 0; p < kProducers / 2; ++p) {
    // The lambda is handed over uncalled, so co_spawn keeps the closure, and the sender and p
    // copied into it, alive for as long as the coroutine runs.
    asio::co_spawn(
        node.io,
        [=]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) co_await sender.post(command(p, i));
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // Set when the wait ends, so that no thread outlives a failed wait.
  std::atomic<bool> give_up{false};
  for (int p = kProducers / 2; p < kProducers; ++p) {
    threads.emplace_back([=, &give_up] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each retry builds a fresh command, since the previous one was given away to try_post.
        // Only Full is retried; another result moves on to the next number.
        while (sender.try_post(command(p, i)) == PostResult::Full) {
          if (give_up) return;
          std::this_thread::yield();
        }
      }
    });
  }
  // Links arrive while the commands do: TLS sessions dialed from a thread of their own.
  constexpr int kLinks = 10;
  std::atomic<int> linked{0};
  threads.emplace_back([&linked, &give_up, to = node.supervisor->bind_addr()] {
    // The dialer has its own context on its own thread, so its handshakes overlap with the node's
    // work instead of taking turns on node.io.
    asio::io_context dial_io;
    auto tls = net::tcp_tls_setup();
    // A failed setup leaves linked at 0, so the main wait runs out and the test fails there.
    if (!tls) return;
    for (int i = 0; i < kLinks && !give_up; ++i) {
      asio::co_spawn(
          dial_io,
          [&]() -> asio::awaitable<void> {
            // The link is dropped when this coroutine ends, so each session closes soon after it
            // is established and just the handshake is counted.
            auto link = co_await net::tcp_connect_tls(*tls, to);
            if (link) ++linked;
          },
          asio::detached);
      // A context that ran out of work stays stopped, and run_for would then return at once;
      // restart makes it usable for the next dial. Running in 100 ms slices lets the thread notice
      // give_up during a stuck handshake.
      dial_io.restart();
      while (!give_up && !dial_io.stopped()) dial_io.run_for(100ms);
    }
  });
  // Waits for 8 × 10,000 = 80,000 recorded commands and all ten links. Both counts are needed, as
  // either side may finish first.
  const bool all = run_until(
      node.io, [&] { return record->size() == kProducers * kPerProducer && linked == kLinks; },
      120s);
  // Must come before the joins. Once node.io stops turning, nothing drains a full channel, and a
  // retrying thread would spin forever.
  give_up = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all) << record->size() << " commands, " << linked.load() << " links";
  // next[p] is the number expected from producer p. Its commands must carry 0, 1, 2 and so on,
  // with other producers interleaved freely; a lost, doubled or swapped command fails at the first
  // mismatch. Together with the total, this proves that each ran exactly once.
  std::vector<int> next(kProducers, 0);
  for (const auto& c : record->commands) {
    const auto* m = c.get_if<SupervisorCommand::StoreDirectMessage>();
    ASSERT_NE(m, nullptr);
    const int p = m->sender[0];
    ASSERT_EQ(m->time, static_cast<std::uint64_t>(next[p])) << "producer " << p;
    ++next[p];
  }
  ASSERT_TRUE(node.stop());
}

TEST(Loop, AShutdownDuringASlowCommandRunsAfterItAndKeepsStoredDirectMessages) {
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  auto record = std::make_shared<ArmRecord>();
  record_every_arm(*node.supervisor, record);
  bool slow_started = false, slow_finished = false;
  // The temporary command serves only to obtain its tag. This replaces the recorder for ListHubs,
  // so the slow command never appears in record.
  node.supervisor->install_arm(SupervisorCommand(SupervisorCommand::ListHubs{}).tag(),
                               [&](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                                 slow_started = true;
                                 co_await sleep_ms(300);
                                 slow_finished = true;
                               });
  node.spawn_run();
  const auto& sender = node.supervisor->command_sender();
  // The loop has been spawned but the context has not run yet, so all four commands are queued in
  // this order before the first one starts.
  ASSERT_EQ(sender.try_post(SupervisorCommand::ListHubs{}), PostResult::Posted);
  ASSERT_EQ(sender.try_post(SupervisorCommand::LoadDirectCalls{}), PostResult::Posted);
  ASSERT_EQ(sender.try_post(SupervisorCommand::StoreDirectMessage{"kept", {}, {}, {}, 1}),
            PostResult::Posted);
  ASSERT_EQ(sender.try_post(SupervisorCommand::RecordDirectCall{}), PostResult::Posted);
  // Shutdown has to arrive while the slow arm is asleep, with the other three commands still
  // waiting behind it.
  ASSERT_TRUE(run_until(node.io, [&] { return slow_started; }));
  logs.clear();
  node.shutdown.send(true);
  ASSERT_TRUE(run_until(
      node.io, [&] { return node.finished; }, 3s));
  EXPECT_TRUE(slow_finished);
  EXPECT_EQ(logs.count("supervisor shutting down"), 1u);
  // The load command is dropped; the two that carry data run.
  ASSERT_EQ(record->size(), 2u);
  EXPECT_TRUE(record->commands[0].is<SupervisorCommand::StoreDirectMessage>());
  EXPECT_TRUE(record->commands[1].is<SupervisorCommand::RecordDirectCall>());
}

TEST(Loop, HundredsOfStoredContactsLeaveRoomForTheWindowsLoads) {
  TempDir dir;
  NodeUnderTest node;
  SupervisorSeams seams;
  seams.reconnect_targets = [](const storage::LocalSecretsStore&, const std::vector<PeerId>&,
                               const PeerId&, std::uint64_t) {
    std::vector<ReconnectTarget> targets;
    for (int i = 0; i < 300; ++i) {
      core::PeerId peer{};
      // An index up to 299 does not fit one byte, so it is split over two to keep the peer ids
      // distinct: 299 becomes 43 and 1.
      peer[0] = static_cast<std::uint8_t>(i);
      peer[1] = static_cast<std::uint8_t>(i >> 8);
      targets.push_back({peer, {core::SocketAddr::v4({10, 0, 0, 1}, 4000)}});
    }
    return targets;
  };
  ASSERT_TRUE(node.start(loopback_config(dir.path), std::move(seams)));
  auto record = std::make_shared<ArmRecord>();
  record_every_arm(*node.supervisor, record);
  const auto& sender = node.supervisor->command_sender();
  // The loads are queued before the loop starts, so they already hold their places when the 300
  // reconnects are added.
  for (SupervisorCommand c : {SupervisorCommand(SupervisorCommand::LoadDirectMessages{}),
                              SupervisorCommand(SupervisorCommand::LoadDirectCalls{}),
                              SupervisorCommand(SupervisorCommand::LoadFileTransfers{}),
                              SupervisorCommand(SupervisorCommand::LoadAppPreferences{})}) {
    ASSERT_EQ(sender.try_post(std::move(c)), PostResult::Posted);
  }
  node.spawn_run();
  // 300 reconnects and the four loads make 304. If the reconnects crowded anything out, this total
  // would not be reached.
  ASSERT_TRUE(run_until(node.io, [&] { return record->size() == 304; }));
  EXPECT_EQ(record->count_of(4), 300u);
  // Tags are written as plain numbers here and above, so they must follow any renumbering of the
  // SupervisorCommand variants.
  for (std::uint8_t tag : {29, 31, 32, 36}) EXPECT_EQ(record->count_of(tag), 1u) << int(tag);
  for (const auto& c : record->commands) {
    if (const auto* r = c.get_if<SupervisorCommand::ReconnectHubMember>()) {
      EXPECT_EQ(r->max_attempts, 5u);
      EXPECT_EQ(r->attempt, 0u);
    }
  }
  EXPECT_EQ(node.supervisor->dropped_commands(), 0u);
  ASSERT_TRUE(node.stop());
}

TEST(Loop, TheMemberPassNeverRunsTwiceWithinItsPeriodUnderATickBurst) {
  TempDir dir;
  NodeUnderTest node;
  auto passes = std::make_shared<std::vector<Steady::time_point>>();
  SupervisorSeams seams;
  seams.reconnect_targets = [passes](const storage::LocalSecretsStore&, const std::vector<PeerId>&,
                                     const PeerId&, std::uint64_t) {
    passes->push_back(Steady::now());
    // With no targets a pass posts no commands, so the call times are its only trace.
    return std::vector<ReconnectTarget>();
  };
  auto config = loopback_config(dir.path);
  config.settings.tick = 10ms;
  config.settings.member_pass = 200ms;
  ASSERT_TRUE(node.start(std::move(config), std::move(seams)));
  node.supervisor->install_arm(
      SupervisorCommand(SupervisorCommand::ListHubs{}).tag(),
      [](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> { co_await sleep_ms(500); });
  node.spawn_run();
  node.io.run_for(250ms);
  ASSERT_EQ(node.supervisor->command_sender().try_post(SupervisorCommand::ListHubs{}),
            PostResult::Posted);
  node.io.run_for(1000ms);
  ASSERT_TRUE(node.stop());
  // Without enough passes the gap check below would compare little or nothing and pass without
  // meaning.
  ASSERT_GE(passes->size(), 3u);
  // The seam runs a varying time after the pass read its clock, so the gaps between calls
  // scatter around the period; a burst without the guard would give gaps of one tick.
  for (std::size_t i = 1; i < passes->size(); ++i)
    EXPECT_GE((*passes)[i] - (*passes)[i - 1], 100ms) << i;
}

TEST(Loop, PresenceGoesAwayStrictlyAfterTheThreshold) {
  TempDir dir;
  NodeUnderTest node;
  const std::uint64_t now_ms = 1'800'000'000'000;
  auto config = loopback_config(dir.path);
  // A frozen clock keeps each peer's silence exact to the millisecond however long the test takes,
  // which the two rows on either side of the threshold depend on.
  config.settings.clock = [=] { return now_ms; };
  config.settings.tick = 10ms;
  ASSERT_TRUE(node.start(std::move(config)));
  // Status bytes: 0 online, 1 idle, 2 do not disturb, 3 offline.
  struct Row {
    const char* name;
    std::uint64_t silent_ms;
    std::uint8_t status;
    std::uint8_t after_tick;
  };
  // The threshold is 300,000 ms. Silence of exactly that long leaves status 0, one millisecond
  // more turns it into 1, and statuses other than online stay unchanged even after 900,000 ms.
  const Row rows[] = {
      {"online, silent exactly the threshold", 300'000, 0, 0},
      {"online, silent one ms longer", 300'001, 0, 1},
      {"already idle", 900'000, 1, 1},
      {"do not disturb stays as the peer set it", 900'000, 2, 2},
      {"a departed peer stays offline", 900'000, 3, 3},
      {"heard from just now", 0, 0, 0},
  };
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    // Row i belongs to the peer whose first byte is i + 1; the check after the run uses the same
    // mapping.
    for (std::size_t i = 0; i < std::size(rows); ++i)
      s.peer_state.set_presence(core::PeerId{static_cast<std::uint8_t>(i + 1)},
                                PresenceRecord{rows[i].status, std::string("text"), now_ms - rows[i].silent_ms});
  });
  node.spawn_run();
  // Several ticks pass, not just one, so a status that kept changing on later ticks would be
  // caught too.
  node.io.run_for(100ms);
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(rows[i].name);
      const auto& record = s.peer_state.presence.at(core::PeerId{static_cast<std::uint8_t>(i + 1)});
      EXPECT_EQ(record.shown_status(), rows[i].after_tick);
      EXPECT_EQ(record.text, std::optional<std::string>("text"));
    }
  });
  ASSERT_TRUE(node.stop());
}

TEST(Loop, ARestartKeepsTheIdentityAndTheHeldMessages) {
  TempDir dir;
  PeerId id{};
  {
    // Lives in an inner scope so that the first node is fully destroyed before another opens the
    // same directory.
    NodeUnderTest node;
    auto config = loopback_config(dir.path);
    config.settings.tick = 10ms;
    ASSERT_TRUE(node.start(std::move(config)));
    id = node.supervisor->local_id();
    node.supervisor->shared()->with([&](SupervisorShared& s) {
      storage::HeldMessage m;
      m.message_id = core::Id32{9};
      m.recipient = core::Id32{8};
      m.content = core::Bytes(100, 1);
      m.signature = core::Bytes(64, 2);
      m.index = 41;
      // Kept in seconds, hence the division of the millisecond clock. A current time with the full
      // lifetime keeps the message from expiring before the restart.
      m.stored_at = storage::unix_millis_now() / 1000;
      m.ttl_secs = storage::kOfflineTtlSecs;
      ASSERT_TRUE(storage::add_store_forward_entry(s.store_forward, m));
    });
    node.spawn_run();
    node.io.run_for(20ms);
    const auto start = Steady::now();
    ASSERT_TRUE(node.stop(3s));
    EXPECT_LT(Steady::now() - start, 3s);
    // The counterpart to the idle node, which leaves no outbox: one held message is enough for the
    // file to be written.
    EXPECT_TRUE(fs::exists(dir.path / "outbox.bin"));
  }
  NodeUnderTest again;
  // The loop of this second node is never started, so the identity and the held message must
  // already be back when start returns.
  ASSERT_TRUE(again.start(loopback_config(dir.path)));
  EXPECT_EQ(again.supervisor->local_id(), id);
  again.supervisor->shared()->with([&](SupervisorShared& s) {
    const auto all = storage::all_held_messages(s.store_forward);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].index, 41u);
    EXPECT_EQ(all[0].signature, core::Bytes(64, 2));
  });
}

TEST(Loop, ItemsSentInTheLastMinuteAreFiledAgainAtShutdown) {
  TempDir dir;
  NodeUnderTest node;
  const std::uint64_t now_ms = 1'800'000'000'000;
  auto config = loopback_config(dir.path);
  config.settings.clock = [=] { return now_ms; };
  ASSERT_TRUE(node.start(std::move(config)));
  const core::PeerId peer{5};
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    auto held = [&](std::uint8_t id) {
      storage::HeldMessage m;
      m.message_id = core::Id32{id};
      m.recipient = peer;
      m.signature = core::Bytes(64, 1);
      return m;
    };
    s.recent_sends[peer].emplace_back(now_ms - 60'001, held(1));
    // The cut-off is inclusive. At 60,001 ms old, message 1 is left out; at exactly 60,000 ms
    // message 2 is still filed again, as is message 3 at 10 ms.
    s.recent_sends[peer].emplace_back(now_ms - 60'000, held(2));
    s.recent_sends[peer].emplace_back(now_ms - 10, held(3));
  });
  node.spawn_run();
  ASSERT_TRUE(node.stop());
  // Filing happens during shutdown, so the store is read only after stop. The two entries come
  // back oldest first, and the list they came from has been emptied.
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    const auto all = storage::all_held_messages(s.store_forward);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message_id, core::Id32{2});
    EXPECT_EQ(all[1].message_id, core::Id32{3});
    EXPECT_TRUE(s.recent_sends.empty());
  });
}

TEST(Loop, MoreThanEightLiveInvitesRestartExactlyEight) {
  TempDir dir;
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  auto& n = *node.supervisor->node();
  // Two hubs with five invites each give ten candidates, two above the limit. Spreading them shows
  // that the limit of eight applies to the node as a whole and not per hub.
  for (int h = 0; h < 2; ++h) {
    auto hub = n.create_hub("hub " + std::to_string(h));
    ASSERT_TRUE(hub) << hub.error();
    for (int i = 0; i < 5; ++i) {
      core::Id32 invite{};
      // Hub number and invite number occupy separate bytes, so all ten ids differ.
      invite[0] = static_cast<std::uint8_t>(h);
      invite[1] = static_cast<std::uint8_t>(i + 1);
      ASSERT_TRUE(n.create_invite(*hub, invite, std::nullopt, std::nullopt));
      const auto now = static_cast<std::uint64_t>(storage::unix_millis_now());
      // The key's last value lies 3,600,000 ms, one hour, after now, so no invite can lapse during
      // the short run and lower the count.
      storage::InviteKey key{core::Id32{1}, core::Id32{2}, now, now + 3'600'000};
      ASSERT_TRUE(n.store_invite_key(invite, key));
    }
  }
  auto record = std::make_shared<ArmRecord>();
  record_every_arm(*node.supervisor, record);
  node.spawn_run();
  // Runs for a fixed time instead of stopping at the eighth command, so that a ninth would have
  // the chance to be recorded.
  node.io.run_for(200ms);
  ASSERT_TRUE(node.stop());
  EXPECT_EQ(record->count_of(10), 8u);
  for (const auto& c : record->commands) {
    if (const auto* s = c.get_if<SupervisorCommand::StartInviteSignaling>()) {
      // A restarted invite resumes on the inviter's side, from its token and without a link.
      EXPECT_TRUE(s->inviter);
      EXPECT_FALSE(s->link.has_value());
      EXPECT_GE(s->token.size(), 64u);
    }
  }
}

}  // namespace
}  // namespace vovere::supervisor::test
