// TLS links over loopback TCP: handshake, certificate hashes, framing and the split link.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "net/tls/certificate.hpp"
#include "tls_test_support.hpp"

namespace vovere::net {
namespace {

using test::spawn;

// Each test takes a dialed and an accepted link from connect_pair, runs a coroutine for each side
// on io_ and examines the results after run() returns. Some tests use the frame functions on a
// whole link or on its split halves. Others take the underlying byte stream, to send malformed
// input or to see exactly how much the frame reader consumed. Results are kept in optionals, so a
// coroutine that never finished is told apart from one that finished with an error.
class TlsLinkTest : public test::TlsLinkFixture {};

// The i * 7 term alone repeats every 256 bytes, so the shifted term adds one more for each 2048.
// Byte 2048 is seed + 1 where it would otherwise equal byte 0, and blocks that were swapped or
// repeated are noticed in long bodies.
core::Bytes pattern(std::size_t size, std::uint8_t seed) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 11));
  return out;
}

TEST_F(TlsLinkTest, HandshakeReportsEachOthersCertificateHash) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed) << dialed.error().display();
  ASSERT_TRUE(accepted) << accepted.error().display();
  // The comparison is crosswise: each side must report the hash configured for the other, so a
  // link reporting its own certificate fails.
  EXPECT_EQ(dialed->peer_certificate_hash, server_tls_.certificate_hash);
  EXPECT_EQ(accepted->peer_certificate_hash, client_tls_.certificate_hash);
  EXPECT_EQ(dialed->link.kind(), LinkKind::Tls);
}

bool no_delay(const PeerLink& link) {
  using Box = AsioByteStream<asio::ssl::stream<asio::ip::tcp::socket>>;
  // The cast gives null when the link has no TLS stream or one of another type. That returns false
  // and fails the test, so the expected stream type is checked as well.
  auto* box = dynamic_cast<Box*>(link.tls_stream());
  if (box == nullptr) return false;
  asio::ip::tcp::no_delay option;
  // The option is read back from the TCP socket under the TLS layer, so the result is what the
  // system has in effect.
  box->stream().lowest_layer().get_option(option);
  return option.value();
}

TEST_F(TlsLinkTest, BothEndsSendWithoutNaglesDelay) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  EXPECT_TRUE(no_delay(dialed->link));
  EXPECT_TRUE(no_delay(accepted->link));
}

TEST_F(TlsLinkTest, FramesArriveInOrderBackToBack) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  // The empty frame sits between non-empty ones, so a reader that skipped or merged it would put
  // every later frame out of step. 70,000 does not fit in 16 bits and needs five TLS records,
  // since four carry 65,536 bytes.
  const std::vector<std::size_t> sizes = {1, 0, 3, 70'000, 5, 1 << 20, 2};
  auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
  std::vector<NetResult<core::Bytes>> received;
  std::optional<NetResult<void>> sent;
  // The unsplit dialed link writes everything before the other side reads anything.
  auto task0 = [&]() -> asio::awaitable<NetResult<void>> {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto body = pattern(sizes[i], static_cast<std::uint8_t>(i));
      // The first failure ends the sending and is handed on, so the assertion on `sent` can print
      // its cause.
      if (auto ok = co_await tcp_send_frame(dialed->link, body); !ok) co_return ok;
    }
    co_return NetResult<void>{};
  };
  spawn(io_, task0(), sent);
  auto task1 = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < sizes.size(); ++i)
      received.push_back(co_await recv_frame(read_half));
  };
  spawn(io_, task1());
  io_.run();
  ASSERT_TRUE(sent && *sent) << sent->error().display();
  ASSERT_EQ(received.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(received[i]) << i << ": " << received[i].error().display();
    EXPECT_EQ(*received[i], pattern(sizes[i], static_cast<std::uint8_t>(i))) << i;
  }
}

// Both ends write much more than the socket buffers hold while reading: a split link whose
// reader and writer did not run concurrently would stall.
TEST_F(TlsLinkTest, SplitHalvesReadAndWriteConcurrently) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  auto [a_read, a_write] = split_tls_stream(std::move(dialed->link));
  auto [b_read, b_write] = split_tls_stream(std::move(accepted->link));
  // 24 frames of 256 KiB make 6 MiB in each direction.
  constexpr int kFrames = 24;
  constexpr std::size_t kSize = 256 * 1024;
  int a_got = 0, b_got = 0;
  bool a_sent = false, b_sent = false;
  // The lambdas capture nothing and take their state as parameters. The referenced halves, flags
  // and counters are locals of the test and outlive run().
  auto writer = [](LinkWriteHalf& half, bool& done, std::uint8_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto ok =
          co_await tcp_send_frame_split(half, pattern(kSize, static_cast<std::uint8_t>(seed + i)));
      if (!ok) co_return;
    }
    // The flag is set only after the last frame, so an early return on a failed send leaves it
    // false.
    done = true;
  };
  auto reader = [](LinkReadHalf& half, int& got, std::uint8_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto frame = co_await recv_frame(half);
      // A wrong frame stops the reader, and its count then stays below kFrames.
      if (!frame || *frame != pattern(kSize, static_cast<std::uint8_t>(seed + i))) co_return;
      ++got;
    }
  };
  // The two directions use separate seeds, 10 to 33 from a and 90 to 113 from b, so each reader is
  // given the seed of the opposite writer. A side that received its own data would fail at the
  // first frame.
  spawn(io_, writer(a_write, a_sent, 10));
  spawn(io_, writer(b_write, b_sent, 90));
  spawn(io_, reader(a_read, a_got, 90));
  spawn(io_, reader(b_read, b_got, 10));
  io_.run();
  EXPECT_TRUE(a_sent && b_sent);
  EXPECT_EQ(a_got, kFrames);
  EXPECT_EQ(b_got, kFrames);
}

