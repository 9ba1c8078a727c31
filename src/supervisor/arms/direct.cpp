// Direct messages, the call log and the transfer history: store, echo to the window, restore.
#include "core/log.hpp"
#include "core/random.hpp"
#include "storage/history_direct_calls.hpp"
#include "storage/history_direct_messages.hpp"
#include "storage/history_file_transfers.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace {

auto slog() { return log::get("vovere::supervisor"); }

// Stores the message and echoes it; a failed store is also told to the user, since the
// message will be gone after a restart. A message already stored (a copy sent again on a
// later link) is neither stored again nor shown again.
asio::awaitable<void> store_and_echo(Supervisor& s, const MessageId& id, const PeerId& conversation,
                                     const PeerId& sender, const std::string& text,
                                     std::uint64_t time) {
  // The result has three outcomes: an error, false for a message id that is already stored, and
  // true for a new row. Only false ends the function early.
  auto stored = storage::insert_direct_message_row(
      s.database(), s.storage_key(), id, conversation, sender, time,
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (stored && !*stored) {
    slog()->debug("direct message already stored {} {}", log::kv("message", core::to_hex(id)),
                  log::kv("sender", core::to_hex(sender)));
    co_return;
  }
  {
    // Sent before the error is looked at, so a message that could not be stored is still shown for
    // this session, followed by the warning.
    NodeEvent event = NodeEvent::DirectMessage{id, conversation, sender, text, time, false};
    co_await s.event_sender().send(std::move(event));
  }
  if (!stored) {
    slog()->warn("failed to persist direct message {} {}", log::kv("message", core::to_hex(id)),
                 log::kv("error", stored.error().full_text()));
    {
      NodeEvent event = NodeEvent::StatusText{
        fmt::format("Failed to store direct message: {}", stored.error().text())};
      co_await s.event_sender().send(std::move(event));
    }
  }
}

// Sends at once when the recipient is connected and otherwise queues the message. In both cases it
// is then stored and shown under the same id and time, so the local history does not depend on
// delivery.
asio::awaitable<void> send_direct_message(Supervisor& s, ArmContext& c,
                                          SupervisorCommand::SendDirectMessage& m) {
  MessageId id;
  core::os_random_bytes(id);
  const auto now = s.settings().clock();
  // The connection test and the queueing share one lock, so the recipient cannot connect or drop
  // between them and leave the message in the wrong place. The send itself waits, so it happens
  // after the lock is released.
  auto message = s.shared()->with([&](SupervisorShared& sh) {
    std::optional<net::PeerMessage::DirectMessage> built;
    if (sh.connections.contains(m.recipient)) {
      built = app::hold_direct_message(sh.direct, m.recipient, id, m.text, now);
    } else {
      sh.direct.pending.by_peer[m.recipient].push_back(
          storage::PendingDirectMessage{id, m.text, now, std::nullopt});
      // Raised together with the change to the queue, so that a reader comparing versions can tell
      // that it changed.
      sh.direct.pending.version += 1;
    }
    return built;
  });
  bool delivered = false;
  if (message) delivered = co_await c.seams.send_to_peer(s, m.recipient, std::move(*message));
  // Covers two cases: the message was only queued, or there was a connection but the send did not
  // succeed. The user gets the same notice for both.
  if (!delivered) {
    auto name = s.node()->peer_display_name(m.recipient);
    auto label = name ? *name : core::to_hex(m.recipient);
    {
      NodeEvent event = NodeEvent::StatusText{
        fmt::format("{} is offline. The message goes out when you are both online.", label)};
      co_await s.event_sender().send(std::move(event));
    }
  }
  // The conversation is named after the other side, while the sender is the local id.
  co_await store_and_echo(s, id, m.recipient, s.local_id(), m.text, now);
}

asio::awaitable<void> store_direct_message(Supervisor& s, ArmContext&,
                                           SupervisorCommand::StoreDirectMessage& m) {
  // The id comes with the command, so a second copy of the same message meets the stored row and
  // is dropped without an echo.
  co_await store_and_echo(s, m.message_id, m.conversation, m.sender, m.text, m.time);
}

// Works like the message path, but without a duplicate test: the event goes out whatever the
// insert returned, and a failed insert adds a log line and a notice after it.
asio::awaitable<void> record_direct_call(Supervisor& s, ArmContext&,
                                         SupervisorCommand::RecordDirectCall& m) {
  auto stored = storage::insert_direct_call_row(s.database(), s.storage_key(), m.call_id, m.peer,
                                                m.target, m.outgoing, m.started_at, m.answered_at,
                                                m.ended_at);
  {
    NodeEvent event = NodeEvent::DirectCall{m.call_id, m.peer, m.target, m.outgoing,
                                                       m.started_at, m.answered_at, m.ended_at,
                                                       false};
    co_await s.event_sender().send(std::move(event));
  }
  if (!stored) {
    slog()->warn("failed to persist direct call {} {}", log::kv("call", core::to_hex(m.call_id)),
                 log::kv("error", stored.error().full_text()));
    {
      NodeEvent event = NodeEvent::StatusText{
        fmt::format("Failed to store direct call: {}", stored.error().text())};
      co_await s.event_sender().send(std::move(event));
    }
  }
}

// Takes the events by value, so they live in this coroutine's frame across the waits and can be
// moved out one at a time. They go out in the order given, each send finishing before the next
// begins, and an empty list sends nothing.
template <typename Events>
asio::awaitable<void> send_all(Supervisor& s, Events events) {
  for (auto& e : events) {
    NodeEvent event = NodeEvent(std::move(e));
    co_await s.event_sender().send(std::move(event));
  }
}

// The whole history is read before the first event is sent, so memory use grows with the number of
// stored messages. The two loaders below work the same way.
asio::awaitable<void> load_direct_messages(Supervisor& s, ArmContext&,
                                           SupervisorCommand::LoadDirectMessages&) {
  auto events = storage::restore_direct_messages(s.database(), s.storage_key());
  co_await send_all(s, std::move(events));
}
asio::awaitable<void> load_direct_calls(Supervisor& s, ArmContext&, SupervisorCommand::LoadDirectCalls&) {
  auto events = storage::restore_direct_calls(s.database(), s.storage_key());
  co_await send_all(s, std::move(events));
}
asio::awaitable<void> load_file_transfers(Supervisor& s, ArmContext&,
                                          SupervisorCommand::LoadFileTransfers&) {
  auto events = storage::restore_file_transfers(s.database(), s.storage_key());
  co_await send_all(s, std::move(events));
}

}  // namespace

void install_direct_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &send_direct_message);
  install(s, context, &store_direct_message);
  install(s, context, &record_direct_call);
  install(s, context, &load_direct_messages);
  install(s, context, &load_direct_calls);
  install(s, context, &load_file_transfers);
}

}  // namespace vovere::supervisor
