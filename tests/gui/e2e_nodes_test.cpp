// Two (then three) real nodes in this process on 127.0.0.1, each with the real connection
// handler and a GuiState built the way the launch builds it. Their media ports emit one
// synthetic voice frame per frame while in a call.
#include <thread>

#include <gtest/gtest.h>

#include "establish/seams.hpp"
#include "gui/gui_state.hpp"
#include "gui/service_fakes.hpp"
#include "peer/connection.hpp"
#include "peer/relay_context.hpp"
#include "relays/blob.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::gui::testing {
namespace {

using namespace std::chrono_literals;
namespace sv = supervisor;

// Opens a session, runs "audio", sends one frame per frame in a call and keeps the frames
// that reach a buffer.
class EmittingPort : public NoMediaPort {
 public:
  // Null until the state exists, because the port has to be there first to build it. A plain
  // pointer, since the state is given shared ownership of the port and must not be owned in
  // return.
  GuiState* state = nullptr;
  // One entry for each packet handed over, in order of arrival, so a test can check whose voice
  // reached playback.
  std::vector<PeerId> buffered_from;
  std::set<PeerId> buffers;
  // Counts the frames posted, so tests also read it as the amount of voice this peer has sent.
  std::uint32_t sequence = 0;

  // No device is opened. The default result, together with audio_running answering true, lets a
  // call go on as if sound were working.
  AudioStart start_audio(const AudioConfig&) override { return {}; }
  bool audio_running() const override { return true; }
  void send_voice_frames() override {
    // Stays silent until the state has both a call and a local stream, so the sequence does not
    // advance outside a call and the first frame sent has number 1.
    if (!state || !state->call_target || !state->local_voice_stream) return;
    ++sequence;
    // The position grows by 960 with each frame: 960 for the first, 1920 for the second. The
    // payload is constant filler, and the receiving port does not look into it.
    state->post_media(SupervisorCommand(
        SupervisorCommand::SendVoiceFrame{core::Bytes(32, 0x5a), *state->local_voice_stream,
                                          sequence, sequence * 960, *state->call_target, 1}));
  }
  // This is what creates a peer's buffer; without it has_buffer would deny a peer whose stream has
  // begun.
  void reset_peer(const PeerId& peer, const StreamId&, std::uint8_t) override {
    buffers.insert(peer);
  }
  void remove_peer(const PeerId& peer) override { buffers.erase(peer); }
  void close_voice_session() override { buffers.clear(); }
  bool has_buffer(const PeerId& peer) const override { return buffers.contains(peer); }
  // The packet is noted and dropped, and true reports it as accepted.
  bool insert_voice_packet(const PeerId& peer, VoicePacket) override {
    buffered_from.push_back(peer);
    return true;
  }
};

// Gives the state the launch's view of a supervisor that already runs. It holds only a reference,
// so it may be called only while that supervisor exists.
class Handles : public startup::SupervisorHandles {
 public:
  explicit Handles(sv::Supervisor& s) : s_(s) {}
  core::SocketAddr bind_addr() const override { return s_.bind_addr(); }
  std::optional<core::SocketAddr> advertised_addr() const override { return s_.advertised_addr(); }
  std::shared_ptr<app::Node> node() const override { return s_.node(); }
  // Does nothing: the tests post their own connect commands, so that each connection begins at a
  // known step.
  void post_connect_to_address(const core::SocketAddr&) override {}
  // Asks for the stored records, which is what brings calls and messages back after a restart. A
  // refused post is ignored and would show up as a wait that runs out.
  void post_load_commands() override {
    for (auto c : {SupervisorCommand(SupervisorCommand::LoadDirectMessages{}),
                   SupervisorCommand(SupervisorCommand::LoadDirectCalls{}),
                   SupervisorCommand(SupervisorCommand::LoadFileTransfers{}),
                   SupervisorCommand(SupervisorCommand::LoadAppPreferences{})})
      (void)s_.command_sender().try_post(std::move(c));
  }
  std::optional<std::string> try_receive_event() override { return std::nullopt; }
  sv::CommandSender commands() const override { return s_.command_sender(); }
  // Moves the receiver out of the supervisor, so it can be taken once only; try_receive_event
  // therefore has nothing to offer.
  sv::ChannelReceiver<NodeEvent> take_events() override { return std::move(*s_.event_receiver()); }

 private:
  sv::Supervisor& s_;
};

struct Peer {
  std::filesystem::path dir;
  std::string name;
  sv::WatchSender<bool> shutdown{false};
  std::unique_ptr<sv::Supervisor> supervisor;
  // Atomic because an io thread sets it while the test's thread polls it in stop().
  std::atomic<bool> finished{false};
  std::shared_ptr<EmittingPort> port = std::make_shared<EmittingPort>();
  std::vector<std::pair<std::string, std::string>> toasts;
  // Declared last and so destroyed first, before the port and the toasts that it refers to.
  std::unique_ptr<GuiState> state;

