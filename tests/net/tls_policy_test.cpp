// The TLS policy of TCP links: mutual authentication, chains accepted unvalidated, handshake
// signatures verified, TLS 1.2 and 1.3, what the ClientHello carries.

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "crypto/sha256.hpp"
#include "net/tls/verifiers.hpp"
#include "tls_test_support.hpp"

namespace vovere::net {
namespace {

using test::spawn;
using TcpTlsBox = AsioByteStream<asio::ssl::stream<asio::ip::tcp::socket>>;

// The handle stays owned by the link, so it is usable only while the link lives. A link that does
// not run over a TCP TLS stream gives null.
SSL* ssl_of(const PeerLink& link) {
  auto* box = dynamic_cast<TcpTlsBox*>(link.tls_stream());
  return box ? box->stream().native_handle() : nullptr;
}

// A const configuration still hands out a mutable context, which lets a test alter it after it was
// built. Changes have to come before the dial, since a connection takes its settings from the
// context when it is created.
SSL_CTX* ctx_of(const TlsServerConfig& config) {
  return config.context().native_handle();
}
SSL_CTX* ctx_of(const TlsClientConfig& config) {
  return config.context().native_handle();
}

// Replaces the public key inside the certificate a context presents: the handshake is then
// signed with a key that does not match the certificate the peer sees.
void present_foreign_key(SSL_CTX* ctx) {
  // Borrowed from the context and edited in place, so the context's private key stays the old one
  // and no longer fits the certificate.
  X509* cert = SSL_CTX_get0_certificate(ctx);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* other = EVP_EC_gen("P-256");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(X509_set_pubkey(cert, other), 1);
  // A valid self-signature for the new key, and a fresh encoding of the certificate.
  ASSERT_GT(X509_sign(cert, other, EVP_sha256()), 0);
  // X509_set_pubkey took its own reference, so this drops only the local one.
  EVP_PKEY_free(other);
}

class TlsPolicyTest : public test::TlsLinkFixture {};

// The side that reports the error is the peer of the altered one, because it checks the handshake
// signature. A bad server therefore shows in the dialed result and a bad client in the accepted
// one.
TEST_F(TlsPolicyTest, PeerWhoseSignatureDoesNotMatchItsCertificateIsRefused) {
  struct Case {
    const char* name;
    bool bad_server;  // otherwise the client's key does not match
    int max_version;
    const char* prefix;  // of the failing side's error
  };
  const Case cases[] = {
      {"server, TLS 1.3", true, TLS1_3_VERSION, "TLS connect failed: "},
      {"server, TLS 1.2", true, TLS1_2_VERSION, "TLS connect failed: "},
      {"client, TLS 1.3", false, TLS1_3_VERSION, "TLS handshake failed: "},
      {"client, TLS 1.2", false, TLS1_2_VERSION, "TLS handshake failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the server altered in the first case would still be bad in the third, and the
    // dial would fail where only the accepting side should.
    SetUp();  // fresh configurations for every case
    SSL_CTX* bad = c.bad_server ? ctx_of(*server_tls_.server) : ctx_of(*client_tls_.client);
    present_foreign_key(bad);
    // Capping one side is enough, as a handshake cannot settle on a version above either side's
    // maximum.
    SSL_CTX_set_max_proto_version(bad, c.max_version);
    auto [dialed, accepted] = connect_pair();
    auto& failing = c.bad_server ? dialed : accepted;
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().kind(), NetErrorKind::TransportError);
    EXPECT_TRUE(failing.error().text().starts_with(c.prefix)) << failing.error().text();
    // The prefix alone would also match a handshake that failed for another reason.
    EXPECT_NE(failing.error().text().find("signature"), std::string::npos)
        << failing.error().text();
    // Under TLS 1.3 a client finishes before the server checks its signature; its link
    // then ends at the first read.
    if (!c.bad_server && dialed) {
      std::optional<NetResult<core::Bytes>> frame;
      auto [read_half, write_half] = split_tls_stream(std::move(dialed->link));
      spawn(io_, recv_frame(read_half), frame);
      io_.run();
      // A context that ran out of work counts as stopped, and the next run() would return at once.
      io_.restart();
      ASSERT_TRUE(frame);
      EXPECT_FALSE(*frame);
    }
  }
}

TEST_F(TlsPolicyTest, ClientWithoutCertificateIsRefused) {
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  ASSERT_NE(raw, nullptr);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  // The asio context takes ownership of the raw handle, so the test does not free it.
  client_tls_.client = std::make_shared<const TlsClientConfig>(asio::ssl::context(raw));
  auto [dialed, accepted] = connect_pair();
  // The dialed result is left unchecked, because a TLS 1.3 client can finish before the server
  // turns it down.
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind(), NetErrorKind::TransportError);
  EXPECT_TRUE(accepted.error().text().starts_with("TLS handshake failed: "))
      << accepted.error().text();
}

TEST_F(TlsPolicyTest, BothProtocolVersionsWork) {
  struct Case {
    const char* name;
    int server_max, client_max, expected;
  };
  const Case cases[] = {
      {"default", TLS1_3_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
      {"server caps at 1.2", TLS1_2_VERSION, TLS1_3_VERSION, TLS1_2_VERSION},
      {"client caps at 1.2", TLS1_3_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SSL_CTX_set_max_proto_version(ctx_of(*server_tls_.server), c.server_max);
    SSL_CTX_set_max_proto_version(ctx_of(*client_tls_.client), c.client_max);
    auto [dialed, accepted] = connect_pair();
    ASSERT_TRUE(dialed) << dialed.error().display();
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ(SSL_version(ssl_of(dialed->link)), c.expected);
    // The hashes are compared crosswise: each side reports the certificate of the other.
    EXPECT_EQ(dialed->peer_certificate_hash, server_tls_.certificate_hash);
    EXPECT_EQ(accepted->peer_certificate_hash, client_tls_.certificate_hash);
    // No application protocol on TCP.
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_of(dialed->link), &alpn, &alpn_len);
    EXPECT_EQ(alpn_len, 0u);
  }
}

// The defaults of called and has_alpn are the values the test fails on, so a callback that did not
// run cannot pass.
struct ClientHelloSeen {
  bool called = false;
  std::vector<std::uint8_t> sigalgs;
  bool has_alpn = true;
  std::string server_name;
};

int record_client_hello(SSL* ssl, int* /*alert*/, void* arg) {
  auto* seen = static_cast<ClientHelloSeen*>(arg);
  seen->called = true;
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &len) == 1)
    seen->sigalgs.assign(data, data + len);
  seen->has_alpn = SSL_client_hello_get0_ext(
                       ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) == 1;
  // The extension body opens with a two-byte list length, a one-byte name type and a two-byte name
  // length, hence the 5. For the twelve characters of vovere.local, len is 17.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1 && len > 5)
    seen->server_name.assign(reinterpret_cast<const char*>(data) + 5, len - 5);
  return SSL_CLIENT_HELLO_SUCCESS;
}

