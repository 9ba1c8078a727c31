// Interoperation with another TLS implementation: the openssl s_server and s_client tools on
// loopback with a throw-away self-signed certificate, in both directions.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/sha256.hpp"
#include "tls_test_support.hpp"

// Runs the openssl command line as a child process and talks to it through pipes while the
// library's own TLS code holds the other end of the connection. Every case first has the tool
// create a key and certificate in a temporary directory, then starts s_server or s_client with
// them. Each test then compares the certificate hash reported by the link with the one computed
// from the file, and passes text through the connection. The tool's output is read only after
// io_.run() has returned, with the link still open and the pipe holding what was printed
// meanwhile.
extern char** environ;

namespace vovere::net {
namespace {

using test::spawn;

// A child process with pipes on its standard input and output; killed when dropped.
class Tool {
 public:
  // Starts the program named by args[0]. If a pipe or the spawn fails, pid_ stays or becomes -1
  // and started() reports false, so callers check that before using the object.
  explicit Tool(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child must not keep the parent's ends. Holding the write end of its own input would stop
    // it from ever seeing that input end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The argument array has to end in a null pointer. The other entries point into `args`, which
    // lives until the constructor returns.
    argv.push_back(nullptr);
    // The program is looked up in PATH. The call returns an error number on failure and leaves the
    // pid unspecified, hence the explicit reset.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the output's write end closed, the child's exit shows up as end of
    // file. read_until relies on that to stop before its deadline.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Tool() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    // The guard matters because kill with a pid of -1 would signal every process it is permitted
    // to. The wait afterwards reaps the child, so none is left as a zombie between cases.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // A pipe may accept only part of the bytes, so writing goes on from where the last call stopped.
  // The input stays open afterwards, and the tool sees no end of it until the object is destroyed.
  void write_input(const core::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads the output until it contains `needle`; false when the tool ends or goes silent
  // (a guard against hanging, not a measurement).
  bool read_until(const std::string& needle, std::size_t from = 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output accumulates across calls, so text that arrived during an earlier call is found
    // without reading again. `from` limits the search to what follows a known position.
    while (output_.find(needle, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{stdout_, POLLIN, 0};
      // Waiting in slices of 200 ms returns to the loop often enough to notice the deadline even
      // when the tool prints nothing.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// The needle is not expected in any output, so the wait ends at end of file or at the deadline.
// The result says only that the tool started; make_tool_certificate finds out whether it produced
// its files.
bool run_to_end(std::vector<std::string> args) {
  Tool tool(std::move(args));
  if (!tool.started()) return false;
  tool.read_until("\x01never");  // drains output until the tool exits
  return true;
}

// Only the last length byte is filled in, so the text must be shorter than 256 bytes. "hello
// vovere" gets the prefix 0, 0, 0, 12.
core::Bytes frame_of(std::string_view text) {
  core::Bytes out = {0, 0, 0, static_cast<std::uint8_t>(text.size())};
  core::append(out, text);
  return out;
}

struct InteropCase {
  const char* name;
  const char* key;      // -newkey argument of openssl req
  const char* version;  // protocol flag of the tool
};

const InteropCase kCases[] = {
    {"RSA, TLS 1.3", "rsa:2048", "-tls1_3"},
    {"RSA, TLS 1.2", "rsa:2048", "-tls1_2"},
    {"P-256, TLS 1.3", "ec", "-tls1_3"},
    {"P-256, TLS 1.2", "ec", "-tls1_2"},
};

class TlsInteropTest : public test::TlsLinkFixture {
 protected:
  void SetUp() override {
    TlsLinkFixture::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir_template[] = "/tmp/vovere-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A throw-away self-signed certificate; returns the SHA-256 of its DER.
  CertificateHash make_tool_certificate(const char* key) {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", key};
    // An RSA size is part of the -newkey argument itself, while the curve of an EC key needs an
    // option of its own.
    if (std::string_view(key) == "ec") {
      args.push_back("-pkeyopt");
      args.push_back("ec_paramgen_curve:P-256");
    }
    for (const char* a : {"-nodes", "-subj", "/CN=interop.invalid", "-days", "1", "-keyout"})
      args.push_back(a);
    args.push_back(key_);
    args.push_back("-out");
    args.push_back(cert_);
    // ASSERT macros return without a value and cannot be used in a function that returns one, so
    // the checks here are EXPECT.
    EXPECT_TRUE(run_to_end(args));
    FILE* f = std::fopen(cert_.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EXPECT_NE(cert, nullptr);
    // The first call, given a null pointer, only reports the encoded length. The second writes the
    // bytes and advances the pointer it is given, which is why it works on the copy `p`.
    core::Bytes der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    return crypto::sha256(der);
  }

  std::filesystem::path dir_;
  std::string cert_, key_;
};

TEST_F(TlsInteropTest, WeDialOpensslServer) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CertificateHash tool_hash = make_tool_certificate(c.key);
    // -Verify asks for a client certificate; the tool reports chain errors and goes on.
    Tool server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_, "-key", key_,
                 "-naccept", "1", "-Verify", "1", c.version});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.read_until("ACCEPT 127.0.0.1:")) << server.output();
    // The first wait can end with only part of the port number read. Waiting for the line's end
    // makes sure that all its digits are there.
    ASSERT_TRUE(server.read_until("\n", server.output().find("ACCEPT")));
    const auto at = server.output().find("ACCEPT 127.0.0.1:") + 17;
    const auto port = static_cast<std::uint16_t>(std::stoi(server.output().substr(at)));

    std::optional<NetResult<EstablishedLink>> dialed;
    std::optional<NetResult<void>> sent;
    auto dial = [&]() -> asio::awaitable<void> {
      dialed.emplace(co_await tcp_connect_tls(client_tls_, test::loopback_v4(port)));
      if (*dialed)
        sent.emplace(co_await tcp_send_frame((*dialed)->link, core::as_bytes("hello openssl")));
    };
    spawn(io_, dial());
    io_.run();
    io_.restart();
    ASSERT_TRUE(dialed && *dialed) << dialed->error().display();
    EXPECT_EQ((*dialed)->peer_certificate_hash, tool_hash);
    ASSERT_TRUE(sent && *sent);
    // The server prints the decrypted bytes as they come, the frame's length prefix included, so
    // the search looks for the text alone.
    EXPECT_TRUE(server.read_until("hello openssl")) << server.output();
  }
}

TEST_F(TlsInteropTest, OpensslClientDialsUs) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CertificateHash tool_hash = make_tool_certificate(c.key);
    // Listening starts before the tool does, so its connection can wait in the backlog until
    // serve() accepts it.
    auto acceptor = listen(asio::ip::address_v4::loopback());
    const auto port = acceptor.local_endpoint().port();
    Tool client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cert",
                 cert_, "-key", key_, "-servername", "vovere.local", "-quiet", c.version});
    ASSERT_TRUE(client.started());
    // The frame waits in the pipe until the client has finished its handshake and reads its input.
    client.write_input(frame_of("hello vovere"));

    std::optional<NetResult<EstablishedLink>> accepted;
    std::optional<NetResult<core::Bytes>> frame;
    std::optional<NetResult<void>> sent;
    auto serve = [&]() -> asio::awaitable<void> {
      accepted.emplace(co_await test::accept_tls(acceptor, server_tls_));
      if (!*accepted) co_return;
      auto [read_half, write_half] = split_tls_stream(std::move((*accepted)->link));
      frame.emplace(co_await recv_frame(read_half));
      sent.emplace(co_await tcp_send_frame_split(write_half, core::as_bytes("hello s_client")));
    };
    spawn(io_, serve());
    io_.run();
    io_.restart();
    ASSERT_TRUE(accepted && *accepted) << accepted->error().display();
    EXPECT_EQ((*accepted)->peer_certificate_hash, tool_hash);
    ASSERT_TRUE(frame && *frame) << frame->error().display();
    EXPECT_EQ(std::string(frame->value().begin(), frame->value().end()), "hello vovere");
    ASSERT_TRUE(sent && *sent);
    EXPECT_TRUE(client.read_until("hello s_client")) << client.output();
  }
}

}  // namespace
}  // namespace vovere::net