TEST_F(TlsLinkTest, FrameOfExactlyTheLimitPassesOneByteMoreIsRefusedUnwritten) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
  // One byte over the limit, filled with a value of its own, so any part of it that leaked into
  // the stream would spoil the frame read first.
  const core::Bytes too_big(kMaxFrameSize + 1, 0x5a);
  const core::Bytes at_limit = pattern(kMaxFrameSize, 3);
  std::optional<NetResult<void>> refused, sent;
  std::optional<NetResult<core::Bytes>> first, second;
  // The refused send comes first on purpose: the frames after it prove that the stream is still at
  // a frame boundary.
  auto task2 = [&]() -> asio::awaitable<void> {
    refused.emplace(co_await tcp_send_frame(dialed->link, too_big));
    sent.emplace(co_await tcp_send_frame(dialed->link, at_limit));
    (void)co_await tcp_send_frame(dialed->link, core::as_bytes("after"));
  };
  spawn(io_, task2());
  auto task3 = [&]() -> asio::awaitable<void> {
    first.emplace(co_await recv_frame(read_half));
    second.emplace(co_await recv_frame(read_half));
  };
  spawn(io_, task3());
  io_.run();
  ASSERT_TRUE(refused && !*refused);
  // The error carries the attempted size and the limit, in that order.
  EXPECT_EQ(refused->error(), NetError::message_too_large(16'777'217, 16'777'216));
  EXPECT_EQ(refused->error().display(), "message too large: 16777217 bytes (max: 16777216)");
  ASSERT_TRUE(sent && *sent);
  // Nothing of the refused frame reached the stream: the next frames are the later ones.
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(**first == at_limit);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, core::Bytes(core::as_bytes("after").begin(), core::as_bytes("after").end()));
}

// Raw bytes written by a misbehaving peer, then what the receiver makes of them.
struct RawCase {
  const char* name;
  core::Bytes bytes;       // written, then the writer closes the stream
  bool ok;                 // one frame comes out
  NetErrorKind kind;       // otherwise this error
  std::size_t body_limit;  // largest buffer the receiver may hold afterwards
};

// Every case writes its bytes, waits and closes, while the receiver reads one frame and, if that
// succeeds, tries a second. A good first frame must thus be followed by a transport error from the
// closed stream. The buffer's capacity is checked too, since an announced length alone must not
// make the receiver reserve that much memory.
TEST_F(TlsLinkTest, ReceiverHandlesMisbehavingSenders) {
  // The length reads 0x01000001, or 16,777,217, one more than the limit.
  const core::Bytes over_limit = {0x01, 0x00, 0x00, 0x01, 'x', 'y', 'z'};
  // This length is exactly the limit of 16,777,216 and so is acceptable in itself. The failure has
  // to come from the stream ending after 1000 bytes, with at most 256 KiB held by then.
  core::Bytes announced_16m = {0x01, 0x00, 0x00, 0x00};
  for (int i = 0; i < 1000; ++i) announced_16m.push_back(0x11);
  const std::vector<RawCase> cases = {
      {"length over the limit", over_limit, false, NetErrorKind::MessageTooLarge, 0},
      {"16 MiB announced, 1000 bytes sent", announced_16m, false, NetErrorKind::TransportError,
       256 * 1024},
      {"end inside the prefix", {0x00, 0x00}, false, NetErrorKind::TransportError, 0},
      {"clean end between frames",
       {0x00, 0x00, 0x00, 0x01, 'a'},
       true,
       NetErrorKind::TransportError,
       1},
      {"zero length", {0x00, 0x00, 0x00, 0x00}, true, NetErrorKind::TransportError, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialed, accepted] = connect_pair();
    ASSERT_TRUE(dialed && accepted);
    ByteStream& writer = *dialed->link.tls_stream();
    ByteStream& reader = *accepted->link.tls_stream();
    core::Bytes body;
    std::optional<NetResult<void>> first;
    std::optional<NetResult<void>> after;
    auto task4 = [&]() -> asio::awaitable<void> {
      std::size_t done = 0;
      // write_some may take only part of the bytes, so the rest is offered again from `done`.
      while (done < c.bytes.size()) {
        auto [ec, n] =
            co_await writer.write_some(asio::buffer(c.bytes.data() + done, c.bytes.size() - done));
        if (ec) break;
        done += n;
      }
      // Leave time for the reader's verdict before the stream ends.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await timer.async_wait(use_tuple);
      writer.close();
    };
    spawn(io_, task4());
    auto task5 = [&]() -> asio::awaitable<void> {
      // Both reads use the same buffer, so the capacity checked at the end covers the second
      // attempt too.
      first.emplace(co_await read_frame_into(reader, body));
      if (*first) after.emplace(co_await read_frame_into(reader, body));
    };
    spawn(io_, task5());
    io_.run();
    io_.restart();
    ASSERT_TRUE(first);
    if (c.ok) {
      ASSERT_TRUE(*first) << first->error().display();
      ASSERT_TRUE(after);
      EXPECT_FALSE(*after);  // the stream ended
      EXPECT_EQ(after->error().kind(), NetErrorKind::TransportError);
    } else {
      ASSERT_FALSE(*first);
      EXPECT_EQ(first->error().kind(), c.kind) << first->error().display();
    }
    // The bound is at least 1, so the cases that list 0 still tolerate a capacity of one byte.
    EXPECT_LE(body.capacity(), std::max<std::size_t>(c.body_limit, 1));
  }
}

