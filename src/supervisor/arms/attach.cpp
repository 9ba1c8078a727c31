// Sharing a file in a channel. Reading, chunking and copying the file run on a blocking
// thread, and the whole share runs beside the loop, so a large file never holds up the
// command queue.
#include <algorithm>

#include "core/log.hpp"
#include "net/relay/blob_download.hpp"
#include "storage/blob_store.hpp"
#include "storage/db.hpp"
#include "storage/history_file_transfers.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace {

auto slog() { return log::get("vovere::supervisor"); }

// Runs the work on the pool and suspends the calling coroutine until it is done. The work is moved
// into the spawned coroutine, but what it captures by reference stays in the caller's frame, which
// lives on while suspended; that is why the callers below may capture their locals with [&]. An
// exception thrown by the work comes out of the caller's co_await.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_thread(asio::thread_pool& pool, F work) {
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [work = std::move(work)]() mutable -> asio::awaitable<std::invoke_result_t<F>> {
        co_return work();
      },
      asio::use_awaitable);
}

// What the second blocking step hands back to the coroutine. The event is filled in even when the
// database fails, and transfer_error then holds the text for the user.
struct Recorded {
  storage::FileTransferEvent event;
  std::optional<std::string> copy_error;
  std::optional<std::string> transfer_error;
};

