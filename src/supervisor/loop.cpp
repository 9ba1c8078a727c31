// The supervisor loop: start-up, the sources served one at a time, the tick passes and the
// shutdown sequence.
#include <random>

#include "core/log.hpp"
#include "storage/store_forward.hpp"
#include "supervisor/links.hpp"
#include "supervisor/relay_tables.hpp"
#include "supervisor/store_forward_caching.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}

using Clock = std::chrono::steady_clock;

// Hands inbound QUIC attempts to the loop. A closed endpoint is reported once, then the
// acceptor ends.
asio::awaitable<void> quic_acceptor(std::shared_ptr<net::QuicEndpoint> endpoint,
                                    ChannelSender<net::NetResult<net::QuicIncoming>> out) {
  for (;;) {
    auto incoming = co_await endpoint->accept();
    // Read before the move below, which leaves `incoming` unfit to ask. The failed result still
    // goes out first, so the loop hears of the closed endpoint before this coroutine ends.
    const bool closed = !incoming.has_value();
    if (!co_await out.send(std::move(incoming)) || closed) co_return;
  }
}

// Sleeps `delay`, unless the timer is cancelled.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  // With `use_tuple` a cancelled wait comes back as an error value instead of an exception, so the
  // caller simply goes on early.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(net::use_tuple);
}

// Wakes the loop on the tick's absolute schedule.
asio::awaitable<void> tick_waker(std::shared_ptr<asio::steady_timer> timer,
                                 std::shared_ptr<std::atomic<bool>> stop,
                                 std::shared_ptr<Waker> waker, Clock::time_point first,
                                 std::chrono::milliseconds period) {
  // `first` is the loop's own first due time, which it serves unprompted; the first wake is
  // therefore one period later. With `first` at T and a period of 1 s the wakes fall at T+1 s, T+2
  // s and so on, however long each one took to be handled.
  for (auto next = first; !stop->load();) {
    next += period;
    timer->expires_at(next);
    co_await timer->async_wait(net::use_tuple);
    // Shutdown sets `stop` and then cancels the timer, so a wait ended that way must leave here
    // without waking the loop.
    if (stop->load()) co_return;
    waker->notify();
  }
}

}  // namespace

namespace {

// Hands accepted TCP sockets to the loop, each on a strand of its own. Accept failures back
// off from the first to the last delay; only the first failure of a burst is reported.
asio::awaitable<void> tcp_acceptor(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                   asio::any_io_executor pool, ChannelSender<TcpArrival> out,
                                   std::shared_ptr<std::atomic<bool>> stop,
                                   std::chrono::milliseconds first,
                                   std::chrono::milliseconds last) {
  // The delay doubles up to `last`: with 100 ms and 1 s a burst waits 100, 200, 400, 800, then
  // 1000 ms each time. A successful accept puts it back to `first`.
  auto backoff = first;
  bool in_burst = false;
  while (!stop->load()) {
    // Made before the accept so that the new socket is bound to it. The same strand travels in the
    // arrival, and the accept task is spawned there, which keeps the socket's handlers from
    // running at the same time.
    auto strand = asio::make_strand(pool);
    auto [ec, socket] = co_await acceptor->async_accept(strand, net::use_tuple);
    // Closing the acceptor at shutdown ends the pending accept with an error. That is no accept
    // failure, so it is neither reported nor retried.
    if (stop->load() || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      if (!in_burst) {
        // An arrival without a socket is how a failure is told from a connection in
        // `on_tcp_arrival`.
        TcpArrival failure{std::nullopt, ec, {}, {}};
        if (!co_await out.send(std::move(failure))) co_return;
      }
      in_burst = true;
      co_await sleep_for(backoff);
      backoff = std::min(backoff * 2, last);
      continue;
    }
    in_burst = false;
    backoff = first;
    // The peer may already have gone, and then its address can't be read. The overload with an
    // error code keeps that from throwing out of the acceptor, which would end it.
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    TcpArrival arrival{std::move(socket), {}, net::from_endpoint(peer), strand};
    if (!co_await out.send(std::move(arrival))) co_return;
  }
}

}  // namespace

