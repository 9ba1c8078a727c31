#pragma once
// Connection establishment as the supervisor runs it: the seams that dial, race, knock, answer
// knocks, follow the knock stream, carry out the reconnect cascade, run the LAN and NAT-punch
// pass and take hub joins down their routes. The network edges (pipe dialer, rendezvous
// calls) are injectable so that tests can run several nodes in one process.

#include <memory>

#include <asio.hpp>

#include "establish/state.hpp"
#include "net/tls/tls_config.hpp"
#include "supervisor/seams.hpp"

namespace vovere::establish {

using namespace supervisor;

// Fills the establishment seams (the supervisor's and the arms') that are still empty; the
// returned state is the one they share.
std::shared_ptr<EstablishState> install_establish_seams(SupervisorSeams& seams,
                                                        EstablishEdges edges = {});

// A link as the direct race or a pipe handed it, ready for the connection handler.
[[nodiscard]] LinkPtr accepted_link(net::PeerLink link, net::CertificateHash peer_hash,
                                    net::CertificateHash own_hash, asio::any_io_executor executor,
                                    LinkTransport kind);

}  // namespace vovere::establish
