/*
 * Finds the node's public IP by asking outside servers, first over UDP with STUN and then over
 * plain HTTP. Servers are asked one after another, and the first global address ends the search; a
 * failure is logged and leads to the next attempt. Building and checking messages is kept in plain
 * functions without I/O, while the coroutines do the resolving, the sending and the waiting under
 * timers. Each query opens its own socket, so nothing is carried from one to the next. The port in
 * the final result is the caller's, not the one a server saw.
 */
#include "net/discovery/stun.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/compact.hpp"
#include "core/log.hpp"
#include "crypto/random.hpp"
#include "net/discovery/local_addresses.hpp"
#include "net/discovery/white_space.hpp"
#include "net/runtime.hpp"

namespace vovere::net::discovery {
namespace {

using namespace asio::experimental::awaitable_operators;
using core::ByteView;

// Message types and attribute types are separate number spaces, which is why 0x0001 appears in
// both: as a Binding request at the start of a message and as MAPPED-ADDRESS inside one.
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Reads two bytes in network order, so 0x21, 0x12 gives 0x2112. Neither this nor be32 checks
// bounds; the caller must have made sure that the bytes exist.
std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(ByteView b, std::size_t at) {
  // The high bytes are widened before shifting, because a byte of 0x80 or more shifted by 24 as a
  // plain int would reach the sign bit.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

const std::shared_ptr<spdlog::logger>& stun_log() {
  static const auto logger = log::get("vovere_net::stun");
  return logger;
}

// Splits "host:port" at the last colon.
std::pair<std::string, std::string> split_host_port(const std::string& entry) {
  // Taking the last colon keeps earlier ones in the host: "a:b:3478" gives "a:b" and "3478". An
  // entry without a colon gives an empty port.
  const auto colon = entry.rfind(':');
  if (colon == std::string::npos) return {entry, ""};
  std::string host = entry.substr(0, colon);
  // Brackets around an IPv6 host belong to the "host:port" notation only and are removed before
  // the name goes to the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, entry.substr(colon + 1)};
}

}  // namespace

std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& id) {
  // Bytes 2 and 3 hold the length of what follows the header. They stay zero because the request
  // has no attributes. The cookie fills bytes 4 to 7 and the id bytes 8 to 19.
  std::array<std::uint8_t, 20> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xff;
  out[4] = kStunMagicCookie >> 24;
  out[5] = (kStunMagicCookie >> 16) & 0xff;
  out[6] = (kStunMagicCookie >> 8) & 0xff;
  out[7] = kStunMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::expected<SocketAddr, std::string> check_stun_response(ByteView d,
                                                           const StunTransactionId& id) {
  // Everything up to the attribute loop reads inside the 20-byte header, so this test has to come
  // first.
  if (d.size() < 20) return std::unexpected(fmt::format("response too short ({} bytes)", d.size()));
  const std::uint16_t type = be16(d, 0);
  if (type != kBindingSuccess) {
    return std::unexpected(fmt::format("unexpected message type 0x{:04x}", type));
  }
  const std::uint32_t cookie = be32(d, 4);
  if (cookie != kStunMagicCookie) {
    return std::unexpected(fmt::format("wrong magic cookie 0x{:08x}", cookie));
  }
  // Ties the answer to this request: a success response carrying another id is refused even if it
  // is otherwise well formed.
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) {
    return std::unexpected(std::string("transaction ID mismatch"));
  }
  const std::size_t length = be16(d, 2);
  // The length field excludes the header, so a length of 12 needs 32 bytes. Bytes beyond that are
  // tolerated and not read.
  if (d.size() < 20 + length) return std::unexpected(std::string("response truncated"));

  // Both kinds are collected over the whole walk and the choice is made afterwards, so their order
  // in the datagram does not matter. If one kind appears twice, the later value replaces the
  // earlier.
  std::optional<SocketAddr> mapped, xor_mapped;
  const std::size_t end = 20 + length;
  std::size_t at = 20;
  while (at + 4 <= end) {
    const std::uint16_t attr = be16(d, at);
    const std::size_t value_len = be16(d, at + 2);
    const std::size_t value = at + 4;
    // An attribute that claims more bytes than remain ends the walk, but an address found before
    // it still counts.
    if (value + value_len > end) break;
    // The value needs 8 bytes: one unused, one for the family, two for the port and four for the
    // address. Family 1 is IPv4; other families are passed over.
    if ((attr == kMappedAddress || attr == kXorMappedAddress) && value_len >= 8 &&
        d[value + 1] == 1) {
      std::uint16_t port = be16(d, value + 2);
      std::uint32_t ip = be32(d, value + 4);
      // The XOR form hides the address with the cookie, and the port with its upper half. A port
      // field of 0x3F42 becomes 0x3F42 ^ 0x2112 = 0x1E50, which is 7760.
      if (attr == kXorMappedAddress) {
        port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
        ip ^= kStunMagicCookie;
      }
      const SocketAddr found =
          SocketAddr::v4({static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                          static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)},
                         port);
      (attr == kXorMappedAddress ? xor_mapped : mapped) = found;
    }
    // Values are padded to a multiple of 4 that the length field does not include: a length of 5
    // advances by 8, a length of 8 also by 8. Without this the next header would be read from
    // padding.
    at = value + ((value_len + 3) / 4) * 4;
  }
  if (xor_mapped) return *xor_mapped;
  if (mapped) return *mapped;
  return std::unexpected(std::string("no mapped-address attribute found in STUN response"));
}