// A tag beyond the table is ignored, and a later arm for the same tag replaces the earlier one.
void Supervisor::install_arm(std::uint8_t tag, CommandArm arm) {
  if (tag < arms_.size()) arms_[tag] = std::move(arm);
}

// The command isn't run here but on a later turn of the loop, or looked through at shutdown. The
// wake matters when the loop is asleep, since this queue is no channel and has no other way to
// rouse it.
void Supervisor::queue_follow_up(SupervisorCommand command) {
  follow_ups_.push_back(std::move(command));
  if (waker_) waker_->notify();
}

// Lets an arm take further commands of its own kind without disturbing the order. With A, A, B
// waiting and A wanted, two calls return the As; the third parks B in `held_command_` and returns
// nothing, as do later calls until the loop takes B.
std::optional<SupervisorCommand> Supervisor::next_command_if(
    const std::function<bool(const SupervisorCommand&)>& wanted) {
  if (!held_command_) held_command_ = command_rx_.try_receive();
  if (!held_command_ || !wanted(*held_command_)) return std::nullopt;
  std::optional<SupervisorCommand> out = std::move(held_command_);
  // An optional that was moved from still counts as filled, so without the reset an emptied
  // command would be served again.
  held_command_.reset();
  return out;
}

asio::awaitable<void> Supervisor::handle_command(SupervisorCommand command) {
  const auto& arm = arms_[command.tag()];
  if (arm) co_await arm(*this, command);
}

// The limit counts queued restarts over all hubs together; invites that are inactive or have no
// key don't use it up.
void Supervisor::restart_invite_signaling() {
  std::size_t posted = 0;
  for (const auto& hub : node_->list_hubs()) {
    for (const auto& invite : node_->list_invites(hub.hub_id)) {
      if (posted >= kMaxInviteRestarts) return;
      if (!node_->invite_key_active(invite.id)) continue;
      auto token = node_->channel_key_for_invite(hub.hub_id, invite.id);
      if (!token) continue;
      queue_follow_up(SupervisorCommand::StartInviteSignaling{std::move(*token), std::nullopt,
                                                              hub.hub_id, true});
      ++posted;
    }
  }
}

// Members with no reconnect target are knocked for first, then the targets are queued. The order
// matters because the last loop moves the addresses out of `targets`. Without local secrets there
// are no targets, so the knocks may reach every member not connected.
asio::awaitable<void> Supervisor::member_pass(std::uint32_t max_attempts) {
  auto connected = shared_->with([](SupervisorShared& s) { return s.connected_peers(); });
  std::vector<ReconnectTarget> targets;
  if (auto secrets = node_->local_secrets())
    targets = seams_.reconnect_targets(*secrets, connected, local_id_, settings_->clock());
  co_await knock_pass(connected, targets);
  for (auto& target : targets) {
    queue_follow_up(SupervisorCommand::ReconnectHubMember{std::move(target.addresses), target.peer,
                                                          0, max_attempts});
  }
}

asio::awaitable<void> Supervisor::knock_pass(const std::vector<PeerId>& connected,
                                             const std::vector<ReconnectTarget>& targets) {
  // A knock needs both a pipe and an endpoint for notifications; lacking either, the pass does
  // nothing.
  if (rendezvous_.pipe_urls.empty() || !rendezvous_.notification_endpoint) co_return;
  std::vector<PeerId> members;
  for (const auto& hub : node_->list_hubs()) {
    for (const auto& member : node_->list_members(hub.hub_id)) {
      if (!node_->is_banned(hub.hub_id, member)) members.push_back(member);
    }
  }
  // `unique` drops only neighbouring duplicates, hence the sort. A peer who shares two hubs is
  // then knocked for once per pass. One banned in the first hub but not in the second stays in the
  // list.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  for (const auto& member : members) {
    if (std::find(connected.begin(), connected.end(), member) != connected.end()) continue;
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const ReconnectTarget& t) { return t.peer == member; }))
      continue;
    co_await seams_.knock_at_pipe(*this, member, std::nullopt);
  }
}

