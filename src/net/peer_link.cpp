/*
 * Stores a link as one of two variant alternatives, answers questions by testing which one is
 * held, and at the end turns the link into its two halves.
 */
#include "net/peer_link.hpp"

namespace vovere::net {

// The unique pointer becomes a shared one because both halves own the stream after the split.
PeerLink PeerLink::tls(std::unique_ptr<ByteStream> stream, core::SocketAddr peer_addr) {
  return PeerLink(Tls{std::shared_ptr<ByteStream>(std::move(stream)), peer_addr});
}

PeerLink PeerLink::quic(std::shared_ptr<QuicLinkConnection> connection) {
  return PeerLink(Quic{std::move(connection)});
}

core::SocketAddr PeerLink::peer_addr() const {
  if (const auto* tls = std::get_if<Tls>(&state_)) return tls->peer_addr;
  const auto& quic = std::get<Quic>(state_);
  return quic.connection ? quic.connection->remote_addr() : core::SocketAddr::unspecified_v4();
}

ByteStream* PeerLink::tls_stream() const {
  const auto* tls = std::get_if<Tls>(&state_);
  return tls ? tls->stream.get() : nullptr;
}

const std::shared_ptr<QuicLinkConnection>& PeerLink::quic_connection() const {
  // Static because the function returns a reference, which must outlive the call.
  static const std::shared_ptr<QuicLinkConnection> none;
  const auto* quic = std::get_if<Quic>(&state_);
  return quic ? quic->connection : none;
}

std::pair<LinkReadHalf, LinkWriteHalf> split_tls_stream(PeerLink link) {
  if (auto* tls = std::get_if<PeerLink::Tls>(&link.state_)) {
    // Braces evaluate left to right, so the read half copies the pointer before the write half
    // moves it away.
    return {LinkReadHalf(tls->stream, nullptr), LinkWriteHalf(std::move(tls->stream), nullptr)};
  }
  auto& quic = std::get<PeerLink::Quic>(link.state_);
  return {LinkReadHalf(nullptr, quic.connection),
          LinkWriteHalf(nullptr, std::move(quic.connection))};
}

}  // namespace vovere::net