TEST_F(TlsLinkTest, OverLimitLengthLeavesTheBodyUnread) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  // The prefix again announces 16,777,217 bytes, but just the four of "body" follow it.
  const core::Bytes bytes = {0x01, 0x00, 0x00, 0x01, 'b', 'o', 'd', 'y'};
  std::optional<NetResult<core::Bytes>> frame;
  std::string rest;
  auto task6 = [&]() -> asio::awaitable<void> {
    (void)co_await dialed->link.tls_stream()->write_some(asio::buffer(bytes));
  };
  spawn(io_, task6());
  auto task7 = [&]() -> asio::awaitable<void> {
    ByteStream& reader = *accepted->link.tls_stream();
    // Reading from the plain stream and not from a split half lets the same stream show, in the
    // loop below, what the frame reader left behind.
    frame.emplace(co_await read_frame(reader));
    char buf[16];
    // The four bytes may arrive in several pieces. An error ends the loop as well, and the
    // comparison then fails on the short text.
    while (rest.size() < 4) {
      auto [ec, n] = co_await reader.read_some(asio::buffer(buf));
      if (ec) break;
      rest.append(buf, n);
    }
  };
  spawn(io_, task7());
  io_.run();
  ASSERT_TRUE(frame && !*frame);
  EXPECT_EQ(frame->error(), NetError::message_too_large(16'777'217, 16'777'216));
  EXPECT_EQ(rest, "body");
}

TEST_F(TlsLinkTest, Ipv6Loopback) {
  asio::error_code ec;
  asio::ip::tcp::acceptor probe(io_);
  // Opening and binding a throw-away acceptor shows whether the machine has an IPv6 loopback. The
  // steps share `ec`, so a failed open skips the bind and its error leads to the skip.
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  probe.close();
  auto [dialed, accepted] = connect_pair(asio::ip::address_v6::loopback());
  ASSERT_TRUE(dialed) << dialed.error().display();
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_TRUE(dialed->link.peer_addr().is_v6());
  // The first five characters are the bracketed address; the port after them differs from run to
  // run.
  EXPECT_EQ(dialed->link.peer_addr().to_string().substr(0, 5), "[::1]");
  std::optional<NetResult<void>> sent;
  std::optional<NetResult<core::Bytes>> got;
  auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
  // The coroutine is passed bytes of a string literal, which stay valid however late it runs.
  spawn(io_, tcp_send_frame(dialed->link, core::as_bytes("over v6")), sent);
  spawn(io_, recv_frame(read_half), got);
  io_.run();
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(got->value().begin(), got->value().end()), "over v6");
}

TEST_F(TlsLinkTest, DialToClosedPortFailsAsTcpConnect) {
  auto acceptor = listen(asio::ip::address_v4::loopback());
  // The address has to be read while the acceptor is open, because a closed one has no local
  // endpoint. Closing it then leaves a port that was just free and has no listener.
  const auto addr = from_endpoint(acceptor.local_endpoint());
  acceptor.close();
  auto result = test::run_one(tcp_connect_tls(client_tls_, addr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), NetErrorKind::TransportError);
  // Only the beginning is compared, since the rest of the text depends on the system's error
  // message.
  EXPECT_TRUE(result.error().text().starts_with("TCP connect failed: ")) << result.error().text();
}

}  // namespace
}  // namespace vovere::net
