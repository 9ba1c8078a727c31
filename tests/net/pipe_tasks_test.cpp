// The pipe's reader and pump tasks and the frame reader and writer, over an in-memory
// WebSocket: byte tables of service frames in, bytes and client frames out.

#include "net/pipe/pipe_tasks.hpp"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "net/pipe/open_pipe.hpp"
#include "pipe_fixture.hpp"

namespace vovere::net {
namespace {

using test::read_exactly;
using test::read_to_end;
using test::run_test;
using test::server_frame;

// Runs the pipe's reader and pump coroutines, and the frame reader and writer below them, over
// in-memory duplex streams on one io_context. A Harness spawns both tasks, which then wait until
// run_test drives the context. Frames sent through Service come out as bytes at the tls end, and
// bytes written to tls come back as client frames from Service::next. The two tasks share the
// WebSocket connection, the local pipe and the pong queue, so what one receives can change what
// the other sends. The PipeFrames tests leave the tasks out and use a read or write half directly.
core::Bytes cat(std::initializer_list<core::Bytes> parts) {
  core::Bytes out;
  for (const auto& p : parts) core::append(out, p);
  return out;
}

// The payload must be shorter than 126 bytes, because its size goes straight into the 7-bit length
// field, where 126 and 127 announce an extended length. For "masked" the second byte is 0x80 | 6 =
// 0x86.
core::Bytes masked_server_frame(std::uint8_t opcode, std::string_view text) {
  core::Bytes out = {static_cast<std::uint8_t>(0x80 | opcode),
                     static_cast<std::uint8_t>(0x80 | text.size()),
                     1,
                     2,
                     3,
                     4};
  const std::size_t start = out.size();
  core::append(out, text);
  // Only the payload is masked, from offset 6 on, and the key must equal the four bytes written in
  // the header above.
  apply_mask(std::span(out).subspan(start), MaskKey{1, 2, 3, 4});
  return out;
}

// The service's side of an in-memory WebSocket: reads client frames off the raw bytes.
struct Service {
  DuplexStream stream;
  // Bytes read from the stream but not yet returned as a frame. They carry over between calls,
  // since one read can bring several frames or only part of one.
  core::Bytes buffer;
  // Stays true when no frame has arrived, so it proves something only beside a check that frames
  // were received.
  bool all_masked = true;

  // The next client frame, or nullopt at end of stream.
  asio::awaitable<std::optional<WsFrame>> next() {
    for (;;) {
      auto decoded = decode_frame(buffer);
      if (auto* frame = std::get_if<WsDecoded>(&decoded)) {
        // The mask bit is taken from the raw header and has to be read before the erase, after
        // which buffer[1] belongs to the next frame.
        all_masked = all_masked && (buffer[1] & 0x80) != 0;
        auto out = frame->frame;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
        co_return out;
      }
      std::uint8_t chunk[4096];
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), ws_use_tuple);
      buffer.insert(buffer.end(), chunk, chunk + n);
      if (ec) co_return std::nullopt;
    }
  }
  asio::awaitable<void> send(const core::Bytes& bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), ws_use_tuple);
    // Checks inside coroutines use EXPECT, because the ASSERT macros contain a plain return, which
    // a coroutine may not have.
    EXPECT_FALSE(ec);
    (void)n;
  }
};

struct Harness {
  asio::io_context io;
  std::optional<Service> service;
  std::optional<DuplexStream> tls;  // the TLS end of the local byte pipe

  // The early bytes are handed to the reader as data that precedes the first frame. A small
  // ws_capacity makes the pump block in its write until the service side reads.
  explicit Harness(core::Bytes early = {}, std::size_t ws_capacity = 1 << 20) {
    auto [client_ws, service_ws] = make_duplex_pipe(io.get_executor(), ws_capacity);
    service.emplace(Service{std::move(service_ws), {}, true});
    auto connection = make_ws_connection(std::move(client_ws));
    auto [tls_end, socket_end] = make_duplex_pipe(io.get_executor(), kPipeBufferSize);
    tls.emplace(std::move(tls_end));
    auto local = std::make_shared<DuplexStream>(std::move(socket_end));
    // The queue is built on the read signal of local, so local has to exist first, and both tasks
    // must be given that same stream.
    auto [pong_sender, pong_receiver] = make_pong_queue(local->read_signal());
    // Both tasks are detached and their results dropped, so a test can judge them only by what
    // reaches the tls end and the service.
    asio::co_spawn(
        io,
        pipe_reader_task(std::move(early), local, WsReadHalf(connection), std::move(pong_sender)),
        asio::detached);
    asio::co_spawn(io, pipe_pump_task(local, std::move(pong_receiver), WsWriteHalf(connection)),
                   asio::detached);
  }
};

