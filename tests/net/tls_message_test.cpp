// PeerMessages over TLS links: round trips, the limit on the encoded size, bodies that do not
// decode.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "tls_test_support.hpp"

namespace vovere::net {
namespace {

using test::spawn;

// Sends typed messages over connected TLS links and compares what the other side decodes, or the
// raw frame, with the original or its plain encoding. Two helpers supply the inputs: one builds a
// message of an exact encoded size for testing the limit, the other gives messages whose byte
// fields lie on both sides of the size from which the encoder borrows a field instead of copying
// it. That second set is used twice, once on the pieces in memory and once across the wire. As
// elsewhere in these tests, coroutines run on io_ and the results are checked after run().
class TlsMessageTest : public test::TlsLinkFixture {};

PeerMessage relay_data(std::uint64_t circuit, std::size_t payload) {
  return PeerMessage(peer_message::RelayData{circuit, core::Bytes(payload, 0x42)});
}

// A RelayData whose encoding is exactly `size` bytes.
PeerMessage message_encoding_to(std::size_t size) {
  std::size_t payload = size;
  for (;;) {
    const std::size_t encoded = encode_peer_message(relay_data(7, payload)).size();
    if (encoded == size) return relay_data(7, payload);
    // The arithmetic is unsigned and wraps, so an encoding that came out too short makes the
    // payload grow by the difference.
    payload -= encoded - size;
  }
}

TEST_F(TlsMessageTest, MessagesRoundTripInOrderBothWays) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  // The second message is much larger than a TLS record and the last has an empty payload, so both
  // extremes are decoded between or after ordinary messages.
  const std::vector<PeerMessage> messages = {PeerMessage(peer_message::Ping{1}),
                                             relay_data(9, 100'000),
                                             PeerMessage(peer_message::Pong{2}), relay_data(0, 0)};
  std::vector<NetResult<PeerMessage>> at_server, at_client;
  // The dialer sends first on the unsplit link, then both sides split.
  auto client = [&]() -> asio::awaitable<void> {
    if (!co_await tcp_send_message(dialed->link, messages[0])) co_return;
    // The link is moved from here, so everything after the first message has to go through the
    // halves.
    auto [read_half, write_half] = split_tls_stream(std::move(dialed->link));
    for (std::size_t i = 1; i < messages.size(); ++i)
      if (!co_await tcp_send_message_split(write_half, messages[i])) co_return;
    for (std::size_t i = 0; i < messages.size(); ++i)
      at_client.push_back(co_await recv_message(read_half));
  };
  auto server = [&]() -> asio::awaitable<void> {
    auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
    for (std::size_t i = 0; i < messages.size(); ++i) {
      at_server.push_back(co_await recv_message(read_half));
      // The server returns the message it decoded and not the original, so the client's copy has
      // been encoded and decoded twice. A failed receive is already stored at this point, and the
      // error stays available to the assertions.
      if (!at_server.back() || !co_await tcp_send_message_split(write_half, *at_server.back()))
        co_return;
    }
  };
  spawn(io_, client());
  spawn(io_, server());
  io_.run();
  ASSERT_EQ(at_server.size(), messages.size());
  ASSERT_EQ(at_client.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ASSERT_TRUE(at_server[i]) << at_server[i].error().display();
    ASSERT_TRUE(at_client[i]) << at_client[i].error().display();
    EXPECT_EQ(*at_server[i], messages[i]) << i;
    EXPECT_EQ(*at_client[i], messages[i]) << i;
  }
}

// Messages whose byte fields are large, small or both, in several places of the encoding.
std::vector<std::pair<std::string, PeerMessage>> messages_with_large_fields() {
  auto pattern = [](std::size_t size, std::uint8_t seed) {
    core::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
    return out;
  };
  peer_message::ChannelMessage two_large;
  two_large.counter = 5;
  two_large.ciphertext = pattern(300'000, 1);
  two_large.nonce.fill(0x24);
  // A field of exactly kBorrowedFieldSize bytes is expected to be borrowed, so the threshold is
  // inclusive.
  two_large.signature = pattern(PiecewiseEncoding::kBorrowedFieldSize, 2);
  // The variants copy the first message and replace only its byte fields, so the counter and nonce
  // stay the same in all three.
  peer_message::ChannelMessage one_large = two_large;
  one_large.signature = pattern(64, 3);
  peer_message::ChannelMessage just_below = two_large;
  // One byte under the threshold, and with a signature of 64 bytes nothing in this message is
  // borrowed.
  just_below.ciphertext = pattern(PiecewiseEncoding::kBorrowedFieldSize - 1, 4);
  just_below.signature = pattern(64, 5);
  return {
      {"ping", PeerMessage(peer_message::Ping{3})},
      {"relay 1 MiB", PeerMessage(peer_message::RelayData{9, pattern(1 << 20, 6)})},
      {"relay empty", PeerMessage(peer_message::RelayData{9, {}})},
      {"two large fields", PeerMessage(two_large)},
      {"one large field before small ones", PeerMessage(one_large)},
      {"fields just below the borrowing size", PeerMessage(just_below)},
  };
}

TEST(PiecewiseEncoding, PiecesInOrderAreTheEncoding) {
  // The number of borrowed fields for each message, in the order of the list. The fourth has both
  // its ciphertext and signature borrowed, the fifth only its ciphertext.
  const std::size_t borrowed[] = {0, 1, 0, 2, 1, 0};
  const auto cases = messages_with_large_fields();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, message] = cases[i];
    PiecewiseEncoding pieces;
    encode_peer_message(message, pieces);
    core::Bytes joined;
    std::size_t at = 0;
    // `at` in a piece is the offset in pieces.bytes where its content belongs. With 20 own bytes
    // and pieces at 8 and 15, the result is bytes 0 to 7, the first content, bytes 8 to 14, the
    // second content and then bytes 15 to 19. The offsets must not decrease, or the copied range
    // would run backwards.
    for (const auto& piece : pieces.borrowed) {
      joined.insert(joined.end(), pieces.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    pieces.bytes.begin() + static_cast<std::ptrdiff_t>(piece.at));
      joined.insert(joined.end(), piece.content.begin(), piece.content.end());
      at = piece.at;
    }
    // The own bytes after the last borrowed field. With nothing borrowed, this one insertion
    // copies the whole encoding.
    joined.insert(joined.end(), pieces.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  pieces.bytes.end());
    EXPECT_EQ(joined, encode_peer_message(message)) << name;
    // size() has to count the borrowed content too, not just the bytes the encoding owns.
    EXPECT_EQ(pieces.size(), joined.size()) << name;
    EXPECT_EQ(pieces.borrowed.size(), borrowed[i]) << name;
  }
}

// The frames on the wire hold exactly the plain encoding, whichever way it was written.
TEST_F(TlsMessageTest, LargeFieldsLeaveAsThePlainEncoding) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  // Declared outside the coroutines and alive past run(), so a field borrowed from a message is
  // still there while it is being written.
  const auto cases = messages_with_large_fields();
  auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
  auto [dialed_read, dialed_write] = split_tls_stream(std::move(dialed->link));
  std::optional<NetResult<void>> sent;
  auto sender = [&]() -> asio::awaitable<NetResult<void>> {
    for (const auto& c : cases) {
      if (auto ok = co_await tcp_send_message_split(dialed_write, c.second); !ok) co_return ok;
    }
    co_return NetResult<void>{};
  };
  std::vector<NetResult<core::Bytes>> frames;
  auto receiver = [&]() -> asio::awaitable<void> {
    // Receiving frames and not messages keeps the bytes undecoded. A deviation that the decoder
    // would tolerate, such as extra bytes at the end, is still caught.
    for (std::size_t i = 0; i < cases.size(); ++i) frames.push_back(co_await recv_frame(read_half));
  };
  spawn(io_, sender(), sent);
  spawn(io_, receiver());
  io_.run();
  ASSERT_TRUE(sent && *sent) << sent->error().display();
  ASSERT_EQ(frames.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(frames[i]) << cases[i].first;
    EXPECT_EQ(*frames[i], encode_peer_message(cases[i].second)) << cases[i].first;
  }
}

