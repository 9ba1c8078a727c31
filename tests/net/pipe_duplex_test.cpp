// The in-memory duplex byte stream of pipe links: buffering, half-close, drop, cancellation.

#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "net/pipe/duplex_pipe.hpp"
#include "net/pipe/ws_stream.hpp"
#include "pipe_fixture.hpp"

namespace vovere::net {
namespace {

using test::run_test;

// Returns only once the other end has shut down its writing or gone away; with an open, idle
// writer it waits on.
asio::awaitable<std::string> read_to_end(DuplexStream& stream) {
  std::string out;
  char chunk[7];  // small on purpose: reads see the data in pieces
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), ws_use_tuple);
    // Appended before ec is looked at, so bytes that arrive together with an error are kept.
    out.append(chunk, n);
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof);
      co_return out;
    }
  }
}

TEST(PipeDuplex, WriterWaitsForRoomAndReaderSeesEndOfStream) {
  asio::io_context io;
  auto [a, b] = make_duplex_pipe(io.get_executor(), 16);
  // These are 56 bytes, so a 16-byte buffer must be filled at least four times, and read_to_end
  // needs at least eight reads of 7.
  const std::string message = "a long message in pieces, longer than the 16-byte buffer";
  std::optional<std::error_code> write_result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(a, asio::buffer(message), ws_use_tuple);
        EXPECT_EQ(n, message.size());
        write_result = ec;
        a.shutdown_write();
      },
      asio::detached);
  // poll() runs what is ready without blocking, which takes the writer as far as it can get with
  // no reader.
  io.poll();
  EXPECT_FALSE(write_result) << "the writer must wait while the buffer is full";

  std::string got;
  run_test(io, [&]() -> asio::awaitable<void> { got = co_await read_to_end(b); }());
  EXPECT_EQ(got, message);
  // The writer stores its result before it calls shutdown_write, so once the reader has seen the
  // end of the stream the result must be there.
  ASSERT_TRUE(write_result);
  EXPECT_FALSE(*write_result);
}

TEST(PipeDuplex, HalfCloseKeepsTheOtherDirection) {
  asio::io_context io;
  auto [a, b] = make_duplex_pipe(io.get_executor(), 64);
  run_test(io, [&]() -> asio::awaitable<void> {
    // Ends only the direction from a to b; the rest of the test uses the other one.
    a.shutdown_write();
    char c;
    auto [ec, n] = co_await b.async_read_some(asio::buffer(&c, 1), ws_use_tuple);
    EXPECT_EQ(ec, asio::error::eof);
    // a can still read what b writes, and b's writes still work.
    auto [ec2, n2] = co_await asio::async_write(b, asio::buffer(std::string("back")), ws_use_tuple);
    EXPECT_FALSE(ec2);
    b.shutdown_write();
    EXPECT_EQ(co_await read_to_end(a), "back");
    // Writing after one's own shutdown fails.
    auto [ec3, n3] = co_await a.async_write_some(asio::buffer(&c, 1), ws_use_tuple);
    EXPECT_EQ(ec3, asio::error::broken_pipe);
    (void)n;
    (void)n2;
    (void)n3;
  }());
}

TEST(PipeDuplex, DroppingAnEndGivesEndOfStreamAndBrokenPipe) {
  asio::io_context io;
  auto [a, b] = make_duplex_pipe(io.get_executor(), 64);
  // Held by pointer so that reset() can run the destructor in the middle of the test, with no
  // shutdown_write or close before it.
  auto dropped = std::make_unique<DuplexStream>(std::move(a));
  run_test(io, [&]() -> asio::awaitable<void> {
    auto [ec, n] =
        co_await asio::async_write(*dropped, asio::buffer(std::string("last")), ws_use_tuple);
    EXPECT_FALSE(ec);
    (void)n;
    dropped.reset();
    // Bytes written before the drop must still arrive, and the end of the stream only after them.
    EXPECT_EQ(co_await read_to_end(b), "last");
    char c = 'x';
    auto [ec2, n2] = co_await b.async_write_some(asio::buffer(&c, 1), ws_use_tuple);
    EXPECT_EQ(ec2, asio::error::broken_pipe);
    (void)n2;
  }());
}

TEST(PipeDuplex, PendingReadWakesWhenTheOtherEndCloses) {
  asio::io_context io;
  auto [a, b] = make_duplex_pipe(io.get_executor(), 64);
  std::optional<std::error_code> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char c;
        auto [ec, n] = co_await b.async_read_some(asio::buffer(&c, 1), ws_use_tuple);
        (void)n;
        result = ec;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(result);
  a.close();
  // The context can be polled again because the waiting coroutine counts as outstanding work. One
  // that had run out of work would be stopped and need a restart first.
  io.poll();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::eof);
}

TEST(PipeDuplex, CancelledReadLosesNoData) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [a, b] = make_duplex_pipe(io.get_executor(), 64);
  run_test(io, [&]() -> asio::awaitable<void> {
    // The byte c lives in this coroutine and goes with it on cancellation, so the stream must not
    // keep the buffer after that.
    auto read_one = [&]() -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
      char c;
      co_return co_await b.async_read_some(asio::buffer(&c, 1), ws_use_tuple);
    };
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    auto outcome = co_await (read_one() || timer.async_wait(ws_use_tuple));
    // Index 1 is the timer. Nothing has been written yet, so the read cannot win.
    EXPECT_EQ(outcome.index(), 1u);
    auto [ec, n] = co_await asio::async_write(a, asio::buffer(std::string("kept")), ws_use_tuple);
    EXPECT_FALSE(ec);
    (void)n;
    a.shutdown_write();
    // A cancelled read that stayed registered would swallow the first byte and leave "ept".
    EXPECT_EQ(co_await read_to_end(b), "kept");
  }());
}

}  // namespace
}  // namespace vovere::net