TEST(PipeReader, FramesToBytes) {
  struct Case {
    const char* name;
    core::Bytes early;
    core::Bytes frames;  // from the service, before a close frame
    std::string expected;
  };
  // Continuations share the fate of the message they continue: after the text frame "t", both "u"
  // and "v" are dropped, while "c" passes because the binary "b" came before it. With no data
  // frame before it, a continuation passes, as "x" does.
  const Case cases[] = {
      {"binary", {}, server_frame(2, "abc"), "abc"},
      {"early data first", core::Bytes{'E'}, server_frame(2, "abc"), "Eabc"},
      {"binary then continuations",
       {},
       cat({core::Bytes{0x02, 0x02, 'a', 'b'}, core::Bytes{0x00, 0x01, 'c'}, server_frame(0, "d")}),
       "abcd"},
      {"continuation first after pairing",
       {},
       cat({server_frame(0, "x"), server_frame(2, "y")}),
       "xy"},
      {"text message dropped whole, binary sets the flag again",
       {},
       cat({core::Bytes{0x01, 0x01, 't'}, core::Bytes{0x00, 0x01, 'u'}, server_frame(0, "v"),
            server_frame(2, "b"), server_frame(0, "c")}),
       "bc"},
      {"masked from the service", {}, masked_server_frame(2, "masked"), "masked"},
      {"other opcodes dropped",
       {},
       cat({server_frame(3, "3"), server_frame(7, "7"), server_frame(10, "pong"),
            server_frame(11, "b"), server_frame(15, "f"), server_frame(2, "ok")}),
       "ok"},
      {"64-bit form for a short payload",
       {},
       cat({core::Bytes{0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5}, core::Bytes{'h', 'e', 'l', 'l', 'o'}}),
       "hello"},
  };
  for (const auto& c : cases) {
    Harness h(c.early);
    std::string got;
    // The close frame is what ends the tls stream and lets read_to_end return. The binary frame
    // behind it must leave no trace in the result.
    const auto input = cat({c.frames, server_frame(8, ""), server_frame(2, "after close")});
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // run_test returns, so the coroutine must not outlast that call.
    run_test(h.io, [&]() -> asio::awaitable<void> {
      co_await h.service->send(input);
      got = co_await read_to_end(*h.tls);
    }());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(PipeReader, EndsOnStreamEndAndOnOversizedFrames) {
  struct Case {
    const char* name;
    core::Bytes bytes;
  };
  // The last length is 0x02100001, or 34,603,009 bytes, one more than 33 MiB. The valid frame sent
  // ahead of each case shows that bytes delivered before the failure are kept.
  const Case cases[] = {
      {"end inside a frame", core::Bytes{0x82, 0x05, 'a', 'b'}},
      {"end inside a header", core::Bytes{0x82}},
      {"64-bit length above the limit", core::Bytes{0x82, 127, 0, 0, 0, 0, 0x02, 0x10, 0, 1}},
  };
  for (const auto& c : cases) {
    Harness h;
    std::string got;
    const auto input = cat({server_frame(2, "ok"), c.bytes});
    run_test(h.io, [&]() -> asio::awaitable<void> {
      co_await h.service->send(input);
      // The oversized case ends without the stream ending: nothing is read past the header.
      if (c.bytes.size() < 10) h.service->stream.shutdown_write();
      got = co_await read_to_end(*h.tls);
    }());
    EXPECT_EQ(got, "ok") << c.name;
  }
}

TEST(PipePump, ChunksDataAndClosesOnEndOfStream) {
  Harness h;
  // Not a multiple of the chunk size, so a partial chunk is covered too, and at least four data
  // frames are needed.
  const std::size_t total = 3 * kPumpChunk + 1234;
  std::string data(total, '\0');
  // i * 31 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern every 512 bytes, so
  // swapped blocks show up in the comparison.
  for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));
  std::vector<WsFrame> frames;
  bool ended = false;
  run_test(h.io, [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(*h.tls, asio::buffer(data), ws_use_tuple);
    EXPECT_FALSE(ec);
    (void)n;
    h.tls->shutdown_write();
    while (auto frame = co_await h.service->next()) frames.push_back(*frame);
    ended = true;
  }());
  ASSERT_TRUE(ended);
  ASSERT_GE(frames.size(), 2u);
  std::string relayed;
  // Leaves out the last frame, which is the close checked below.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, ws_opcode::kBinary);
    EXPECT_LE(frames[i].payload.size(), kPumpChunk);
    EXPECT_FALSE(frames[i].payload.empty());
    relayed.append(frames[i].payload.begin(), frames[i].payload.end());
  }
  EXPECT_EQ(relayed, data);
  // The payload is the close code in big-endian order: 0x03E8 is 1000, normal closure.
  EXPECT_EQ(frames.back(), (WsFrame{ws_opcode::kClose, {0x03, 0xE8}}));
  EXPECT_TRUE(h.service->all_masked);
}