  const PeerId& id() const { return supervisor->local_id(); }
};

class Nodes {
 public:
  Nodes() {
    // Keeps run() from returning while no work is queued; without it the threads could end before
    // the first node starts.
    guard_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Nodes() {
    // The nodes are stopped while the io threads still run, because their shutdown is itself work
    // for those threads. Only then are the guard released and the threads joined.
    for (auto& p : peers_) stop(*p);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Peer& add(std::string name, const std::filesystem::path& dir) {
    // On the heap, so the returned reference and the pointers captured in start() stay valid when
    // the vector grows.
    auto peer = std::make_unique<Peer>();
    peer->dir = dir;
    peer->name = std::move(name);
    start(*peer);
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  // Serves the first start and a restart alike: whatever a former run used up is made anew, and
  // only the folder carries data over. A failed assertion leaves just this function, so callers
  // must check that the state was built.
  void start(Peer& p) {
    sv::SupervisorSeams seams;
    seams.handle_connection = peer::make_connection_handler();
    seams.blob_download_tick = [](sv::Supervisor& s) { return relays::tick_blob_downloads(s); };
    seams.identity_keys_arrived = [](sv::Supervisor& s) { return peer::release_awaiting_key(s); };
    // No beacon and no punching, so nodes meet only through the connects that a test posts.
    seams.lan_beacon_and_punch_pass = [](sv::Supervisor&) -> asio::awaitable<void> { co_return; };
    establish::EstablishEdges edges;
    // Publishing and following fail at once, which keeps the test off the network beyond this
    // machine.
    edges.publish = [](std::string, std::string,
                       std::string) -> asio::awaitable<std::expected<void, std::string>> {
      co_return std::unexpected(std::string("no rendezvous in this test"));
    };
    edges.follow = [](std::string,
                      std::string) -> asio::awaitable<std::expected<establish::FollowLines, std::string>> {
      co_return std::unexpected(std::string("no rendezvous in this test"));
    };
    (void)establish::install_establish_seams(seams, std::move(edges));
    std::filesystem::create_directories(p.dir);
    auto config = sv::test::loopback_config(p.dir);
    config.advertise_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
    // A new channel, because stop() left true in the old one and a restarted supervisor would shut
    // down at once.
    p.shutdown = sv::WatchSender<bool>(false);
    config.shutdown = p.shutdown.subscribe(io_.get_executor());
    auto made =
        block(sv::Supervisor::create(io_.get_executor(), std::move(config), std::move(seams)));
    ASSERT_TRUE(made) << made.error();
    p.supervisor = std::move(*made);
    p.supervisor->set_rendezvous({});
    // Cleared before the run is spawned; afterwards it could overwrite the signal of a run that
    // had already ended.
    p.finished = false;
    // The handler ignores the exception, so a run that failed also counts as finished and stop()
    // does not wait in vain.
    asio::co_spawn(io_, p.supervisor->run(), [&p](std::exception_ptr) { p.finished = true; });
    // The state, as the launch builds it.
    startup::GuiState launched;
    launched.handles = std::make_unique<Handles>(*p.supervisor);
    launched.bind_addr = p.supervisor->bind_addr();
    launched.advertised_addr = p.supervisor->advertised_addr();
    launched.device_lists = std::make_shared<media::DeviceListSlot>();
    GuiDeps deps;
    deps.notifier = [&p](std::string_view title, std::string_view body) {
      p.toasts.emplace_back(std::string(title), std::string(body));
    };
    deps.file_dialog = std::make_shared<FakeFileDialog>();
    // A new port for each start, so buffers, sequence and received packets begin at nothing.
    p.port = std::make_shared<EmittingPort>();
    deps.media = p.port;
    p.state = std::make_unique<GuiState>(parts_from_launch(launched), deps);
    p.port->state = p.state.get();
    launched.handles->post_load_commands();
    // Moved out of the local launch, so the adapter outlives this function.
    handles_.push_back(std::move(launched.handles));
  }

  void stop(Peer& p) {
    // Makes a second call harmless: the destructor stops every peer, including one that a test
    // stopped already.
    if (!p.supervisor) return;
    // The state goes first, since it works with the supervisor's channels and must not outlive the
    // supervisor.
    p.state.reset();
    p.shutdown.send(true);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!p.finished && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // The supervisor is destroyed on an io thread, not on the test's. The lambda's capture stays
    // valid because block_void returns only when the coroutine is done.
    block_void([&p]() -> asio::awaitable<void> {
      p.supervisor.reset();
      co_return;
    }());
  }

  // Frames of every window until `done` holds (60 s at most).
  bool frames_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the first frame, so one that already holds returns at once.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      for (auto& p : peers_)
        if (p->state) {
          // Commands still waiting are sent before events are read. All peers are driven in turn
          // from this one thread, so their states need no locking in the tests.
          p->state->flush_backlog();
          p->state->pump_node_events();
        }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Hands each node the identity events that the other holds at this moment, without a connection.
  // Names must be set before this call to be among them.
  void introduce(Peer& a, Peer& b) {
    for (const auto& e : a.supervisor->node()->identity_events())
      (void)b.supervisor->node()->receive_identity_event(e);
    for (const auto& e : b.supervisor->node()->identity_events())
      (void)a.supervisor->node()->receive_identity_event(e);
  }

 private:
  // Runs a task on the io threads and waits for its result; an exception is thrown again here. It
  // must not be called from an io thread, which would then wait for work it should be doing
  // itself.
  template <typename T>
  T block(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, T value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value));
      }
    });
    return future.get();
  }
  // Waits like block(), but an exception is dropped: the caller learns only that the task has
  // ended.
  void block_void(asio::awaitable<void> task) {
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr) { promise.set_value(); });
    future.get();
  }

  // Declared first and so destroyed last, after the peers whose supervisors run on it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::unique_ptr<startup::SupervisorHandles>> handles_;
};

