/*
 * Builds the supervisor on the runtime while the calling thread waits, then lets its loop run
 * there as a detached coroutine. The caller keeps only handles: channel ends, addresses and the
 * node, collected before the supervisor is moved into the loop's task. A shared watch carries the
 * shutdown request in, and the done signal reports the end back out.
 */
#include "startup/supervisor_launcher.hpp"

#include <future>

#include "peer/connection.hpp"
#include "peer/relay_context.hpp"
#include "startup/wire_discovery.hpp"
#include "startup/wire_establish.hpp"
#include "startup/wire_relays.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::startup {

namespace {

namespace sv = supervisor;

// Holds its own channel ends and addresses and no pointer to the supervisor, which the loop's task
// owns and destroys. The shared pointer keeps the node alive for as long as these handles exist.
class Handles : public SupervisorHandles {
 public:
  Handles(core::SocketAddr bind, core::SocketAddr advertised, std::shared_ptr<app::Node> node,
          sv::CommandSender commands, sv::MediaSender media,
          sv::ChannelReceiver<sv::NodeEvent> events)
      : bind_(bind),
        advertised_(advertised),
        node_(std::move(node)),
        commands_(std::move(commands)),
        media_(std::move(media)),
        events_(std::move(events)) {}

  core::SocketAddr bind_addr() const override { return bind_; }
  std::optional<core::SocketAddr> advertised_addr() const override { return advertised_; }
  std::shared_ptr<app::Node> node() const override { return node_; }
  // The result of the post is discarded, so the caller does not learn whether the command was
  // accepted.
  void post_connect_to_address(const core::SocketAddr& addr) override {
    (void)commands_.try_post(sv::SupervisorCommand(sv::SupervisorCommand::ConnectToAddress{
        addr, std::nullopt, sv::command::kUserConnectFlag, storage::PeerPathKind::Bootstrap}));
  }
  // The four posts are independent: one that is not accepted does not stop those after it.
  void post_load_commands() override {
    (void)commands_.try_post(sv::SupervisorCommand(sv::SupervisorCommand::LoadDirectMessages{}));
    (void)commands_.try_post(sv::SupervisorCommand(sv::SupervisorCommand::LoadDirectCalls{}));
    (void)commands_.try_post(sv::SupervisorCommand(sv::SupervisorCommand::LoadFileTransfers{}));
    (void)commands_.try_post(sv::SupervisorCommand(sv::SupervisorCommand::LoadAppPreferences{}));
  }
  // Takes the event out of the channel and keeps only its name, copied into a string because the
  // event itself ends with this call.
  std::optional<std::string> try_receive_event() override {
    auto event = events_.try_receive();
    if (!event) return std::nullopt;
    return std::string(event->name());
  }
  sv::CommandSender commands() const override { return commands_; }
  sv::MediaSender media() const override { return media_; }
  // Moves the receiver away, so call it once and do not use try_receive_event afterwards.
  sv::ChannelReceiver<sv::NodeEvent> take_events() override { return std::move(events_); }

 private:
  core::SocketAddr bind_;
  core::SocketAddr advertised_;
  std::shared_ptr<app::Node> node_;
  sv::CommandSender commands_;
  sv::MediaSender media_;
  sv::ChannelReceiver<sv::NodeEvent> events_;
};

// Runs the loop to its end, drops the supervisor, then sends the done signal.
asio::awaitable<void> run_supervisor_task(std::unique_ptr<sv::Supervisor> supervisor,
                                          DoneSender done) {
  co_await supervisor->run();
  // The order matters: whoever waits for the done signal may rely on the supervisor already being
  // destroyed.
  supervisor.reset();
  done.send();
}

using Created = std::expected<std::unique_ptr<sv::Supervisor>, std::string>;

class Launcher : public SupervisorLauncher {
 public:
  // Blocks the calling thread until construction ends, so it must not be called from a runtime
  // worker: with a single worker, the coroutine it waits for could never run.
  std::expected<StartedSupervisor, ErrorChain> start_supervisor(SupervisorConfig config,
                                                                Runtime& runtime,
                                                                DoneSender done) override {
    auto executor = runtime.context().get_executor();
    // Shared because the shutdown function returned below must keep the sender alive after this
    // call has ended.
    auto watch = std::make_shared<sv::WatchSender<bool>>(false);
    sv::SupervisorConfig sc;
    sc.data_dir = config.data_dir;
    sc.identity_password = std::string(config.identity.password.view());
    if (config.identity.import) {
      sc.recovery_import =
          crypto::RecoveryImport{std::string(config.identity.import->user_name.view()),
                                 std::string(config.identity.import->password.view())};
    }
    sc.listen_addr = config.listen;
    sc.advertise_addr = config.advertised;
    sc.shutdown = watch->subscribe(executor);

    // Block on the construction (it opens the database and replays the journals).
    auto promise = std::make_shared<std::promise<Created>>();
    // The handler holds the promise too: this thread can wake and return while set_value is still
    // finishing on a worker.
    auto future = promise->get_future();
    // Links are run by the peer connection handler.
    sv::SupervisorSeams seams;
    // The seams have to be filled in before they are moved into create below.
    seams.handle_connection = peer::make_connection_handler();
    seams.identity_keys_arrived = [](sv::Supervisor& s) { return peer::release_awaiting_key(s); };
    install_relay_seams(seams);
    install_discovery_seams(seams, executor);
    install_establish_seams(seams);
    asio::co_spawn(executor, sv::Supervisor::create(executor, std::move(sc), std::move(seams)),
                   [promise](std::exception_ptr error, Created created) {
                     // An exception thrown during creation is rethrown by future.get(), while an
                     // ordinary error travels inside `created`; both end up under the same
                     // message.
                     if (error) {
                       promise->set_exception(error);
                     } else {
                       promise->set_value(std::move(created));
                     }
                   });
    Created created;
    try {
      created = future.get();
    } catch (const std::exception& e) {
      return std::unexpected(ErrorChain("failed to initialize supervisor", e.what()));
    }
    if (!created)
      return std::unexpected(ErrorChain("failed to initialize supervisor", created.error()));
    auto& supervisor = *created;
    // If this fails, the loop is never spawned: `created` destroys the supervisor on return and
    // done.send() is not called.
    auto events = supervisor->event_receiver();
    if (!events)
      return std::unexpected(ErrorChain("failed to initialize supervisor", events.error()));
    // Everything is read from the supervisor here because the next statement moves it away and
    // leaves `supervisor` null.
    auto handles = std::make_unique<Handles>(supervisor->bind_addr(), supervisor->advertised_addr(),
                                             supervisor->node(), supervisor->command_sender(),
                                             supervisor->media_sender(), std::move(*events));
    asio::co_spawn(executor, run_supervisor_task(std::move(supervisor), std::move(done)),
                   asio::detached);
    // Only requests the stop and returns; the done signal tells when the loop has really ended.
    ShutdownSender shutdown = [watch] { watch->send(true); };
    return StartedSupervisor{std::move(handles), std::move(shutdown)};
  }
};

}  // namespace

std::unique_ptr<SupervisorLauncher> make_supervisor_launcher() {
  return std::make_unique<Launcher>();
}

}  // namespace vovere::startup