// The share may outlive the supervisor: it keeps copies, and reaches the supervisor itself
// only through a lease between two waits.
asio::awaitable<void> share_file(SupervisorHandle life, std::shared_ptr<ArmContext> context,
                                 SupervisorCommand::SendAttachment m) {
  std::filesystem::path data_dir;
  PeerId local{};
  std::uint64_t now_secs = 0;
  std::shared_ptr<app::Node> node;
  std::shared_ptr<Shared<SupervisorShared>> shared;
  storage::StorageKey key;
  app::Clock clock;
  ChannelSender<NodeEvent> event_out;
  {
    // Everything needed from the supervisor is copied inside this block, so that the lease is
    // given back before the first co_await. Without a lease the supervisor is gone and nothing has
    // been started yet.
    auto s = life->lease();
    if (!s) co_return;
    data_dir = s->data_dir();
    local = s->local_id();
    clock = s->settings().clock;
    // The clock counts thousandths of a second, so a reading of 12345 becomes 12.
    now_secs = clock() / 1000;
    node = s->node();
    shared = s->shared();
    key = s->storage_key();
    event_out = s->event_sender();
  }
  auto prepared = co_await on_blocking_thread(
      *context->blocking, [&]() -> storage::ContextResult<storage::PreparedAttachment> {
        auto store = storage::open_blob_store(data_dir);
        if (!store) return std::unexpected(storage::with_context("failed to open blob store", store.error()));
        return storage::prepare_attachment(*store, local, m.hub, m.channel, m.path, now_secs);
      });
  if (!prepared) {
    slog()->error("attachment broadcast failed {} {}", log::kv("error", prepared.error().full_text()),
                  log::kv("path", m.path));
    // The user sees only the last part of the path, so "/home/x/pic.png" is reported as 'pic.png',
    // while the log line above keeps the full path.
    NodeEvent event = NodeEvent::StatusText{
        fmt::format("Sending '{}' failed: {}", std::filesystem::path(m.path).filename().string(),
                    prepared.error().full_text())};
    co_await event_out.send(std::move(event));
    co_return;
  }
  // Reading a large file can take long. If the supervisor ended meanwhile, the share stops before
  // the manifest is registered or offered to a peer.
  if (life->ended()) co_return;
  const auto manifest = prepared->manifest;
  const net::PeerMessage offer =
      net::PeerMessage::Blob{net::BlobMessage{net::blob_message::Manifest{manifest}}};
  // The manifest is registered before the first send, so a peer that answers an offer at once
  // finds it already listed. The peers are copied out under the same lock, because the sends below
  // wait and must not do so while holding it. Sorting makes the sending order depend on the ids,
  // not on the container.
  auto recipients = shared->with([&](SupervisorShared& sh) {
    sh.offered_manifests.offer(manifest);
    auto peers = sh.hub_peers.peers(events::PeerScope::hub(m.hub));
    std::vector<PeerId> out(peers.begin(), peers.end());
    std::sort(out.begin(), out.end());
    return out;
  });
  // Only members of the hub may fetch the file, so only they are offered it.
  std::erase_if(recipients, [&](const PeerId& peer) { return !node->is_active_member(m.hub, peer); });
  for (const auto& peer : recipients) {
    // The send steps hand the message over without waiting, so the lease ends with the step.
    auto s = life->lease();
    // If the supervisor goes away between two sends, the remaining peers get no offer and the
    // local copy and history steps below do not run.
    if (!s) co_return;
    (void)co_await context->seams.send_to_peer(*s, peer, offer);
  }

  // The node is held through a shared pointer, so it can be used here without a lease. A node
  // without a display name is labelled with its id in hex.
  auto name = node->peer_display_name(local);
  const auto label = name ? *name : core::to_hex(local);
  // An empty result means that the local copy could not be written. There is then no path to put
  // into the transfer details, so neither a history row nor an event follows, only the log line.
  auto recorded = co_await on_blocking_thread(*context->blocking, [&]() -> std::optional<Recorded> {
    Recorded out;
    auto copy = storage::save_downloaded_attachment(data_dir, manifest, prepared->bytes);
    if (!copy) {
      slog()->warn("failed to persist local attachment copy {} {}",
                   log::kv("blob", core::to_hex(manifest.blob_id)),
                   log::kv("error", copy.error().full_text()));
      return std::nullopt;
    }
    // The id of the file message, the same at every node that records this offer.
    const core::Id32 transfer_id = net::file_message_id(manifest);
    // Its own connection: the loop keeps using the supervisor's meanwhile.
    auto db = storage::open_database(data_dir / "vovere.db");
    storage::FileTransferDetails details{m.hub,         m.channel, local, manifest.file_name,
                                         manifest.blob_id, manifest.size, copy->string(), true};
    // With no database the event is still built, so the window shows the transfer for this session
    // and is told about the failed store.
    if (!db) {
      out.transfer_error = db.error().text();
      out.event = storage::FileTransferEvent{transfer_id, clock(), details, false};
      return out;
    }
    auto placeholder = storage::archive_file_share_message(*db, key, transfer_id, m.hub, m.channel,
                                                           local, label, clock(),
                                                           manifest.file_name, manifest.size);
    // A missing placeholder is only logged; the transfer row below is still tried, as the two
    // writes are reported separately.
    if (!placeholder)
      slog()->warn("failed to persist local file placeholder {}",
                   log::kv("error", placeholder.error().full_text()));
    // Read once, so that the stored row and the event sent to the window carry the same time.
    const auto time = clock();
    out.event = storage::FileTransferEvent{transfer_id, time, details, false};
    if (auto stored = storage::insert_file_transfer_row(*db, key, transfer_id, time, details); !stored) {
      slog()->warn("failed to persist file transfer {} {}", log::kv("transfer", core::to_hex(transfer_id)),
                   log::kv("error", stored.error().full_text()));
      out.transfer_error = stored.error().text();
    }
    return out;
  });
  if (!recorded) co_return;
  {
    // Sent through the copied sender, which needs no lease. The transfer goes first, so a storage
    // failure reported below refers to something the window has already received.
    NodeEvent event = NodeEvent::FileTransfer{recorded->event};
    co_await event_out.send(std::move(event));
  }
  if (recorded->transfer_error)
    {
      NodeEvent event = NodeEvent::StatusText{
        fmt::format("Failed to store file transfer: {}", *recorded->transfer_error)};
      co_await event_out.send(std::move(event));
    }
}

// Returns as soon as the share is spawned. The command is moved into the task because it belongs
// to the caller, and shared_from_this keeps the context, with its pool and seams, alive for as
// long as the task runs.
asio::awaitable<void> send_attachment(Supervisor& s, ArmContext& c, SupervisorCommand::SendAttachment& m) {
  asio::co_spawn(s.executor(), share_file(s.life(), c.shared_from_this(), std::move(m)),
                 [](std::exception_ptr error) {
                   if (error) slog()->warn("attachment task ended by an exception");
                 });
  co_return;
}

}  // namespace

void install_attachment_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &send_attachment);
}

}  // namespace vovere::supervisor