TEST(PipePump, DroppingTheTlsEndWhileIdleSendsOneClose) {
  Harness h;
  std::vector<WsFrame> frames;
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.tls.reset();
    while (auto frame = co_await h.service->next()) frames.push_back(*frame);
  }());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (WsFrame{ws_opcode::kClose, {0x03, 0xE8}}));
}

TEST(PipePump, CloseFromTheServiceEndsTheTlsStreamFirst) {
  Harness h;
  std::vector<WsFrame> frames;
  const auto input = cat({server_frame(2, "x"), server_frame(8, "\x03\xe8")});
  run_test(h.io, [&]() -> asio::awaitable<void> {
    co_await h.service->send(input);
    // Returns only once the reader has ended its direction of the local pipe. The opposite
    // direction is separate, so "y" can still go out.
    EXPECT_EQ(co_await read_to_end(*h.tls), "x");
    // The TLS side is still open: the pump has sent nothing yet. Now it answers data...
    auto [ec, n] = co_await asio::async_write(*h.tls, asio::buffer(std::string("y")), ws_use_tuple);
    EXPECT_FALSE(ec);
    (void)n;
    // ...and its close frame follows only once the TLS end is closed.
    h.tls->close();
    while (auto frame = co_await h.service->next()) frames.push_back(*frame);
  }());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (WsFrame{ws_opcode::kBinary, {'y'}}));
  EXPECT_EQ(frames[1], (WsFrame{ws_opcode::kClose, {0x03, 0xE8}}));
}

TEST(PipePump, FivePingsWhileBusyGetFourPongs) {
  // A small WebSocket buffer holds the pump inside its write of a larger frame.
  Harness h({}, 1024);
  std::vector<WsFrame> frames;
  run_test(h.io, [&]() -> asio::awaitable<void> {
    // Masked, this frame takes 8 header bytes and 5000 of payload, far more than the 1024 the
    // WebSocket buffer holds, so the pump stays in its write until next() starts reading.
    const std::string big(5000, 'd');
    auto [ec, n] = co_await asio::async_write(*h.tls, asio::buffer(big), ws_use_tuple);
    EXPECT_FALSE(ec);
    (void)n;
    core::Bytes pings;
    for (char p : std::string("12345")) core::append(pings, server_frame(9, std::string(1, p)));
    // The marker after the pings tells that the reader has handled all five.
    core::append(pings, server_frame(2, "marker"));
    co_await h.service->send(pings);
    // This must come before the first next(). Reading frames would release the pump, which could
    // then empty the pong queue and make room for the fifth ping.
    EXPECT_EQ(co_await read_exactly(*h.tls, 6), "marker");
    // Takes the data frame and four pongs before the tls end closes, so that the close frame can
    // only come after them.
    for (int i = 0; i < 5; ++i) {
      auto frame = co_await h.service->next();
      if (!frame) break;
      frames.push_back(*frame);
    }
    h.tls->close();
    while (auto frame = co_await h.service->next()) frames.push_back(*frame);
  }());
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].opcode, ws_opcode::kBinary);
  EXPECT_EQ(frames[0].payload.size(), 5000u);
  // The pongs carry "1" to "4" in order: with the queue full, it is the newest ping that goes
  // unanswered.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[1 + i], (WsFrame{ws_opcode::kPong, {static_cast<std::uint8_t>('1' + i)}}));
  }
  EXPECT_EQ(frames[5], (WsFrame{ws_opcode::kClose, {0x03, 0xE8}}));
}

