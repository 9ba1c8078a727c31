/*
 * Opens the node's port on the home router through UPnP and keeps it open until shutdown. A
 * multicast search finds the router, its description is fetched, and the same port number is then
 * mapped for UDP and TCP. Setup is all or nothing: if a later step fails, mappings already made
 * are taken back. The library calls block, so they run through run_blocking while the coroutines
 * wait for them. The gateway object is shared by the stored mapping and the blocking jobs, and
 * serves setup, renewal and removal alike.
 */
#include "net/discovery/upnp.hpp"

#include <cctype>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "core/log.hpp"
#include "net/discovery/local_addresses.hpp"
#include "net/runtime.hpp"

namespace vovere::net::discovery {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& upnp_log() {
  static const auto logger = log::get("vovere_net::upnp");
  return logger;
}

const char* protocol_text(UpnpProtocol p) {
  return p == UpnpProtocol::Udp ? "UDP" : "TCP";
}

// strupnperror returns null for codes it does not know; the number is then the only information
// left.
std::string upnp_error_text(int code) {
  const char* text = strupnperror(code);
  return text != nullptr ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

std::string ip_text(const SocketAddr& a) {
  return a.is_v4() ? core::ipv4_to_string(a.v4_octets()) : core::ipv6_to_string(a.ip);
}

// Wraps the library's control data for one router. Its mapping and address calls block the calling
// thread, so they belong inside run_blocking.
class MiniupnpcGateway final : public UpnpGateway {
 public:
  // The structs are copied shallowly, and the strings inside urls are heap memory that this object
  // now owns. The caller must not free them or build a second gateway from the same urls.
  MiniupnpcGateway(UPNPUrls urls, IGDdatas data, std::string location)
      : urls_(urls), data_(data), location_(std::move(location)) {}
  ~MiniupnpcGateway() override { FreeUPNPUrls(&urls_); }
  // A copy would share the url strings, and both destructors would free them.
  MiniupnpcGateway(const MiniupnpcGateway&) = delete;
  MiniupnpcGateway& operator=(const MiniupnpcGateway&) = delete;

  std::string display() const override { return location_; }

  std::expected<void, std::string> add_port_mapping(UpnpProtocol protocol,
                                                    std::uint16_t external_port,
                                                    const SocketAddr& internal,
                                                    std::uint32_t lease_secs,
                                                    const std::string& description) override {
    const std::string ext = std::to_string(external_port);
    const std::string in = std::to_string(internal.port);
    const std::string client = ip_text(internal);
    const std::string lease = std::to_string(lease_secs);
    // The null argument is the remote host and means that connections from anywhere are forwarded.
    // The library takes ports and lease time as decimal text.
    const int rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                       in.c_str(), client.c_str(), description.c_str(),
                                       protocol_text(protocol), nullptr, lease.c_str());
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error_text(rc));
    return {};
  }

  std::expected<void, std::string> delete_port_mapping(UpnpProtocol protocol,
                                                       std::uint16_t external_port) override {
    const std::string ext = std::to_string(external_port);
    // The router finds the mapping by external port, protocol and remote host, so these must match
    // what add_port_mapping sent, including the null host.
    const int rc = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                          protocol_text(protocol), nullptr);
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error_text(rc));
    return {};
  }

  std::expected<SocketAddr, std::string> external_ip() override {
    char text[64] = {};
    const int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, text);
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error_text(rc));
    const std::string_view view(text);
    // The library hands back text, which is parsed here so that an empty or malformed answer
    // becomes an error. The port stays 0 for the caller to fill in.
    if (auto v4 = core::parse_ipv4(view)) return SocketAddr::v4(*v4, 0);
    if (auto v6 = core::parse_ipv6(view)) return SocketAddr::v6(*v6, 0);
    return std::unexpected(fmt::format("invalid external IP address '{}'", view));
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string location_;
};

// The LOCATION header of an SSDP answer for the IGD:1 device, or empty.
std::string location_of(std::string_view answer) {
  // Header names are matched without regard to case, but the URL must keep its own. The lowered
  // copy has the same length, so offsets found in it are valid in the original answer.
  std::string lower(answer);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("urn:schemas-upnp-org:device:internetgatewaydevice:1") == std::string::npos) {
    return {};
  }
  // The leading newline ties the match to the start of a line, so a header that merely ends in
  // "location:" does not count. The pattern is 10 characters long, hence the offset below.
  const auto at = lower.find("\nlocation:");
  if (at == std::string::npos) return {};
  auto begin = at + 10;
  auto end = answer.find('\n', begin);
  // Lines end in CR LF, so the value still carries the CR when cut at the newline; it is trimmed
  // with the surrounding spaces. A missing final newline means the value runs to the end.
  std::string value(
      answer.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  return value;
}

