#pragma once
// An in-memory duplex byte stream: two connected ends, each direction buffering at most a
// fixed number of bytes. Writers wait while their direction is full, readers while it is empty.
//
// - shutdown_write() ends this end's sending direction: the other end reads the buffered bytes,
//   then end of stream (asio::error::eof).
// - close() or destroying an end does that and also refuses further writes from the other end
//   (asio::error::broken_pipe); this end's own pending operations end with operation_aborted.
//
// Both ends and every operation on them belong to one executor that is single-threaded or a
// strand (the executor of the link's coroutines, see runtime.hpp); nothing here is locked.
// The ends are Asio-style streams (async_read_some / async_write_some with any completion
// token, per-operation cancellation), so a TLS session can run over one of them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio.hpp>

#include "core/bytes.hpp"

namespace vovere::net {

namespace duplex_detail {

// Wakes the one operation waiting on it (a timer that never expires; cancel() is the signal).
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }
  template <typename Token>
  auto async_wait(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

 private:
  asio::steady_timer timer_;
};

// One direction: a ring buffer and its two flags.
struct Direction {
  Direction(const asio::any_io_executor& executor, std::size_t capacity)
      : storage(capacity),
        readable(std::make_shared<Signal>(executor)),
        writable(std::make_shared<Signal>(executor)) {}

  std::size_t space() const { return storage.size() - size; }
  // Copies up to `n` buffered bytes out; returns how many.
  std::size_t take(std::uint8_t* out, std::size_t n);
  std::size_t put(const std::uint8_t* in, std::size_t n);

  core::Bytes storage;
  std::size_t head = 0;
  std::size_t size = 0;
  bool write_closed = false;  // the writer shut down or went away: end of stream after the data
  bool reader_gone = false;   // the reader went away: writes fail
  std::shared_ptr<Signal> readable;
  std::shared_ptr<Signal> writable;
};

struct Shared {
  Shared(const asio::any_io_executor& executor, std::size_t capacity)
      : directions{Direction(executor, capacity), Direction(executor, capacity)} {}
  Direction directions[2];  // [0]: end 0 writes, end 1 reads; [1]: the other way
  bool closed[2] = {false, false};
};

}  // namespace duplex_detail

class DuplexStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoResult = std::tuple<std::error_code, std::size_t>;

  DuplexStream(DuplexStream&& other) noexcept
      : executor_(other.executor_), shared_(std::move(other.shared_)), side_(other.side_) {}
  DuplexStream& operator=(DuplexStream&& other) noexcept;
  DuplexStream(const DuplexStream&) = delete;
  DuplexStream& operator=(const DuplexStream&) = delete;
  ~DuplexStream() { close(); }

  executor_type get_executor() const { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(
        ReadOp<MutableBuffers>(shared_, side_, executor_, buffers), token, executor_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(
        WriteOp<ConstBuffers>(shared_, side_, executor_, buffers), token, executor_);
  }

  void shutdown_write();
  void close();
  void close(std::error_code& ec) {
    ec = {};
    close();
  }
  bool is_open() const { return shared_ && !shared_->closed[side_]; }

  // Without waiting: whether a read would complete now (data buffered, end of stream or
  // closed), and that read. try_read_some returns 0 bytes with eof at end of stream.
  bool read_ready() const;
  IoResult try_read_some(asio::mutable_buffer buffer);
  // The signal that wakes this end's reader: notified whenever data or end of stream arrives.
  std::shared_ptr<duplex_detail::Signal> read_signal() const;

 private:
  friend std::pair<DuplexStream, DuplexStream> make_duplex_pipe(const asio::any_io_executor&,
                                                                std::size_t);
  DuplexStream(asio::any_io_executor executor, std::shared_ptr<duplex_detail::Shared> shared,
               int side)
      : executor_(std::move(executor)), shared_(std::move(shared)), side_(side) {}

  duplex_detail::Direction& incoming() const { return shared_->directions[1 - side_]; }
  duplex_detail::Direction& outgoing() const { return shared_->directions[side_]; }

  // The shared steps of both operations: `attempt` gives a result, or nullopt to wait on the
  // direction's signal and try again. A result of the first attempt is delivered through a
  // post, never inside the initiating call.
  template <typename Derived>
  struct OpBase {
    std::shared_ptr<duplex_detail::Shared> shared;
    int side;
    asio::any_io_executor executor;
    std::optional<IoResult> result{};
    bool started = false;

    template <typename Self>
    void operator()(Self& self, std::error_code = {}) {
      if (result) {
        auto [ec, n] = *result;
        self.complete(ec, n);
        return;
      }
      if (started && self.get_cancellation_state().cancelled() != asio::cancellation_type::none) {
        self.complete(asio::error::operation_aborted, 0);
        return;
      }
      const bool first = !started;
      started = true;
      auto& derived = static_cast<Derived&>(*this);
      if (auto done = derived.attempt()) {
        if (first) {
          result = *done;
          auto target = executor;
          asio::post(target, std::move(self));
          return;
        }
        auto [ec, n] = *done;
        self.complete(ec, n);
        return;
      }
      auto signal = derived.signal();
      signal->async_wait(std::move(self));
    }
  };

  template <typename MutableBuffers>
  struct ReadOp : OpBase<ReadOp<MutableBuffers>> {
    MutableBuffers buffers;
    ReadOp(std::shared_ptr<duplex_detail::Shared> s, int side, asio::any_io_executor ex,
           const MutableBuffers& b)
        : OpBase<ReadOp>{std::move(s), side, std::move(ex)}, buffers(b) {}
    std::optional<IoResult> attempt() {
      auto& in = this->shared->directions[1 - this->side];
      if (this->shared->closed[this->side]) return IoResult{asio::error::operation_aborted, 0};
      if (asio::buffer_size(buffers) == 0) return IoResult{std::error_code{}, 0};
      if (in.size > 0) {
        std::size_t total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && in.size > 0; ++it) {
          asio::mutable_buffer b(*it);
          total += in.take(static_cast<std::uint8_t*>(b.data()), b.size());
        }
        in.writable->notify();
        return IoResult{std::error_code{}, total};
      }
      if (in.write_closed) return IoResult{asio::error::eof, 0};
      return std::nullopt;
    }
    std::shared_ptr<duplex_detail::Signal> signal() const {
      return this->shared->directions[1 - this->side].readable;
    }
  };

  template <typename ConstBuffers>
  struct WriteOp : OpBase<WriteOp<ConstBuffers>> {
    ConstBuffers buffers;
    WriteOp(std::shared_ptr<duplex_detail::Shared> s, int side, asio::any_io_executor ex,
            const ConstBuffers& b)
        : OpBase<WriteOp>{std::move(s), side, std::move(ex)}, buffers(b) {}
    std::optional<IoResult> attempt() {
      auto& out = this->shared->directions[this->side];
      if (this->shared->closed[this->side] || out.write_closed || out.reader_gone) {
        return IoResult{asio::error::broken_pipe, 0};
      }
      if (asio::buffer_size(buffers) == 0) return IoResult{std::error_code{}, 0};
      if (out.space() > 0) {
        std::size_t total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && out.space() > 0; ++it) {
          asio::const_buffer b(*it);
          total += out.put(static_cast<const std::uint8_t*>(b.data()), b.size());
        }
        out.readable->notify();
        return IoResult{std::error_code{}, total};
      }
      return std::nullopt;
    }
    std::shared_ptr<duplex_detail::Signal> signal() const {
      return this->shared->directions[this->side].writable;
    }
  };

  asio::any_io_executor executor_;
  std::shared_ptr<duplex_detail::Shared> shared_;
  int side_ = 0;
};

std::pair<DuplexStream, DuplexStream> make_duplex_pipe(const asio::any_io_executor& executor,
                                                       std::size_t capacity_per_direction);

}  // namespace vovere::net
