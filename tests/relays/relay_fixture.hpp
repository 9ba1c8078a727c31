/*
 * Lets a test run relay message handling between nodes on one thread, without sockets. Nodes are
 * added first and then linked, which gives each direction a queue and registers its sending end
 * with the node that sends. Handling a message builds a fresh context from the node's current
 * state and runs the handler to its end on the shared io_context, so its effects can be checked as
 * soon as the call returns. Replies land in the queue of the link, where a test either takes them
 * off to look at them or pumps the queues until they are empty.
 */
#pragma once
// Several nodes' shared state in one process, joined by in-memory link queues, with the relay
// arms run on the messages they exchange.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "relays/link.hpp"

namespace vovere::relays::testing {

using supervisor::ChannelReceiver;
using supervisor::ChannelSender;
using supervisor::SupervisorShared;
using Msg = net::PeerMessage;

inline PeerId make_id(std::uint8_t n) {
  PeerId id{};
  id.fill(n);
  return id;
}

// Milliseconds since the Unix epoch by the system clock. It is the default for the clock below,
// which a test can replace to control time.
inline std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct TestNode {
  PeerId id{};
  std::shared_ptr<supervisor::Shared<SupervisorShared>> shared;
  supervisor::CommandSender commands;
  ChannelReceiver<supervisor::SupervisorCommand> command_rx;
  ChannelSender<supervisor::NodeEvent> events;
  ChannelReceiver<supervisor::NodeEvent> event_rx;
  // Copied into the context for each message, like the seams and the keys, so a change counts from
  // the next message on.
  bool volunteer = true;
  RelaySeams seams;
  // What the stand-in payload handler was handed, and whether it fails.
  std::vector<std::pair<PeerId, Msg>> delivered;
  std::optional<std::string> handler_error;
  net::EnvelopeKeys keys;

  // Takes the commands off the queue, so a second call returns just what was posted in between.
  std::vector<supervisor::SupervisorCommand> commands_posted() {
    std::vector<supervisor::SupervisorCommand> out;
    while (auto c = command_rx.try_receive()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<supervisor::NodeEvent> events_sent() {
    std::vector<supervisor::NodeEvent> out;
    while (auto e = event_rx.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Passes on exactly what the callback's result becomes in the shared state's own call, including
  // a void result.
  template <typename F>
  decltype(auto) with(F&& f) {
    return shared->with(std::forward<F>(f));
  }
};

class RelayNet {
 public:
  // Declared first and so destroyed last, after the nodes and queues whose channels were made on
  // its executor.
  asio::io_context io;
  std::function<std::uint64_t()> clock = wall_ms;
  // Replies written on the link from `from` to `to` fail while set.
  std::optional<std::pair<PeerId, PeerId>> failing_reply;

  TestNode& add(std::uint8_t n) { return add(make_id(n)); }
  TestNode& add(const PeerId& id) {
    // Held by pointer so that the node keeps its address as the map grows: tests hold references
    // to it and the handler below holds a raw pointer. Adding the same id twice would destroy the
    // first node under them.
    auto node = std::make_unique<TestNode>();
    node->id = id;
    node->shared = std::make_shared<supervisor::Shared<SupervisorShared>>(node->id);
    auto [cs, cr] = supervisor::make_channel<supervisor::SupervisorCommand>(io.get_executor(), 64);
    node->commands = supervisor::CommandSender(std::move(cs));
    node->command_rx = std::move(cr);
    auto [es, er] = supervisor::make_channel<supervisor::NodeEvent>(io.get_executor(), 1 << 16);
    node->events = std::move(es);
    node->event_rx = std::move(er);
    node->keys.local_id = node->id;
    auto* raw = node.get();
    // Records the message before it looks at the error, so a failed delivery still shows in the
    // list.
    node->seams.handle_relayed_payload = [raw](Msg m, PeerId from, std::uint64_t)
        -> asio::awaitable<std::expected<void, std::string>> {
      raw->delivered.emplace_back(from, std::move(m));
      if (raw->handler_error) co_return std::unexpected(*raw->handler_error);
      co_return std::expected<void, std::string>{};
    };
    nodes_[node->id] = std::move(node);
    return *raw;
  }

  TestNode& node(const PeerId& id) { return *nodes_.at(id); }

  // A registered link both ways; each side's queue holds `capacity` messages.
  void link(TestNode& a, TestNode& b, std::size_t capacity = 4096, bool capable_peers = true) {
    // The first channel carries messages from a to b and the second those from b to a. The sending
    // ends go into the nodes' connections and the receiving ends stay here.
    auto [ab, ab_rx] = supervisor::make_channel<Msg>(io.get_executor(), capacity);
    auto [ba, ba_rx] = supervisor::make_channel<Msg>(io.get_executor(), capacity);
    a.with([&](SupervisorShared& s) {
      // The two ends get separate link numbers, so the first link made uses 1 and 2.
      s.register_connection(b.id, next_link_++, ab);
      if (capable_peers) s.relay.capable_peers.insert(b.id);
    });
    b.with([&](SupervisorShared& s) {
      s.register_connection(a.id, next_link_++, ba);
      if (capable_peers) s.relay.capable_peers.insert(a.id);
    });
    // The key is the sender and then the receiver; take and pump rely on that order.
    queues_[{a.id, b.id}] = std::move(ab_rx);
    queues_[{b.id, a.id}] = std::move(ba_rx);
  }

  RelayLinkContext context(TestNode& at, const PeerId& from) {
    RelayLinkContext ctx;
    ctx.shared = at.shared;
    ctx.peer = from;
    ctx.local_id = at.id;
    ctx.commands = at.commands;
    ctx.events = at.events;
    ctx.now_ms = clock;
    ctx.relay_volunteer = at.volunteer;
    ctx.keys = at.keys;
    ctx.seams = at.seams;
    // Looked up while the context is built. Without a connection the context is still made, but
    // its replies fail.
    auto sender = at.with([&](SupervisorShared& s) -> std::optional<ChannelSender<Msg>> {
      auto it = s.connections.find(from);
      if (it == s.connections.end()) return std::nullopt;
      return it->second.sender;
    });
    // Decided once per context, and just for this direction of the link.
    const bool fail = failing_reply && failing_reply->first == at.id && failing_reply->second == from;
    ctx.reply = [sender, fail](Msg m) -> asio::awaitable<bool> {
      if (fail || !sender) co_return false;
      // Doesn't wait for room: a full queue makes the reply fail at once.
      co_return sender->try_send(std::move(m)) == supervisor::PostResult::Posted;
    };
    return ctx;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Carries the result out of the coroutine. The task has to finish by the time the io_context
    // runs out of work, since the value is read without a check.
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                   asio::detached);
    // An io_context that has run out of work stays stopped, and without the restart a second run
    // would return at once.
    io.restart();
    io.run();
    return std::move(*out);
  }

  // Handles one message at `at` as read from the link to `from`.
  std::expected<void, std::string> handle(TestNode& at, const PeerId& from, Msg message) {
    // The handler takes the context by reference. It can be a local because run doesn't return
    // before the handler is done.
    auto ctx = context(at, from);
    return run(handle_(ctx, std::move(message)));
  }

  // Messages waiting on the link from `from` to `to`, taken off without handling.
  std::vector<Msg> take(const PeerId& from, const PeerId& to) {
    std::vector<Msg> out;
    // Throws if the two nodes were never linked.
    auto& q = queues_.at({from, to});
    while (auto m = q.try_receive()) out.push_back(std::move(*m));
    return out;
  }

  // Handles queued messages on every link until all are quiet.
  void pump() {
    // Handling a message can put new ones on a queue that this pass has already left, so the
    // passes repeat until one finds nothing.
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& [key, q] : queues_) {
        while (auto m = q.try_receive()) {
          busy = true;
          // The receiver handles the message as read from the sender. Its result is dropped, so a
          // test that cares about errors has to call handle itself.
          auto r = handle(node(key.second), key.first, std::move(*m));
          (void)r;
        }
      }
    }
  }

 private:
  static asio::awaitable<std::expected<void, std::string>> handle_(RelayLinkContext& ctx, Msg m) {
    co_return co_await handle_relay_message(ctx, std::move(m));
  }
  std::map<PeerId, std::unique_ptr<TestNode>> nodes_;
  std::map<std::pair<PeerId, PeerId>, ChannelReceiver<Msg>> queues_;
  std::uint64_t next_link_ = 1;
};

}  // namespace vovere::relays::testing
