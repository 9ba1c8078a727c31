// Interoperation: two nodes' pipe links through a pairing service written with the `ws`
// package of the npm registry, a WebSocket implementation that is not ours. The test installs
// the package itself (into a temporary folder) and is skipped when node or npm is missing or
// the install fails.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "net/pipe/dial_through_pipe.hpp"
#include "net/tls/provider.hpp"
#include "pipe_fixture.hpp"
#include "support/real_peer.hpp"

namespace vovere::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Pairs the two clients that ask for the same path, sends each {"paired":true}, pings each
// once, relays messages with their binary flag and closes the partner when one side closes.
constexpr const char* kServerScript = R"js(
const { WebSocketServer } = require('ws');
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
const waiting = new Map();
server.on('listening', () => { process.stdout.write(server.address().port + '\n'); });
server.on('connection', (socket, request) => {
  const path = request.url;
  const other = waiting.get(path);
  if (!other) { waiting.set(path, socket); return; }
  waiting.delete(path);
  for (const s of [socket, other]) {
    s.ping('are you there');
    s.send(JSON.stringify({ paired: true, by: 'ws' }));
  }
  const relay = (from, to) => {
    from.on('message', (data, isBinary) => to.send(data, { binary: isBinary }));
    from.on('close', () => to.close());
    from.on('error', () => to.terminate());
  };
  relay(socket, other);
  relay(other, socket);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)js";

fs::path package_dir() {
  return fs::temp_directory_path() / "vovere-pipe-interop-ws";
}

bool have_tools() {
  return std::system("node --version >/dev/null 2>&1") == 0 &&
         std::system("npm --version >/dev/null 2>&1") == 0;
}

// Installs ws once per machine; false when that is not possible here.
bool install_ws() {
  const auto dir = package_dir();
  if (fs::exists(dir / "node_modules" / "ws" / "package.json")) return true;
  fs::create_directories(dir);
  const std::string command = "npm install --no-audit --no-fund --silent --prefix '" +
                              dir.string() + "' ws@8 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 &&
         fs::exists(dir / "node_modules" / "ws" / "package.json");
}

// The node process and its port; it ends when its standard input closes.
class WsService {
 public:
  bool start() {
    const auto script = package_dir() / "pairing_service.js";
    std::ofstream(script) << kServerScript;
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const auto dir = package_dir().string();
      if (chdir(dir.c_str()) != 0) _exit(127);
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* from_child = fdopen(out[0], "r");
    char line[32] = {};
    const bool ok = from_child && std::fgets(line, sizeof line, from_child);
    if (from_child) std::fclose(from_child);
    port_ = ok ? std::atoi(line) : 0;
    return port_ > 0;
  }
  ~WsService() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/pipe"; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST(PipeInterop, LinksThroughTheWsPackage) {
  VOVERE_REQUIRE_REAL_PEER(have_tools(), "node or npm is not installed");
  VOVERE_REQUIRE_REAL_PEER(install_ws(), "the ws package could not be installed");
  WsService service;
  ASSERT_TRUE(service.start());

  ensure_tls_crypto_provider();
  auto node_a = tcp_tls_setup();
  auto node_b = tcp_tls_setup();
  ASSERT_TRUE(node_a && node_b);
  asio::io_context io;
  std::optional<std::expected<PipeLink, std::string>> a;
  std::optional<std::expected<PipeLink, std::string>> b;
  std::vector<std::string> received;
  bool b_saw_end = false;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto [ra, rb] = co_await (dial_through_pipe(service.url(), "interop", *node_a, true) &&
                              dial_through_pipe(service.url(), "interop", *node_b, false));
    a.emplace(std::move(ra));
    b.emplace(std::move(rb));
    if (!*a || !*b) co_return;
    auto [a_read, a_write] = split_tls_stream(std::move((*a)->link));
    auto [b_read, b_write] = split_tls_stream(std::move((*b)->link));
    const std::string big(200'000, 'w');
    EXPECT_TRUE(co_await tcp_send_frame_split(a_write, core::as_bytes(big)));
    EXPECT_TRUE(co_await tcp_send_frame_split(b_write, core::as_bytes("reply")));
    for (auto* half : {&b_read, &a_read}) {
      auto frame = co_await recv_frame(*half);
      EXPECT_TRUE(frame) << (frame ? "" : frame.error().display());
      if (frame) received.emplace_back(frame->begin(), frame->end());
    }
    // Dropping A's link closes its WebSocket; the service closes B's, and B reads the end.
    { auto gone = std::move(a_write); }
    { auto gone = std::move(a_read); }
    auto end = co_await recv_frame(b_read);
    b_saw_end = !end;
  }());
  ASSERT_TRUE(a && *a) << (a ? a->error() : "no result");
  ASSERT_TRUE(b && *b) << (b ? b->error() : "no result");
  EXPECT_EQ((*a)->peer_certificate_hash, node_b->certificate_hash);
  EXPECT_EQ((*b)->peer_certificate_hash, node_a->certificate_hash);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], std::string(200'000, 'w'));
  EXPECT_EQ(received[1], "reply");
  EXPECT_TRUE(b_saw_end);
}

}  // namespace
}  // namespace vovere::net
