#pragma once
// GnuTLS side of QuicTlsConfig (internal to net/quic).

#include <gnutls/gnutls.h>

#include "net/quic/quic_tls.hpp"

namespace vovere::net {

struct QuicTlsConfig::Native {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  ~Native();
};

namespace quic_detail {

// A session configured for QUIC (transport parameters extension, secrets to ngtcp2); the
// caller sets the ngtcp2 connection reference with gnutls_session_set_ptr. nullptr on failure.
gnutls_session_t new_tls_session(const QuicTlsConfig& config, std::string& error);

}  // namespace quic_detail
}  // namespace vovere::net
