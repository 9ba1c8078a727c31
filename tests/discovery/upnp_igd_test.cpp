// UPnP through miniupnpc against a fake gateway on loopback: an SSDP responder, the device
// description and a SOAP control endpoint that records every action and refuses on request.
#include <map>

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "net/discovery/upnp.hpp"
#include "net/runtime.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::addr;
using test_support::run_until_done;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

constexpr const char* kDescription =
    "<?xml version=\"1.0\"?>\r\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<friendlyName>fake gateway</friendlyName><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
    "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>"
    "<SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
    "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
    "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
    "</device></deviceList></device></root>";

// The text between <tag> and </tag>, or empty.
std::string element(const std::string& xml, const std::string& tag) {
  const auto open = xml.find("<" + tag + ">");
  if (open == std::string::npos) return {};
  const auto begin = open + tag.size() + 2;
  const auto end = xml.find("</" + tag + ">", begin);
  return end == std::string::npos ? std::string() : xml.substr(begin, end - begin);
}

class FakeGateway {
 public:
  explicit FakeGateway(asio::io_context& io)
      : ssdp_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        http_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, answer_searches(), asio::detached);
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  SocketAddr ssdp_addr() const { return addr("127.0.0.1:" + std::to_string(ssdp_.local_endpoint().port())); }

  // Actions answered with a fault, by their record ("AddPortMapping UDP").
  std::map<std::string, int> refuse;
  std::string external_ip = "45.76.10.1";
  std::vector<std::string> searches;
  // "AddPortMapping UDP 40000 192.168.1.20:40000 3600 VOVERE P2P UDP", "GetExternalIPAddress",
  // "DeletePortMapping TCP 40000".
  std::vector<std::string> actions;

 private:
  asio::awaitable<void> answer_searches() {
    for (;;) {
      std::array<char, 2048> buffer{};
      udp::endpoint from;
      auto [ec, n] = co_await ssdp_.async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec) co_return;
      searches.emplace_back(buffer.data(), n);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
          "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "USN: uuid:fake::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "LOCATION: http://127.0.0.1:" + std::to_string(http_.local_endpoint().port()) +
          "/rootDesc.xml\r\n\r\n";
      co_await ssdp_.async_send_to(asio::buffer(answer), from, use_tuple);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await http_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(http_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  static std::string soap(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
  }

  std::pair<int, std::string> control(const std::string& action, const std::string& body) {
    std::string record = action;
    if (action == "AddPortMapping") {
      record += " " + element(body, "NewProtocol") + " " + element(body, "NewExternalPort") + " " +
                element(body, "NewInternalClient") + ":" + element(body, "NewInternalPort") + " " +
                element(body, "NewLeaseDuration") + " " + element(body, "NewPortMappingDescription");
    } else if (action == "DeletePortMapping") {
      record += " " + element(body, "NewProtocol") + " " + element(body, "NewExternalPort");
    }
    actions.push_back(record);
    for (const auto& [prefix, code] : refuse) {
      if (!record.starts_with(prefix)) continue;
      return {500, soap("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                        "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                        std::to_string(code) +
                        "</errorCode><errorDescription>refused</errorDescription></UPnPError>"
                        "</detail></s:Fault>")};
    }
    const std::string ns = "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"";
    if (action == "GetExternalIPAddress") {
      return {200, soap("<u:GetExternalIPAddressResponse " + ns + "><NewExternalIPAddress>" +
                        external_ip + "</NewExternalIPAddress></u:GetExternalIPAddressResponse>")};
    }
    return {200, soap("<u:" + action + "Response " + ns + "></u:" + action + "Response>")};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string data;
    std::array<char, 4096> buffer;
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return;
      data.append(buffer.data(), n);
    }
    std::string head = data.substr(0, head_end);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 15));
    }
    while (data.size() < head_end + 4 + length) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) break;
      data.append(buffer.data(), n);
    }
    const std::string body = data.substr(head_end + 4);
    int status = 404;
    std::string reply;
    if (head.starts_with("GET /rootDesc.xml")) {
      status = 200;
      reply = kDescription;
    } else if (head.starts_with("POST /ctl/IPConn")) {
      // SOAPAction: "urn:...:WANIPConnection:1#Action"
      const auto hash = head.find('#');
      const auto quote = head.find('"', hash);
      const std::string action = hash == std::string::npos ? "" : head.substr(hash + 1, quote - hash - 1);
      std::tie(status, reply) = control(action, body);
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                               (status == 200 ? " OK" : " Error") +
                               "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                               "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
    co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  udp::socket ssdp_;
  tcp::acceptor http_;
};

