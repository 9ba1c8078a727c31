// The test rendezvous service as a process: rendezvous_fixture [--bind ADDR] [--port N]
// Prints "listening on PORT" once it accepts connections.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "discovery/rendezvous_fixture.hpp"

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1";
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bind") bind = argv[i + 1];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
  }
  asio::io_context io;
  vovere::net::discovery::test_support::RendezvousFixture fixture(io, bind,
                                                                  static_cast<std::uint16_t>(port));
  fixture.start();
  std::printf("listening on %u\n", fixture.port());
  std::fflush(stdout);
  io.run();
  return 0;
}
