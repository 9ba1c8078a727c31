/*
 * Runs a supervisor on loopback and checks how its accept loop copes with trouble: a closed QUIC
 * endpoint, a client with the wrong protocol, a command that blocks the loop, and a process
 * without free descriptors. The tests turn node.io themselves, through run_for and run_until, and
 * judge the outcome by counting captured log lines and handler calls. A ListHubs command with a
 * replaced handler serves as a probe that the loop still runs, or as a means to hold it. The
 * descriptor test starts this same binary again, so that the lowered limit does not touch the
 * other tests.
 */
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "net/quic/quic_link.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/certificate.hpp"

extern char** environ;

namespace vovere::supervisor::test {
namespace {

using testing::TempDir;

TEST(Accept, AClosedQuicEndpointIsReportedOnceAndTheLoopGoesOn) {
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  int handled = 0;
  node.supervisor->install_arm(SupervisorCommand(SupervisorCommand::ListHubs{}).tag(),
                               [&](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                                 ++handled;
                                 co_return;
                               });
  node.spawn_run();
  // Lets the loop start before the endpoint is closed. The logs are cleared after this, so the
  // counts below leave out the startup lines.
  node.io.run_for(50ms);
  logs.clear();
  // The close is posted to the QUIC executor, so it runs there and not directly on the test's
  // thread.
  asio::post(node.supervisor->quic_executor(),
             [&] { const_cast<net::QuicEndpoint&>(node.supervisor->quic_endpoint()).close(); });
  ASSERT_TRUE(run_until(
      node.io, [&] { return logs.count("failed to accept connection") == 1; }, 3s));
  // Keeps the loop running after the first report. If it went on accepting from the closed
  // endpoint, more log lines would appear in this time.
  node.io.run_for(300ms);
  EXPECT_EQ(logs.count("failed to accept connection"), 1u);
  EXPECT_EQ(logs.count("transport=quic"), 1u);
  EXPECT_EQ(logs.count("endpoint closed"), 1u);
  // The endpoint is gone, but a command is still handled, so the loop itself has not ended.
  ASSERT_EQ(node.supervisor->command_sender().try_post(SupervisorCommand::ListHubs{}),
            PostResult::Posted);
  ASSERT_TRUE(run_until(
      node.io, [&] { return handled == 1; }, 3s));
  EXPECT_TRUE(node.stop());
}

TEST(Accept, AQuicClientWithAnotherProtocolIsRefusedWithAnUnknownAddress) {
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  node.spawn_run();
  logs.clear();
  auto certificate = net::make_node_certificate(net::kQuicCertificateName);
  ASSERT_TRUE(certificate);
  net::QuicTlsOptions options;
  options.certificate_der = certificate->certificate_der;
  options.private_key_der = certificate->private_key_der;
  // The certificate and options are otherwise usable, so the protocol name is what makes the
  // handshake fail.
  options.alpn = {"other/9"};
  auto client = net::QuicTlsConfig::make(net::QuicTlsConfig::Role::Client, options);
  ASSERT_TRUE(client);
  auto endpoint = net::QuicEndpoint::bind(
      node.io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0), nullptr, *client);
  ASSERT_TRUE(endpoint);
  auto dialed = run_task(node.io, endpoint->connect(node.supervisor->quic_addr()), 30s);
  EXPECT_FALSE(dialed);
  // The dial can fail on the client's side before the supervisor has logged its own failure, so
  // the log line is waited for separately.
  ASSERT_TRUE(run_until(
      node.io, [&] { return logs.count("failed to accept connection") == 1; }, 30s));
  EXPECT_EQ(logs.count("connection to unknown failed"), 1u);
  EXPECT_EQ(logs.count("transport=quic"), 1u);
  endpoint->close();
  EXPECT_TRUE(node.stop());
}

TEST(Accept, FinishedLinksWaitWhileTheLoopIsHeldAndNoneIsLost) {
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  std::atomic<int> handled{0};
  SupervisorSeams seams;
  seams.handle_connection =
      [&](ConnectionContext) -> asio::awaitable<std::expected<void, std::string>> {
    ++handled;
    co_return std::expected<void, std::string>{};
  };
  auto config = loopback_config(dir.path);
  config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);
  ASSERT_TRUE(node.start(std::move(config), std::move(seams)));
  bool held = false, release = false;
  // The handler does not return until release is set, which keeps the supervisor's loop inside
  // this one command. It waits on a short timer instead of blocking, so node.io can go on running
  // the clients.
  node.supervisor->install_arm(SupervisorCommand(SupervisorCommand::ListHubs{}).tag(),
                               [&](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                                 held = true;
                                 asio::steady_timer timer(co_await asio::this_coro::executor);
                                 while (!release) {
                                   timer.expires_after(5ms);
                                   co_await timer.async_wait(net::use_tuple);
                                 }
                               });
  node.spawn_run();
  ASSERT_EQ(node.supervisor->command_sender().try_post(SupervisorCommand::ListHubs{}),
            PostResult::Posted);
  ASSERT_TRUE(run_until(node.io, [&] { return held; }));
  // The listener hands sockets on only while the loop turns, so the clients dial first and
  // the handshakes run after the loop lets the accepts through... except that the loop is
  // held: open the links with the loop held and check that they wait.
  auto tcp = net::tcp_tls_setup();
  ASSERT_TRUE(tcp);
  constexpr int kLinks = 34;
  // Keeps the client ends open until the test ends, so a link is not closed by its client while it
  // waits to be handled.
  std::vector<net::EstablishedLink> links;
  std::atomic<int> dialed{0};
  for (int i = 0; i < kLinks; ++i) {
    asio::co_spawn(
        node.io,
        [&]() -> asio::awaitable<void> {
          auto link = co_await net::tcp_connect_tls(*tcp, node.supervisor->bind_addr());
          if (link) links.push_back(std::move(*link));
          // Counts finished attempts, failed ones included. That no link was lost is shown by
          // handled reaching kLinks.
          ++dialed;
        },
        asio::detached);
  }
  // Gives the clients half a second to dial while the loop is held. No link may reach the handler
  // or be logged as accepted in that time.
  node.io.run_for(500ms);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(logs.count("accepted connection"), 0u);
  release = true;
  ASSERT_TRUE(run_until(
      node.io, [&] { return handled.load() == kLinks; }, 30s))
      << handled.load();
  EXPECT_EQ(dialed.load(), kLinks);
  EXPECT_TRUE(node.stop());
}

