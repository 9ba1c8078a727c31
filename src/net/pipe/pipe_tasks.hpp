#pragma once
// The two tasks of a pipe link that join the WebSocket to the local byte pipe, and the pong
// queue between them.
//
// pipe_reader_task: WebSocket frames -> the local byte pipe (binary frames and the
//   continuation frames of binary messages), pings -> the pong queue (offered without waiting;
//   dropped when the queue is full). Ends on a close frame or a read error and then shuts the
//   local write direction, so the TLS end reads end of stream.
// pipe_pump_task: the local byte pipe -> binary frames of at most 65,536 bytes, the pong
//   queue -> pong frames; one close frame (status 1000) when the TLS end is closed; then the
//   WebSocket's write direction is shut.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include <asio.hpp>

#include "core/bytes.hpp"
#include "net/pipe/duplex_pipe.hpp"
#include "net/pipe/ws_stream.hpp"

namespace vovere::net {

inline constexpr std::size_t kPongQueueCapacity = 4;
inline constexpr std::size_t kPumpChunk = 65'536;

namespace pong_detail {
struct State {
  std::deque<core::Bytes> items;
  std::size_t capacity = kPongQueueCapacity;
  bool closed = false;
  std::shared_ptr<duplex_detail::Signal> wake;  // the pump's wake-up
};
}  // namespace pong_detail

// The sending side; the queue closes when the last sender is gone.
class PongSender {
 public:
  explicit PongSender(std::shared_ptr<pong_detail::State> state);
  PongSender(PongSender&&) noexcept = default;
  PongSender& operator=(PongSender&&) noexcept = default;
  ~PongSender();
  // Offers a payload without waiting; false when the queue is full or closed.
  bool try_offer(core::Bytes payload);

 private:
  struct Closer {
    std::shared_ptr<pong_detail::State> state;
    ~Closer();
  };
  std::shared_ptr<Closer> closer_;
};

class PongReceiver {
 public:
  explicit PongReceiver(std::shared_ptr<pong_detail::State> state) : state_(std::move(state)) {}
  bool ready() const { return !state_->items.empty(); }
  bool closed_and_empty() const { return state_->closed && state_->items.empty(); }
  std::optional<core::Bytes> try_take();

 private:
  std::shared_ptr<pong_detail::State> state_;
};

// A queue of `capacity` entries whose changes notify `wake`.
std::pair<PongSender, PongReceiver> make_pong_queue(std::shared_ptr<duplex_detail::Signal> wake,
                                                    std::size_t capacity = kPongQueueCapacity);

// `local` is the socket end of the local byte pipe: the reader writes into it, the pump reads
// from it; the pong queue must wake on its read signal (local->read_signal()).
asio::awaitable<void> pipe_reader_task(core::Bytes early_data, std::shared_ptr<DuplexStream> local,
                                       WsReadHalf ws_read, PongSender pongs);
asio::awaitable<void> pipe_pump_task(std::shared_ptr<DuplexStream> local, PongReceiver pongs,
                                     WsWriteHalf ws_write);

}  // namespace vovere::net