TEST(PipeFrames, WrittenFramesUseFreshKeys) {
  asio::io_context io;
  auto [client, service] = make_duplex_pipe(io.get_executor(), 1 << 16);
  WsWriteHalf half(make_ws_connection(std::move(client)));
  // Each frame is 2 header bytes, 4 key bytes and 4 payload bytes.
  core::Bytes raw(2 * 10);
  run_test(io, [&]() -> asio::awaitable<void> {
    const core::Bytes payload = {'s', 'a', 'm', 'e'};
    EXPECT_FALSE(co_await ws_write_frame(half, ws_opcode::kBinary, payload));
    EXPECT_FALSE(co_await ws_write_frame(half, ws_opcode::kBinary, payload));
    auto [ec, n] = co_await asio::async_read(service, asio::buffer(raw), ws_use_tuple);
    EXPECT_FALSE(ec);
    (void)n;
  }());
  const core::ByteView first = core::ByteView(raw).first(10);
  const core::ByteView second = core::ByteView(raw).subspan(10);
  EXPECT_EQ(first[0], 0x82);
  // The mask bit 0x80 together with the length 4.
  EXPECT_EQ(first[1], 0x84);
  EXPECT_NE(core::Bytes(first.begin() + 2, first.begin() + 6),
            core::Bytes(second.begin() + 2, second.begin() + 6));
  for (auto frame : {first, second}) {
    auto decoded = decode_frame(frame);
    ASSERT_TRUE(std::holds_alternative<WsDecoded>(decoded));
    EXPECT_EQ(std::get<WsDecoded>(decoded).frame.payload, (core::Bytes{'s', 'a', 'm', 'e'}));
  }
}

TEST(PipeFrames, ReadErrorsHaveTheirTexts) {
  struct Case {
    const char* name;
    core::Bytes bytes;
    // False for the oversized case, where the error must come from the header alone; a reader
    // waiting for the payload would never finish.
    bool end_stream;
    const char* text;
  };
  const Case cases[] = {
      {"nothing", {}, true, "early eof"},
      {"half a header", {0x82}, true, "early eof"},
      {"half a payload", {0x82, 0x03, 'a'}, true, "early eof"},
      {"half a key", {0x82, 0x83, 1, 2}, true, "early eof"},
      {"too large, stream still open",
       {0x82, 127, 0, 0, 0, 0, 0x02, 0x10, 0, 1},
       false,
       "message too large"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [client, service] = make_duplex_pipe(io.get_executor(), 1 << 16);
    WsReadHalf half(make_ws_connection(std::move(client)));
    std::string text;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(service, asio::buffer(c.bytes), ws_use_tuple);
      (void)ec;
      (void)n;
      if (c.end_stream) service.shutdown_write();
      auto frame = co_await ws_read_frame(half);
      EXPECT_FALSE(frame) << c.name;
      if (!frame) text = frame.error().message();
    }());
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(PipeFrames, BytesAfterTheHeadAreReadFirst) {
  asio::io_context io;
  auto [client, service] = make_duplex_pipe(io.get_executor(), 1 << 16);
  // The leftover holds one whole frame and the start of a second, which announces 3 bytes but has
  // only "t". The "wo" from the stream completes it, so the reader must join both sources within
  // one frame.
  auto leftover = cat({server_frame(2, "one"), core::Bytes{0x82, 0x03, 't'}});
  WsReadHalf half(make_ws_connection(std::move(client)), leftover);
  std::vector<WsFrame> frames;
  run_test(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(service, asio::buffer(std::string("wo")), ws_use_tuple);
    for (int i = 0; i < 2; ++i) {
      auto frame = co_await ws_read_frame(half);
      EXPECT_TRUE(frame);
      if (frame) frames.push_back(*frame);
    }
  }());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (WsFrame{2, {'o', 'n', 'e'}}));
  EXPECT_EQ(frames[1], (WsFrame{2, {'t', 'w', 'o'}}));
}

}  // namespace
}  // namespace vovere::net
