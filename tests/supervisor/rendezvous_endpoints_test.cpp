/*
 * Checks how configured relay endpoints become the URLs used for notifications and pipes.
 * notification_endpoints picks enabled HTTP directories, trims, merges and orders them, and falls
 * back to two built-in URLs. notification_endpoint_list returns the pipe URLs together with a
 * single rendezvous URL.
 */
#include "supervisor/rendezvous_endpoints.hpp"

#include <gtest/gtest.h>

namespace vovere::supervisor {
namespace {

using storage::RelayEndpoint;
using storage::RelayEndpointKind;
using Kind = RelayEndpointKind;

// The label is the same for all endpoints, so no expected result can depend on it.
RelayEndpoint endpoint(std::string url, Kind kind, std::uint16_t priority, bool enabled = true) {
  return RelayEndpoint{std::move(url), kind, "label", enabled, priority};
}

TEST(NotificationEndpoints, Table) {
  const storage::RelayDefaultUrls defaults;
  // The fallback has a fixed order: the rendezvous URL first, then the public one.
  const std::vector<std::string> built_in{defaults.rendezvous, defaults.public_rendezvous};
  struct Case {
    const char* name;
    std::vector<RelayEndpoint> endpoints;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing configured", {}, built_in},
      {"no enabled directory",
       {endpoint("https://a.example", Kind::DirectoryHttps, 5, false),
        endpoint("https://b.example", Kind::RelayTcp, 5), endpoint("https://c.example", Kind::RelayQuic, 5),
        endpoint("ftp://d.example", Kind::DirectoryHttps, 5)},
       built_in},
      {"trailing slash makes no second entry",
       {endpoint("https://a.example/", Kind::DirectoryHttps, 5),
        endpoint("https://a.example", Kind::DirectoryHttps, 5)},
       {"https://a.example"}},
      {"priority before URL",
       {endpoint("https://a.example", Kind::DirectoryHttps, 50),
        endpoint("https://z.example", Kind::DirectoryHttps, 100)},
       {"https://z.example", "https://a.example"}},
      {"equal priority by bytes, prefix first",
       {endpoint("https://b.example", Kind::DirectoryHttps, 5),
        endpoint("https://a.example/x", Kind::DirectoryHttps, 5),
        endpoint("https://a.example", Kind::DirectoryHttps, 5),
        endpoint("http://a.example", Kind::DirectoryHttps, 5)},
       {"http://a.example", "https://a.example", "https://a.example/x", "https://b.example"}},
      {"scheme only", {endpoint("https://", Kind::DirectoryHttps, 5)}, {"https:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notification_endpoints(c.endpoints), c.expected);
  }
}

TEST(NotificationEndpointList, Table) {
  const storage::RelayDefaultUrls defaults;
  struct Case {
    const char* name;
    std::vector<RelayEndpoint> endpoints;
    RendezvousEndpoints expected;
  };
  // Unlike the directory list, pipes are not merged: the two p.example entries become equal after
  // trimming and both stay. A pipe needs an enabled RelayTcp endpoint with a ws or wss URL. With
  // no match the pipe list is empty and gets no built-in entry, while the rendezvous URL does fall
  // back to the default.
  const Case cases[] = {
      {"defaults", storage::default_relay_endpoints(),
       {{"wss://relay.vovere.example/pipe"}, defaults.rendezvous}},
      {"pipe URL loses both slashes, repeats kept, ordered",
       {endpoint("ws://p.example//", Kind::RelayTcp, 1), endpoint("wss://q.example", Kind::RelayTcp, 9),
        endpoint("ws://p.example", Kind::RelayTcp, 1)},
       {{"wss://q.example", "ws://p.example", "ws://p.example"}, defaults.rendezvous}},
      {"https relay/tcp and relay/quic are no pipes",
       {endpoint("https://r.example", Kind::RelayTcp, 1), endpoint("wss://s.example", Kind::RelayQuic, 1),
        endpoint("wss://t.example", Kind::RelayTcp, 1, false),
        endpoint("https://n.example/", Kind::DirectoryHttps, 1)},
       {{}, "https://n.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notification_endpoint_list(c.endpoints), c.expected);
  }
}

}  // namespace
}  // namespace vovere::supervisor