TEST_F(TlsMessageTest, EncodedSizeLimitIsInclusive) {
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  // The limit applies to the whole encoding and not to the payload, so both messages are built by
  // their encoded size and differ by one byte.
  const PeerMessage at_limit = message_encoding_to(kMaxFrameSize);
  const PeerMessage over = message_encoding_to(kMaxFrameSize + 1);
  auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
  std::optional<NetResult<void>> refused, sent;
  std::optional<NetResult<PeerMessage>> got, next;
  auto send = [&]() -> asio::awaitable<void> {
    // The refused message goes first, so the two good ones that follow would be misread if any of
    // its bytes had been written.
    refused.emplace(co_await tcp_send_message(dialed->link, over));
    sent.emplace(co_await tcp_send_message(dialed->link, at_limit));
    (void)co_await tcp_send_message(dialed->link, PeerMessage(peer_message::Ping{5}));
  };
  auto receive = [&]() -> asio::awaitable<void> {
    got.emplace(co_await recv_message(read_half));
    next.emplace(co_await recv_message(read_half));
  };
  spawn(io_, send());
  spawn(io_, receive());
  io_.run();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().display(), "message too large: 16777217 bytes (max: 16777216)");
  ASSERT_TRUE(sent && *sent) << sent->error().display();
  ASSERT_TRUE(got && *got) << got->error().display();
  EXPECT_TRUE(**got == at_limit);
  // Nothing of the refused message was written: the link goes on with the next frame.
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, PeerMessage(peer_message::Ping{5}));
}

