#pragma once
// The HTTP/1.1 side of the rendezvous pipe, as pure text work: pipe URLs, the upgrade request,
// the response head, the accept key and the pairing signal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "net/net_error.hpp"

namespace vovere::net {

// TransportError "pipe {step}: {detail}": the form of every failure of open_pipe.
NetError pipe_error(std::string_view step, std::string_view detail);

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string base64_encode(core::ByteView bytes);

// The Sec-WebSocket-Accept value a server answers `key` with: Base64 of the SHA-1 of the key
// text followed by "258EAFA5-E914-47DA-95CA-C5AB0DC85B11".
std::string websocket_accept_key(std::string_view key);

// The Sec-WebSocket-Key of an upgrade request: 16 random bytes in Base64 (24 characters).
std::string websocket_key(const core::ByteArray<16>& random);

// Trailing "/" removed, "wss://" -> "https://", "ws://" -> "http://" (case-sensitive), then "/"
// and the token. Failure: pipe_error("url", "not ws:// or wss://: {url as passed}").
NetResult<std::string> pipe_request_url(std::string_view pipe_url, std::string_view token);

// An http:// or https:// URL taken apart for one request.
struct HttpTarget {
  bool tls = false;
  std::string host;         // without brackets for an IPv6 literal
  bool host_is_ip = false;  // an IP literal: no server name, IP identity check
  std::uint16_t port = 0;
  std::string host_header;  // host (bracketed for IPv6) and ":port" unless the default port
  std::string target;       // origin form: path and query, percent-encoded where needed
};
// Error: a text that names what is wrong with the URL.
std::expected<HttpTarget, std::string> parse_http_url(std::string_view url);

// GET with "Host", then "Connection: Upgrade", "Upgrade: websocket",
// "Sec-WebSocket-Version: 13" and "Sec-WebSocket-Key: {key}".
std::string build_upgrade_request(const HttpTarget& target, std::string_view key);

struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Offset just past the blank line that ends a response head in `bytes`, if there is one.
std::optional<std::size_t> find_head_end(std::string_view bytes);
// Parses a head (status line and header lines, up to the blank line). Error: a text.
std::expected<HttpResponseHead, std::string> parse_response_head(std::string_view head);

// "200 OK", "101 Switching Protocols", "599 <unknown status code>".
std::string status_text(int status);

// Status 101 and a Sec-WebSocket-Accept of printable text (or tabs) equal byte for byte to
// websocket_accept_key(key). Failures: pipe_error("connect", "refused: {status_text}") and
// pipe_error("connect", "not a WebSocket answer").
NetResult<void> check_upgrade_answer(const HttpResponseHead& head, std::string_view key);

// A text payload that is a JSON object whose member "paired" is true (white space may follow).
bool is_pairing_signal(core::ByteView payload);

}  // namespace vovere::net