TEST_F(TlsPolicyTest, ClientHelloOffersTheNineSchemesTheFixedNameAndNoAlpn) {
  ClientHelloSeen seen;
  SSL_CTX_set_client_hello_cb(ctx_of(*server_tls_.server), record_client_hello, &seen);
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed && accepted);
  ASSERT_TRUE(seen.called);
  // The extension body starts with its list length in two bytes: nine schemes of two bytes each
  // make 18. The codes follow high byte first, so 0x0403 would give 04 03, and the comparison also
  // fixes their order.
  std::vector<std::uint8_t> expected = {0x00, 18};
  for (const auto& scheme : kPeerSignatureSchemes) {
    expected.push_back(static_cast<std::uint8_t>(scheme.code >> 8));
    expected.push_back(static_cast<std::uint8_t>(scheme.code));
  }
  EXPECT_EQ(seen.sigalgs, expected);
  EXPECT_FALSE(seen.has_alpn);
  EXPECT_EQ(seen.server_name, "vovere.local");
}

// A certificate for another name whose validity has ended, re-signed with its own key.
NodeCertificate expired_certificate_for(std::string_view name) {
  auto made = make_node_certificate(name);
  EXPECT_TRUE(made);
  const unsigned char* p = made->certificate_der.data();
  // The d2i calls move p past what they read, so p is set anew for the key and the vectors keep
  // their own start.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(made->certificate_der.size()));
  p = made->private_key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(made->private_key_der.size()));
  X509_gmtime_adj(X509_getm_notBefore(cert), -30L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), -24L * 3600);
  // The signature covers the validity dates, so signing comes after both are changed.
  X509_sign(cert, key, EVP_sha256());
  NodeCertificate out{{}, made->private_key_der, {}};
  // With a null target i2d_X509 only returns the length; the second call writes the bytes and
  // moves w, not the vector's own pointer.
  out.certificate_der.resize(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* w = out.certificate_der.data();
  i2d_X509(cert, &w);
  out.hash = crypto::sha256(out.certificate_der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST_F(TlsPolicyTest, ExpiredCertificatesForOtherNamesAreAccepted) {
  const NodeCertificate server_cert = expired_certificate_for("somebody.else");
  const NodeCertificate client_cert = expired_certificate_for("10.1.2.3");
  auto server = build_tls_server_config(server_cert);
  auto client = build_tls_client_config(client_cert);
  ASSERT_TRUE(server && client);
  // Only the configuration is replaced. The certificate_hash beside it still belongs to the
  // certificate from SetUp, so the checks below use the hashes of the new certificates.
  server_tls_.server = *server;
  client_tls_.client = *client;
  auto [dialed, accepted] = connect_pair();
  ASSERT_TRUE(dialed) << dialed.error().display();
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(dialed->peer_certificate_hash, server_cert.hash);
  EXPECT_EQ(accepted->peer_certificate_hash, client_cert.hash);
}

// A listener that takes the TCP connection and never answers: the dial stays pending until
// the caller's own time-out drops it, which closes the socket.
TEST_F(TlsPolicyTest, SilentListenerKeepsTheDialPendingUntilTheCallerGivesUp) {
  using namespace asio::experimental::awaitable_operators;
  auto acceptor = listen(asio::ip::address_v4::loopback());
  const auto addr = from_endpoint(acceptor.local_endpoint());
  asio::ip::tcp::socket held(io_);
  bool peer_saw_close = false;
  // The coroutine reaches its captures through this closure, so the closure has to stay alive
  // until io_.run() returns.
  auto hold = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    held = std::move(socket);
    char byte[4096];
    for (;;) {  // swallow the ClientHello, answer nothing
      auto [rec, n] = co_await held.async_read_some(asio::buffer(byte), use_tuple);
      if (rec) break;
    }
    peer_saw_close = true;
  };
  std::optional<std::variant<NetResult<EstablishedLink>, std::monostate>> outcome;
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    // The operator waits for the first side to finish and cancels the other. A dial that failed
    // early would count as finished, give index 0 and fail the test.
    auto result =
        co_await (tcp_connect_tls(client_tls_, addr) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0)
      outcome.emplace(std::in_place_index<0>, std::move(std::get<0>(result)));
    else
      outcome.emplace(std::in_place_index<1>);
  };
  spawn(io_, hold());
  spawn(io_, race());
  // Returns only when both coroutines are done, and hold() ends its loop only on a read error. A
  // dropped dial that left its socket open would hang here.
  io_.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->index(), 1u);  // the time-out won
  EXPECT_TRUE(peer_saw_close);
}

}  // namespace
}  // namespace vovere::net