TEST_F(TlsMessageTest, BodiesThatDoNotDecodeEndTheLinkAndTrailingBytesAreIgnored) {
  struct Case {
    const char* name;
    core::Bytes body;
    bool ok;
  };
  // The tail lies inside the frame, whose length covers it, so the decoder sees more bytes than
  // the message needs.
  core::Bytes ping_with_tail = encode_peer_message(PeerMessage(peer_message::Ping{77}));
  core::append(ping_with_tail, std::string_view("tail"));
  // All of these are valid frames, the empty one included, so any failure comes from decoding and
  // must be a SerializationError and not a transport error. The truncated case takes its tag from
  // a real RelayData, which gets the decoder past the tag and into the fields before the bytes run
  // out.
  const Case cases[] = {
      {"empty body", {}, false},
      {"unknown tag", {0xff, 0x01}, false},
      {"truncated fields",
       {static_cast<std::uint8_t>(PeerMessage(peer_message::RelayData{}).tag()), 0x01, 0x09},
       false},
      {"bytes after the message", ping_with_tail, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialed, accepted] = connect_pair();
    ASSERT_TRUE(dialed && accepted);
    auto [read_half, write_half] = split_tls_stream(std::move(accepted->link));
    std::optional<NetResult<PeerMessage>> got;
    std::optional<NetResult<void>> sent;
    // Sent as a plain frame, because the message functions could not produce a body that is not a
    // valid encoding.
    spawn(io_, tcp_send_frame(dialed->link, c.body), sent);
    spawn(io_, recv_message(read_half), got);
    io_.run();
    // Restarted before the assertions, so the context is ready for the link that the next case
    // connects.
    io_.restart();
    ASSERT_TRUE(got);
    if (c.ok) {
      ASSERT_TRUE(*got) << got->error().display();
      EXPECT_EQ(**got, PeerMessage(peer_message::Ping{77}));
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind(), NetErrorKind::SerializationError) << got->error().display();
    }
  }
}

}  // namespace
}  // namespace vovere::net
