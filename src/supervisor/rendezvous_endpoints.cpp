/*
 * Derives the service URLs from the configured endpoints. Both public functions pick and order
 * their endpoints through the same filter, each with its own kind and scheme pair, then trim the
 * URLs. The single notification endpoint is the first entry of the notification list, so the two
 * cannot disagree.
 */
#include "supervisor/rendezvous_endpoints.hpp"

#include <algorithm>
#include <string_view>

namespace vovere::supervisor {
namespace {

using storage::RelayEndpoint;
using storage::RelayEndpointKind;

bool starts_with_any(std::string_view url, std::string_view a, std::string_view b) {
  return url.starts_with(a) || url.starts_with(b);
}

// The usable endpoints of one kind and scheme pair, in order of preference.
std::vector<const RelayEndpoint*> preferred(const std::vector<RelayEndpoint>& endpoints,
                                            RelayEndpointKind kind, std::string_view scheme_a,
                                            std::string_view scheme_b) {
  // The pointers refer into the caller's vector and hold only while it lives unchanged.
  std::vector<const RelayEndpoint*> out;
  for (const auto& e : endpoints) {
    if (e.enabled && e.kind == kind && starts_with_any(e.url, scheme_a, scheme_b)) out.push_back(&e);
  }
  std::sort(out.begin(), out.end(), [](const RelayEndpoint* a, const RelayEndpoint* b) {
    // Higher numbers come first: priorities 1, 5, 3 are returned as 5, 3, 1. The URL breaks ties,
    // so the result does not depend on the configured order.
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->url < b->url;
  });
  return out;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::vector<std::string> notification_endpoints(const std::vector<RelayEndpoint>& endpoints,
                                                const storage::RelayDefaultUrls& defaults) {
  std::vector<std::string> urls;
  for (const auto* e : preferred(endpoints, RelayEndpointKind::DirectoryHttps, "https://", "http://")) {
    std::string url = without_trailing_slashes(e->url);
    // Compared after trimming, so two entries differing only in a final slash count as one, and
    // the better placed is kept.
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  if (urls.empty()) urls = {defaults.rendezvous, defaults.public_rendezvous};
  return urls;
}

RendezvousEndpoints notification_endpoint_list(const std::vector<RelayEndpoint>& endpoints,
                                               const storage::RelayDefaultUrls& defaults) {
  RendezvousEndpoints out;
  for (const auto* e : preferred(endpoints, RelayEndpointKind::RelayTcp, "wss://", "ws://"))
    out.pipe_urls.push_back(without_trailing_slashes(e->url));
  // Calling front() is valid because the list falls back to the two defaults when empty.
  out.notification_endpoint = notification_endpoints(endpoints, defaults).front();
  return out;
}

}  // namespace vovere::supervisor
