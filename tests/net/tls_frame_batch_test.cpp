// Several frames in one write, and frames cut across writes, on a split TLS link: the reader
// takes each whole and in order; the batched sender keeps order and drops only the oversized.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "tls_test_support.hpp"

namespace vovere::net {
namespace {

using test::spawn;

// Each test builds a connected TLS pair, spawns one coroutine per side on the shared io_ context
// and checks the collected results once io_.run() returns. The first two tests write
// hand-assembled wire bytes through the raw stream, so the write boundaries are chosen by the test
// and not by the frame sender. The last one goes through tcp_send_messages_split and recv_message
// instead. Bodies are generated from a seed tied to the frame's index or sequence number, so a
// lost, swapped or shifted frame shows up as a content mismatch.
class TlsFrameBatchTest : public test::TlsLinkFixture {};

// The step of 13 is odd, so the bytes repeat only after 256 positions and a body shifted by a few
// bytes no longer matches. Seed 1 and size 3 give 1, 14, 27.
core::Bytes pattern(std::size_t size, std::uint8_t seed) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// The frames of `sizes` back to back, as bytes on the wire.
core::Bytes wire_of(const std::vector<std::size_t>& sizes) {
  // Each frame is a four-byte length followed by its body, and the body's seed is the frame's
  // index. Sizes {4, 0, 4} therefore give 8 + 4 + 8 = 20 bytes, with the empty frame present only
  // as its length.
  core::Bytes out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto prefix = encode_frame_length(static_cast<std::uint32_t>(sizes[i]));
    out.insert(out.end(), prefix.begin(), prefix.end());
    const auto body = pattern(sizes[i], static_cast<std::uint8_t>(i));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

TEST_F(TlsFrameBatchTest, FramesArrivingTogetherOrCutAnywhereAreTakenWholeInOrder) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    // Offsets into the wire bytes where one write ends and the next begins.
    std::vector<std::size_t> cuts;
  };
  // Cuts count from the start of the wire, prefixes included. In {6, 9} the first frame ends at
  // 10, so a cut at 12 splits the second length in half. In {100, 7} a cut at 50 falls 46 bytes
  // into the first body. The last case's first write is 16,384 bytes, the most plaintext one TLS
  // record carries, and its second is only 6 bytes.
  const std::vector<Case> cases = {
      {"three small frames in one write", {5, 1, 300}, {}},
      {"an empty frame between two", {4, 0, 4}, {}},
      {"a length cut after two of its bytes", {10, 20}, {2}},
      {"a body cut in the middle", {100, 7}, {50}},
      {"the next length cut off a whole frame", {6, 9}, {12}},
      {"small frames around one longer than a record", {3, 40'000, 2}, {}},
      {"a long body cut where a record ends", {3, 70'000, 2, 1}, {16'384, 16'390}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialed, accepted] = connect_pair();
    ASSERT_TRUE(dialed && accepted);
    auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
    const core::Bytes wire = wire_of(c.sizes);
    std::optional<bool> sent;
    // The coroutine refers to its captures through the closure object, so the lambda is a named
    // local that outlives io_.run() and not a temporary.
    auto writer = [&]() -> asio::awaitable<bool> {
      auto* stream = dialed->link.tls_stream();
      std::size_t at = 0;
      std::vector<std::size_t> ends = c.cuts;
      // The end of the wire closes the last write, so a case without cuts becomes a single write
      // of everything.
      ends.push_back(wire.size());
      for (const std::size_t end : ends) {
        auto [ec, n] = co_await stream->write_all(asio::buffer(wire.data() + at, end - at));
        if (ec || n != end - at) co_return false;
        at = end;
      }
      co_return true;
    };
    spawn(io_, writer(), sent);
    std::vector<NetResult<core::Bytes>> received;
    auto reader = [&]() -> asio::awaitable<void> {
      // The reader asks for exactly as many frames as were written, since a further receive would
      // find no frame to return.
      for (std::size_t i = 0; i < c.sizes.size(); ++i) received.push_back(co_await recv_frame(read_half));
    };
    spawn(io_, reader());
    io_.run();
    // A context that has run out of work stays stopped, and without the restart the next case's
    // run() would return at once.
    io_.restart();
    ASSERT_TRUE(sent && *sent);
    ASSERT_EQ(received.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The index picks both the expected size and the seed, so this checks order as well as
      // content.
      ASSERT_TRUE(received[i]) << i << ": " << received[i].error().display();
      EXPECT_EQ(*received[i], pattern(c.sizes[i], static_cast<std::uint8_t>(i))) << i;
    }
  }
}

TEST_F(TlsFrameBatchTest, ALengthOverTheLimitFailsEvenWithTheNextFramesAlreadyRead) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
  // A good frame, then a length of 101 against a limit of 100, then a good frame: one write.
  core::Bytes wire = wire_of({5});
  // Only the length is appended, with no body behind it. The write is thus 9 + 4 + 7 = 20 bytes,
  // and the last good frame directly follows the bad length.
  const auto over = encode_frame_length(101);
  wire.insert(wire.end(), over.begin(), over.end());
  const core::Bytes rest = wire_of({3});
  wire.insert(wire.end(), rest.begin(), rest.end());
  std::optional<bool> sent;
  auto writer = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await dialed->link.tls_stream()->write_all(asio::buffer(wire));
    co_return !ec && n == wire.size();
  };
  spawn(io_, writer(), sent);
  std::optional<NetResult<core::Bytes>> first;
  std::optional<NetError> second;
  auto reader = [&]() -> asio::awaitable<void> {
    auto one = co_await recv_frame_view(read_half, 100);
    // The view is copied before the next receive, so the later comparison does not depend on how
    // long the view's bytes stay valid.
    first.emplace(one ? NetResult<core::Bytes>(core::Bytes(one->begin(), one->end()))
                      : NetResult<core::Bytes>(std::unexpected(one.error())));
    auto two = co_await recv_frame_view(read_half, 100);
    if (!two) second.emplace(two.error());
  };
  spawn(io_, reader());
  io_.run();
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, pattern(5, 0));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind(), NetErrorKind::MessageTooLarge);
}

// The sequence number also seeds the payload, so messages of equal size still differ in content as
// well as in number.
PeerMessage voice(std::uint32_t sequence, std::size_t payload) {
  PeerMessage::VoiceData v;
  v.sequence = sequence;
  v.payload = pattern(payload, static_cast<std::uint8_t>(sequence));
  return PeerMessage{std::move(v)};
}

TEST_F(TlsFrameBatchTest, BatchedSendsKeepOrderAndDropOnlyTheOversized) {
  struct Case {
    std::string name;
    std::vector<PeerMessage> messages;
    std::vector<std::size_t> oversized;
  };
  std::vector<PeerMessage> many;
  // The payloads alone come to 200 * 300 = 60,000 bytes, well past the 16,384 that fit in one
  // record.
  for (std::uint32_t i = 0; i < 200; ++i) many.push_back(voice(i, 300));
  const std::vector<Case> cases = {
      {"small messages", {PeerMessage::Ping{1}, PeerMessage::Pong{2}, voice(3, 80)}, {}},
      {"more small ones than one record holds", many, {}},
      {"a message with a large field among small ones",
       {PeerMessage::Ping{1}, voice(2, 200'000), PeerMessage::Ping{3}},
       {}},
      {"an oversized message among others",
       {PeerMessage::Ping{1}, voice(2, kMaxFrameSize + 1), PeerMessage::Ping{3}, voice(4, 90)},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialed, accepted] = connect_pair();
    ASSERT_TRUE(dialed && accepted);
    auto [a_read, a_write] = split_tls_stream(std::move(dialed->link));
    auto [b_read, b_write] = split_tls_stream(std::move(accepted->link));
    std::vector<std::size_t> oversized;
    std::optional<bool> sent;
    auto sender = [&]() -> asio::awaitable<bool> {
      // One call may take only part of the span, so the loop offers the remainder until nothing is
      // left.
      const std::span<const PeerMessage> all(c.messages);
      std::size_t at = 0;
      while (at < all.size()) {
        std::vector<std::size_t> dropped;
        auto taken = co_await tcp_send_messages_split(a_write, all.subspan(at), dropped);
        // Zero messages taken would leave `at` where it is and repeat the same call forever, so it
        // counts as a failure.
        if (!taken || *taken == 0) co_return false;
        // Dropped indices count from the start of the subspan. If an earlier call took one
        // message, a dropped index of 0 means message 1 of the case.
        for (const std::size_t i : dropped) oversized.push_back(at + i);
        at += *taken;
      }
      co_return true;
    };
    spawn(io_, sender(), sent);
    // Dropped messages never reach the wire, so the reader must not wait for them.
    const std::size_t expected = c.messages.size() - c.oversized.size();
    std::vector<NetResult<PeerMessage>> received;
    auto reader = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < expected; ++i) received.push_back(co_await recv_message(b_read));
    };
    spawn(io_, reader());
    io_.run();
    io_.restart();
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(oversized, c.oversized);
    std::vector<PeerMessage> kept;
    // The expected sequence is the input with the listed indices left out, which keeps the
    // relative order of the rest.
    for (std::size_t i = 0; i < c.messages.size(); ++i)
      if (std::find(c.oversized.begin(), c.oversized.end(), i) == c.oversized.end()) kept.push_back(c.messages[i]);
    ASSERT_EQ(received.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_TRUE(received[i]) << i << ": " << received[i].error().display();
      EXPECT_TRUE(*received[i] == kept[i]) << i;
    }
  }
}

}  // namespace
}  // namespace vovere::net
