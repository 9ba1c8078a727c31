// The rendezvous client over https://: a TLS front on loopback, its certificate from a private
// CA made by the test, in front of the plain test service.
#include <fstream>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "discovery/rendezvous_fixture.hpp"
#include "net/discovery/rendezvous.hpp"
#include "net/discovery/signaling.hpp"
#include "net/runtime.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::RendezvousFixture;
using test_support::run_until_done;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Reads the file in binary mode, so the PEM text comes back byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A CA and two server certificates it signed: one for 127.0.0.1, one for another name.
struct PrivateCa {
  vovere::testing::TempDir dir;
  std::string ca_pem;
  bool ok = false;

  // Runs openssl in the temporary directory to make the CA and then the two server certificates.
  // The commands are joined with &&, so the first failure stops the chain and leaves ok false.
  PrivateCa() {
    const std::string d = dir.path.string();
    // The stream is a temporary that closes at the end of the statement, so the extension file is
    // complete on disk before openssl reads it.
    std::ofstream(dir.path / "ip.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(dir.path / "name.ext") << "subjectAltName=DNS:other.example\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script = "cd " + d + " && openssl req -x509" + ec +
                         " -keyout ca.key -out ca.pem -days 2 -subj /CN=vovere-test-ca";
    // The common name is just a label here; the address or host a certificate is good for comes
    // from the subjectAltName in its .ext file.
    for (const std::string name : {"ip", "name"}) {
      script += " && openssl req" + ec + " -keyout " + name + ".key -out " + name +
                ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
                ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
                ".pem -extfile " + name + ".ext";
    }
    std::string out;
    ok = vovere::testing::run_shell("(" + script + ")", &out) == 0;
    // A constructor cannot use a fatal assertion, so this records the failure with openssl's
    // output, and the test itself stops on ok.
    EXPECT_TRUE(ok) << out;
    ca_pem = read_file(dir.path / "ca.pem");
  }
  std::filesystem::path cert(const std::string& name) const { return dir.path / (name + ".pem"); }
  std::filesystem::path key(const std::string& name) const { return dir.path / (name + ".key"); }
};

// Terminates TLS on a loopback port and relays each connection to the plain service.
class TlsFront {
 public:
  // Port 0 lets the system pick a free port, which base_url reads back. The accept loop starts
  // once io runs and it uses this object, so the front must stay alive while io is being run.
  TlsFront(asio::io_context& io, const PrivateCa& ca, const std::string& name,
           std::uint16_t backend)
      : io_(io),
        context_(asio::ssl::context::tls_server),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        backend_(backend) {
    context_.use_certificate_chain_file(ca.cert(name).string());
    context_.use_private_key_file(ca.key(name).string(), asio::ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }
  std::string base_url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Closing the acceptor makes the pending accept finish with an error, which ends accept_loop.
  // Relays already started are not touched.
  void stop() {
    std::error_code ec;
    acceptor_.close(ec);
  }
  int handshakes_failed = 0;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, relay(std::move(socket)), asio::detached);
    }
  }

  template <typename From, typename To>
  static asio::awaitable<void> pump(From& from, To& to) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
      // Should a read deliver bytes together with an error, they are passed on before rec ends the
      // loop.
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
        if (wec) co_return;
      }
      if (rec) co_return;
    }
  }

  // The handshake comes before the connection to the backend, so a client that rejects the
  // certificate causes no connection to the plain service.
  asio::awaitable<void> relay(tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), context_);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (hec) {
      ++handshakes_failed;
      co_return;
    }
    auto plain = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await plain->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_), use_tuple);
    if (cec) co_return;
    // Whichever direction ends first cancels the other, and both sockets then close with the
    // coroutine's locals. Waiting for both could hang when one side has closed and the other is
    // still waiting for data.
    co_await (pump(*tls, *plain) || pump(*plain, *tls));
  }

  asio::io_context& io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::uint16_t backend_;
};

PipeTrust private_trust(const PrivateCa& ca) {
  PipeTrust trust;
  trust.system_roots = false;
  trust.extra_pems = {ca.ca_pem};
  return trust;
}

// Each failing case differs from the first in one field, the trust or the certificate, so the
// cause of the refusal is clear.
TEST(RendezvousTls, TrustsOnlyWhatTheSettingsName) {
  if (vovere::testing::run_shell("command -v openssl") != 0) {
    if (vovere::testing::in_ci()) FAIL() << "openssl is not installed";
    GTEST_SKIP() << "openssl is not installed";
  }
  PrivateCa ca;
  ASSERT_TRUE(ca.ok);
  const struct {
    const char* name;
    const char* certificate;
    bool trust_ca;
    bool ok;
  } cases[] = {
      {"private CA trusted", "ip", true, true},
      {"system roots only", "ip", false, false},
      {"certificate for another name", "name", true, false},
  };
  for (const auto& c : cases) {
    // A fresh io_context and service per case start with empty requests and bodies, which the
    // checks below rely on.
    asio::io_context io;
    RendezvousFixture service(io);
    service.start();
    TlsFront front(io, ca, c.certificate, service.port());
    RendezvousSettings settings;
    if (c.trust_ca) settings.trust = private_trust(ca);
    auto published = run_until_done(
        io, signaling_publish(front.base_url(), "topic1", "over tls", settings));
    if (!c.ok) {
      ASSERT_FALSE(published.has_value()) << c.name;
      EXPECT_TRUE(published.error().starts_with("publish: TLS failed: ")) << published.error();
      auto polled = run_until_done(io, signaling_poll(front.base_url(), "topic1", 300, settings));
      ASSERT_FALSE(polled.has_value()) << c.name;
      EXPECT_TRUE(polled.error().starts_with("poll: TLS failed: ")) << polled.error();
      // Nothing reached the service.
      EXPECT_TRUE(service.requests.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(published.has_value()) << c.name << ": " << published.error();
    EXPECT_EQ(service.bodies, (std::vector<std::string>{"over tls"}));
    auto lines = run_until_done(io, signaling_poll(front.base_url(), "topic1", 300, settings));
    ASSERT_TRUE(lines.has_value()) << lines.error();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(message_of_line((*lines)[0]), "over tls");

    // The streaming read over TLS: the stored line, then a later one.
    auto streamed = run_until_done(io, [&]() -> asio::awaitable<std::vector<std::string>> {
      // The closure is a temporary that lives until run_until_done returns, so the reference
      // captures stay valid while the coroutine runs.
      std::vector<std::string> got;
      auto follow = co_await signaling_follow(front.base_url(), "topic1", 300, 2s, settings);
      if (!follow) {
        // An ASSERT cannot return from a coroutine, so an error goes into the result, where the
        // comparison below shows it.
        got.push_back("error " + follow.error());
        co_return got;
      }
      // Stored once the stream is open, so this line has to arrive on the running connection.
      service.store("topic1", "later");
      while (got.size() < 2) {
        auto line = co_await follow->next();
        if (!line) {
          got.push_back("end " + line.error());
          break;
        }
        // Lines that carry no message are passed over and do not count towards the two.
        if (auto m = message_of_line(*line)) got.push_back(*m);
      }
      co_return got;
    }());
    EXPECT_EQ(streamed, (std::vector<std::string>{"over tls", "later"}));
    front.stop();
    service.stop();
  }
}

}  // namespace
}  // namespace vovere::net::discovery