// Carries the result of the blocking description fetch. It has no destructor that frees urls, so
// the strings can pass to the gateway.
struct Described {
  bool ok = false;
  UPNPUrls urls{};
  IGDdatas data{};
};

}  // namespace

// Returns the gateway behind the first matching answer. The settings are held by reference across
// suspensions, so the caller must keep them alive until the search ends.
asio::awaitable<std::expected<std::shared_ptr<UpnpGateway>, UpnpSearchError>> ssdp_search_gateway(
    const UpnpSettings& settings) {
  using Result = std::expected<std::shared_ptr<UpnpGateway>, UpnpSearchError>;
  auto executor = co_await asio::this_coro::executor;
  // Covers the whole search, description included, whereas window_end below covers only the wait
  // for answers.
  const auto deadline = std::chrono::steady_clock::now() + settings.search_limit;

  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return Result(std::unexpect, UpnpSearchFailure::Failed, ec.message());
  // SSDP is HTTP text over UDP: each line needs CR LF and an empty line ends the request. ST names
  // the device type that location_of looks for in the answers.
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 3\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "\r\n";
  auto [sec, sent] = co_await socket.async_send_to(
      asio::buffer(search), to_udp_endpoint(settings.ssdp_destination), use_tuple);
  if (sec) co_return Result(std::unexpect, UpnpSearchFailure::Failed, sec.message());

  // Fixed once, before the loop, so unrelated answers cannot prolong the wait: each pass builds
  // its timer on the same end point.
  const auto window_end = std::chrono::steady_clock::now() + settings.search_window;
  std::string location;
  while (location.empty()) {
    std::array<char, 2048> buffer{};
    asio::ip::udp::endpoint from;
    asio::steady_timer window(executor, window_end);
    auto got = co_await (socket.async_receive_from(asio::buffer(buffer), from, use_tuple) ||
                         window.async_wait(use_tuple));
    if (got.index() == 1) {
      // Silence is reported as TimedOut, separately from socket errors, because upnp_map_ports
      // logs the two differently.
      co_return Result(std::unexpect, UpnpSearchFailure::TimedOut, "no gateway answered");
    }
    auto [rec, n] = std::get<0>(got);
    if (rec) co_return Result(std::unexpect, UpnpSearchFailure::Failed, rec.message());
    // Empty for an answer from another kind of device or without a usable header, and the loop
    // then listens for the next one.
    location = location_of(std::string_view(buffer.data(), n));
  }

  // Time spent waiting for answers is taken off the total: with a limit of 10 s and 4 s used, 6000
  // ms remain for the description.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Named first: g++ 12 destroys a temporary argument of a coroutine call in co_await twice.
  std::function<std::shared_ptr<Described>()> describe = [location] {
    // The job owns its result and has its own copy of the URL, so it does not refer to this
    // coroutine's frame if the wait ends before the fetch does.
    auto d = std::make_shared<Described>();
    char lan[64] = {};
    // The library returns 0 on failure. The address it writes to lan is not used; the caller works
    // out the LAN address separately.
    d->ok = UPNP_GetIGDFromUrl(location.c_str(), &d->urls, &d->data, lan, sizeof lan) != 0;
    return d;
  };
  // The remainder can be zero or negative when the deadline has passed: -20 ms becomes 1 ms, so
  // run_blocking gets a positive limit.
  const auto limit = std::max(left, std::chrono::milliseconds(1));
  auto described = co_await run_blocking(std::move(describe), limit);
  // An empty optional means the time ran out; a result whose ok is false means that the fetch
  // finished but gave no usable description.
  if (!described) {
    co_return Result(std::unexpect, UpnpSearchFailure::TimedOut, "gateway description timed out");
  }
  if (!(*described)->ok) {
    co_return Result(std::unexpect, UpnpSearchFailure::Failed,
                     fmt::format("no usable gateway description at {}", location));
  }
  // Ownership of the url strings moves here. Described must not free them as well.
  co_return std::make_shared<MiniupnpcGateway>((*described)->urls, (*described)->data, location);
}

std::optional<SocketAddr> default_route_lan_address() {
  auto addr = default_route_interface_addr();
  // IPv4 only, as the mapping code takes four address octets from it. The port is of no interest,
  // because upnp_map_ports puts in the bound one.
  if (!addr || !addr->is_v4()) return std::nullopt;
  return *addr;
}

