/*
 * Carries bytes both ways between a WebSocket and the local byte pipe, one coroutine for each
 * direction. The reader hands ping payloads to the pump through a small bounded queue, so pongs
 * and data leave through the same task and their frames are never interleaved. The queue wakes the
 * pump through the same signal as the local stream, so one wait covers both sources. The queue
 * state has no lock, so both tasks must share one thread or strand.
 */
#include "net/pipe/pipe_tasks.hpp"

#include <random>

#include "crypto/random.hpp"

namespace vovere::net {

PongSender::PongSender(std::shared_ptr<pong_detail::State> state)
    : closer_(std::make_shared<Closer>()) {
  closer_->state = std::move(state);
}

PongSender::~PongSender() = default;

// Runs when the last holder of the Closer goes. A moved-from sender holds none, so moving a sender
// into the reader task leaves the queue open. Payloads already queued can still be taken.
PongSender::Closer::~Closer() {
  if (!state) return;
  state->closed = true;
  if (state->wake) state->wake->notify();
}

bool PongSender::try_offer(core::Bytes payload) {
  if (!closer_) return false;
  auto& state = *closer_->state;
  // A full queue refuses the new payload and keeps the older ones: with capacity 4, a fifth
  // untaken ping gets no pong.
  if (state.closed || state.items.size() >= state.capacity) return false;
  state.items.push_back(std::move(payload));
  if (state.wake) state.wake->notify();
  return true;
}

std::optional<core::Bytes> PongReceiver::try_take() {
  if (state_->items.empty()) return std::nullopt;
  auto payload = std::move(state_->items.front());
  state_->items.pop_front();
  return payload;
}

std::pair<PongSender, PongReceiver> make_pong_queue(std::shared_ptr<duplex_detail::Signal> wake,
                                                    std::size_t capacity) {
  auto state = std::make_shared<pong_detail::State>();
  state->capacity = capacity;
  state->wake = std::move(wake);
  return {PongSender(state), PongReceiver(state)};
}

asio::awaitable<void> pipe_reader_task(core::Bytes early_data, std::shared_ptr<DuplexStream> local,
                                       WsReadHalf ws_read, PongSender pongs) {
  bool write_ok = true;
  if (!early_data.empty()) {
    // These bytes go in before the first frame is read, so they stay ahead of everything that
    // follows.
    auto [ec, n] = co_await asio::async_write(*local, asio::buffer(early_data), ws_use_tuple);
    write_ok = !ec;
  }
  bool binary_message = true;
  while (write_ok) {
    auto frame = co_await ws_read_frame(ws_read);
    if (!frame) break;
    switch (frame->opcode) {
      case ws_opcode::kBinary:
      case ws_opcode::kContinuation: {
        // A continuation frame doesn't name its type, so the flag remembers the last message
        // start: text then continuation is dropped, while binary, ping, continuation is forwarded.
        if (frame->opcode == ws_opcode::kBinary) binary_message = true;
        if (!binary_message) break;
        auto [ec, n] =
            co_await asio::async_write(*local, asio::buffer(frame->payload), ws_use_tuple);
        write_ok = !ec;
        break;
      }
      case ws_opcode::kText:
        binary_message = false;
        break;
      case ws_opcode::kClose:
        write_ok = false;
        break;
      case ws_opcode::kPing:
        pongs.try_offer(std::move(frame->payload));
        break;
      default:
        break;
    }
  }
  local->shutdown_write();
  // `pongs` goes out of scope here: the queue closes once nothing else holds it.
}

asio::awaitable<void> pipe_pump_task(std::shared_ptr<DuplexStream> local, PongReceiver pongs,
                                     WsWriteHalf ws_write) {
  // Maps 32 random bits to 1..2147483646, the nonzero states of minstd_rand.
  const auto seed = crypto::random_array<4>();
  std::minstd_rand coin((std::uint32_t{seed[0]} << 24 | std::uint32_t{seed[1]} << 16 |
                         std::uint32_t{seed[2]} << 8 | seed[3]) %
                            2147483646u +
                        1u);
  core::Bytes buffer(kPumpChunk);
  const auto wake = local->read_signal();
  for (;;) {
    const bool data_ready = local->read_ready();
    const bool pong_ready = pongs.ready();
    // Both sources are checked again after each wake-up, because the signal doesn't tell which one
    // changed.
    if (!data_ready && !pong_ready) {
      co_await wake->async_wait(ws_use_tuple);
      continue;
    }
    // With both ready, a coin flip decides, so steady traffic on one side can't starve the other.
    const bool take_data = data_ready && (!pong_ready || (coin() & 1) == 0);
    if (take_data) {
      auto [ec, n] = local->try_read_some(asio::buffer(buffer));
      if (n > 0) {
        if (co_await ws_write_frame(ws_write, ws_opcode::kBinary, core::ByteView(buffer.data(), n)))
          break;
        continue;
      }
      // End of stream: the TLS end was shut or dropped.
      (void)co_await ws_write_frame(ws_write, ws_opcode::kClose, kNormalClosePayload);
      break;
    }
    auto payload = pongs.try_take();
    if (co_await ws_write_frame(ws_write, ws_opcode::kPong, *payload)) break;
  }
  ws_write.connection().shutdown_write();
}

}  // namespace vovere::net
