// The HTTP side of the pipe: URLs, the upgrade request, the answer checks, the pairing signal.

#include <string>

#include <gtest/gtest.h>

#include "net/pipe/ws_handshake.hpp"

namespace vovere::net {
namespace {

// The key is hashed as its base64 text and not decoded first. AnswerChecks below relies on this
// same pair of key and answer.
TEST(PipeHandshake, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(PipeHandshake, KeyIsBase64OfSixteenBytes) {
  core::ByteArray<16> raw{};
  // Sixteen bytes are five groups of three, 20 characters, plus one byte left over that becomes
  // "EA==", which makes 24.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(websocket_key(raw), "AQIDBAUGBwgJCgsMDQ4PEA==");
  EXPECT_EQ(base64_encode(core::as_bytes("")), "");
  // One byte, and then four (a full group plus one), both end in two padding characters.
  EXPECT_EQ(base64_encode(core::as_bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(core::as_bytes("foob")), "Zm9vYg==");
  // The bits split into 62, 63 and 60, which are '+', '/' and '8' in the standard alphabet; the
  // URL variant has other characters for the first two.
  EXPECT_EQ(base64_encode(core::Bytes{0xFB, 0xFF}), "+/8=");
}

TEST(PipeHandshake, RequestUrls) {
  struct Case {
    const char* url;
    const char* token;
    const char* expected;
  };
  // All trailing slashes of the base are dropped and exactly one is put before the token, so a
  // base without a path works as well. The scheme changes to its HTTP counterpart, which
  // parse_http_url later takes to decide on TLS.
  const Case cases[] = {
      {"wss://relay.example/pipe///", "abc", "https://relay.example/pipe/abc"},
      {"ws://relay.example/pipe///", "abc", "http://relay.example/pipe/abc"},
      {"ws://127.0.0.1:8080/pipe", "t", "http://127.0.0.1:8080/pipe/t"},
      {"wss://relay.example", "abc", "https://relay.example/abc"},
  };
  for (const auto& c : cases) {
    auto url = pipe_request_url(c.url, c.token);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, c.expected);
  }
}

TEST(PipeHandshake, OtherSchemesFailInTheUrlStep) {
  for (const char* url : {"WSS://relay.example/pipe", "https://relay.example/pipe/",
                          "Ws://relay.example/pipe", "relay.example/pipe", ""}) {
    auto result = pipe_request_url(url, "abc");
    ASSERT_FALSE(result) << url;
    // The message repeats the URL as it was given, without changing its letter case.
    EXPECT_EQ(result.error().display(),
              std::string("transport error: pipe url: not ws:// or wss://: ") + url);
  }
}

TEST(PipeHandshake, HttpTargets) {
  struct Case {
    const char* url;
    bool tls;
    // The name to connect to: an IPv6 address stands here without brackets, while the Host header
    // needs them to set the port apart.
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  // A missing port follows from the scheme, 443 or 80. The Host header names the port only when it
  // differs from that default, so an explicit :443 on https disappears, and the host name is
  // lowered in both places.
  const Case cases[] = {
      {"https://relay.example/pipe/abc", true, "relay.example", 443, "relay.example", "/pipe/abc"},
      {"http://Relay.Example:8080/pipe/abc", false, "relay.example", 8080, "relay.example:8080",
       "/pipe/abc"},
      {"https://relay.example:443/abc", true, "relay.example", 443, "relay.example", "/abc"},
      {"http://[::1]:9000/p/t", false, "::1", 9000, "[::1]:9000", "/p/t"},
      {"http://127.0.0.1:1/p?x=1/t", false, "127.0.0.1", 1, "127.0.0.1:1", "/p?x=1/t"},
      // Bytes that cannot stand in a request line are percent-encoded.
      {"http://h/p/a b\r\nX: y", false, "h", 80, "h", "/p/a%20b%0D%0AX:%20y"},
  };
  for (const auto& c : cases) {
    auto target = parse_http_url(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error();
    EXPECT_EQ(target->tls, c.tls) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->host_header, c.host_header) << c.url;
    // In the last row an unencoded "\r\nX: y" would end the request line early and start a header
    // of its own.
    EXPECT_EQ(target->target, c.target) << c.url;
  }
  // A port must be 1 to 65,535. A space in the host is refused, although one in the path is
  // encoded.
  for (const char* bad : {"http:///p", "http://h:0/p", "http://h:65536/p", "http://u@h/p",
                          "http://h x/p", "http://[::1/p"}) {
    EXPECT_FALSE(parse_http_url(bad)) << bad;
  }
}

TEST(PipeHandshake, UpgradeRequest) {
  auto target = parse_http_url("http://127.0.0.1:8080/pipe/abc");
  ASSERT_TRUE(target);
  // Compared as one string, so the order of the headers and the closing blank line are fixed too.
  // The Host line comes from host_header, with the port because 8080 is not the default.
  EXPECT_EQ(build_upgrade_request(*target, "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /pipe/abc HTTP/1.1\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "\r\n");
}

TEST(PipeHandshake, AnswerChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string head;
    const char* error;  // nullptr: accepted
  };
  // The refusal text takes its phrase from the status code and not from the server: "404 Nope" is
  // reported as "404 Not Found", and a code without a known phrase gets a placeholder. The accept
  // value must match exactly, letter case included; stray control or non-ASCII bytes make it a
  // wrong answer.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       nullptr},
      // Upgrade and Connection play no part; names are case-insensitive; white space trimmed.
      {"HTTP/1.1 101 Whatever\r\nsec-websocket-accept:   s3pPLMBiTxaQ9kYGzzhZRbK+xOo=  \r\n\r\n",
       nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "refused: 200 OK"},
      {"HTTP/1.1 404 Nope\r\n\r\n", "refused: 404 Not Found"},
      {"HTTP/1.1 599 Odd\r\n\r\n", "refused: 599 <unknown status code>"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "not a WebSocket answer"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
       "S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n\r\n",
       "not a WebSocket answer"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\x01\r\n\r\n",
       "not a WebSocket answer"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xO\xC3\xB6\r\n\r\n",
       "not a WebSocket answer"},
  };
  for (const auto& c : cases) {
    auto head = parse_response_head(c.head);
    // Every head in the table is well formed, so a rejection has to come from check_upgrade_answer
    // and not from the parser.
    ASSERT_TRUE(head) << c.head;
    auto checked = check_upgrade_answer(*head, key);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.head;
    } else {
      ASSERT_FALSE(checked) << c.head;
      // Compares the whole error, so the step "connect" is checked along with the text.
      EXPECT_EQ(checked.error(), pipe_error("connect", c.error)) << c.head;
    }
  }
}

TEST(PipeHandshake, ResponseHeads) {
  // "left" stands for bytes that arrive in the same read as the head, such as the first frame. The
  // offset found points just past the blank line, so they can be kept for the frame decoder.
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nA: 1\r\nB:2\r\n\r\nleft";
  auto end = find_head_end(head);
  ASSERT_TRUE(end);
  EXPECT_EQ(head.substr(*end), "left");
  auto parsed = parse_response_head(head.substr(0, *end));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, 101);
  // Header names are looked up without regard to case, and the space after the colon is optional.
  EXPECT_EQ(parsed->header("b"), "2");
  // Without the blank line the head is incomplete, and the reader has to go on reading.
  EXPECT_FALSE(find_head_end("HTTP/1.1 101 X\r\nA: 1\r\n"));
  for (const char* bad : {"", "HTTP/2 101 X\r\n\r\n", "HTTP/1.1 1x1 X\r\n\r\n",
                          "HTTP/1.1 101 X\r\nno colon\r\n\r\n", "FTP/1.1 101 X\r\n\r\n"}) {
    EXPECT_FALSE(parse_response_head(bad)) << bad;
  }
}

TEST(PipeHandshake, PairingSignal) {
  struct Case {
    const char* text;
    bool paired;
  };
  // The whole text must be one JSON object whose "paired" is the boolean true. Other members and
  // white space around it are fine; the string "true", the number 1, an enclosing array or
  // anything after the object is not.
  const Case cases[] = {
      {R"({"paired":true})", true},       {R"({"paired": true, "peer": 2, "x": [1]} )", true},
      {"{\"paired\":true}\r\n\t ", true}, {"paired", false},
      {R"({"paired":false})", false},     {R"({"paired":"true"})", false},
      {R"({"paired":1})", false},         {R"({"other":true})", false},
      {R"([{"paired":true}])", false},    {R"({"paired":true} x)", false},
      {R"({"paired":true)", false},       {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_pairing_signal(core::as_bytes(c.text)), c.paired) << c.text;
  }
}

TEST(PipeHandshake, PipeErrorText) {
  // The display text is built from the error kind, the word "pipe" with the step, and the message.
  // The expectations in the open_pipe tests depend on this layout.
  EXPECT_EQ(pipe_error("wait", "the other end never came").display(),
            "transport error: pipe wait: the other end never came");
  EXPECT_EQ(pipe_error("wait", "x").kind(), NetErrorKind::TransportError);
}

}  // namespace
}  // namespace vovere::net