void Supervisor::mark_away_and_expire() {
  const std::uint64_t now = settings_->clock();
  shared_->with([&](SupervisorShared& s) {
    // A clock reading of zero skips the idle marking only; the hole punches are still handed to
    // their expiry.
    if (now != 0) s.peer_state.mark_silent_idle(now, s.away_threshold_ms);
    seams_.expire_hole_punches(s, now);
  });
}

asio::awaitable<void> Supervisor::save_held_messages() {
  // At most one write runs at a time, and a save skipped here is asked for again on the next tick.
  // The acquire pairs with the release at the end of the job, so whatever `save` changed in
  // `saver_` is visible before it is used below.
  if (write_in_flight_->load(std::memory_order_acquire)) co_return;
  auto snapshot =
      shared_->with([&](SupervisorShared& s) -> std::optional<storage::HeldMessageSaver::Snapshot> {
        if (!saver_.needs_save(s.store_forward, s.direct.pending)) return std::nullopt;
        return saver_.snapshot(s.store_forward, s.direct.pending);
      });
  if (!snapshot) co_return;
  // Must come before the post. A quick job could otherwise clear the flag first, and the late
  // `true` would stay, blocking later saves and leaving `wait_for_outbox_write` waiting without
  // end.
  write_in_flight_->store(true, std::memory_order_release);
  // The job uses members through `this`, so the supervisor has to outlive it; the wait at the end
  // of `shutdown_sequence` sees to that.
  asio::post(*file_pool_, [this, snap = std::move(*snapshot), flag = write_in_flight_]() {
    saver_.save(data_dir_, storage_key_, snap);
    flag->store(false, std::memory_order_release);
  });
}

asio::awaitable<void> Supervisor::wait_for_outbox_write() {
  // Polls with short sleeps rather than blocking the thread, and returns at once when no write is
  // running.
  while (write_in_flight_->load(std::memory_order_acquire))
    co_await sleep_for(std::chrono::milliseconds(5));
}

asio::awaitable<void> Supervisor::tick_passes() {
  co_await seams_.lan_beacon_and_punch_pass(*this);
  node_->persist_pending_events();
  co_await save_held_messages();
  const auto now = Clock::now();
  if (now >= last_member_pass_ && now - last_member_pass_ >= settings_->member_pass) {
    // Counted from the actual time, not from the planned one: with a 60 s interval, a pass that
    // ran at 63 s is followed by one at 123 s at the earliest.
    last_member_pass_ = now;
    co_await member_pass(1);
  }
  mark_away_and_expire();
  // Relay requests that stay unanswered are given up; their armed joins are reported.
  auto rejected = shared_->with(
      [&](SupervisorShared& s) { return expire_relay_requests(s, settings_->clock()); });
  // The events are sent after `with` has returned, because a send can suspend. Its result is
  // dropped, so a failed send doesn't stop the rest of the tick.
  for (std::size_t i = 0; i < rejected.size(); ++i) {
    NodeEvent event{NodeEvent::HubJoinRejected{std::string(kRelayRouteRejected)}};
    static_cast<void>(co_await events_.send(std::move(event)));
  }
  co_await seams_.blob_download_tick(*this);
}

void Supervisor::requeue_recent_sends() {
  const std::uint64_t now = settings_->clock();
  shared_->with([&](SupervisorShared& s) {
    // The peers are copied out first because `requeue_to_store_forward` is handed the map itself,
    // and removing an entry during the walk over it could invalidate the iterator.
    std::vector<PeerId> peers;
    peers.reserve(s.recent_sends.size());
    for (const auto& [peer, queue] : s.recent_sends) peers.push_back(peer);
    for (const auto& peer : peers)
      requeue_to_store_forward(s.recent_sends, s.store_forward, peer, now);
  });
}

