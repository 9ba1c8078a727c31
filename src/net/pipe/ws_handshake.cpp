/*
 * Does the text work of opening a pipe, without any I/O: it builds the request URL, splits it into
 * connection details, writes the HTTP upgrade request, and judges the answer and the later pairing
 * message. The output of pipe_request_url feeds parse_http_url, whose result feeds
 * build_upgrade_request. On the way back, find_head_end delimits the response head,
 * parse_response_head splits it and check_upgrade_answer decides. The key sent in the request must
 * also be given to that last check, because the expected answer is derived from it.
 */
#include "net/pipe/ws_handshake.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace vovere::net {

namespace {

// Fixed by the WebSocket standard; with any other value the accept check would fail against a
// conforming server.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Touches ASCII letters only, so the result doesn't depend on the locale as std::tolower would.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters sent as they are in a request target; everything else is percent-encoded.
bool target_char_ok(char c) {
  if (is_alnum(c)) return true;
  // '%' is in the set so that existing escapes survive: "%20" stays "%20" and doesn't become
  // "%2520".
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
}

// Names outside ASCII don't pass, so an international host name has to arrive in its ASCII form.
bool host_char_ok(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_';
}

bool is_ipv4_literal(std::string_view host) {
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// An unlisted status gives an empty view, which status_text replaces with a placeholder.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace

// Gives failures their common form: step "connect" and detail "refused: 404 Not Found" become
// "pipe connect: refused: 404 Not Found".
NetError pipe_error(std::string_view step, std::string_view detail) {
  return NetError::transport(fmt::format("pipe {}: {}", step, detail));
}

std::string base64_encode(core::ByteView bytes) {
  // Four characters for each started group of three bytes: 16 bytes give 24, and 20 give 28.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and
  // isn't in the returned count.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Hashes the base64 text of the key exactly as sent, not the 16 bytes behind it. The 20-byte SHA-1
// digest gives 28 characters.
std::string websocket_accept_key(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return base64_encode(core::ByteView(digest.data(), length));
}

std::string websocket_key(const core::ByteArray<16>& random) {
  return base64_encode(random);
}

NetResult<std::string> pipe_request_url(std::string_view pipe_url, std::string_view token) {
  std::string_view trimmed = pipe_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string http;
  if (trimmed.starts_with("wss://")) {
    http = "https://";
    http += trimmed.substr(6);
  } else if (trimmed.starts_with("ws://")) {
    http = "http://";
    http += trimmed.substr(5);
  } else {
    return std::unexpected(pipe_error("url", fmt::format("not ws:// or wss://: {}", pipe_url)));
  }
  http += '/';
  http += token;
  return http;
}

// Splits the URL into authority and tail, then host and port, and fills in the forms the request
// needs. The host and target checks matter to build_upgrade_request, which inserts both without
// escaping.
std::expected<HttpTarget, std::string> parse_http_url(std::string_view url) {
  HttpTarget out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::unexpected(fmt::format("unsupported URL: {}", url));
  }
  // A query or fragment may follow the host directly, so '/' isn't the only end. Without any of
  // the three, the whole rest is the authority.
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Tested before the port is split off, since the colon in "user:secret@host" would otherwise be
  // taken for the port separator.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(fmt::format("credentials in the URL are not supported: {}", url));
  }
  std::string_view host;
  std::string_view port_text;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(fmt::format("invalid host: {}", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(fmt::format("invalid host: {}", url));
      port_text = after.substr(1);
    }
    // The '%' of a zone suffix isn't among these characters, so an address such as fe80::1%eth0 is
    // refused.
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
        return std::unexpected(fmt::format("invalid host: {}", url));
      }
    }
    out.host_is_ip = true;
  } else {
    // The first colon splits, so "a:1:2" leaves "1:2" as the port text, which the port check
    // refuses.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : host) {
      if (!host_char_ok(c)) return std::unexpected(fmt::format("invalid host: {}", url));
    }
    out.host_is_ip = is_ipv4_literal(host);
  }
  if (host.empty()) return std::unexpected(fmt::format("empty host: {}", url));
  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;
  // An empty port, as in "host:", keeps the default.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that isn't a digit, so the end test is what refuses
    // "80a". A number such as 70000 fits in `value` and needs the range test.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::unexpected(fmt::format("invalid port: {}", url));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  for (char c : host) out.host += ascii_lower(c);
  // Brackets go back around an IPv6 address, while `host` stays bare. The default port is left
  // out: https with port 443 gives "[::1]", with 8443 "[::1]:8443".
  out.host_header = authority.starts_with('[') ? "[" + out.host + "]" : out.host;
  if (out.port != default_port) out.host_header += fmt::format(":{}", out.port);

  // A fragment is meant for the client only and is not sent.
  tail = tail.substr(0, tail.find('#'));
  // A request target must start with a slash: an empty tail gives "/", and "?a=1" gives "/?a=1".
  if (!tail.starts_with('/')) out.target = "/";
  for (char c : tail) {
    if (target_char_ok(c)) {
      out.target += c;
    } else {
      // Works byte by byte: a space becomes %20 and a two-byte UTF-8 letter becomes two escapes.
      // Line breaks are escaped as well, so the request line stays one line.
      out.target += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Expects a target from parse_http_url and a key from websocket_key. The empty line at the end
// closes the head; there is no body.
std::string build_upgrade_request(const HttpTarget& target, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "\r\n",
      target.target, target.host_header, key);
}

// The first match wins when a name occurs twice. The view points into `headers`, so it must not
// outlive this object.
std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Returns the position just after the empty line: "A\r\n\r\nX" gives 5, the index of X. Bytes from
// there on are no longer part of the head. nullopt means the head is still incomplete, and each
// call scans from the start, so it can be repeated as the buffer grows.
std::optional<std::size_t> find_head_end(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::expected<HttpResponseHead, std::string> parse_response_head(std::string_view head) {
  HttpResponseHead out;
  bool first = true;
  while (!head.empty()) {
    const auto newline = head.find('\n');
    std::string_view line = head.substr(0, newline);
    head = newline == std::string_view::npos ? std::string_view{} : head.substr(newline + 1);
    // Lines may end in CRLF or a bare LF, matching what find_head_end accepts.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 101" is exactly 12 characters, so the reason phrase may be missing altogether.
      // The length test also keeps the fixed positions read below in range.
      if (!(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")) || line.size() < 12) {
        return std::unexpected("invalid HTTP status line");
      }
      std::string_view code = line.substr(9, 3);
      // A character after the three digits must be a space, otherwise "1012" would pass as 101.
      if (line.size() > 12 && line[12] != ' ') return std::unexpected("invalid HTTP status line");
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') return std::unexpected("invalid HTTP status line");
        status = status * 10 + (c - '0');
      }
      // Three digits can still spell a number below 100, such as 099.
      if (status < 100) return std::unexpected("invalid HTTP status line");
      out.status = status;
      continue;
    }
    if (line.empty()) break;
    // Only the first colon separates, so a value may contain more of them.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected("invalid HTTP header line");
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      // This also refuses an old-style folded line that contains a colon, since such a line starts
      // with a space or tab.
      if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21) {
        return std::unexpected("invalid HTTP header line");
      }
    }
    out.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
  }
  // Still true only when the input was empty, as any first line either sets the status or fails.
  if (first) return std::unexpected("empty HTTP response");
  return out;
}

std::string status_text(int status) {
  const auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// Every status other than 101 counts as a refusal, redirects included, and is reported with its
// phrase.
NetResult<void> check_upgrade_answer(const HttpResponseHead& head, std::string_view key) {
  if (head.status != 101) {
    return std::unexpected(pipe_error("connect", "refused: " + status_text(head.status)));
  }
  const auto accept = head.header("Sec-WebSocket-Accept");
  bool ok = accept.has_value();
  if (ok) {
    for (char c : *accept) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) ok = false;
    }
  }
  // `ok` is tested first, so a missing header is never dereferenced. The comparison is exact
  // because case matters in base64.
  if (!ok || *accept != websocket_accept_key(key)) {
    return std::unexpected(pipe_error("connect", "not a WebSocket answer"));
  }
  return {};
}

bool is_pairing_signal(core::ByteView payload) {
  // The last argument turns exceptions off, so malformed or empty input yields a discarded value
  // and the answer is false.
  const auto value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto it = value.find("paired");
  // Only a JSON true counts: {"paired": true} passes, with or without other members, while 1 and
  // "true" don't.
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace vovere::net