std::expected<SocketAddr, std::string> parse_echo_answer(ByteView received) {
  if (!core::is_valid_utf8(received)) return std::unexpected(std::string("non-utf8 response"));
  std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
  // Drops the HTTP headers. Without a blank line the whole text is tried as an address, so a bare
  // body also works while a cut-off header block fails to parse.
  if (const auto blank = text.find("\r\n\r\n"); blank != std::string_view::npos) {
    text = text.substr(blank + 4);
  }
  text = trim_white_space(text);
  // Some answers list several addresses; "A, B" is cut to "A". With no comma, find returns npos
  // and the whole text is kept.
  text = trim_white_space(text.substr(0, text.find(',')));
  if (auto v4 = core::parse_ipv4(text)) return SocketAddr::v4(*v4, 0);
  if (auto v6 = core::parse_ipv6(text)) return SocketAddr::v6(*v6, 0);
  return std::unexpected(fmt::format("parse IP '{}': invalid IP address syntax", text));
}

asio::awaitable<std::expected<SocketAddr, std::string>> query_stun_server(
    std::string server, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  const auto [host, port] = split_host_port(server);
  asio::ip::udp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rec)
    co_return std::unexpected(fmt::format("DNS lookup failed for {}: {}", server, rec.message()));
  std::optional<asio::ip::udp::endpoint> target;
  // The socket below is IPv4 only, so the first IPv4 result is used and IPv6 results are skipped.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      target = entry.endpoint();
      break;
    }
  }
  if (!target) co_return std::unexpected(fmt::format("no IPv4 address resolved for {}", server));

  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system pick a free port. The port the server reports therefore belongs to this
  // short-lived socket, not to the node's listening port.
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::unexpected(fmt::format("UDP bind failed: {}", ec.message()));

  const auto id = crypto::random_array<12>();
  const auto request = stun_binding_request(id);
  auto [sec, sent] = co_await socket.async_send_to(asio::buffer(request), *target, use_tuple);
  if (sec) co_return std::unexpected(fmt::format("UDP send failed: {}", sec.message()));

  std::array<std::uint8_t, 512> buffer{};
  asio::ip::udp::endpoint sender;
  // Started after the send, so the timeout bounds the wait for the answer.
  asio::steady_timer timer(executor, timeout);
  // The first operation to finish cancels the other. With use_tuple, errors come back as values,
  // so a receive error also ends the wait and is told apart from the timer by the index.
  auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), sender, use_tuple) ||
                           timer.async_wait(use_tuple));
  if (outcome.index() == 1) {
    co_return std::unexpected(fmt::format("STUN response timed out after {} s",
                                          std::chrono::duration<double>(timeout).count()));
  }
  auto [recv_ec, n] = std::get<0>(outcome);
  if (recv_ec) co_return std::unexpected(fmt::format("UDP recv failed: {}", recv_ec.message()));
  // Only the n received bytes are passed on; the rest of the buffer is zero filling. One datagram
  // decides the query, and if it does not match, the result is an error.
  co_return check_stun_response(ByteView(buffer.data(), n), id);
}

asio::awaitable<std::expected<SocketAddr, std::string>> fetch_echo_ip(
    EchoService service, PublicAddressSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);

  // Resolve and connect within one time limit.
  auto connect = [&]() -> asio::awaitable<std::optional<std::string>> {
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(
        service.host, std::to_string(settings.echo_port), use_tuple);
    if (rec) co_return rec.message();
    // Reported if the resolver returns an empty list; otherwise it is overwritten by each failed
    // connect, so the last error is the one returned.
    asio::error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
      asio::ip::tcp::socket attempt(executor);
      auto [cec] = co_await attempt.async_connect(entry.endpoint(), use_tuple);
      if (!cec) {
        // The outer socket is replaced only after a successful connect, and each try uses a fresh
        // socket, so a failed one leaves nothing behind.
        socket = std::move(attempt);
        co_return std::nullopt;
      }
      last = cec;
    }
    co_return last.message();
  };
  asio::steady_timer connect_timer(executor, settings.echo_connect_timeout);
  auto connected = co_await (connect() || connect_timer.async_wait(use_tuple));
  if (connected.index() == 1) co_return std::unexpected(std::string("connect timeout"));
  if (auto error = std::get<0>(connected)) co_return std::unexpected("connect: " + *error);

  // "Connection: close" makes the service end the stream after its answer, and that end of file is
  // what stops the read loop without waiting for the timer.
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: vovere/1\r\n\r\n",
      service.path, service.host);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (wec) co_return std::unexpected("write: " + wec.message());
  if (written == 0) co_return std::unexpected(std::string("write: wrote no bytes"));

  std::array<std::uint8_t, 2048> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // A new timer for each pass limits the silence between reads, not the length of the whole
    // answer. The loop is also bounded by the buffer, which is full after 2048 bytes.
    asio::steady_timer read_timer(executor, settings.echo_read_timeout);
    auto read =
        co_await (socket.async_read_some(
                      asio::buffer(buffer.data() + filled, buffer.size() - filled), use_tuple) ||
                  read_timer.async_wait(use_tuple));
    if (read.index() == 1) break;  // a silent service: use what has arrived
    auto [rec, n] = std::get<0>(read);
    // Added before the error is looked at, so bytes delivered by the last read are kept at end of
    // file.
    filled += n;
    if (rec == asio::error::eof) break;
    if (rec) co_return std::unexpected("read: " + rec.message());
  }
  co_return parse_echo_answer(ByteView(buffer.data(), filled));
}