asio::awaitable<void> Supervisor::shutdown_sequence() {
  slog()->info("supervisor shutting down");
  if (stop_knock_follower_) {
    stop_knock_follower_();
    stop_knock_follower_ = nullptr;
  }
  // Commands that carry data kept nowhere else still run; the rest are dropped.
  auto keeps_data = [](const SupervisorCommand& c) {
    return c.is<SupervisorCommand::StoreDirectMessage>() ||
           c.is<SupervisorCommand::RecordDirectCall>();
  };
  // This command left the channel before those still in it, so it runs ahead of them.
  if (held_command_ && keeps_data(*held_command_)) co_await handle_command(std::move(*held_command_));
  held_command_.reset();
  while (auto command = command_rx_.try_receive()) {
    if (keeps_data(*command)) co_await handle_command(std::move(*command));
  }
  for (auto& command : follow_ups_) {
    if (keeps_data(command)) co_await handle_command(std::move(command));
  }
  follow_ups_.clear();
  node_->persist_pending_events();
  // Has to precede the last save, so that the sends put back are part of the snapshot.
  requeue_recent_sends();
  // `save_held_messages` returns without saving while a write is running, so an earlier write must
  // finish first or the final state would be left out. The second wait then covers the write just
  // posted.
  co_await wait_for_outbox_write();
  co_await save_held_messages();
  co_await wait_for_outbox_write();
}

void Supervisor::on_quic_arrival(net::NetResult<net::QuicIncoming> arrival,
                                 const ChannelSender<AcceptedConnection>& accepted) {
  if (!arrival) {
    slog()->warn("failed to accept connection {} {}", log::kv("error", arrival.error().display()),
                 log::kv("transport", std::string_view("quic")));
    return;
  }
  if (direct_paths_blocked_) return;  // dropping the attempt refuses it
  asio::co_spawn(quic_strand_,
                 accept_quic_task(std::move(*arrival), quic_tls_.certificate_hash, accepted,
                                  settings_->hello_wait, hello_gate_, lines_),
                 asio::detached);
}

void Supervisor::on_tcp_arrival(TcpArrival arrival,
                                const ChannelSender<AcceptedConnection>& accepted) {
  if (!arrival.socket) {
    auto error = net::NetError::transport("TCP accept failed: " + arrival.error.message());
    slog()->warn("failed to accept connection {} {}", log::kv("error", error.display()),
                 log::kv("transport", std::string_view("tcp")));
    return;
  }
  std::error_code ignored;
  if (direct_paths_blocked_) {
    arrival.socket->close(ignored);
    return;
  }
  asio::co_spawn(arrival.executor,
                 accept_tcp_task(std::move(*arrival.socket), arrival.remote, tcp_tls_.server,
                                 tcp_tls_.certificate_hash, accepted, settings_->tcp_accept,
                                 tcp_gate_, settings_->hello_wait, hello_gate_, lines_),
                 asio::detached);
}

