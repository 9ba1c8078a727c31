/*
 * Checks the text side of signalling: the JSON record, the event line that wraps it, and the topic
 * and key derived from a token. One shared record, kMessage, is written as JSON, read back, then
 * sealed under a key, wrapped as an event line and opened again. Tables pair an input text with
 * the expected value, where nullopt means the reader refuses it. No test opens a socket or leaves
 * state behind, so their order does not matter.
 */
#include "net/discovery/signaling.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "crypto/sealed_box.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/discovery/json_dom.hpp"
#include "net/pipe/ws_handshake.hpp"

namespace vovere::net::discovery {
namespace {

SocketAddr addr(std::string_view text) {
  return SocketAddr::parse(text).value();
}

core::Id32 id(std::uint8_t fill) {
  core::Id32 out;
  out.fill(fill);
  return out;
}

// Bytes that count up from start and wrap after 255: seq(96, 9) runs from 9 to 104. Moving start
// by one gives a token of the same length that differs in each byte.
Bytes seq(std::size_t n, std::uint8_t start = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// Builds an id's JSON by hand, not with the writer, so the two can be compared. count and last
// make broken ids: id_json(7, 3, "256") gives [7,7,256].
std::string id_json(std::uint8_t fill, std::size_t count = 32, std::string_view last = "") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += (i + 1 == count && !last.empty()) ? std::string(last) : std::to_string(fill);
  }
  return out + "]";
}

// Both candidates have the same address and differ in transport and priority, so a reader that
// merged them by address would fail the round trip.
const SignalingMessage kMessage{SignalingKind::Joiner,
                                id(7),
                                addr("[2001:db8::1]:4433"),
                                id(0),
                                {{addr("192.168.1.20:4433"), TransportKind::Quic, 210},
                                 {addr("192.168.1.20:4433"), TransportKind::Tcp, 150}}};

// Compares whole strings, so the member order, the lack of spaces and the numeric form of ids are
// fixed here. An empty candidate list is still written, as [].
TEST(SignalingJson, WritesTheCompactForm) {
  const std::string want = "{\"kind\":\"joiner\",\"peer_id\":" + id_json(7) +
                           ",\"addr\":\"[2001:db8::1]:4433\",\"hub_id\":" + id_json(0) +
                           ",\"candidates\":[{\"addr\":\"192.168.1.20:4433\",\"transport\":"
                           "\"quic\",\"priority\":210},{\"addr\":\"192.168.1.20:4433\","
                           "\"transport\":\"tcp\",\"priority\":150}]}";
  EXPECT_EQ(write_signaling_json(kMessage), want);
  SignalingMessage empty{SignalingKind::Inviter, id(255), addr("10.0.0.1:1"), id(1), {}};
  EXPECT_EQ(write_signaling_json(empty), "{\"kind\":\"inviter\",\"peer_id\":" + id_json(255) +
                                             ",\"addr\":\"10.0.0.1:1\",\"hub_id\":" + id_json(1) +
                                             ",\"candidates\":[]}");
  std::string escaped;
  write_json_string(escaped, "a\"b\\c\b\t\n\f\r\x01\x1f");
  EXPECT_EQ(escaped, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\"");
}

TEST(SignalingJson, ReadsTheLenientForms) {
  const std::string peer = id_json(7), hub = id_json(0);
  const std::string cand =
      "{\"addr\":\"192.168.1.20:4433\",\"transport\":\"quic\",\"priority\":210}";
  const std::string base = "\"peer_id\":" + peer + ",\"addr\":\"10.0.0.1:1\",\"hub_id\":" + hub;
  const SignalingMessage bare{SignalingKind::Inviter, id(7), addr("10.0.0.1:1"), id(0), {}};
  SignalingMessage one = bare;
  one.candidates = {{addr("192.168.1.20:4433"), TransportKind::Quic, 210}};
  SignalingMessage joiner = bare;
  joiner.kind = SignalingKind::Joiner;

  // Accepted are another member order, an unknown member, a left-out candidates member, positional
  // arrays of four or five, and an object such as {"joiner":null} in place of a name. Refused are
  // a doubled or missing required member, ids that are not 32 integers from 0 to 255, a priority
  // beyond 16 bits, and a second value after the record. Leaving candidates out is allowed, but
  // setting it to null is not.
  const struct {
    const char* name;
    std::string json;
    std::optional<SignalingMessage> want;
  } cases[] = {
      {"object", "{\"kind\":\"inviter\"," + base + ",\"candidates\":[" + cand + "]}", one},
      {"members in any order", "{" + base + ",\"candidates\":[" + cand + "],\"kind\":\"inviter\"}",
       one},
      {"no candidates", "{\"kind\":\"inviter\"," + base + "}", bare},
      {"unknown member", "  \n{\"kind\":\"inviter\",\"x\":{\"y\":[1,2.5,null]}," + base + "} \r\n",
       bare},
      {"peer_id twice", "{\"kind\":\"inviter\"," + base + ",\"peer_id\":" + peer + "}",
       std::nullopt},
      {"missing hub_id", "{\"kind\":\"inviter\",\"peer_id\":" + peer + ",\"addr\":\"10.0.0.1:1\"}",
       std::nullopt},
      {"array of four", "[\"inviter\"," + peer + ",\"10.0.0.1:1\"," + hub + "]", bare},
      {"array of five", "[\"inviter\"," + peer + ",\"10.0.0.1:1\"," + hub + ",[" + cand + "]]",
       one},
      {"array of three", "[\"inviter\"," + peer + ",\"10.0.0.1:1\"]", std::nullopt},
      {"array of six", "[\"inviter\"," + peer + ",\"10.0.0.1:1\"," + hub + ",[],1]", std::nullopt},
      {"candidate as array",
       "[\"inviter\"," + peer + ",\"10.0.0.1:1\"," + hub +
           ",[[\"192.168.1.20:4433\",\"quic\",210]]]",
       one},
      {"31 ids",
       "{\"kind\":\"inviter\",\"peer_id\":" + id_json(7, 31) +
           ",\"addr\":\"10.0.0.1:1\",\"hub_id\":" + hub + "}",
       std::nullopt},
      {"33 ids",
       "{\"kind\":\"inviter\",\"peer_id\":" + id_json(7, 33) +
           ",\"addr\":\"10.0.0.1:1\",\"hub_id\":" + hub + "}",
       std::nullopt},
      {"256 in id",
       "{\"kind\":\"inviter\",\"peer_id\":" + id_json(7, 32, "256") +
           ",\"addr\":\"10.0.0.1:1\",\"hub_id\":" + hub + "}",
       std::nullopt},
      {"-1 in id",
       "{\"kind\":\"inviter\",\"peer_id\":" + id_json(7, 32, "-1") +
           ",\"addr\":\"10.0.0.1:1\",\"hub_id\":" + hub + "}",
       std::nullopt},
      {"7.0 in id",
       "{\"kind\":\"inviter\",\"peer_id\":" + id_json(7, 32, "7.0") +
           ",\"addr\":\"10.0.0.1:1\",\"hub_id\":" + hub + "}",
       std::nullopt},
      {"capitalised kind", "{\"kind\":\"Inviter\"," + base + "}", std::nullopt},
      {"kind as object", "{\"kind\":{\"joiner\":null}," + base + "}", joiner},
      {"kind object not null", "{\"kind\":{\"joiner\":1}," + base + "}", std::nullopt},
      {"kind object two members", "{\"kind\":{\"joiner\":null,\"inviter\":null}," + base + "}",
       std::nullopt},
      {"priority 70000",
       "{\"kind\":\"inviter\"," + base +
           ",\"candidates\":[{\"addr\":\"1.2.3.4:5\",\"transport\":\"tcp\",\"priority\":70000}]}",
       std::nullopt},
      {"unknown transport",
       "{\"kind\":\"inviter\"," + base +
           ",\"candidates\":[{\"addr\":\"1.2.3.4:5\",\"transport\":\"udp\",\"priority\":1}]}",
       std::nullopt},
      {"transport as object",
       "{\"kind\":\"inviter\"," + base +
           ",\"candidates\":[{\"addr\":\"192.168.1.20:4433\",\"transport\":{\"quic\":null},"
           "\"priority\":210}]}",
       one},
      {"candidates null", "{\"kind\":\"inviter\"," + base + ",\"candidates\":null}", std::nullopt},
      {"bad addr",
       "{\"kind\":\"inviter\",\"peer_id\":" + peer + ",\"addr\":\"::1:5\",\"hub_id\":" + hub + "}",
       std::nullopt},
      {"trailing value", "{\"kind\":\"inviter\"," + base + "} 1", std::nullopt},
      {"not a record", "\"inviter\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_signaling_json(c.json), c.want) << c.name;
}

TEST(SignalingJson, WriterThenReaderRoundTrips) {
  EXPECT_EQ(read_signaling_json(write_signaling_json(kMessage)), kMessage);
  SignalingMessage other{SignalingKind::Inviter, id(1), addr("8.8.8.8:65535"), id(2), {}};
  // Twenty candidates with alternating transports and priorities from 0 to 57000 (19 * 3000),
  // which still fits 16 bits, so the cast loses nothing.
  for (int i = 0; i < 20; ++i) {
    other.candidates.push_back({addr("[fd12::5]:" + std::to_string(1000 + i)),
                                i % 2 ? TransportKind::Tcp : TransportKind::Quic,
                                static_cast<std::uint16_t>(i * 3000)});
  }
  EXPECT_EQ(read_signaling_json(write_signaling_json(other)), other);
}

// A line gives text if it is one JSON object with the event "message" and a string message. Other
// events, a missing or numeric message, a second value after the object and an empty line give
// nullopt, while trailing spaces and a carriage return are allowed.
TEST(MessageOfLine, TakesMessageEventsOnly) {
  const struct {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"id":"a","time":1,"event":"message","topic":"t","message":"aGk="})", "aGk="},
      {R"({"event":"message","message":"a\"b\u00e4"}  )"
       "\r",
       "a\"b\xc3\xa4"},
      {R"({"event":"keepalive","topic":"t"})", std::nullopt},
      {R"({"event":"open"})", std::nullopt},
      {R"({"event":"message"})", std::nullopt},
      {R"({"event":"message","message":5})", std::nullopt},
      {R"({"event":"message","message":"x"} {})", std::nullopt},
      {R"(["message","x"])", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of_line(c.line), c.want) << c.line;