// Accept failures (here: out of descriptors) back off and are logged once per burst. The
// descriptor limit is lowered in a child process, which runs the test body below.
constexpr const char* kBackoffChild = "VOVERE_SUPERVISOR_BACKOFF_CHILD";

// Does its work only when the variable is set, and its value is the path for the results. In an
// ordinary run of all tests it is skipped, so the limit is not lowered in the main process.
TEST(AcceptBackoff, ChildBody) {
  const char* out_path = std::getenv(kBackoffChild);
  if (out_path == nullptr)
    GTEST_SKIP() << "runs inside AcceptBackoff.FailuresAreLoggedOncePerBurst";
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  int handled = 0;
  node.supervisor->install_arm(SupervisorCommand(SupervisorCommand::ListHubs{}).tag(),
                               [&](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                                 ++handled;
                                 co_return;
                               });
  node.spawn_run();
  node.io.run_for(50ms);
  // Clients first, then no descriptor left for the accepts.
  std::vector<asio::ip::tcp::socket> clients;
  // A connection completes in the kernel's listen queue without an accept, so these clients need
  // no descriptor on the supervisor's side yet.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(node.io);
    clients.back().connect(net::to_tcp_endpoint(node.supervisor->bind_addr()));
  }
  logs.clear();
  // dup returns the lowest free descriptor, which tells where the free range begins. With a probe
  // of 20 the limit becomes 28, descriptors 20 to 27 remain usable, and at most eight fillers use
  // them up.
  const int probe = ::dup(0);
  ::close(probe);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The hard limit stays as it was, since an unprivileged process could not raise it again when
  // the old limit is restored.
  const rlimit lowered{static_cast<rlim_t>(probe + 8), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  node.io.run_for(1500ms);
  // The result is stored and asserted later, because a failed ASSERT here would return with the
  // fillers open and the limit still low.
  const bool posted = node.supervisor->command_sender().try_post(SupervisorCommand::ListHubs{}) ==
                      PostResult::Posted;
  node.io.run_for(100ms);
  // Counted with descriptors back: the sanitizers' own checks may need one.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_TRUE(posted);
  // Three numbers separated by spaces, in the order in which the parent test reads them.
  std::ofstream(out_path) << logs.count("failed to accept connection") << " "
                          << logs.count("Too many open files") << " " << handled;
  node.stop();
}

TEST(AcceptBackoff, FailuresAreLoggedOncePerBurst) {
  TempDir dir;
  const std::string out = (dir.path / "result").string();
  const std::string filter = "--gtest_filter=AcceptBackoff.ChildBody";
  const std::string env_entry = std::string(kBackoffChild) + "=" + out;
  // The list holds pointers and not copies, so env_entry must outlive the spawn. It has to end
  // with a null pointer, as argv does.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(env_entry.c_str()));
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawnattr_t attr;
  ASSERT_EQ(posix_spawnattr_init(&attr), 0);
  ASSERT_EQ(posix_spawn(&pid, self, nullptr, &attr, argv, env.data()), 0);
  posix_spawnattr_destroy(&attr);
  int status = 0;
  // The child writes its result before it exits, so the file is read after this wait. A child
  // killed by a signal fails the WIFEXITED check.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  // A skipped child also exits with 0, but it writes no file. The values then stay 0 and the
  // checks below fail.
  std::size_t warnings = 0, emfile = 0;
  int handled = 0;
  in >> warnings >> emfile >> handled;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(emfile, 1u);
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace vovere::supervisor::test
