// Two real nodes, each on an io_context of its own run by two threads, in a direct call over a
// QUIC link on loopback, torn down while the link is open: the way the benchmarks drop their
// nodes (the loop stopped, the threads joined, then the supervisor) and the way the program
// closes (the supervisor dropped on its executor right after its loop, then the threads).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net/discovery/cascade.hpp"
#include "support/real_nodes.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using supervisor::NodeEvent;
using supervisor::Supervisor;
using supervisor::SupervisorCommand;
using supervisor::SupervisorShared;
using vovere::testing::TempDir;

bool wait_for(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

enum class Teardown {
  // Shutdown raised, the loop awaited, the threads stopped and joined, then the supervisor.
  StoppedThenDropped,
  // The supervisor dropped on its executor as its loop returns, then the threads stopped.
  DroppedOnExecutor,
};

struct ThreadedNode {
  asio::io_context io;
  TempDir dir;
  supervisor::WatchSender<bool> shutdown{false};
  std::unique_ptr<Supervisor> sup;
  std::atomic<bool> finished{false};
  std::vector<std::thread> runners;
  std::atomic<std::uint64_t> frames_heard{0};
  std::atomic<bool> joined{false};
  PeerId sup_id{};

  explicit ThreadedNode(Teardown teardown) {
    supervisor::SupervisorSeams seams;
    seams.handle_connection = make_connection_handler();
    auto config = supervisor::test::loopback_config(dir.path);
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
    config.shutdown = shutdown.subscribe(io.get_executor());
    auto made = supervisor::test::run_task(
        io, Supervisor::create(io.get_executor(), std::move(config), std::move(seams)));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return;
    sup = std::move(*made);
    sup_id = sup->local_id();
    auto receiver =
        std::make_shared<supervisor::ChannelReceiver<NodeEvent>>(std::move(*sup->event_receiver()));
    asio::co_spawn(
        io,
        [this, receiver]() -> asio::awaitable<void> {
          while (auto event = co_await receiver->receive()) {
            if (const auto* j = event->get_if<NodeEvent::VoiceJoined>(); j && j->peer != sup_id)
              joined = true;
            if (event->get_if<NodeEvent::VoiceFrame>()) frames_heard.fetch_add(1);
          }
        },
        asio::detached);
    if (teardown == Teardown::StoppedThenDropped) {
      asio::co_spawn(asio::make_strand(io), sup->run(),
                     [this](std::exception_ptr) { finished = true; });
    } else {
      Supervisor* running = sup.get();
      asio::co_spawn(
          io,
          [this, running]() -> asio::awaitable<void> {
            co_await running->run();
            sup.reset();
          },
          [this](std::exception_ptr) { finished = true; });
    }
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
  }

  // Raises the shutdown watch and waits for the loop; false when it did not end.
  bool stop() {
    if (runners.empty()) return finished;
    shutdown.send(true);
    const bool ended = wait_for([&] { return finished.load(); }, 30s);
    io.stop();
    for (auto& runner : runners) runner.join();
    runners.clear();
    return ended;
  }
  ~ThreadedNode() {
    if (!runners.empty()) (void)stop();
  }

  bool linked_to(const PeerId& peer) {
    return sup->shared()->with([&](SupervisorShared& s) { return s.connections.contains(peer); });
  }
};

// `from` dials `to` over QUIC and hands the link to its handler; true once both ends hold it.
bool link_over_quic(ThreadedNode& from, ThreadedNode& to) {
  std::atomic<int> state{0};
  auto& s = *from.sup;
  asio::co_spawn(
      from.io,
      [&]() -> asio::awaitable<void> {
        // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice,
        // and this one holds the endpoint's strand.
        auto race = net::discovery::race_quic(
            to.sup->quic_addr(), 10s,
            net::discovery::QuicDialer{&s.quic_endpoint(), s.quic_executor()});
        auto link = co_await std::move(race);
        if (!link) {
          state = -1;
          co_return;
        }
        s.spawn_connection_handler(
            supervisor::AcceptedConnection{supervisor::LinkTransport::Quic, std::move(link->link),
                                           to.sup->quic_addr(), link->peer_certificate_hash,
                                           s.quic_configs().certificate_hash, s.quic_executor()},
            to.sup->local_id(), std::nullopt, true);
        state = 1;
      },
      asio::detached);
  if (!wait_for([&] { return state.load() != 0; }, 20s) || state.load() < 0) return false;
  return wait_for(
      [&] { return from.linked_to(to.sup->local_id()) && to.linked_to(from.sup->local_id()); },
      20s);
}

TEST(QuicTeardown, NodesInACallOverQuicAreDroppedWhileTheLinkIsOpen) {
  struct Case {
    const char* name;
    Teardown teardown;
  };
  const std::vector<Case> cases = {
      {"stopped, joined, then dropped (the benchmarks)", Teardown::StoppedThenDropped},
      {"dropped on the executor after the loop (the program)", Teardown::DroppedOnExecutor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_unique<ThreadedNode>(c.teardown);
    auto b = std::make_unique<ThreadedNode>(c.teardown);
    ASSERT_TRUE(a->sup && b->sup);
    for (const auto& e : a->sup->node()->identity_events())
      (void)b->sup->node()->receive_identity_event(e);
    for (const auto& e : b->sup->node()->identity_events())
      (void)a->sup->node()->receive_identity_event(e);
    ASSERT_TRUE(link_over_quic(*a, *b));

    const auto target = crypto::VoiceTarget::direct(a->sup->local_id(), b->sup->local_id());
    supervisor::StreamId stream_a{}, stream_b{};
    stream_a[0] = 1;
    stream_b[0] = 2;
    for (auto [n, stream] : {std::pair{b.get(), stream_b}, std::pair{a.get(), stream_a}}) {
      ASSERT_EQ(n->sup->command_sender().try_post(SupervisorCommand::JoinVoice{target, 0, stream}),
                supervisor::PostResult::Posted);
    }
    ASSERT_TRUE(wait_for([&] { return a->joined.load() && b->joined.load(); }, 30s));

    // Both speak, 20 ms frames, and keep speaking while B goes: A's frames are still in
    // flight to B's endpoint as B is torn down.
    std::atomic<bool> a_speaks{true}, b_speaks{true};
    auto speaker = [&](ThreadedNode& n, supervisor::StreamId stream, std::atomic<bool>& speaking) {
      return std::thread([&target, &speaking, stream, sender = n.sup->media_sender()] {
        std::uint32_t sequence = 0;
        while (speaking) {
          (void)sender.try_post(SupervisorCommand::SendVoiceFrame{
              core::Bytes(80, static_cast<std::uint8_t>(sequence)), stream, sequence,
              sequence * 960, target, 0});
          ++sequence;
          std::this_thread::sleep_for(5ms);
        }
      });
    };
    std::thread speak_a = speaker(*a, stream_a, a_speaks);
    std::thread speak_b = speaker(*b, stream_b, b_speaks);
    ASSERT_TRUE(
        wait_for([&] { return a->frames_heard.load() > 20 && b->frames_heard.load() > 20; }, 30s));
    std::this_thread::sleep_for(300ms);
    b_speaks = false;
    speak_b.join();
    EXPECT_TRUE(b->stop());
    b.reset();
    std::this_thread::sleep_for(100ms);
    a_speaks = false;
    speak_a.join();
    EXPECT_TRUE(a->stop());
    a.reset();
  }
}

}  // namespace
}  // namespace vovere::peer