  // The object itself is one level and holds depth - 1 nested arrays, so nested(128) reaches
  // exactly 128 levels and is read, while one more level is refused.
  auto nested = [](std::size_t depth) {
    return R"({"event":"message","message":"x","deep":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(message_of_line(nested(128)), "x");
  EXPECT_EQ(message_of_line(nested(129)), std::nullopt);
}

std::string line_of(const std::string& message) {
  std::string out = R"({"event":"message","topic":"t","message":)";
  write_json_string(out, message);
  return out + "}";
}

TEST(SignalingLines, OpenUnderTheKeyAndSkipTheRest) {
  const Bytes token = seq(96);
  const auto key = signaling_message_key(token);
  // The token shifted by one gives a different key, so the foreign line is well formed but does
  // not open under key.
  const auto other_key = signaling_message_key(seq(96, 1));
  const auto mine = encode_signaling_message(kMessage, key).value();
  const auto again = encode_signaling_message(kMessage, key).value();
  EXPECT_NE(mine, again);  // a fresh nonce every time
  const auto foreign = encode_signaling_message(kMessage, other_key).value();
  std::string unpadded = mine;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded, mine) << "the test needs a padded text";
  SignalingMessage second = kMessage;
  second.kind = SignalingKind::Inviter;
  // Three of these lines open to a record: mine, second and again. The rest fail at different
  // steps: another event, a foreign key, base64 without its padding, 39 zero bytes, a sealed {}
  // that opens but is no record, and an empty line. None of them stops the lines after it from
  // being read.
  const std::vector<std::string> lines = {
      R"({"event":"keepalive"})",
      line_of(foreign),
      line_of(mine),
      line_of(unpadded),
      line_of(base64_encode(Bytes(39, 0))),
      line_of(base64_encode(
          crypto::seal_with_label(key, core::as_bytes("{}"), kSignalingSealLabel).value())),
      "",
      line_of(encode_signaling_message(second, key).value()),
      line_of(again),
  };
  // Results keep the order of the lines, and equal records are not merged: mine and again both
  // yield kMessage.
  EXPECT_EQ(read_signaling_lines(lines, key),
            (std::vector<SignalingMessage>{kMessage, second, kMessage}));
}

// The fixed values matter because a changed derivation would still round-trip within one build,
// yet no longer match a peer that holds the same token.
TEST(SignalingDerivations, MatchB3sumAndDifferPerToken) {
  // Worked out with b3sum over the bytes 0 to 63.
  EXPECT_EQ(signaling_topic(seq(64)), "24da668efb98b66edc1fb3ad47300769");
  EXPECT_EQ(core::to_hex(signaling_message_key(seq(64))),
            "e6db56c3cb1b6b8a44e6ba5d18e09bf86bb9774e27bf5a4c837e2775c0242052");
  EXPECT_NE(signaling_topic(seq(64)), signaling_topic(seq(64, 1)));
  EXPECT_NE(signaling_message_key(seq(64)), signaling_message_key(seq(64, 1)));
  // A 96-byte token gives a topic of the same size as the 64-byte one: 32 lowercase hex digits.
  const std::string topic = signaling_topic(seq(96, 9));
  ASSERT_EQ(topic.size(), 32u);
  EXPECT_EQ(topic.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vovere::net::discovery