asio::awaitable<void> Supervisor::run() {
  auto log = slog();
  log->info("supervisor running");
  stop_knock_follower_ = seams_.spawn_knock_follower(*this);
  restart_invite_signaling();
  co_await member_pass(5);
  if (!results_rx_) {
    log->error("supervisor run twice");
    co_return;
  }
  // The receiver moves into this frame, so a second run finds none and stops at the check above.
  ChannelReceiver<EstablishResult> results = std::move(*results_rx_);
  results_rx_.reset();

  // All three channels get the waker the loop sleeps on, so one wait at the bottom covers every
  // source.
  auto [accepted_tx, accepted_rx] =
      make_channel<AcceptedConnection>(executor_, kAcceptedCapacity, waker_);
  auto [quic_tx, quic_rx] = make_channel<net::NetResult<net::QuicIncoming>>(executor_, 4, waker_);
  auto [tcp_tx, tcp_rx] = make_channel<TcpArrival>(executor_, 4, waker_);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(quic_strand_, quic_acceptor(quic_, std::move(quic_tx)), asio::detached);
  asio::co_spawn(tcp_strand_,
                 tcp_acceptor(tcp_, executor_, std::move(tcp_tx), stop,
                              settings_->accept_backoff_first, settings_->accept_backoff_last),
                 asio::detached);
  shutdown_.notify_on_change(waker_);

  const auto period = settings_->tick;
  // Due at once, so the first tick doesn't wait a period. The loop and `tick_waker` each advance
  // their own copy by the same period and thus stay in step.
  auto next_tick = Clock::now();
  auto tick_timer = std::make_shared<asio::steady_timer>(loop_strand_);
  asio::co_spawn(loop_strand_, tick_waker(tick_timer, stop, waker_, next_tick, period),
                 asio::detached);

  std::minstd_rand random{std::random_device{}()};
  constexpr int kSources =
      7;  // QUIC, TCP, accepted, results, tick, commands (then media), follow-ups
  for (;;) {
    // The shutdown watch is looked at first at every turn.
    if (shutdown_.changed_or_gone()) {
      // A vanished sender counts as a request to stop; a change to `false` alone lets the loop go
      // on.
      const bool gone = shutdown_.sender_gone();
      if (shutdown_.borrow_and_update() || gone) break;
    }
    bool served = false;
    // One source is served per turn, and a random start keeps a busy one from always going first.
    // A start of 5 looks at 5, 6, 0, 1, 2, 3, 4 and stops at the first that has work.
    const int start = static_cast<int>(random() % kSources);
    for (int k = 0; k < kSources && !served; ++k) {
      switch ((start + k) % kSources) {
        case 0:
          if (auto arrival = quic_rx.try_receive()) {
            on_quic_arrival(std::move(*arrival), accepted_tx);
            served = true;
          }
          break;
        case 1:
          if (auto arrival = tcp_rx.try_receive()) {
            on_tcp_arrival(std::move(*arrival), accepted_tx);
            served = true;
          }
          break;
        case 2:
          if (auto link = accepted_rx.try_receive()) {
            // Every link writes it: a flood of links repeats it.
            log::log_throttled(log, lines_.get(), spdlog::level::info, "accepted connection",
                               fmt::format("accepted connection {} {}",
                                           log::kv("remote", link->remote.to_string()),
                                           log::kv("transport", transport_kind_name(link->kind))));
            spawn_connection_handler(std::move(*link), std::nullopt, std::nullopt, false);
            served = true;
          }
          break;
        case 3:
          if (auto result = results.try_receive()) {
            co_await seams_.cascade_reconnect_member(*this, std::move(*result));
            served = true;
          }
          break;
        case 4:
          if (Clock::now() >= next_tick) {
            // Missed ticks are made up one per turn, not skipped: with a 1 s period, a tick due at
            // 10 s but reached at 12.5 s is followed by those of 11 s and 12 s, and the next is
            // due at 13 s.
            next_tick += period;
            co_await tick_passes();
            served = true;
          }
          break;
        case 5: {
          // A command an arm looked at and left comes first.
          std::optional<SupervisorCommand> command = std::move(held_command_);
          held_command_.reset();
          if (!command) command = command_rx_.try_receive();
          // A command with no arm is dropped but still counts as served, so the loop looks again
          // instead of sleeping while others wait.
          if (command) {
            // The arm is awaited here directly: one coroutine frame less per command.
            if (const auto& arm = arms_[command->tag()]) co_await arm(*this, *command);
            served = true;
          } else if (follow_ups_.empty()) {
            // Media only once no control command waits.
            if (auto media = media_rx_.try_receive()) {
              if (const auto& arm = arms_[media->tag()]) co_await arm(*this, *media);
              served = true;
            }
          }
          break;
        }
        case 6:
          if (!follow_ups_.empty()) {
            // Taken off the queue before it runs, so follow-ups its arm adds line up behind those
            // already waiting.
            SupervisorCommand command = std::move(follow_ups_.front());
            follow_ups_.pop_front();
            co_await handle_command(std::move(command));
            served = true;
          }
          break;
      }
    }
    // Reached only after all seven sources had nothing. Media held back by a waiting follow-up
    // isn't slept on, since that follow-up makes the turn a served one.
    if (!served) co_await waker_->wait();
  }

  co_await shutdown_sequence();
  // Set before the closes below, so that the coroutines they wake find it and end.
  stop->store(true);
  // Each object is closed on the executor its coroutine runs on.
  asio::post(loop_strand_, [tick_timer] { tick_timer->cancel(); });
  asio::post(tcp_strand_, [acceptor = tcp_] {
    std::error_code ignored;
    acceptor->close(ignored);
  });
  asio::post(quic_strand_, [endpoint = quic_] { endpoint->close(); });
}

}  // namespace vovere::supervisor