bool has_text(const std::vector<CachedMessage>& log, const std::string& text) {
  return std::any_of(log.begin(), log.end(),
                     [&](const CachedMessage& m) { return m.text == text; });
}

// Looks in one direction only: whether the first peer lists the second. The two sides learn of a
// connection at different moments, so a test that needs both asks twice.
bool connected(Peer& from, Peer& to) {
  return std::any_of(from.state->peer_list.begin(), from.state->peer_list.end(),
                     [&](const PeerListEntry& e) { return e.peer_id == to.id(); });
}

TEST(EndToEnd, TwoNodesCallMessageAndRestore) {
  // Declared before the nodes, so the folder is removed only after they have stopped and released
  // their files.
  vovere::testing::TempDir root;
  Nodes nodes;
  Peer& a = nodes.add("Alice", root.path / "a");
  Peer& b = nodes.add("Bert", root.path / "b");
  ASSERT_TRUE(a.state && b.state);
  a.state->set_display_name("Alice");
  b.state->set_display_name("Bert");
  nodes.introduce(a, b);

  // 1. A connects to B.
  a.state->post(SupervisorCommand(
      SupervisorCommand::ConnectToAddress{b.supervisor->bind_addr(), std::nullopt, 1}));
  // Waits for a sign on either side: B has logged Alice by name, and A lists B and can dial.
  ASSERT_TRUE(nodes.frames_until(
      [&] { return has_text(b.state->activity_log, "Alice is online") && connected(a, b); }));

  // 2. A dials B: B rings.
  a.state->dial_peer(b.id());
  ASSERT_TRUE(
      nodes.frames_until([&] { return b.state->status_text == "Incoming call from Alice"; }));
  EXPECT_EQ(b.state->sidebar_tab, SidebarTab::Calls);
  EXPECT_EQ(b.toasts, (std::vector<std::pair<std::string, std::string>>{
                          {"Incoming VOVERE call", "Alice is calling"}}));
  ASSERT_EQ(b.state->call_log.size(), 1u);
  EXPECT_EQ(b.state->call_log[0].state_text(), "ringing");

  // 3. B answers: both records answered, frames counted on both sides.
  const VoiceTarget call = b.state->call_log[0].target;
  b.state->join_voice_call(call);
  b.state->mark_call_answered(a.id());
  // A learns of the answer over the network, and voice takes a while to arrive, so all four signs
  // are awaited together.
  ASSERT_TRUE(nodes.frames_until([&] {
    return a.state->call_log.back().answered_at && b.state->call_log.back().answered_at &&
           a.state->media_counters->packets_received.load() > 0 &&
           b.state->media_counters->packets_received.load() > 0;
  }));
  EXPECT_EQ(a.state->call_log.back().state_text(), "active");
  EXPECT_FALSE(b.port->buffered_from.empty());

  // 4. A hangs up.
  a.state->leave_call();
  ASSERT_TRUE(nodes.frames_until([&] { return b.state->status_text == "Call with Alice ended"; }));
  EXPECT_FALSE(b.state->call_target);
  EXPECT_EQ(b.state->call_log.back().state_text(), "ended");

  // 5. A direct message from A.
  a.state->post(SupervisorCommand(SupervisorCommand::SendDirectMessage{"are you there?", b.id()}));
  ASSERT_TRUE(nodes.frames_until([&] { return b.state->unread_direct.contains(a.id()); }));
  EXPECT_EQ(b.state->unread_direct.at(a.id()), 1u);
  EXPECT_EQ(b.toasts.back(),
            (std::pair<std::string, std::string>{"Direct message from Alice", "are you there?"}));

  // A rings again and B goes down while it rings.
  a.state->dial_peer(b.id());
  ASSERT_TRUE(nodes.frames_until([&] { return b.state->call_log.size() == 2; }));
  EXPECT_TRUE(b.state->call_log[1].open());
  // Read now, because stopping B destroys this state, and the restored record is compared with it
  // later.
  const std::uint64_t ring_started = b.state->call_log[1].started_at;
  // Let B's supervisor store the ringing record before it stops.
  ASSERT_TRUE(nodes.frames_until([&] { return b.state->backlog_size() == 0; }));
  // An empty backlog shows only that the commands have left the state, not that they were carried
  // out, so the supervisor gets a little time to write the record.
  std::this_thread::sleep_for(300ms);
  nodes.stop(b);

  // 6. B's state rebuilt from its folder: the records come back closed.
  nodes.start(b);
  ASSERT_TRUE(nodes.frames_until([&] { return b.state->call_log.size() == 2; }));
  // No call can still be going on after a restart, so a record that came back open would show a
  // call that does not exist.
  for (const auto& r : b.state->call_log) EXPECT_TRUE(r.ended_at) << r.state_text();
  EXPECT_EQ(b.state->call_log[1].ended_at, ring_started);  // never answered: closed at its start
  // The [] creates an empty entry while nothing is loaded yet, so the wait can begin before the
  // message is back.
  ASSERT_TRUE(nodes.frames_until([&] { return b.state->dm_cache[a.id()].size() == 1; }));
  EXPECT_FALSE(b.state->unread_direct.contains(a.id()));  // restored messages count nothing
}

