/*
 * Moves bytes through the ring buffers of an in-memory pipe and carries out its shutdown rules.
 * Both ends point to one Shared object; an end writes the direction with its own index and reads
 * the other one. A change that may unblock an operation is followed by a notify, upon which the
 * waiting operation tries again.
 */
#include "net/pipe/duplex_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace vovere::net {

namespace duplex_detail {

std::size_t Direction::take(std::uint8_t* out, std::size_t n) {
  n = std::min(n, size);
  // The data may wrap. With capacity 8, head 6 and 5 bytes wanted and buffered, 2 come from the
  // end and 3 from the start, and head becomes 3.
  const std::size_t first = std::min(n, storage.size() - head);
  std::memcpy(out, storage.data() + head, first);
  std::memcpy(out + first, storage.data(), n - first);
  head = (head + n) % storage.size();
  size -= n;
  return n;
}

// Stores only what fits, so callers must use the returned count.
std::size_t Direction::put(const std::uint8_t* in, std::size_t n) {
  n = std::min(n, space());
  const std::size_t tail = (head + size) % storage.size();
  const std::size_t first = std::min(n, storage.size() - tail);
  std::memcpy(storage.data() + tail, in, first);
  std::memcpy(storage.data(), in + first, n - first);
  size += n;
  return n;
}

}  // namespace duplex_detail

DuplexStream& DuplexStream::operator=(DuplexStream&& other) noexcept {
  if (this != &other) {
    // Closes the old pipe first, so that its other end is woken and does not wait for an end that
    // is gone.
    close();
    executor_ = other.executor_;
    shared_ = std::move(other.shared_);
    side_ = other.side_;
  }
  return *this;
}

void DuplexStream::shutdown_write() {
  if (!shared_) return;
  auto& out = outgoing();
  if (out.write_closed) return;
  out.write_closed = true;
  out.readable->notify();
}

void DuplexStream::close() {
  if (!shared_ || shared_->closed[side_]) return;
  shutdown_write();
  shared_->closed[side_] = true;
  auto& in = incoming();
  // Unread bytes are dropped, and later writes by the other end fail.
  in.reader_gone = true;
  in.size = 0;
  in.head = 0;
  // Wakes the other end's writer (broken pipe) and this end's own pending operations.
  in.writable->notify();
  in.readable->notify();
  outgoing().writable->notify();
}

bool DuplexStream::read_ready() const {
  if (!shared_) return true;
  const auto& in = incoming();
  return shared_->closed[side_] || in.size > 0 || in.write_closed;
}

DuplexStream::IoResult DuplexStream::try_read_some(asio::mutable_buffer buffer) {
  if (!shared_ || shared_->closed[side_]) return {asio::error::operation_aborted, 0};
  auto& in = incoming();
  if (in.size > 0) {
    const auto n = in.take(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    in.writable->notify();
    return {std::error_code{}, n};
  }
  // Tested after the buffered data, so bytes written before the shutdown are still delivered.
  if (in.write_closed) return {asio::error::eof, 0};
  return {asio::error::would_block, 0};
}

std::shared_ptr<duplex_detail::Signal> DuplexStream::read_signal() const {
  return incoming().readable;
}

std::pair<DuplexStream, DuplexStream> make_duplex_pipe(const asio::any_io_executor& executor,
                                                       std::size_t capacity_per_direction) {
  auto shared = std::make_shared<duplex_detail::Shared>(executor, capacity_per_direction);
  return {DuplexStream(executor, shared, 0), DuplexStream(executor, shared, 1)};
}

}  // namespace vovere::net