namespace {

const char* description_of(UpnpProtocol p) {
  return p == UpnpProtocol::Udp ? "VOVERE P2P UDP" : "VOVERE P2P TCP";
}

// run_blocking takes a limit, so "no limit" is a year: 24 * 365 = 8760 hours.
constexpr std::chrono::milliseconds kNoLimit{std::chrono::hours(24 * 365)};

// Asks for the external port to equal the LAN port. The same call serves setup and renewal, where
// repeating it for an existing mapping starts a new lease.
asio::awaitable<std::expected<void, std::string>> add_mapping(
    const std::shared_ptr<UpnpGateway>& gateway, UpnpProtocol protocol, const SocketAddr& lan,
    std::uint32_t lease_secs) {
  // Captures by value: the shared pointer keeps the gateway alive for the job even if the caller's
  // references are gone.
  std::function<std::expected<void, std::string>()> add = [gateway, protocol, lan, lease_secs] {
    return gateway->add_port_mapping(protocol, lan.port, lan, lease_secs, description_of(protocol));
  };
  auto r = co_await run_blocking(std::move(add), kNoLimit);
  // Flattens two layers into one: a result from the gateway passes through, and an empty optional
  // becomes the error "no answer".
  co_return r.value_or(std::unexpected(std::string("no answer")));
}

// Removes the given mappings, all of them within `limit`.
asio::awaitable<void> remove_mappings(const std::shared_ptr<UpnpGateway>& gateway,
                                      std::uint16_t port, bool udp, bool tcp,
                                      std::chrono::milliseconds limit) {
  // Both removals run in one job, so they share the limit instead of getting one each. A failure
  // for UDP is logged and TCP is still tried.
  std::function<int()> remove = [gateway, port, udp, tcp] {
    for (auto [wanted, protocol] :
         {std::pair{udp, UpnpProtocol::Udp}, std::pair{tcp, UpnpProtocol::Tcp}}) {
      if (!wanted) continue;
      if (auto r = gateway->delete_port_mapping(protocol, port); !r) {
        upnp_log()->debug("UPnP: removing a port mapping failed {} {}",
                          log::kv("protocol", protocol_text(protocol)),
                          log::kv("error", r.error()));
      }
    }
    // The value itself means nothing; the caller looks only at whether a result arrived in time.
    return 0;
  };
  auto done = co_await run_blocking(std::move(remove), limit);
  if (!done) upnp_log()->debug("UPnP: removing the port mappings timed out");
}

}  // namespace

asio::awaitable<std::optional<UpnpMapping>> upnp_map_ports(SocketAddr bound, UpnpSettings settings,
                                                           UpnpSearch search,
                                                           LanAddressLookup lan_lookup) {
  const auto& logger = upnp_log();
  // Tested before anything is sent, so an IPv6 address costs no network search.
  if (bound.is_v6()) {
    logger->debug("UPnP: skipping IPv6 address (IGD is IPv4-only)");
    co_return std::nullopt;
  }
  SocketAddr lan = bound;
  // A socket bound to all interfaces has no address a router could forward to, so the real LAN
  // address is looked up. A specific bound address is used unchanged.
  if (bound.v4_octets() == std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
    auto found = lan_lookup ? lan_lookup() : std::nullopt;
    if (!found || !found->is_v4()) {
      logger->debug("UPnP: could not determine LAN IP");
      co_return std::nullopt;
    }
    lan = SocketAddr::v4(found->v4_octets(), bound.port);
  }

  // The search is passed in by the caller, so this function relies only on the gateway interface
  // and not on the library behind it.
  auto gateway = co_await search(settings);
  if (!gateway) {
    if (gateway.error().kind == UpnpSearchFailure::TimedOut) {
      logger->debug("UPnP: gateway search timed out");
    } else {
      logger->debug("UPnP: gateway search failed {}", log::kv("error", gateway.error().text));
    }
    co_return std::nullopt;
  }
  auto gw = *gateway;
  logger->debug("UPnP: discovered gateway {}", log::kv("gateway", gw->display()));

  const std::uint16_t port = bound.port;
  // (co_await stays out of if-statements: g++ 12 destroys temporaries there twice.)
  auto udp = co_await add_mapping(gw, UpnpProtocol::Udp, lan, settings.lease_secs);
  // UDP comes first, so there is nothing to take back yet.
  if (!udp) {
    logger->warn("UPnP: UDP port mapping failed {} {} {}", log::kv("error", udp.error()),
                 log::kv("local", lan.to_string()), log::kv("port", port));
    co_return std::nullopt;
  }
  auto tcp = co_await add_mapping(gw, UpnpProtocol::Tcp, lan, settings.lease_secs);
  if (!tcp) {
    logger->warn("UPnP: port mapping failed {} {} {}", log::kv("error", tcp.error()),
                 log::kv("local", lan.to_string()), log::kv("port", port));
    // Nothing would ever renew or use the UDP mapping.
    co_await remove_mappings(gw, port, true, false, settings.shutdown_removal_limit);
    co_return std::nullopt;
  }
  std::function<std::expected<SocketAddr, std::string>()> ask = [gw] { return gw->external_ip(); };
  auto ip = co_await run_blocking(std::move(ask), kNoLimit);
  // Two ways to fail: no result from the blocking call, or a result in which the gateway reports
  // an error. Only after both tests may ip be dereferenced twice.
  if (!ip || !*ip) {
    const std::string error = ip ? ip->error() : std::string("no answer");
    logger->warn("UPnP: could not get external IP after mapping {}", log::kv("error", error));
    // Without an external address the mappings cannot be announced, so both are removed.
    co_await remove_mappings(gw, port, true, true, settings.shutdown_removal_limit);
    co_return std::nullopt;
  }
  SocketAddr external = **ip;
  // external_ip leaves the port at 0; the mapped port has the same number inside and outside.
  external.port = port;
  logger->info("UPnP: port mapped successfully {} {} {}", log::kv("local", lan.to_string()),
               log::kv("external", external.to_string()),
               log::kv("lease_secs", settings.lease_secs));
  co_return UpnpMapping{gw, external, lan, port};
}

