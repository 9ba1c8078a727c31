#pragma once
// open_pipe: the WebSocket to a rendezvous pipe service (ws:// or wss://), the wait for the
// pairing, and the local byte pipe whose bytes travel in binary frames.
//
//   auto stream = co_await open_pipe("wss://relay.example/pipe", token, 45s, settings);
//   if (!stream) ...;  // TransportError "pipe {step}: {detail}"
//   // *stream is the TLS end of the local byte pipe (a DuplexStream).
//
// Runs on the calling coroutine's executor, which must be single-threaded or a strand; the
// socket and the two pipe tasks started before it returns use the same executor.

#include <chrono>
#include <string>
#include <vector>

#include <asio.hpp>

#include "net/net_error.hpp"
#include "net/pipe/duplex_pipe.hpp"

namespace vovere::net {

// Bytes buffered in each direction of the local byte pipe.
inline constexpr std::size_t kPipeBufferSize = 262'144;

// Certificates an https:// pipe service is checked against.
struct PipeTrust {
  bool system_roots = true;             // the system's trusted root certificates
  std::vector<std::string> extra_pems;  // further trusted CA certificates, PEM
};

struct PipeSettings {
  std::chrono::milliseconds connect_timeout{10'000};  // TCP connect to the service
  std::chrono::milliseconds request_timeout{15'000};  // from the request to the response head
  std::chrono::milliseconds pairing_timeout{45'000};  // what dial_through_pipe waits for pairing
  std::chrono::milliseconds tls_timeout{20'000};      // TLS over the pipe, after pairing
  PipeTrust trust;
};

// Steps and their failures (all pipe_error): "url" (not ws:// or wss://), "client" (TLS
// settings of the client), "connect" (resolve, connect, TLS to the service, the request, no
// head within request_timeout: "timed out", "refused: {status}", "not a WebSocket answer"),
// "wait" ("closed", "early eof", "message too large", socket errors, "the other end never
// came" after `pairing_timeout`).
asio::awaitable<NetResult<DuplexStream>> open_pipe(std::string pipe_url, std::string token,
                                                   std::chrono::milliseconds pairing_timeout,
                                                   PipeSettings settings = {});

}  // namespace vovere::net