asio::awaitable<std::optional<SocketAddr>> discover_public_address(std::uint16_t local_port,
                                                                   PublicAddressSettings settings) {
  const auto& logger = stun_log();
  for (const auto& server : settings.stun_servers) {
    // Each server gets two attempts. With the default nine servers and 3 s timeout, waiting for
    // answers alone can take 9 * 2 * 3 = 54 s before the HTTP services are tried.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = co_await query_stun_server(server, settings.stun_timeout);
      if (result && !is_global_addr(*result)) {
        logger->debug("STUN mapped address is not global {} {}", log::kv("server", server),
                      log::kv("stun_mapped", result->to_string()));
        // Turning the address into an error sends it through the same retry and logging path as a
        // failed query.
        result =
            std::unexpected(fmt::format("mapped address {} is not global", result->to_string()));
      }
      if (result) {
        SocketAddr public_addr = *result;
        // The mapped port belongs to the query's own socket. With a mapped port of 50123 and a
        // local_port of 4001 the result carries 4001, which assumes the router forwards the same
        // number.
        public_addr.port = local_port;
        logger->debug("STUN: public address discovered {} {} {}",
                      log::kv("public_addr", public_addr.to_string()),
                      log::kv("stun_mapped", result->to_string()), log::kv("server", server));
        co_return public_addr;
      }
      if (attempt == 0) {
        logger->debug("STUN query failed, retrying {} {}", log::kv("server", server),
                      log::kv("error", result.error()));
      } else {
        logger->warn("STUN server query failed after retry {} {}", log::kv("server", server),
                     log::kv("error", result.error()));
      }
    }
  }
  // Echo services get one attempt each, without a retry.
  for (const auto& service : settings.echo_services) {
    auto ip = co_await fetch_echo_ip(service, settings);
    if (ip && !is_global_addr(*ip)) {
      const std::string text =
          ip->is_v4() ? core::ipv4_to_string(ip->v4_octets()) : core::ipv6_to_string(ip->ip);
      logger->debug("HTTP echo address is not global {} {}", log::kv("service", service.label),
                    log::kv("ip", text));
      ip = std::unexpected(fmt::format("address {} is not global", text));
    }
    if (!ip) {
      logger->debug("HTTP IP discovery failed {} {}", log::kv("service", service.label),
                    log::kv("error", ip.error()));
      continue;
    }
    const std::string text =
        ip->is_v4() ? core::ipv4_to_string(ip->v4_octets()) : core::ipv6_to_string(ip->ip);
    logger->debug("HTTP IP discovery succeeded {} {}", log::kv("service", service.label),
                  log::kv("ip", text));
    SocketAddr public_addr = *ip;
    // An echo answer has no port, only the placeholder 0, so the local one is filled in here too.
    public_addr.port = local_port;
    logger->debug("HTTP fallback: public IP discovered {}",
                  log::kv("public_addr", public_addr.to_string()));
    co_return public_addr;
  }
  logger->warn("all STUN servers and HTTP fallback failed — no public address detected");
  co_return std::nullopt;
}

asio::awaitable<std::optional<SocketAddr>> run_stun_discovery(SocketAddr bound,
                                                              SocketAddr advertised,
                                                              PublicAddressSettings settings) {
  // Only the port of the bound address is used; its IP, which may be a wildcard, plays no part.
  auto found = co_await discover_public_address(bound.port, std::move(settings));
  static const auto logger = log::get("vovere::supervisor");
  if (found) {
    logger->info("STUN: discovered public address {} {}", log::kv("local", advertised.to_string()),
                 log::kv("public", found->to_string()));
  } else {
    logger->warn(
        "STUN discovery failed; will advertise local address {} — off-LAN peers need "
        "port-forwarding or relay",
        advertised.to_string());
  }
  co_return found;
}

}  // namespace vovere::net::discovery