// Repeats the setup requests so that the leases start again. Returns nullopt on success and the
// error text otherwise. When UDP fails, TCP is not tried in this round. The mapping is held by
// reference and must outlive the call.
asio::awaitable<std::optional<std::string>> upnp_renew(const UpnpMapping& mapping,
                                                       UpnpSettings settings) {
  auto udp = co_await add_mapping(mapping.gateway, UpnpProtocol::Udp, mapping.lan_addr,
                                  settings.lease_secs);
  if (!udp) co_return fmt::format("UPnP UDP lease refresh failed: {}", udp.error());
  auto tcp = co_await add_mapping(mapping.gateway, UpnpProtocol::Tcp, mapping.lan_addr,
                                  settings.lease_secs);
  if (!tcp) co_return fmt::format("UPnP TCP lease refresh failed: {}", tcp.error());
  co_return std::nullopt;
}

// Runs for as long as the mapping is wanted: map, announce, renew at intervals, remove on
// shutdown. hooks.on_mapped may be empty, but hooks.wait_shutdown must be set, because it is
// called without a test.
asio::awaitable<void> run_upnp_task(SocketAddr bound, UpnpSettings settings, UpnpSearch search,
                                    LanAddressLookup lan_lookup, UpnpTaskHooks hooks) {
  static const auto logger = log::get("vovere::supervisor");
  auto mapping = co_await upnp_map_ports(bound, settings, std::move(search), std::move(lan_lookup));
  if (!mapping) {
    logger->debug("UPnP port mapping not available");
    co_return;
  }
  if (is_global_addr(mapping->external_addr)) {
    logger->info("UPnP: port mapped — direct connections will work {}",
                 log::kv("external", mapping->external_addr.to_string()));
    // Awaited before the first renewal wait starts, so a slow hook delays the renewal schedule.
    if (hooks.on_mapped) co_await hooks.on_mapped(mapping->external_addr);
  } else {
    // A router behind another NAT, or a LAN host answering the search: keep the mappings, but
    // do not pin an address nobody outside can dial.
    upnp_log()->warn("UPnP: gateway reported a non-global external address {}",
                     log::kv("external", mapping->external_addr.to_string()));
  }

  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The interval has to be shorter than the lease, or the mapping lapses between rounds. With a
    // lease of 3600 s and an interval of 1800 s, renewal comes at half time.
    asio::steady_timer sleep(executor, settings.renew_interval);
    // wait_shutdown is called anew in each round and cancelled when the sleep ends first. It must
    // allow that, and must finish promptly if shutdown was requested while a renewal was running.
    auto woke = co_await (sleep.async_wait(use_tuple) || hooks.wait_shutdown());
    if (woke.index() == 1) break;
    auto error = co_await upnp_renew(*mapping, settings);
    // A failed renewal does not end the task; the next round tries again after the full interval.
    if (error) logger->warn("UPnP lease refresh failed {}", log::kv("error", *error));
  }
  // Runs even if the last renewal failed, since an older lease may still be active. The limit
  // keeps an unresponsive router from holding up shutdown.
  co_await remove_mappings(mapping->gateway, mapping->external_port, true, true,
                           settings.shutdown_removal_limit);
}

}  // namespace vovere::net::discovery
