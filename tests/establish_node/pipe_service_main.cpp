// The test pipe service as a process: pipe_service [--bind ADDR] [--port N]
// Prints "listening on PORT" once it accepts connections; pairs and relays until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/pipe_fixture.hpp"

int main(int argc, char** argv) {
  vovere::net::test::PipeServerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bind") options.bind = argv[i + 1];
    if (flag == "--port") options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }
  asio::io_context io;
  vovere::net::test::PipeServer server(io, options);
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);
  io.run();
  return 0;
}