TEST(EndToEnd, AThirdCallerIsNotMixedIntoTheCall) {
  vovere::testing::TempDir root;
  Nodes nodes;
  Peer& a = nodes.add("Alice", root.path / "a");
  Peer& b = nodes.add("Bert", root.path / "b");
  Peer& c = nodes.add("Cleo", root.path / "c");
  ASSERT_TRUE(a.state && b.state && c.state);
  for (Peer* p : {&a, &b, &c}) p->state->set_display_name(p->name);
  nodes.introduce(a, b);
  nodes.introduce(b, c);
  // A and C are introduced although they do not connect here, so every node knows the other two by
  // name.
  nodes.introduce(a, c);
  for (Peer* p : {&a, &c})
    p->state->post(SupervisorCommand(
        SupervisorCommand::ConnectToAddress{b.supervisor->bind_addr(), std::nullopt, 1}));
  // All four directions are awaited, since a dial from a side that does not yet list its peer
  // would test something else.
  ASSERT_TRUE(nodes.frames_until(
      [&] { return connected(a, b) && connected(c, b) && connected(b, a) && connected(b, c); }));
  a.state->dial_peer(b.id());
  ASSERT_TRUE(nodes.frames_until([&] { return !b.state->call_log.empty(); }));
  b.state->join_voice_call(b.state->call_log[0].target);
  b.state->mark_call_answered(a.id());
  ASSERT_TRUE(nodes.frames_until([&] { return b.state->voice_participants.contains(a.id()); }));
  // C rings B during the call: an incoming call, but C's voice stays out of it.
  c.state->dial_peer(b.id());
  ASSERT_TRUE(nodes.frames_until([&] {
    return std::any_of(b.state->call_log.begin(), b.state->call_log.end(),
                       [&](const CallRecord& r) { return r.peer_id == c.id() && r.open(); });
  }));
  const auto received = b.state->media_counters->packets_received.load();
  // Both counts are taken before the waiting starts, so only voice sent while both calls are open
  // is measured.
  const auto c_sent = c.port->sequence;
  // C has to send at least 21 more frames. Without them, finding none of C's voice at B would
  // prove nothing.
  ASSERT_TRUE(nodes.frames_until([&] { return c.port->sequence > c_sent + 20; }));
  // B's count has to go on rising too, which shows that voice was still being received during the
  // comparison and had not simply stopped.
  ASSERT_TRUE(nodes.frames_until(
      [&] { return b.state->media_counters->packets_received.load() > received + 10; }));
  EXPECT_FALSE(b.state->voice_participants.contains(c.id()));
  EXPECT_TRUE(std::none_of(b.port->buffered_from.begin(), b.port->buffered_from.end(),
                           [&](const PeerId& p) { return p == c.id(); }));
  // The second ring changes the status text but not the call: the remote side is still A.
  EXPECT_EQ(b.state->current_remote_side(), a.id());
  EXPECT_EQ(b.state->status_text, "Incoming call from Cleo");
}

}  // namespace
}  // namespace vovere::gui::testing
