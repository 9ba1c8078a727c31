#pragma once
// dial_through_pipe: a peer link through a rendezvous pipe. open_pipe, then the TLS client or
// server step of TCP links over the pipe's byte stream, within PipeSettings::tls_timeout.
// Exactly one of the two paired sides must be the TLS client.
//
//   auto link = co_await dial_through_pipe(url, token, node.tcp_tls, /*tls_client=*/true);
//   if (!link) log(link.error());  // the NetError's display text, or
//                                  // "TLS over the pipe timed out"
//
// The link is a Tls PeerLink whose peer address is 0.0.0.0:0. Same executor rules as
// open_pipe.

#include <expected>
#include <string>

#include <asio.hpp>

#include "net/peer_link.hpp"
#include "net/pipe/open_pipe.hpp"
#include "net/tls/certificate.hpp"
#include "net/tls/tls_config.hpp"

namespace vovere::net {

struct PipeLink {
  PeerLink link;
  CertificateHash peer_certificate_hash;  // from the TLS step
  CertificateHash own_certificate_hash;   // the node's TCP certificate, presented on this link
};

inline constexpr std::string_view kPipeTlsTimedOut = "TLS over the pipe timed out";

// `tls` is the node's TCP TLS state (client and server configurations, own certificate hash).
asio::awaitable<std::expected<PipeLink, std::string>> dial_through_pipe(std::string pipe_url,
                                                                        std::string token,
                                                                        TcpTlsConfigs tls,
                                                                        bool tls_client,
                                                                        PipeSettings settings = {});

}  // namespace vovere::net
