#pragma once
// The self-signed certificates a node presents on its peer links. Made fresh for every run,
// never written to disk: who the peer is gets settled by the signed Hello, which carries the
// certificate hash.

#include <string_view>

#include "core/bytes.hpp"
#include "net/net_error.hpp"

namespace vovere::net {

// SHA-256 of a certificate's DER encoding.
using CertificateHash = core::ByteArray<32>;

// The one subject alternative name of each certificate, and the server name clients send.
inline constexpr std::string_view kTcpCertificateName = "vovere.local";  // TCP and pipe links
inline constexpr std::string_view kQuicCertificateName = "vovere-peer";  // QUIC links

struct NodeCertificate {
  core::Bytes certificate_der;  // self-signed X.509, ECDSA with SHA-256
  core::Bytes private_key_der;  // PKCS#8 DER of the ECDSA P-256 key
  CertificateHash hash;         // SHA-256 of certificate_der
};

// A fresh P-256 key and a self-signed certificate whose only subject alternative name is
// `name` (an IP-address entry when `name` parses as an IP address, a DNS entry otherwise).
// Failure: CertificateError with the generator's text.
NetResult<NodeCertificate> make_node_certificate(std::string_view name);

CertificateHash certificate_hash(core::ByteView certificate_der);

}  // namespace vovere::net
