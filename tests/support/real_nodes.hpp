/*
 * Runs two full supervisors in one process, so a test can watch them find each other and link
 * without an outside rendezvous service. Pair owns the io_context, the Bus and both nodes, and
 * each node publishes to and follows that one Bus through the edges that create installs. A test
 * builds a Pair, calls start, then waits in helpers such as linked, which run the io_context until
 * a condition holds. Stopping a node needs that io_context too, so the nodes must be stopped while
 * it still exists.
 */
#pragma once
// Real supervisors with the connection handler and the establishment seams on loopback, in
// one io_context, with an in-memory rendezvous service.
#include <map>

#include "establish/seams.hpp"
#include "net/pipe_fixture.hpp"
#include "peer/connection.hpp"
#include "peer/relay_context.hpp"
#include "relays/blob.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::peer::testing {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::Supervisor;
using supervisor::SupervisorCommand;
using supervisor::SupervisorShared;
using supervisor::test::run_task;
using supervisor::test::run_until;
using vovere::testing::TempDir;

// Topics and their published bodies, followed as the rendezvous service's JSON lines.
struct Bus {
  std::map<std::string, std::vector<std::string>> topics;

  // The caller passes the Bus's own shared_ptr as self. Both closures keep a copy, so the topics
  // stay alive for as long as a node holds its edges.
  establish::EstablishEdges edges(const std::shared_ptr<Bus>& self) {
    establish::EstablishEdges out;
    out.publish = [self](std::string, std::string topic,
                         std::string body) -> asio::awaitable<std::expected<void, std::string>> {
      self->topics[topic].push_back(std::move(body));
      co_return std::expected<void, std::string>{};
    };
    out.follow = [self](std::string, std::string topics)
        -> asio::awaitable<std::expected<establish::FollowLines, std::string>> {
      std::vector<std::string> names;
      // Splits the comma list: for "a,b" the first pass takes "a" and sets start to 2, and the
      // second finds no comma, so substr takes the rest, "b". An empty list gives one empty name.
      for (std::size_t start = 0;;) {
        const auto comma = topics.find(',', start);
        names.push_back(topics.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // Holds the next unread position per topic for this follower alone. It starts at zero, so a
      // late follower still gets the bodies published before it came.
      auto cursor = std::make_shared<std::map<std::string, std::size_t>>();
      co_return establish::FollowLines(
          [self, names, cursor]() -> asio::awaitable<std::expected<std::string, std::string>> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (;;) {
              // Topics are scanned in the order they were asked for, and a call returns one line,
              // so the backlog of an earlier topic goes out before that of a later one.
              for (const auto& name : names) {
                auto& at = (*cursor)[name];
                const auto& bodies = self->topics[name];
                if (at < bodies.size()) {
                  co_return fmt::format(R"({{"event":"message","topic":"{}","message":"{}"}})", name,
                                        bodies[at++]);
                }
              }
              // The state is read here because a cancelled coroutine would throw at its next
              // asynchronous wait. Checking first turns the cancellation into an ordinary error
              // for the reader.
              auto state = co_await asio::this_coro::cancellation_state;
              if (state.cancelled() != asio::cancellation_type::none) {
                co_return std::unexpected(std::string("follow: ended"));
              }
              timer.expires_after(10ms);
              (void)co_await timer.async_wait(net::use_tuple);
            }
          });
    };
    return out;
  }
};

struct EstablishNode {
  // Declared first and so destroyed last: the supervisor is gone before its folder is removed.
  TempDir dir;
  supervisor::WatchSender<bool> shutdown{false};
  std::unique_ptr<Supervisor> supervisor;
  std::optional<supervisor::ChannelReceiver<NodeEvent>> events;
  bool finished = false;
  establish::EstablishEdges edges;

  // The handler settings of the node's links, read as each link starts.
  std::shared_ptr<HandlerSettings> handler = std::make_shared<HandlerSettings>();