TEST(UpnpFakeGateway, MiniupnpcCallsAndCleanUp) {
  const std::string udp_add = "AddPortMapping UDP 40000 192.168.1.20:40000 3600 VOVERE P2P UDP";
  const std::string tcp_add = "AddPortMapping TCP 40000 192.168.1.20:40000 3600 VOVERE P2P TCP";
  const struct {
    const char* name;
    std::map<std::string, int> refuse;
    std::optional<SocketAddr> mapped;
    std::vector<std::string> actions;
  } cases[] = {
      {"everything accepted", {}, addr("45.76.10.1:40000"), {udp_add, tcp_add, "GetExternalIPAddress"}},
      // No TCP request after a refused UDP mapping.
      {"UDP refused", {{"AddPortMapping UDP", 718}}, std::nullopt, {udp_add}},
      // The UDP mapping made before the refusal is removed.
      {"TCP refused", {{"AddPortMapping TCP", 718}}, std::nullopt,
       {udp_add, tcp_add, "DeletePortMapping UDP 40000"}},
      {"no external address", {{"GetExternalIPAddress", 501}}, std::nullopt,
       {udp_add, tcp_add, "GetExternalIPAddress", "DeletePortMapping UDP 40000",
        "DeletePortMapping TCP 40000"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeGateway gateway(io);
    gateway.refuse = c.refuse;
    UpnpSettings settings;
    settings.ssdp_destination = gateway.ssdp_addr();
    auto mapping = run_until_done(io, upnp_map_ports(addr("192.168.1.20:40000"), settings,
                                                     ssdp_search_gateway, nullptr));
    ASSERT_EQ(mapping.has_value(), c.mapped.has_value()) << c.name;
    if (mapping) {
      EXPECT_EQ(mapping->external_addr, *c.mapped) << c.name;
      EXPECT_EQ(mapping->lan_addr, addr("192.168.1.20:40000")) << c.name;
    }
    EXPECT_EQ(gateway.actions, c.actions) << c.name;
    ASSERT_EQ(gateway.searches.size(), 1u) << c.name;
    const std::string& search = gateway.searches[0];
    EXPECT_TRUE(search.starts_with("M-SEARCH * HTTP/1.1\r\n")) << search;
    EXPECT_NE(search.find("\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"),
              std::string::npos);
    EXPECT_NE(search.find("\r\nMX: 3\r\n"), std::string::npos);
    EXPECT_NE(search.find("\r\nMAN: \"ssdp:discover\"\r\n"), std::string::npos);
  }
}

// The whole task through miniupnpc: only a global external address is posted; both mappings
// are kept while the task runs and removed at shutdown either way.
TEST(UpnpFakeGateway, TheTaskPostsOnlyAGlobalExternalAddressAndRemovesItsMappings) {
  const std::vector<std::string> actions = {
      "AddPortMapping UDP 40000 192.168.1.20:40000 3600 VOVERE P2P UDP",
      "AddPortMapping TCP 40000 192.168.1.20:40000 3600 VOVERE P2P TCP", "GetExternalIPAddress",
      "DeletePortMapping UDP 40000", "DeletePortMapping TCP 40000"};
  const struct {
    const char* name;
    std::string external_ip;
    std::vector<SocketAddr> posted;
  } cases[] = {
      {"global", "45.76.10.1", {addr("45.76.10.1:40000")}},
      {"private, behind another NAT", "10.0.0.9", {}},
      {"loopback", "127.0.0.1", {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeGateway gateway(io);
    gateway.external_ip = c.external_ip;
    UpnpSettings settings;
    settings.ssdp_destination = gateway.ssdp_addr();
    std::vector<SocketAddr> posted;
    UpnpTaskHooks hooks;
    hooks.on_mapped = [&](SocketAddr a) -> asio::awaitable<void> {
      posted.push_back(a);
      co_return;
    };
    // Shutdown is already asked for when the first run ends.
    hooks.wait_shutdown = []() -> asio::awaitable<void> { co_return; };
    run_until_done(io, [&]() -> asio::awaitable<int> {
      co_await run_upnp_task(addr("192.168.1.20:40000"), settings, ssdp_search_gateway, nullptr,
                             hooks);
      co_return 0;
    }());
    EXPECT_EQ(posted, c.posted) << c.name;
    EXPECT_EQ(gateway.actions, actions) << c.name;
  }
}

TEST(UpnpFakeGateway, RenewalAfterAFailedUdpSkipsTcp) {
  asio::io_context io;
  FakeGateway gateway(io);
  UpnpSettings settings;
  settings.ssdp_destination = gateway.ssdp_addr();
  auto mapping = run_until_done(io, upnp_map_ports(addr("192.168.1.20:40000"), settings,
                                                   ssdp_search_gateway, nullptr));
  ASSERT_TRUE(mapping.has_value());
  gateway.actions.clear();
  gateway.refuse = {{"AddPortMapping UDP", 501}};
  auto error = run_until_done(io, upnp_renew(*mapping, settings));
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("UPnP UDP lease refresh failed: ")) << *error;
  EXPECT_EQ(gateway.actions,
            (std::vector<std::string>{"AddPortMapping UDP 40000 192.168.1.20:40000 3600 VOVERE P2P UDP"}));
  gateway.refuse.clear();
  EXPECT_EQ(run_until_done(io, upnp_renew(*mapping, settings)), std::nullopt);
  EXPECT_EQ(gateway.actions.size(), 3u);
}

}  // namespace
}  // namespace vovere::net::discovery