  EstablishNode(asio::io_context& io, establish::EstablishEdges edges_in)
      : edges(std::move(edges_in)) {
    create(io);
  }
  // Stops the node and starts it again on its folder (same identity, database and files),
  // with a new listening port; the window events start anew.
  void restart(asio::io_context& io) {
    // The order matters: run must have ended before the supervisor it belongs to is destroyed, and
    // finished must be false again or the next stop would return at once.
    stop(io);
    events.reset();
    supervisor.reset();
    seen.clear();
    finished = false;
    // The old sender already holds true, so the new supervisor gets a fresh one to subscribe to.
    shutdown = supervisor::WatchSender<bool>(false);
    create(io);
    if (supervisor) run(io);
  }
  void create(asio::io_context& io) {
    supervisor::SupervisorSeams seams;
    // The closure shares the settings object, so a test can change *handler after the node is
    // created and links that start later use the new values.
    seams.handle_connection = [settings = handler](supervisor::ConnectionContext context) {
      return handle_connection(std::move(context), *settings);
    };
    seams.blob_download_tick = [](supervisor::Supervisor& s) {
      return relays::tick_blob_downloads(s);
    };
    seams.identity_keys_arrived = [](supervisor::Supervisor& s) { return release_awaiting_key(s); };
    (void)establish::install_establish_seams(seams, edges);
    auto config = supervisor::test::loopback_config(dir.path);
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
    config.shutdown = shutdown.subscribe(io.get_executor());
    auto made = run_task(io, Supervisor::create(io.get_executor(), std::move(config), std::move(seams)));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return;
    supervisor = std::move(*made);
    // The receiver is moved out of the supervisor, so the window events are read through this
    // member from here on.
    events.emplace(std::move(*supervisor->event_receiver()));
  }
  void run(asio::io_context& io) {
    // The completion handler sets finished whether run returns or throws. It captures this, so the
    // node must stay at its address until then.
    asio::co_spawn(io, supervisor->run(), [this](std::exception_ptr) { finished = true; });
  }
  void stop(asio::io_context& io) {
    // A second stop returns at once, which lets a test stop a node early and still leave the Pair
    // destructor to do its work.
    if (!supervisor || finished) return;
    shutdown.send(true);
    run_until(io, [&] { return finished; }, 5s);
  }
  const PeerId& id() const { return supervisor->local_id(); }
  bool linked_to(const PeerId& peer) {
    return supervisor->shared()->with([&](SupervisorShared& s) { return s.connections.contains(peer); });
  }
  void post(SupervisorCommand command) { EXPECT_EQ(supervisor->command_sender().try_post(std::move(command)),
                                                   supervisor::PostResult::Posted); }
  // The window events so far, kept in arrival order.
  std::vector<NodeEvent> seen;
  // Drains the channel into seen before filtering, so events of other types are kept for a later
  // call with another T.
  template <typename T>
  std::vector<T> seen_of() {
    while (auto e = events->try_receive()) seen.push_back(std::move(*e));
    std::vector<T> out;
    for (const auto& e : seen)
      if (const auto* hit = e.get_if<T>()) out.push_back(*hit);
    return out;
  }
  // Takes events until the first StatusText and drops those before it. With PeerConnected then
  // StatusText "x" waiting, it returns "x" and seen_of will not find that PeerConnected.
  std::optional<std::string> status_text() {
    while (auto e = events->try_receive())
      if (const auto* text = e->get_if<NodeEvent::StatusText>()) return text->text;
    return std::nullopt;
  }
};

// Two nodes on one io_context that know each other's identity keys.
struct Pair {
  asio::io_context io;
  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  EstablishNode a{io, bus->edges(bus)};
  EstablishNode b{io, bus->edges(bus)};

  // The identity events are handed over directly, before either node runs, so the keys need no
  // link to arrive.
  Pair() {
    for (const auto& event : a.supervisor->node()->identity_events()) (void)b.supervisor->node()->receive_identity_event(event);
    for (const auto& event : b.supervisor->node()->identity_events()) (void)a.supervisor->node()->receive_identity_event(event);
  }
  ~Pair() {
    a.stop(io);
    b.stop(io);
  }
  void start() {
    a.run(io);
    b.run(io);
  }
  bool linked(std::chrono::milliseconds limit) {
    // Each node keeps its own connection table, so a link counts once both sides list the other.
    return run_until(io, [&] { return a.linked_to(b.id()) && b.linked_to(a.id()); }, limit);
  }
};

// Both nodes with direct paths blocked, so they can meet only at `pipe`.
inline void meet_only_at_pipe(Pair& pair, net::test::PipeServer& pipe) {
  // The Bus closures ignore their first argument, so publishing and following never look up this
  // host name.
  const supervisor::RendezvousEndpoints endpoints{{pipe.url("/pipe")}, std::string("http://rendezvous.test")};
  for (auto* node : {&pair.a, &pair.b}) {
    node->supervisor->set_direct_paths_blocked(true);
    node->supervisor->set_rendezvous(endpoints);
  }
}

// The nodes stop while the pipe service lives: its relays end on the same io_context.
inline void stop_before_pipe(Pair& pair, net::test::PipeServer& pipe) {
  pair.a.stop(pair.io);
  pair.b.stop(pair.io);
  // The predicate below is never true: it just gives the io_context 200 ms to finish the relays
  // that the pipe server has ended.
  pipe.stop();
  (void)run_until(pair.io, [] { return false; }, std::chrono::milliseconds(200));
}

}  // namespace vovere::peer::testing
